// Start-up shared by the system's console programs (the affinity host and the assignment
// program). Call once, first thing in main.
#pragma once

#include <cstdint>

#include <kovrane/base/assert.h>
#include <kovrane/base/types.h>

// Installs HostAssertHandler as the process assertion handler, keeps C run-time error messages
// on standard error and sets the character-type locale to the user's default. No log provider is
// activated.
void InitializeHostProcess();

// Logs "ASSERT: (<message>) @ <file>:<line>" at ERROR under "TesmoBridgeRegistry"; the kind of
// assertion is not used.
void HostAssertHandler(const WChar* message, const WChar* file, uint32_t line,
                       KvAssertFunctions::AssertType kind);
