#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <kovrane/platform/mutex.h>
#include <kovrane/platform/process.h>
#include <kovrane/platform/process_services.h>
#include <kovrane/platform/stream.h>
#include <kovrane/platform/threads.h>
#include <kovrane/platform/unicode.h>
#include "posix_env.h"

extern char** environ;

namespace platform {

namespace {

// ---- Stop requests: the handler sets the request and wakes every wait through a pipe.

std::atomic<int> g_stopSignal{0};
// Read end polled by the waits; written by the handler. No lock: set once, in g_stopPipeOnce, and
// read only after MakeStopPipe has returned (the handler is installed after it).
int g_stopPipe[2] = {-1, -1};
std::once_flag g_stopPipeOnce;

void MakeStopPipe() {
  std::call_once(g_stopPipeOnce, [] {
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stopPipe[0] = g_stopPipe[1] = -1;
  });
}

// Whether the stop-request handlers are in place (InstallStopRequestHandlers).
std::atomic<bool> g_stopHandlersInstalled{false};

void RequestStop(int signal) {
  int expected = 0;
  if (g_stopSignal.compare_exchange_strong(expected, signal)) {
    if (g_stopPipe[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(g_stopPipe[1], &byte, 1);
    }
  } else if (signal == SIGINT || signal == SIGTERM) {
    // A second Ctrl-C or SIGTERM ends the process as the signal does (it is delivered once this
    // returns). A terminal that closes or a pipe that breaks may signal more than once: a repeated
    // SIGHUP or SIGPIPE asks nothing more.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::kill(::getpid(), signal);
  }
}

void OnStopSignal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  // A SIGPIPE that this process's own write to a pipe without a reader raised (the kernel sends
  // it as from this process): that write fails with EPIPE, which its caller sees. Only a SIGPIPE
  // that another process sends is a stop request.
  const bool ownWrite = signal == SIGPIPE && info != nullptr && info->si_code == SI_USER &&
                        info->si_pid == ::getpid();
  if (!ownWrite) RequestStop(signal);
  errno = saved;
}

// Milliseconds left until `deadline`; -1 for no deadline.
using Clock = std::chrono::steady_clock;
int PollTimeout(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` (an error or hang-up counts), the deadline passes or,
// when `stoppable`, a stop is requested.
Status WaitFor(int fd, short events, int64_t timeoutMs, bool stoppable) {
  if (stoppable) MakeStopPipe();  // a request made later by a test wakes this wait too
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    if (stoppable && g_stopSignal.load() != 0) return Status(ErrorCause::kStopped, ECANCELED);
    struct pollfd fds[2] = {{fd, events, 0}, {stoppable ? g_stopPipe[0] : -1, POLLIN, 0}};
    const nfds_t count = stoppable && g_stopPipe[0] >= 0 ? 2 : 1;
    const int wait = PollTimeout(limited, deadline);
    const int r = ::poll(fds, count, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno);
    }
    if (fds[0].revents != 0) return Status();
    if (stoppable && g_stopSignal.load() != 0) return Status(ErrorCause::kStopped, ECANCELED);
    if (count == 2 && fds[1].revents != 0) {
      // A byte without a request (a test cleared it): drop it.
      char drained[16];
      while (::read(g_stopPipe[0], drained, sizeof drained) > 0) {
      }
    }
    if (limited && wait == 0) return Status(ErrorCause::kTimedOut, ETIMEDOUT);
  }
}

// The soft limit on descriptors that children get back (RaiseDescriptorLimit); 0: theirs is this
// process's own. Set on the starting thread, read between fork and exec.
std::atomic<uint64_t> g_childDescriptorLimit{0};

// A descriptor that two streams share, the two directions of one socket: closed with the last.
struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() { ::close(fd); }
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  const int fd;
};

// A pipe end, a direction of a socket or a standard stream. The pipe ends of children are
// non-blocking (each is this process's own open file), so a read or write that cannot go on waits
// in poll, where a time limit and the stop request can end it; other streams block in read and
// write as they always did.
class FdStream final : public Stream {
 public:
  FdStream(int fd, bool nonBlocking) : fd_(fd), nonBlocking_(nonBlocking) {
    if (nonBlocking_) {
      const int flags = ::fcntl(fd_, F_GETFL);
      nonBlocking_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
    }
  }
  // One direction of a shared socket: closing it shuts that direction down (`how`, SHUT_WR or
  // SHUT_RD); the descriptor closes with the last of its streams.
  FdStream(std::shared_ptr<SharedFd> shared, int how) : FdStream(shared->fd, true) {
    shared_ = std::move(shared);
    shutdownHow_ = how;
  }
  ~FdStream() override { Close(); }

  Status Read(void* buffer, size_t count, size_t* bytesRead) override {
    return Receive(buffer, count, bytesRead, -1, false);
  }

  Status Write(const void* data, size_t count) override { return Send(data, count, -1, false); }

  void Close() override {
    if (fd_ >= 0 && shared_) {
      ::shutdown(fd_, shutdownHow_);
      shared_.reset();
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

  Status WaitReadable(int64_t timeoutMs) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    return WaitFor(fd_, POLLIN, timeoutMs, true);
  }

  Status ReadWithin(void* buffer, size_t count, size_t* bytesRead, int64_t timeoutMs) override {
    return Receive(buffer, count, bytesRead, timeoutMs, true);
  }

  Status WriteWithin(const void* data, size_t count, int64_t timeoutMs) override {
    return Send(data, count, timeoutMs, true);
  }

 private:
  static Clock::time_point Deadline(int64_t timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  }
  static int64_t Left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : left;
  }

  Status Receive(void* buffer, size_t count, size_t* bytesRead, int64_t timeoutMs, bool stoppable) {
    *bytesRead = 0;
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    const Clock::time_point deadline = Deadline(timeoutMs);
    for (;;) {
      if (timeoutMs >= 0 && !nonBlocking_) {
        // A blocking stream is read only once it has something.
        if (Status waited = WaitFor(fd_, POLLIN, Left(deadline), stoppable); !waited.ok())
          return waited;
      }
      const ssize_t n = ::read(fd_, buffer, count);
      if (n >= 0) {
        *bytesRead = static_cast<size_t>(n);
        return Status();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Status::FromErrno(errno);
      if (Status waited = WaitFor(fd_, POLLIN, timeoutMs < 0 ? -1 : Left(deadline), stoppable);
          !waited.ok())
        return waited;
    }
  }

  Status Send(const void* data, size_t count, int64_t timeoutMs, bool stoppable) {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    const char* p = static_cast<const char*>(data);
    const Clock::time_point deadline = Deadline(timeoutMs);
    // A blocking stream is made non-blocking for a limited write, so a reader that takes
    // nothing cannot hold it past its time.
    int restore = -1;
    if (timeoutMs >= 0 && !nonBlocking_) {
      restore = ::fcntl(fd_, F_GETFL);
      if (restore < 0 || ::fcntl(fd_, F_SETFL, restore | O_NONBLOCK) != 0)
        return Status::FromErrno(errno);
    }
    Status status;
    while (count > 0) {
      const ssize_t n = ::write(fd_, p, count);
      if (n >= 0) {
        p += n;
        count -= static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        status = Status::FromErrno(errno);
        break;
      }
      status = WaitFor(fd_, POLLOUT, timeoutMs < 0 ? -1 : Left(deadline), stoppable);
      if (!status.ok()) break;
    }
    if (restore >= 0) ::fcntl(fd_, F_SETFL, restore);
    return status;
  }

  int fd_;
  bool nonBlocking_;
  std::shared_ptr<SharedFd> shared_;  // set for a direction of a socket
  int shutdownHow_ = -1;
};

// ---- Reaping

// Sees whether `pid` has ended without reaping it (blocking when `block`); when it has and it
// leads a group of its own, ends what is left of that group. Then reaps it. True with *status
// when it was reaped; false while it runs or when it cannot be waited for (*failed then set).
bool ReapChild(pid_t pid, bool group, bool block, int* status, bool* failed) {
  *failed = false;
  if (group) {
    siginfo_t info = {};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      *failed = true;
      return false;
    }
    if (info.si_pid != pid) return false;  // still running
    // The leader is a zombie until reaped, so the group's id cannot name another group yet.
    ::kill(-pid, SIGKILL);
  }
  pid_t r;
  do {
    r = ::waitpid(pid, status, block || group ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return true;
  if (r < 0) *failed = true;
  return false;
}

struct Unreaped {
  pid_t pid;
  bool group;
};

// Children nobody waits for whose reaping thread could not be started; swept without waiting
// whenever another child is left so, and at each start of a child.
Mutex g_unreapedMutex;
std::vector<Unreaped> g_unreaped KV_GUARDED_BY(g_unreapedMutex);

void SweepUnreaped() {
  MutexLock lock(g_unreapedMutex);
  std::erase_if(g_unreaped, [](const Unreaped& child) {
    int status;
    bool failed;
    return ReapChild(child.pid, child.group, false, &status, &failed) || failed;
  });
}

// Reaps a child nobody waits for, so it does not stay a zombie: on a thread of its own, or,
// when no thread can be started, at a later sweep.
void ReapInBackground(pid_t pid, bool group) {
  std::thread reaper;
  const bool started = StartThread(
      [pid, group] {
        int status;
        bool failed;
        ReapChild(pid, group, true, &status, &failed);
      },
      &reaper, nullptr);
  if (started) {
    reaper.detach();
    return;
  }
  {
    MutexLock lock(g_unreapedMutex);
    g_unreaped.push_back({pid, group});
  }
  SweepUnreaped();
}

// Used by one thread at a time, as every Process: its fields take no lock.
class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, bool group, int stdinFd, int stdoutFd, int stderrFd)
      : pid_(pid), group_(group) {
    if (stdinFd >= 0 && stdinFd == stdoutFd) {
      auto shared = std::make_shared<SharedFd>(stdinFd);
      stdin_ = std::make_unique<FdStream>(shared, SHUT_WR);
      stdout_ = std::make_unique<FdStream>(shared, SHUT_RD);
    } else {
      if (stdinFd >= 0) stdin_ = std::make_unique<FdStream>(stdinFd, true);
      if (stdoutFd >= 0) stdout_ = std::make_unique<FdStream>(stdoutFd, true);
    }
    if (stderrFd >= 0) stderr_ = std::make_unique<FdStream>(stderrFd, true);
  }

  ~PosixProcess() override {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pidfd_ >= 0) ::close(pidfd_);
    if (!reaped_ && !TryReap()) ReapInBackground(pid_, group_);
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
      bool failed;
      if (!ReapChild(pid_, group_, true, &status, &failed)) {
        failed_ = true;
        return WaitResult::kFailed;
      }
      Reaped(status);
      return WaitResult::kExited;
    }
#ifdef SYS_pidfd_open
    // Opened on the first timed wait only: most children are never waited for so.
    if (pidfd_ < 0 && !pidfdTried_) {
      pidfdTried_ = true;
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    }
#endif
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
      if (Clock::now() >= deadline) return WaitResult::kTimedOut;
    }
  }

  std::optional<int32_t> ExitCode() const override {
    if (!reaped_) return std::nullopt;
    return ExitCodeFromWaitStatus(status_);
  }

  Status Kill() override {
    if (reaped_) return Status();
    if (group_ && ::kill(-pid_, SIGKILL) == 0) return Status();
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Status::FromErrno(errno);
    return Status();
  }

 private:
  bool TryReap() {
    int status;
    bool failed;
    if (ReapChild(pid_, group_, false, &status, &failed)) {
      Reaped(status);
      return true;
    }
    if (failed) failed_ = true;
    return false;
  }

  void Reaped(int status) {
    reaped_ = true;
    status_ = status;
  }

  pid_t pid_;
  bool group_;
  int pidfd_ = -1;
  bool pidfdTried_ = false;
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

// Blocks every signal for its lifetime, so that no handler of this process runs in a child
// between its fork and its exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  const sigset_t& saved() const { return saved_; }

 private:
  sigset_t saved_;
};

// The child's side, between fork and exec: only calls that are safe there. Reports the errno of
// what failed through `report` and ends.
[[noreturn]] void RunChild(const ProcessOptions& options, pid_t parent, const char* program,
                           char* const* argv, const int sources[3], int report) {
  if (options.ownProcessGroup) ::setpgid(0, 0);
  if (const uint64_t limit = g_childDescriptorLimit.load(); limit != 0) {
    struct rlimit descriptors;
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
      descriptors.rlim_cur = static_cast<rlim_t>(limit);
      ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
  }
  if (options.endWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the setting took
  }
  // The pipe ends go above the standard descriptors first, so that placing one never closes
  // another (a parent whose own standard streams were closed gets pipes at 0, 1 or 2).
  int lifted[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && (lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3)) < 0) goto failed;
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) goto failed;
  }
  // Handlers of this process, and the ignored SIGPIPE, go back to their defaults; dispositions
  // set to ignore otherwise stay, as an exec keeps them.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (signal == SIGPIPE || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)) {
      struct sigaction defaults = {};
      defaults.sa_handler = SIG_DFL;
      sigemptyset(&defaults.sa_mask);
      ::sigaction(signal, &defaults, nullptr);
    }
  }
  {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(program, argv, environ);
failed:
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

// The stop requests and the redirect of standard output (process_services.h) live here, beside
// the streams whose waits they cut short or make.

void InstallStopRequestHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    MakeStopPipe();
    struct sigaction action = {};
    action.sa_sigaction = OnStopSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      // A SIGHUP ignored from the start (nohup) stays ignored.
      struct sigaction current;
      if (signal == SIGHUP && ::sigaction(SIGHUP, nullptr, &current) == 0 &&
          current.sa_handler == SIG_IGN)
        continue;
      ::sigaction(signal, &action, nullptr);
    }
    g_stopHandlersInstalled.store(true);
  });
}

int StopRequestSignal() { return g_stopSignal.load(); }

std::string StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "signal " + std::to_string(signal);
  }
}

void internal::RequestStopForBrokenOutput() {
  if (g_stopHandlersInstalled.load()) RequestStop(SIGPIPE);
}

void SetStopRequestForTesting(int signal) {
  MakeStopPipe();
  g_stopSignal.store(signal);
  if (signal != 0 && g_stopPipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(g_stopPipe[1], &byte, 1);
  }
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

  // Every pipe end is close-on-exec; the child gets its own ends as its standard streams only.
  Pipe in, out, err, report;
  const bool socket = options.stdioSocket && options.pipeStdin && options.pipeStdout;
  if (socket) {
    // in.fd[0] is the child's end, in.fd[1] this process's, for both streams.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.fd) != 0)
      return Status::FromErrno(errno);
  } else {
    if (options.pipeStdin && ::pipe2(in.fd, O_CLOEXEC) != 0) return Status::FromErrno(errno);
    if (options.pipeStdout && ::pipe2(out.fd, O_CLOEXEC) != 0) return Status::FromErrno(errno);
  }
  if (options.pipeStderr && ::pipe2(err.fd, O_CLOEXEC) != 0) return Status::FromErrno(errno);
  if (::pipe2(report.fd, O_CLOEXEC) != 0) return Status::FromErrno(errno);
  const int sources[3] = {in.fd[0], socket ? in.fd[0] : out.fd[1], err.fd[1]};

  const pid_t parent = ::getpid();
  pid_t pid;
  {
    AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) RunChild(options, parent, program.c_str(), argv.data(), sources, report.fd[1]);
  }
  if (pid < 0) return Status::FromErrno(errno);
  // Both sides set the group, so it is in place whichever runs first.
  if (options.ownProcessGroup) ::setpgid(pid, pid);
  ::close(report.take(1));
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(report.fd[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return PathStatus(childError, program);
  }

  const int parentIn = in.take(1);
  *result = std::make_unique<PosixProcess>(pid, options.ownProcessGroup, parentIn,
                                           socket ? parentIn : out.take(0), err.take(0));
  return Status();
}

Status RaiseDescriptorLimit(uint64_t* before, uint64_t* after) {
  struct rlimit descriptors;
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
    *before = *after = 0;
    return Status::FromErrno(errno);
  }
  *before = *after = static_cast<uint64_t>(descriptors.rlim_cur);
  if (descriptors.rlim_cur == descriptors.rlim_max) return Status();
  const rlim_t soft = descriptors.rlim_cur;
  descriptors.rlim_cur = descriptors.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return Status::FromErrno(errno);
  *after = static_cast<uint64_t>(descriptors.rlim_cur);
  uint64_t unset = 0;
  g_childDescriptorLimit.compare_exchange_strong(unset, static_cast<uint64_t>(soft));
  return Status();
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
  *originalStdout = std::make_unique<FdStream>(saved, false);
  return Status();
}

}  // namespace platform
