#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "platform/unicode.h"
#include "posix_env.h"

extern char** environ;

namespace platform {

namespace {

class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { Close(); }

  Status Read(void* buffer, size_t count, size_t* bytesRead) override {
    *bytesRead = 0;
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    ssize_t n;
    do {
      n = ::read(fd_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Status::FromErrno(errno);
    *bytesRead = static_cast<size_t>(n);
    return Status();
  }

  Status Write(const void* data, size_t count) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
      ssize_t n = ::write(fd_, p, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno(errno);
      }
      p += n;
      count -= static_cast<size_t>(n);
    }
    return Status();
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Children nobody waits for whose reaping thread could not be started; swept without waiting
// whenever another child is left so, and at each start of a child.
std::mutex g_unreapedMutex;
std::vector<pid_t> g_unreaped;

void SweepUnreaped() {
  std::lock_guard<std::mutex> lock(g_unreapedMutex);
  std::erase_if(g_unreaped, [](pid_t pid) {
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;  // ended and reaped, or no longer ours
  });
}

// Reaps a child nobody waits for, so it does not stay a zombie: on a thread of its own, or,
// when no thread can be started, at a later sweep.
void ReapInBackground(pid_t pid) {
  std::thread reaper;
  const bool started = StartThread(
      [pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      },
      &reaper, nullptr);
  if (started) {
    reaper.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_unreapedMutex);
    g_unreaped.push_back(pid);
  }
  SweepUnreaped();
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int stdinFd, int stdoutFd, int stderrFd) : pid_(pid) {
    if (stdinFd >= 0) stdin_ = std::make_unique<FdStream>(stdinFd);
    if (stdoutFd >= 0) stdout_ = std::make_unique<FdStream>(stdoutFd);
    if (stderrFd >= 0) stderr_ = std::make_unique<FdStream>(stderrFd);
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
#endif
  }

  ~PosixProcess() override {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pidfd_ >= 0) ::close(pidfd_);
    if (!reaped_ && !TryReap()) ReapInBackground(pid_);
  }

  int pid() const override { return pid_; }
  Stream* StdinPipe() override { return stdin_.get(); }
  Stream* StdoutPipe() override { return stdout_.get(); }
  Stream* StderrPipe() override { return stderr_.get(); }

  WaitResult Wait(int64_t timeoutMs) override {
    if (reaped_) return WaitResult::kExited;
    if (TryReap()) return WaitResult::kExited;
    if (failed_) return WaitResult::kFailed;
    if (timeoutMs < 0) {
      int status;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r != pid_) {
        failed_ = true;
        return WaitResult::kFailed;
      }
      Reaped(status);
      return WaitResult::kExited;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left < 0) left = 0;
      if (pidfd_ >= 0) {
        struct pollfd p = {pidfd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (r < 0 && errno != EINTR) {
          failed_ = true;
          return WaitResult::kFailed;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
      }
      if (TryReap()) return WaitResult::kExited;
      if (failed_) return WaitResult::kFailed;
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimedOut;
    }
  }

  std::optional<int32_t> ExitCode() const override {
    if (!reaped_) return std::nullopt;
    return ExitCodeFromWaitStatus(status_);
  }

  Status Kill() override {
    if (reaped_) return Status();
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Status::FromErrno(errno);
    return Status();
  }

 private:
  bool TryReap() {
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      Reaped(status);
      return true;
    }
    if (r < 0) failed_ = true;
    return false;
  }

  void Reaped(int status) {
    reaped_ = true;
    status_ = status;
  }

  pid_t pid_;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool failed_ = false;
  int status_ = 0;
  std::unique_ptr<Stream> stdin_, stdout_, stderr_;
};

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

}  // namespace

void IgnoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

Status internal::PosixEnv::StartProcess(const ProcessOptions& options,
                                        std::unique_ptr<Process>* result) {
  result->reset();
  SweepUnreaped();
  if (options.arguments.empty()) return Status(ErrorCause::kInvalidName, EINVAL);
  std::string program;
  if (Status s = ToHost(options.arguments[0], &program); !s) return s;
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return PathStatus(errno, program);
  if (S_ISDIR(st.st_mode)) return Status(ErrorCause::kAccessDenied, EACCES);

  std::vector<std::string> args;
  args.push_back(program);
  for (size_t i = 1; i < options.arguments.size(); ++i) {
    if (options.arguments[i].find(u'\0') != std::u16string::npos) {
      return Status(ErrorCause::kInvalidName, EINVAL);
    }
    args.push_back(Utf16ToUtf8(options.arguments[i]));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  IgnoreBrokenPipeSignal();

  // Every pipe end is close-on-exec; the child gets its own ends through dup2 only.
  Pipe in, out, err;
  if (options.pipeStdin && ::pipe2(in.fd, O_CLOEXEC) != 0) return Status::FromErrno(errno);
  if (options.pipeStdout && ::pipe2(out.fd, O_CLOEXEC) != 0) return Status::FromErrno(errno);
  if (options.pipeStderr && ::pipe2(err.fd, O_CLOEXEC) != 0) return Status::FromErrno(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipeStdin) posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  if (options.pipeStdout) posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (options.pipeStderr) posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return PathStatus(error, program);

  *result = std::make_unique<PosixProcess>(pid, in.take(1), out.take(0), err.take(0));
  return Status();
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> out;
  size_t i = 0;
  const size_t n = line.size();
  auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t'; };

  // The program name: quotes group, backslashes are plain.
  while (i < n && isSpace(line[i])) ++i;
  if (i >= n) return out;
  std::u16string program;
  bool quoted = false;
  for (; i < n; ++i) {
    char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (!quoted && isSpace(c)) {
      break;
    } else {
      program.push_back(c);
    }
  }
  out.push_back(std::move(program));

  for (;;) {
    while (i < n && isSpace(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && line[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(count, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && isSpace(c)) break;
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::optional<int32_t> ExitCodeFromWaitStatus(int waitStatus) {
  if (!WIFEXITED(waitStatus)) return std::nullopt;
  return static_cast<int8_t>(static_cast<uint8_t>(WEXITSTATUS(waitStatus)));
}

int ExitCodeForResult(int32_t result) {
  if (result >= -128 && result <= 127) return result;
  return kExitCodeResultOutOfRange;
}

Status RedirectStdoutToStderr(std::unique_ptr<Stream>* originalStdout) {
  originalStdout->reset();
  std::fflush(stdout);
  int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return Status::FromErrno(errno);
  if (::dup2(2, 1) < 0) {
    int e = errno;
    ::close(saved);
    return Status::FromErrno(e);
  }
  *originalStdout = std::make_unique<FdStream>(saved);
  return Status();
}

}  // namespace platform
