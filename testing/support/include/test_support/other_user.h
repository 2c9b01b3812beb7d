// Runs part of a test as another user: in a child process that, when the test runs as root, takes
// the user and group 65534 (nobody) first. Used to plant files in shared folders and to read them
// as someone else would.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace test_support {

inline constexpr uid_t kOtherUser = 65534;

// The exit code of `body` (0 for success, as the test defines it) run as the other user; -1 when
// the child could not be made, could not change its user, or died by a signal.
inline int RunAsOtherUser(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

}  // namespace test_support
