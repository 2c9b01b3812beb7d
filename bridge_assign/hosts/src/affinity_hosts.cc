#include "bridge_assign/hosts/affinity_hosts.h"

#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kovrane/base/clock.h>
#include <kovrane/base/directory_iterator.h>
#include <kovrane/base/file_system.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/process_services.h>
#include <kovrane/platform/unicode.h>
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/text/text_helpers.h"

namespace bridge_client {
namespace {

// How long closed hosts get to end by themselves before they are killed.
constexpr int64_t kEndGraceMs = 2000;

bool Stopped() { return platform::StopRequestSignal() != 0; }

// Ends a host at once, with what it left running in its process group, and frees it. It is
// reaped here (within a grace), so that under a limit on processes its place is free at once.
void KillHost(ChildProcess* host) {
  if (host == nullptr) return;
  host->GetProcess()->Kill();
  host->GetProcess()->Wait(kEndGraceMs);
  EndChildProcess(host, false);
}

}  // namespace

int64_t NowMs() { return KvClock::Get().GetSteadyTime().GetNanoseconds() / 1000000; }

namespace {

// The setting `name` in milliseconds, or `fallback` when it is not set or no whole number of
// seconds (from 0 to a year).
int64_t TimeoutSettingMs(const char* name, int64_t fallback) {
  const std::optional<std::string> text = platform::GetEnv(name);
  if (!text) return fallback;
  constexpr uint64_t kMostSeconds = 366ull * 24 * 60 * 60;
  uint64_t seconds = 0;
  const char* end = text->data() + text->size();
  const auto parsed = std::from_chars(text->data(), end, seconds);
  if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end || seconds > kMostSeconds) {
    // The value as set, kept to one short line.
    std::string shown;
    for (char c : text->substr(0, 40)) {
      shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    }
    if (text->size() > 40) shown += "...";
    RegistryLog(RegistryLogSeverity::WARNING,
                "%s='%s' is no whole number of seconds from 0 to %llu: the time-out stays %lld s",
                name, shown.c_str(), static_cast<unsigned long long>(kMostSeconds),
                static_cast<long long>(fallback / 1000));
    return fallback;
  }
  return static_cast<int64_t>(seconds) * 1000;
}

}  // namespace

WString FindAffinityHostProgram(const WString& library) {
  WString host = JoinPath(KvFileName::GetFolderText(library, false), kAffinityHostProgramName);
  if (KvFileName::DoesPathExist(host.c_str())) {
    // A connector may lie in a folder that others write: a host program there runs only when
    // others cannot have put it there or changed it.
    std::string reason;
    if (platform::CheckLoadTrustFromRoot(host, &reason) != platform::LoadTrust::kRefused) {
      return host;
    }
    RegistryLog(RegistryLogSeverity::WARNING,
                "The affinity host '%ls' beside the connector is not run: %s; the one of the "
                "program is used",
                host.c_str(), reason.c_str());
  }
  WString programFolder = KvFileName::GetFolderText(platform::GetProgramFile(), false);
  return JoinPath(JoinPath(programFolder, u"TesmoBridgeGetAffinityHost"), kAffinityHostProgramName);
}

ChildProcess* StartAffinityHost(const WString& hostProgram, const WString& library,
                                platform::Status* status) {
  WString quotedLibrary = library;
  QuoteString(quotedLibrary);
  const WChar* arguments[] = {hostProgram.c_str(), quotedLibrary.c_str(), nullptr};
  platform::Status ignored;
  return StartChildProcess(arguments, true, true, false, status != nullptr ? status : &ignored,
                           AffinityHostPool::Get().HostChannels());
}

namespace {

enum class QueryFailure { kNone, kBroken, kTimedOut, kUnsolicited, kStopped };

QueryFailure FailureOf(const platform::Status& status) {
  if (status.ok()) return QueryFailure::kNone;
  if (status.cause() == platform::ErrorCause::kTimedOut) return QueryFailure::kTimedOut;
  if (status.cause() == platform::ErrorCause::kStopped) return QueryFailure::kStopped;
  return QueryFailure::kBroken;
}

// What a host's reply channel holds while no reply is due: nothing (kNone), bytes (a reply nobody
// asked for, also when they were read into the buffer with the reply before), or its end (the
// host is gone).
QueryFailure OutputWhileNoReplyIsDue(ChildProcess* host) {
  if (host->StdoutReader().Buffered() != 0) return QueryFailure::kUnsolicited;
  PipeHandle out = host->GetStdout();
  if (!out->WaitReadable(0).ok()) return QueryFailure::kNone;
  char byte;
  size_t count = 0;
  if (out->ReadWithin(&byte, 1, &count, 0).ok() && count == 1) return QueryFailure::kUnsolicited;
  return QueryFailure::kBroken;
}

int64_t LeftUntil(int64_t deadlineMs) {
  if (deadlineMs < 0) return -1;
  const int64_t left = deadlineMs - NowMs();
  return left < 0 ? 0 : left;
}

}  // namespace

bool QueryAffinityHost(ChildProcess* host, const WString& document, const WString& library,
                       Utf8String& firstLine, Utf8String& secondLine) {
  Utf8String documentUtf8;
  KvStringUtilities::WCharToUtf8(documentUtf8, document.c_str());
  return QueryAffinityHost(host, document, documentUtf8, library, firstLine, secondLine);
}

bool QueryAffinityHost(ChildProcess* host, const WString& document, const Utf8String& documentUtf8,
                       const WString& library, Utf8String& firstLine, Utf8String& secondLine) {
  Utf8String request;
  request.reserve(documentUtf8.size() + 3);
  request.push_back('"');
  request.append(documentUtf8);
  request.append("\"\n");
  firstLine.clear();
  secondLine.clear();

  const int64_t timeoutMs = AffinityHostPool::Get().ReplyTimeoutMs();
  const int64_t deadline = timeoutMs > 0 ? NowMs() + timeoutMs : -1;
  PipeHandle out = host->GetStdout();
  PipeHandle in = host->GetStdin();
  QueryFailure failure =
      out == nullptr || in == nullptr ? QueryFailure::kBroken : QueryFailure::kNone;
  if (failure == QueryFailure::kNone) failure = OutputWhileNoReplyIsDue(host);
  if (failure == QueryFailure::kNone)
    failure = FailureOf(in->WriteWithin(request.data(), request.size(), LeftUntil(deadline)));
  if (failure == QueryFailure::kNone)
    failure = FailureOf(host->StdoutReader().ReadLineBefore(out, firstLine, deadline));
  if (failure == QueryFailure::kNone)
    failure = FailureOf(host->StdoutReader().ReadLineBefore(out, secondLine, deadline));
  // More output at once is a second reply: this one may not belong to this request either. The
  // end of the output is not: a host that ends after its reply has still answered.
  if (failure == QueryFailure::kNone && OutputWhileNoReplyIsDue(host) == QueryFailure::kUnsolicited)
    failure = QueryFailure::kUnsolicited;
  if (failure == QueryFailure::kNone) return true;

  host->GetProcess()->Kill();
  if (failure == QueryFailure::kStopped) return false;
  if (failure == QueryFailure::kTimedOut) {
    RegistryLog(RegistryLogSeverity::ERROR,
                "%ls - gave no answer within %lld ms on %ls and was ended", library.c_str(),
                static_cast<long long>(timeoutMs), document.c_str());
  } else if (failure == QueryFailure::kUnsolicited) {
    RegistryLog(
        RegistryLogSeverity::ERROR,
        "%ls - wrote to its reply channel when no reply was due (a second reply, or one without a "
        "request): it is ended as a crash",
        library.c_str());
  }
  RegistryLog(RegistryLogSeverity::ERROR, "%ls - has crashed on %ls", library.c_str(),
              document.c_str());
  return false;
}

ChildProcess* AcquireAffinityHost(const WString& library, bool restart) {
  AffinityHostPool& pool = AffinityHostPool::Get();
  if (restart) KillHost(pool.Remove(library));
  if (ChildProcess* host = pool.Find(library)) {
    pool.Touch(library);
    return host;
  }
  if (pool.StartFailed() || Stopped()) return nullptr;
  WString hostProgram = FindAffinityHostProgram(library);
  if (!KvFileName::DoesPathExist(hostProgram.c_str())) return nullptr;
  for (;;) {
    platform::Status status;
    ChildProcess* host = StartAffinityHost(hostProgram, library, &status);
    if (host != nullptr) {
      pool.Add(library, host);
      pool.Touch(library);
      return host;
    }
    if (!platform::IsResourceLimit(status)) {
      RegistryLog(RegistryLogSeverity::ERROR, "%ls - its host %ls cannot be started: %s",
                  ShownPath(library).c_str(), ShownPath(hostProgram).c_str(),
                  status.ToString().c_str());
      return nullptr;
    }
    const size_t running = pool.size();
    if (!pool.EndMostRecentlyUsed()) {
      pool.NoteStartFailed();
      RegistryLog(
          RegistryLogSeverity::FATAL,
          "%ls - no host can be started for it: %s. The run stops: not every connector could be "
          "asked about the documents left.",
          library.c_str(), status.ToString().c_str());
      return nullptr;
    }
    if (pool.FirstRecycling()) {
      RegistryLog(
          RegistryLogSeverity::WARNING,
          "No more than %zu affinity hosts can run at once (%s): hosts are ended and started "
          "again as they are needed",
          running, status.ToString().c_str());
    }
  }
}

KovraneStatus ComputeAffinityToDocument(AffinityAnswer& answer, const WString& library,
                                        const WString& document) {
  Utf8String documentUtf8;
  KvStringUtilities::WCharToUtf8(documentUtf8, document.c_str());
  return ComputeAffinityToDocument(answer, library, document, documentUtf8);
}

KovraneStatus ComputeAffinityToDocument(AffinityAnswer& answer, const WString& library,
                                        const WString& document, const Utf8String& documentUtf8) {
  AffinityHostPool& pool = AffinityHostPool::Get();
  if (pool.HasFailedRestart(library)) {
    pool.NoteDecidedWithout(library);
    return KovraneStatus::ERROR;
  }
  ChildProcess* host = AcquireAffinityHost(library, false);
  if (host == nullptr) {
    if (!pool.StartFailed() && !Stopped())
      RegistryLog(RegistryLogSeverity::ERROR, "%ls - not found or could not be executed",
                  library.c_str());
    return KovraneStatus::ERROR;
  }
  Utf8String firstLine;
  Utf8String secondLine;
  if (!QueryAffinityHost(host, document, documentUtf8, library, firstLine, secondLine)) {
    if (Stopped()) return KovraneStatus::ERROR;
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - Attempting to restart", library.c_str());
    host = AcquireAffinityHost(library, true);
    if (host == nullptr && (pool.StartFailed() || Stopped())) return KovraneStatus::ERROR;
    if (host == nullptr)
      RegistryLog(RegistryLogSeverity::ERROR, "%ls - Restart failed", library.c_str());
    if (host == nullptr ||
        !QueryAffinityHost(host, document, documentUtf8, library, firstLine, secondLine)) {
      if (Stopped()) return KovraneStatus::ERROR;
      // Dropped: not asked again in this run; this document is the first decided without it.
      pool.AddFailedRestart(library);
      KillHost(pool.Remove(library));
      pool.NoteDecidedWithout(library);
      return KovraneStatus::ERROR;
    }
  }
  int32_t affinity = 0;
  if (!ParseDecimal(firstLine, &affinity)) {
    WString line(firstLine.c_str(), true);
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - \"%ls\" is an invalid affinity value?!",
                library.c_str(), line.c_str());
    return KovraneStatus::ERROR;
  }
  if (!platform::IsValidUtf8(secondLine)) {
    RegistryLog(
        RegistryLogSeverity::WARNING,
        "%ls - answered %d with a connector name that is no UTF-8 text (\"%s\"): the answer is "
        "not used",
        library.c_str(), affinity, KvPrintableHostName(secondLine).c_str());
    return KovraneStatus::ERROR;
  }
  answer.affinity = affinity;
  answer.connectorName.AssignUtf8(secondLine.c_str());
  return KovraneStatus::SUCCESS;
}

namespace {

// Waits for a disclose host to end and returns its exit code, as EndChildProcess does; past the
// disclose time-out, or at a stop request, the host is ended first and the result is -1.
int WaitForDiscloseHost(ChildProcess* host, const WString& library, const WString& document) {
  const int64_t timeoutMs = AffinityHostPool::Get().DiscloseTimeoutMs();
  const int64_t deadline = timeoutMs > 0 ? NowMs() + timeoutMs : -1;
  // In short steps, so a stop request is seen while the host runs.
  constexpr int64_t kStepMs = 200;
  for (;;) {
    const int64_t left = LeftUntil(deadline);
    const int64_t step = left < 0 || left > kStepMs ? kStepMs : left;
    if (host->GetProcess()->Wait(step) != platform::WaitResult::kTimedOut) break;
    if (Stopped()) {
      host->GetProcess()->Kill();
      EndChildProcess(host, true);
      return -1;
    }
    if (deadline >= 0 && NowMs() >= deadline) {
      RegistryLog(RegistryLogSeverity::ERROR,
                  "%ls - disclosure of %ls ran past %lld ms and was ended", library.c_str(),
                  document.c_str(), static_cast<long long>(timeoutMs));
      host->GetProcess()->Kill();
      break;
    }
  }
  return EndChildProcess(host, true);
}

}  // namespace

int RunDiscloseHost(const char* call, const WString& database, const WString& library,
                    const WString& assetsDir, const WString& document, const WString& connectorName,
                    const WString& loggingConfig) {
  WString hostProgram = FindAffinityHostProgram(library);
  if (!KvFileName::DoesPathExist(hostProgram.c_str())) return -1;
  WString quoted[5] = {database, library, assetsDir, document, connectorName};
  for (WString& argument : quoted) QuoteString(argument);
  // An empty logging configuration is left out: the host then sees five arguments.
  const WChar* arguments[] = {hostProgram.c_str(),
                              quoted[0].c_str(),
                              quoted[1].c_str(),
                              quoted[2].c_str(),
                              quoted[3].c_str(),
                              quoted[4].c_str(),
                              loggingConfig.empty() ? nullptr : loggingConfig.c_str(),
                              nullptr};
  RegistryLog(RegistryLogSeverity::TRACE, "%ls <-%s- (%ls,%ls,%ls)", database.c_str(), call,
              library.c_str(), connectorName.c_str(), document.c_str());
  if (Stopped()) return -1;
  platform::Status status;
  ChildProcess* host = StartChildProcess(arguments, false, false, false, &status);
  if (host == nullptr) {
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - its host %ls cannot be started: %s",
                ShownPath(library).c_str(), ShownPath(hostProgram).c_str(),
                status.ToString().c_str());
    return -1;
  }
  return WaitForDiscloseHost(host, library, document);
}

int DiscloseFilesAndAffinitiesInHost(const WString& affinityDb, const WString& library,
                                     const WString& assetsDir, const WString& inputFile,
                                     const WString& connectorName) {
  return RunDiscloseHost("discloseFilesAndAffinities", affinityDb, library, assetsDir, inputFile,
                         connectorName);
}

}  // namespace bridge_client

AffinityHostPool& AffinityHostPool::Get() {
  static AffinityHostPool* pool = new AffinityHostPool();  // lives until the program ends
  return *pool;
}

void AffinityHostPool::CloseAll() {
  AffinityHostPool& pool = Get();
  // Every host's input first, so they all end at once; then each is waited for in turn.
  for (auto& [library, host] : pool.m_hosts) {
    if (host->GetStdin() != nullptr) host->GetStdin()->Close();
  }
  const int64_t deadline = bridge_client::NowMs() + bridge_client::kEndGraceMs;
  for (auto& [library, host] : pool.m_hosts) {
    int64_t left = deadline - bridge_client::NowMs();
    if (host->GetProcess()->Wait(left < 0 ? 0 : left) != platform::WaitResult::kExited) {
      host->GetProcess()->Kill();
      host->GetProcess()->Wait(-1);
    }
    EndChildProcess(host, false);
  }
  pool.m_hosts.clear();
  pool.m_lastUse.clear();
  ReportDropped();
}

void AffinityHostPool::ReportDropped() {
  AffinityHostPool& pool = Get();
  for (const auto& [library, count] : pool.m_decidedWithout) {
    RegistryLog(RegistryLogSeverity::ERROR,
                "%ls - was dropped after failing twice: %u documents were decided without it",
                library.c_str(), count);
  }
  pool.m_decidedWithout.clear();
}

ChildProcess* AffinityHostPool::Find(const WString& library) const {
  auto found = m_hosts.find(library);
  return found == m_hosts.end() ? nullptr : found->second;
}

void AffinityHostPool::Add(const WString& library, ChildProcess* host) {
  ChildProcess*& slot = m_hosts[library];
  if (slot != nullptr && slot != host) EndChildProcess(slot, false);
  slot = host;
}

ChildProcess* AffinityHostPool::Remove(const WString& library) {
  auto found = m_hosts.find(library);
  if (found == m_hosts.end()) return nullptr;
  ChildProcess* host = found->second;
  m_hosts.erase(found);
  m_lastUse.erase(library);
  return host;
}

void AffinityHostPool::Touch(const WString& library) { m_lastUse[library] = ++m_uses; }

bool AffinityHostPool::EndMostRecentlyUsed() {
  if (m_hosts.empty()) return false;
  auto latest = m_hosts.begin();
  uint64_t latestUse = 0;
  for (auto it = m_hosts.begin(); it != m_hosts.end(); ++it) {
    auto use = m_lastUse.find(it->first);
    const uint64_t at = use == m_lastUse.end() ? 0 : use->second;
    if (at >= latestUse) {
      latest = it;
      latestUse = at;
    }
  }
  ChildProcess* host = Remove(WString(latest->first));
  // Its input closed, it ends by itself; it must be gone before another host can take its place.
  if (host->GetStdin() != nullptr) host->GetStdin()->Close();
  if (host->GetProcess()->Wait(bridge_client::kEndGraceMs) != platform::WaitResult::kExited) {
    host->GetProcess()->Kill();
    host->GetProcess()->Wait(-1);
  }
  EndChildProcess(host, false);
  return true;
}

void AffinityHostPool::SetTimeouts(int64_t replyTimeoutMs, int64_t discloseTimeoutMs) {
  m_replyTimeoutMs = replyTimeoutMs;
  m_discloseTimeoutMs = discloseTimeoutMs;
}

void AffinityHostPool::ApplyTimeoutSettings() {
  SetTimeouts(
      bridge_client::TimeoutSettingMs(bridge_client::kReplyTimeoutSetting, m_replyTimeoutMs),
      bridge_client::TimeoutSettingMs(bridge_client::kDiscloseTimeoutSetting, m_discloseTimeoutMs));
}

void AffinityHostPool::RaiseDescriptorLimit() {
  uint64_t before = 0;
  uint64_t after = 0;
  const platform::Status raised = platform::RaiseDescriptorLimit(&before, &after);
  if (!raised.ok()) {
    RegistryLog(RegistryLogSeverity::WARNING,
                "The limit on open descriptors (%llu) cannot be raised to its hard limit: %s",
                static_cast<unsigned long long>(before), raised.ToString().c_str());
  } else if (after != before) {
    RegistryLog(RegistryLogSeverity::INFO,
                "The limit on open descriptors was raised from %llu to %llu, so that more "
                "connector hosts can run at once",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
  }
  m_hostChannels = after >= bridge_client::kPipeHostsDescriptorLimit ? StdioChannels::kPipes
                                                                     : StdioChannels::kOneSocket;
}

void AffinityHostPool::ResetStartFailure() {
  m_startFailed = false;
  m_recyclingLogged = false;
}

bool AffinityHostPool::FirstRecycling() {
  if (m_recyclingLogged) return false;
  m_recyclingLogged = true;
  return true;
}

void AffinityHostPool::NoteDecidedWithout(const WString& library) { ++m_decidedWithout[library]; }

bool AffinityHostPool::HasFailedRestart(const WString& library) const {
  return m_failedRestarts.count(library) != 0;
}

void AffinityHostPool::AddFailedRestart(const WString& library) {
  m_failedRestarts.insert(library);
}
