// Roles a child process of the multi-process tests plays. The parent starts
// this same executable with QV_PROOF_ROLE set and the role's parameters in
// further QV_PROOF_* variables.
#pragma once

#include <string>
#include <vector>

// Runs the role and returns the process exit code (2 for an unknown role).
int RunProofChildRole(const std::string& role);

// The environment entries a parent passes for a role.
std::vector<std::string> ProofRoleEnvironment(const std::string& role,
                                              const std::vector<std::string>& parameters);

// Configures the framework's registry of this process for a trace file at level 1.
void ConfigureTraceRegistry(const std::string& traceFile);

// The record a journal writer inserts as its `sequence`-th record, field by field.
std::vector<std::vector<uint8_t>> JournalRecordFields(uint32_t sequence);
int JournalRecordType(uint32_t sequence);
