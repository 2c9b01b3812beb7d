/*
 * Asks connector libraries for their affinity to a document through child processes, so that a
 * crash or hang there does not take this program down. ComputeAffinityToDocument gets a host from
 * the pool or starts one, sends the document's path, reads two lines back and tries once more with
 * a fresh host if that fails. One watchdog thread ends a host that overruns the reply time-out,
 * which also frees the blocked reader. Disclosure uses a separate host for a single run, outside
 * the pool. Pooled hosts run on until they are replaced or CloseAll is called.
 */
#include "bridge_assign_client/affinity_hosts.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/string_utilities.h"
#include "bridge_assign_client/text_helpers.h"
#include "logging/logger.h"
#include "platform/environment.h"
#include "platform/library.h"
#include "platform/threads.h"

namespace bridge_client {
namespace {

NativeLogging::ILogger* Log() {
  return NativeLogging::LoggingManager::GetLogger("TesmoBridgeRegistry");
}

// Zero or less switches the time-out off, since QueryAffinityHost then does not arm the watchdog.
// The disclosure time-out below follows the same rule.
std::atomic<int64_t> g_replyTimeoutMs{kDefaultReplyTimeoutMs};

std::atomic<int64_t> g_discloseTimeoutMs{kDefaultDiscloseTimeoutMs};

// Ends the one child it is armed for when the deadline passes before it is disarmed. A reading
// thread blocked on that child's output then sees the end of the pipe.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog watchdog;
    return watchdog;
  }

  ~Watchdog() {
    {
      // The flag is set under the lock so that Run cannot miss it between its test and its wait.
      // The lock is released before the join, because Run needs it to leave the loop.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // Arms the watchdog for `process`; false when its thread cannot be started (a process or
  // memory limit), the child then runs without a time-out.
  bool Arm(platform::Process* process, int64_t timeoutMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string reason;
    // The thread is started on first use. Run blocks on the mutex held here until the process and
    // deadline are in place. A failed start is tried again on the next call but logged once.
    if (!m_thread.joinable() && !platform::StartThread([this] { Run(); }, &m_thread, &reason)) {
      if (!m_startFailureLogged) {
        Log()->ErrorPrintf(u"The watchdog thread of the affinity hosts cannot be started (%hs): replies are waited for without a time-out",
                           reason.c_str());
        m_startFailureLogged = true;
      }
      return false;
    }
    m_process = process;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Clears the result of an earlier child, which Disarm would otherwise report for this one.
    m_fired = false;
    m_changed.notify_all();
    return true;
  }

  // True when the child was ended for running out of time.
  bool Disarm() {
    // Once this has the lock, the watchdog can no longer kill the process, so the caller may end
    // it afterwards. Each successful Arm needs this call, or the pointer could outlive its
    // process.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_process = nullptr;
    return m_fired;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The state is looked at afresh after each wake-up, so a spurious one does no harm. The lock
    // is held except while waiting, which means that Kill cannot overlap with Arm or Disarm.
    while (!m_stop) {
      if (m_process == nullptr) {
        m_changed.wait(lock);
      } else if (std::chrono::steady_clock::now() >= m_deadline) {
        m_process->Kill();
        m_process = nullptr;
        m_fired = true;
      } else {
        m_changed.wait_until(lock, m_deadline);
      }
    }
  }

  // Guards the armed process, its deadline and the m_fired and m_stop flags, which the calling
  // thread and the watchdog thread share.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
  bool m_startFailureLogged = false;
  // Borrowed, not owned; null while nothing is armed.
  platform::Process* m_process = nullptr;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_fired = false;
  bool m_stop = false;
};

}  // namespace

void SetHostTimeouts(int64_t replyTimeoutMs, int64_t discloseTimeoutMs) {
  g_replyTimeoutMs = replyTimeoutMs;
  g_discloseTimeoutMs = discloseTimeoutMs;
}

int64_t GetReplyTimeoutMs() { return g_replyTimeoutMs; }
int64_t GetDiscloseTimeoutMs() { return g_discloseTimeoutMs; }

namespace {

// The setting `name` in milliseconds, or `fallback` when it is not set or no whole number of
// seconds (from 0 to a year).
int64_t TimeoutSettingMs(const char* name, int64_t fallback) {
  const std::optional<std::string> text = platform::GetEnv(name);
  if (!text) return fallback;
  // 366 days are 31622400 seconds, which still fits easily into 64 bits as milliseconds.
  constexpr uint64_t kMostSeconds = 366ull * 24 * 60 * 60;
  uint64_t seconds = 0;
  const char* end = text->data() + text->size();
  const auto parsed = std::from_chars(text->data(), end, seconds);
  // The whole text must be digits: "90" gives 90000 ms, while "1.5" stops at the point and "-1"
  // does not parse, so both keep the fallback. "0" is accepted and turns the time-out off.
  if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end || seconds > kMostSeconds) {
    // The value as set, kept to one short line.
    std::string shown;
    for (char c : text->substr(0, 40)) {
      // Control characters become "?", so a line break in the setting cannot split the log entry.
      shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    }
    if (text->size() > 40) shown += "...";
    Log()->WarningPrintf(u"%hs='%hs' is no whole number of seconds from 0 to %llu: the time-out stays %lld s",
                         name, shown.c_str(), static_cast<unsigned long long>(kMostSeconds),
                         static_cast<long long>(fallback / 1000));
    return fallback;
  }
  return static_cast<int64_t>(seconds) * 1000;
}

}  // namespace

void ApplyHostTimeoutSettings() {
  // The current values serve as fallbacks, so a missing or unreadable setting leaves its time-out
  // as it was.
  SetHostTimeouts(TimeoutSettingMs(kReplyTimeoutSetting, g_replyTimeoutMs),
                  TimeoutSettingMs(kDiscloseTimeoutSetting, g_discloseTimeoutMs));
}

// A host next to the library takes precedence over the one in the folder beside this program. The
// second path is returned without a check, so callers test that it exists.
WString FindAffinityHostProgram(const WString& library) {
  WString host = JoinPath(FolderOf(library), kAffinityHostProgramName);
  if (platform::Env::Default()->PathExists(host)) return host;
  WString programFolder = FolderOf(WString(platform::GetProgramFile()));
  return JoinPath(JoinPath(programFolder, u"TesmoBridgeGetAffinityHost"), kAffinityHostProgramName);
}

ChildProcess* StartAffinityHost(const WString& hostProgram, const WString& library) {
  WString quotedLibrary = library;
  QuoteString(quotedLibrary);
  const WChar* arguments[] = {hostProgram.c_str(), quotedLibrary.c_str(), nullptr};
  return StartChildProcess(arguments, true, true, false);
}

// The exchange is one quoted path ended by a newline, answered by two lines: the affinity as a
// decimal number and the connector's name. Anything short of both lines gives false.
bool QueryAffinityHost(ChildProcess* host, const WString& document, const WString& library,
                       Utf8String& firstLine, Utf8String& secondLine) {
  Utf8String request;
  KvStringUtilities::WCharToUtf8(request, document.c_str());
  QuoteString(request);
  request.push_back('\n');
  firstLine.clear();
  secondLine.clear();

  const int64_t timeoutMs = g_replyTimeoutMs;
  // Armed before the write, so a host that does not read its input is covered too. One deadline
  // spans the write and both reads.
  const bool armed = timeoutMs > 0 && Watchdog::Get().Arm(host->GetProcess(), timeoutMs);
  bool ok = WritePipe(host->GetStdin(), request.data(), request.size()) &&
            ReadPipeLine(host->GetStdout(), firstLine) == KovraneStatus::SUCCESS &&
            ReadPipeLine(host->GetStdout(), secondLine) == KovraneStatus::SUCCESS;
  // Disarm runs whenever the watchdog was armed, even after a failed read. If it fired, the answer
  // is rejected even when both lines arrived, because the host has been ended.
  if (armed && Watchdog::Get().Disarm()) {
    Log()->ErrorPrintf(u"%ls - gave no answer within %lld ms on %ls and was ended",
                       library.c_str(), static_cast<long long>(timeoutMs), document.c_str());
    ok = false;
  }
  if (!ok) {
    Log()->ErrorPrintf(u"%ls - has crashed on %ls", library.c_str(), document.c_str());
  }
  return ok;
}

ChildProcess* AcquireAffinityHost(const WString& library, bool restart) {
  AffinityHostPool& pool = AffinityHostPool::Get();
  if (restart) {
    // The old host has to leave the pool first, or Find below would hand the same one back.
    if (ChildProcess* old = pool.Remove(library)) EndChildProcess(old, false);
  }
  if (ChildProcess* host = pool.Find(library)) return host;
  WString hostProgram = FindAffinityHostProgram(library);
  if (!platform::Env::Default()->PathExists(hostProgram)) return nullptr;
  ChildProcess* host = StartAffinityHost(hostProgram, library);
  // A host that did not start is not entered, so the next call tries again. The pool holds on to
  // the pointer, and callers must not end it.
  if (host != nullptr) pool.Add(library, host);
  return host;
}

KovraneStatus ComputeAffinityToDocument(AffinityAnswer& answer, const WString& library,
                                        const WString& document) {
  ChildProcess* host = AcquireAffinityHost(library, false);
  if (host == nullptr) {
    Log()->ErrorPrintf(u"%ls - not found or could not be executed", library.c_str());
    return KovraneStatus::ERROR;
  }
  Utf8String firstLine;
  Utf8String secondLine;
  if (!QueryAffinityHost(host, document, library, firstLine, secondLine)) {
    AffinityHostPool& pool = AffinityHostPool::Get();
    // After a restart that did not help, a later failure of this library returns at once instead
    // of starting yet another host. A restart that worked leaves no mark, so the library may be
    // restarted again for another document.
    if (pool.HasFailedRestart(library)) return KovraneStatus::ERROR;
    Log()->ErrorPrintf(u"%ls - Attempting to restart", library.c_str());
    host = AcquireAffinityHost(library, true);
    if (host == nullptr) Log()->ErrorPrintf(u"%ls - Restart failed", library.c_str());
    if (host == nullptr || !QueryAffinityHost(host, document, library, firstLine, secondLine)) {
      pool.AddFailedRestart(library);
      return KovraneStatus::ERROR;
    }
  }
  int32_t affinity = 0;
  // A reply that is no number is an error without a restart, since the host did answer. The
  // caller's answer is not touched until the number has been read.
  if (!ParseDecimal(firstLine, &affinity)) {
    WString line(firstLine.c_str(), true);
    Log()->ErrorPrintf(u"%ls - \"%ls\" is an invalid affinity value?!", library.c_str(),
                       line.c_str());
    return KovraneStatus::ERROR;
  }
  answer.affinity = affinity;
  answer.connectorName.AssignUtf8(secondLine.c_str());
  return KovraneStatus::SUCCESS;
}

int DiscloseFilesAndAffinitiesInHost(const WString& affinityDb, const WString& library,
                                     const WString& assetsDir, const WString& inputFile,
                                     const WString& connectorName) {
  WString hostProgram = FindAffinityHostProgram(library);
  if (!platform::Env::Default()->PathExists(hostProgram)) return -1;
  // Copies, because QuoteString changes its argument in place. They also keep the pointers in the
  // argument list valid during the start.
  WString quoted[5] = {affinityDb, library, assetsDir, inputFile, connectorName};
  for (WString& argument : quoted) QuoteString(argument);
  const WChar* arguments[] = {hostProgram.c_str(), quoted[0].c_str(), quoted[1].c_str(),
                              quoted[2].c_str(), quoted[3].c_str(), quoted[4].c_str(), nullptr};
  Log()->TracePrintf(u"%ls <-discloseFilesAndAffinities- (%ls,%ls,%ls)", affinityDb.c_str(),
                     library.c_str(), connectorName.c_str(), inputFile.c_str());
  ChildProcess* host = StartChildProcess(arguments, false, false, false);
  if (host == nullptr) return -1;
  const int64_t timeoutMs = g_discloseTimeoutMs;
  if (timeoutMs > 0 && host->GetProcess()->Wait(timeoutMs) == platform::WaitResult::kTimedOut) {
    Log()->ErrorPrintf(u"%ls - disclosure of %ls ran past %lld ms and was ended", library.c_str(),
                       inputFile.c_str(), static_cast<long long>(timeoutMs));
    // After a kill the code still goes on to EndChildProcess, which gives the return value in both
    // cases. The value -1 above stands for a host program that is missing or did not start.
    host->GetProcess()->Kill();
  }
  return EndChildProcess(host, true);
}

}  // namespace bridge_client

AffinityHostPool& AffinityHostPool::Get() {
  static AffinityHostPool* pool = new AffinityHostPool();  // lives until the program ends
  return *pool;
}

void AffinityHostPool::CloseAll() {
  AffinityHostPool& pool = Get();
  // The hosts are ended before the map is cleared, since the map holds the pointers to them. The
  // marks for failed restarts stay.
  for (auto& [library, host] : pool.m_hosts) EndChildProcess(host, false);
  pool.m_hosts.clear();
}

ChildProcess* AffinityHostPool::Find(const WString& library) const {
  auto found = m_hosts.find(library);
  return found == m_hosts.end() ? nullptr : found->second;
}

void AffinityHostPool::Add(const WString& library, ChildProcess* host) {
  // A new key starts as null. A different host already in the slot is ended before it is
  // overwritten, while adding the same one again changes nothing.
  ChildProcess*& slot = m_hosts[library];
  if (slot != nullptr && slot != host) EndChildProcess(slot, false);
  slot = host;
}

ChildProcess* AffinityHostPool::Remove(const WString& library) {
  auto found = m_hosts.find(library);
  if (found == m_hosts.end()) return nullptr;
  // The host is handed over still running, and ending it becomes the caller's task.
  ChildProcess* host = found->second;
  m_hosts.erase(found);
  return host;
}

bool AffinityHostPool::HasFailedRestart(const WString& library) const {
  return m_failedRestarts.count(library) != 0;
}

void AffinityHostPool::AddFailedRestart(const WString& library) { m_failedRestarts.insert(library); }
