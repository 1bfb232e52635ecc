// The runtime linked into the proof tests (beside the component library,
// which carries its own copy): its static locks are set up once per process,
// as the component's static initialisers do for the component's copy.
#pragma once

void ProofRuntimeSetUp();
