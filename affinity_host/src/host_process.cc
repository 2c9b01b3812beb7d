#include "affinity_host/host_process.h"

#include <clocale>

void InitializeHostProcess() {
  // C run-time error messages: the C library writes them to standard error already.
  std::setlocale(LC_CTYPE, "");
}
