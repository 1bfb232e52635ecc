// Inside of the report database stand-in: recording one call (JrnControl.h).
#pragma once

#include "hostsim/jrn/JrnControl.h"

// True while calls are recorded; a caller builds its record only then.
bool JrnCallLogOn();
void JrnLogCall(const JrnCall& call);
