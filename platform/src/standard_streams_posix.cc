#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <kovrane/platform/mutex.h>
#include <kovrane/platform/process_services.h>
#include <kovrane/platform/standard_streams.h>
#include "posix_env.h"

namespace platform {
namespace {

// Blocks SIGPIPE on this thread while it lives; Forget takes back the one a write raised (unless
// one was pending before, which stays).
class BrokenPipeSignalBlocked {
 public:
  BrokenPipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~BrokenPipeSignalBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BrokenPipeSignalBlocked(const BrokenPipeSignalBlocked&) = delete;
  BrokenPipeSignalBlocked& operator=(const BrokenPipeSignalBlocked&) = delete;

  void Forget() {
    if (wasPending_) return;
    const struct timespec none = {0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool wasPending_ = false;
};

// While a stop is requested, a stream that takes nothing for this long is given up (ETIMEDOUT):
// a pager that shows its first screen reads no more until the operator scrolls, and the run must
// reach its save.
constexpr int kStoppingWriteWaitMs = 1000;

// Whether `fd` takes a write of up to PIPE_BUF bytes within kStoppingWriteWaitMs.
bool TakesMoreSoon(int fd) {
  struct pollfd ready = {fd, POLLOUT, 0};
  int got;
  while ((got = ::poll(&ready, 1, kStoppingWriteWaitMs)) < 0 && errno == EINTR) {
  }
  return got != 0;  // an error or a hang-up shows at the write
}

// The errno of writing `text` whole to `fd`, after what `stream` holds; 0 on success.
int WriteWhole(int fd, std::FILE* stream, std::string_view text) {
  BrokenPipeSignalBlocked blocked;
  int error = 0;
  if (std::fflush(stream) != 0) error = errno;
  for (size_t done = 0; error == 0 && done < text.size();) {
    size_t count = text.size() - done;
    if (StopRequestSignal() != 0) {
      // Pieces a pipe that polls writable takes without blocking.
      if (!TakesMoreSoon(fd)) {
        error = ETIMEDOUT;
        break;
      }
      count = std::min<size_t>(count, PIPE_BUF);
    }
    const ssize_t wrote = ::write(fd, text.data() + done, count);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR) {
      error = errno;
    } else if (wrote == 0) {
      error = EIO;
    }
  }
  if (error == EPIPE) blocked.Forget();
  return error;
}

Mutex g_outputMutex;
int g_outputError KV_GUARDED_BY(g_outputMutex) = 0;    // the first failure of standard output
bool g_logMoved KV_GUARDED_BY(g_outputMutex) = false;  // the log's line about it was written
Mutex g_errorMutex;

Status ErrorStatus(int error) { return error == 0 ? Status() : Status::FromErrno(error); }

}  // namespace

void OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: every lower one is open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

Status WriteStandardOutput(std::string_view text) {
  int error;
  {
    MutexLock hold(g_outputMutex);
    if (g_outputError != 0) return ErrorStatus(g_outputError);
    error = g_outputError = WriteWhole(STDOUT_FILENO, stdout, text);
  }
  if (error == EPIPE) internal::RequestStopForBrokenOutput();
  return ErrorStatus(error);
}

Status WriteStandardError(std::string_view text) {
  MutexLock hold(g_errorMutex);
  return ErrorStatus(WriteWhole(STDERR_FILENO, stderr, text));
}

void WriteLogLine(std::string_view line) {
  if (WriteStandardOutput(line).ok()) return;
  std::string moved;
  {
    MutexLock hold(g_outputMutex);
    if (!g_logMoved) {
      g_logMoved = true;
      moved = std::string("The log cannot be written to standard output (") +
              (g_outputError == ETIMEDOUT ? "its reader took nothing while the run stopped"
                                          : std::strerror(g_outputError)) +
              "): it goes on to standard error.\n";
    }
  }
  WriteStandardError(moved + std::string(line));
}

}  // namespace platform
