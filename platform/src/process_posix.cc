#include "posix_env.h"

namespace platform {

Status internal::PosixEnv::StartProcess(const ProcessOptions&, std::unique_ptr<Process>*) {
  return Status(ErrorCause::kOther, 0);
}

}  // namespace platform
