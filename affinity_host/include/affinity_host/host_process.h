// Start-up shared by the system's console programs (the affinity host and the assignment
// program). Call once, first thing in main.
#pragma once

// Installs HostAssertHandler as the process assertion handler, keeps C run-time error messages
// on standard error and sets the character-type locale to the user's default. No log provider is
// activated.
void InitializeHostProcess();
