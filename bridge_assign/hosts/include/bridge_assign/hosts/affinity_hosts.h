// The client side of the affinity host program: finding the program, the pool of long-lived
// affinity hosts (one per affinity library, kept for the whole document search), one affinity
// query with one restart after a crash, and the disclose runner.
//
// A host that neither answers nor ends within the time-out (a setting of the pool, generous by
// default) is ended and handled as a crash, so one hung connector cannot hang a run. The time is
// kept on the caller's one thread, which waits for each reply in poll: no other thread is needed.
// Each reply must belong to its request: output of a host while no reply is due (a second reply
// to one request, or one without a request) ends that host as a crash, and its bytes are never
// taken as the answer about another document. An affinity host talks over two pipes, or, under a
// tight limit on descriptors, over one socket, which holds one descriptor of this program instead
// of two (AffinityHostPool::HostChannels). A host that cannot be started for a limit on
// descriptors, processes or memory makes room by ending the pooled host used last: the hosts that
// fit stay, and one place is passed on, so that a search asking N connectors in the same order with
// room for K hosts starts at most N-K hosts a document. When no other host is left to end, the
// search cannot ask every connector and stops (AffinityHostPool::StartFailed). A stop request
// (Ctrl-C, SIGTERM) cuts every wait short.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include "bridge_assign/hosts/child_process.h"

namespace bridge_client {

inline constexpr const WChar* kAffinityHostProgramName = u"TesmoBridgeGetAffinityHost.exe";
inline constexpr int64_t kDefaultReplyTimeoutMs = 10 * 60 * 1000;
inline constexpr int64_t kDefaultDiscloseTimeoutMs = 30 * 60 * 1000;

// The soft limit on descriptors from which affinity hosts talk over two pipes (room for 2000 of
// them); under it, over one socket, which a request and its reply cross more slowly.
inline constexpr uint64_t kPipeHostsDescriptorLimit = 4096;

// The settings of the two time-outs, in whole seconds (0 waits without limit).
inline constexpr const char* kReplyTimeoutSetting = "KOVRANE_AFFINITY_REPLY_TIMEOUT_SECONDS";
inline constexpr const char* kDiscloseTimeoutSetting = "KOVRANE_DISCLOSE_TIMEOUT_SECONDS";

// The process clock's steady time (KvClock) in milliseconds, for the deadlines of the reply
// reads.
int64_t NowMs();

// The host program for a connector library: beside the library when it is there, else in the
// sub-folder "TesmoBridgeGetAffinityHost" of the running program's folder (which may not exist).
WString FindAffinityHostProgram(const WString& library);

// The answer of one connector about one document.
struct AffinityAnswer {
  WString connectorName;
  int32_t affinity = 0;
};

// Starts the host program `hostProgram` in affinity mode for `library`, or null (*status, when
// not null, says why).
ChildProcess* StartAffinityHost(const WString& hostProgram, const WString& library,
                                platform::Status* status = nullptr);
// One affinity request and its two reply lines. False when the write or a read fails (a host that
// crashed, or that was ended for not answering in time or for writing when no reply was due);
// the host is then ended, with its process group.
bool QueryAffinityHost(ChildProcess* host, const WString& document, const WString& library,
                       Utf8String& firstLine, Utf8String& secondLine);
// The same for the document whose UTF-8 name `documentUtf8` the caller has made.
bool QueryAffinityHost(ChildProcess* host, const WString& document, const Utf8String& documentUtf8,
                       const WString& library, Utf8String& firstLine, Utf8String& secondLine);
// The pooled host of `library` (started on first use; with `restart`, a running one is ended and
// replaced), or null when the host program is missing or cannot be started.
ChildProcess* AcquireAffinityHost(const WString& library, bool restart);
// The affinity of the connector behind `library` to `document`: SUCCESS with `answer` filled in,
// ERROR (answer untouched) when no host can be had, the host crashed twice, or the reply holds
// no number. A library whose restart failed is not asked again: each later document is counted
// as decided without it (see AffinityHostPool::CloseAll), with no line of its own.
KovraneStatus ComputeAffinityToDocument(AffinityAnswer& answer, const WString& library,
                                        const WString& document);
// The same for the document whose UTF-8 name `documentUtf8` the caller has made.
KovraneStatus ComputeAffinityToDocument(AffinityAnswer& answer, const WString& library,
                                        const WString& document, const Utf8String& documentUtf8);
// Runs one disclosure in a host of its own: the host program of `library` with the database,
// the library, the assets folder, the document and the connector's name (each quoted), then
// `loggingConfig` when not empty. Logs "<database> <-<call>- (<library>,<connector>,<document>)"
// at TRACE first. The host is waited for under the disclose time-out; past it, or at a stop
// request, it is ended with its process group. Returns its exit code, -1 when the host program is
// missing, cannot be started, dies by a signal or is ended.
int RunDiscloseHost(const char* call, const WString& database, const WString& library,
                    const WString& assetsDir, const WString& document, const WString& connectorName,
                    const WString& loggingConfig = WString());
// RunDiscloseHost's disclosure of files and affinities.
int DiscloseFilesAndAffinitiesInHost(const WString& affinityDb, const WString& library,
                                     const WString& assetsDir, const WString& inputFile,
                                     const WString& connectorName);

}  // namespace bridge_client

// The one pool of affinity hosts of the process, keyed by affinity-library path (compared code
// unit by code unit), with the libraries whose restart failed, the time-outs of its hosts and
// whether a host could not be started at all. Used from the program's one thread; the time-outs
// may be read and set from any.
class AffinityHostPool {
 public:
  static AffinityHostPool& Get();
  // Ends every pooled host and empties the pool; the failed restarts are kept. The hosts' input
  // is closed first, so each reads its end and exits by itself; a host still running after a
  // short grace is killed, and what any host left running in its process group is ended with it.
  // Then each library dropped after failing twice is named once, with the count of documents
  // decided without it (ReportDropped).
  static void CloseAll();
  // Logs, once per dropped library, "<library> - was dropped after failing twice: <n>
  // documents were decided without it", and forgets the counts.
  static void ReportDropped();

  // The time an affinity host may take for one reply, and a disclose host for its whole run, in
  // milliseconds; 0 or less waits without limit. A disclose host past its time is ended and its
  // disclosure fails (its rows are then left out by the road).
  void SetTimeouts(int64_t replyTimeoutMs, int64_t discloseTimeoutMs);
  int64_t ReplyTimeoutMs() const { return m_replyTimeoutMs; }
  int64_t DiscloseTimeoutMs() const { return m_discloseTimeoutMs; }
  // Takes the time-outs from the environment variables kReplyTimeoutSetting and
  // kDiscloseTimeoutSetting: one that is not set keeps its value, one that is no whole number of
  // seconds keeps it too, with a WARNING line.
  void ApplyTimeoutSettings();
  // Raises the soft limit on open descriptors to the hard one, so that as many hosts as the
  // system allows can run at once; an INFO line says so when it had to, a WARNING line when it
  // could not. Then picks the hosts' channels for the limit it leaves.
  void RaiseDescriptorLimit();
  // How the hosts started from now on talk: over two pipes when RaiseDescriptorLimit left a soft
  // limit of kPipeHostsDescriptorLimit or more; over one socket (one descriptor a host) under a
  // lower limit, and until RaiseDescriptorLimit is called.
  StdioChannels HostChannels() const { return m_hostChannels; }

  // True once a host could not be started for a limit although no other pooled host was left to
  // end; the FATAL line with the cause has been logged and no host is started any more.
  bool StartFailed() const { return m_startFailed; }
  void NoteStartFailed() { m_startFailed = true; }
  // Clears that state and the note that hosts are recycled (tests).
  void ResetStartFailure();
  // True the first time hosts have to be ended to make room (its WARNING line is due).
  bool FirstRecycling();

  ChildProcess* Find(const WString& library) const;
  void Add(const WString& library, ChildProcess* host);
  // Takes the host of `library` out of the pool and returns it (null when none).
  ChildProcess* Remove(const WString& library);
  bool HasFailedRestart(const WString& library) const;
  void AddFailedRestart(const WString& library);
  size_t size() const { return m_hosts.size(); }
  // Marks the host of `library` as just used.
  void Touch(const WString& library);
  // Ends the host used last (closing its input, killing it after a short grace) and takes it out
  // of the pool, so its place goes to the host about to start. Asked in the same order for every
  // document, the hosts used early keep their places and only one place changes hands. False
  // when the pool is empty.
  bool EndMostRecentlyUsed();
  // One more document decided without the dropped library.
  void NoteDecidedWithout(const WString& library);

 private:
  AffinityHostPool() = default;
  std::map<WString, ChildProcess*> m_hosts;
  std::set<WString> m_failedRestarts;
  std::map<WString, uint64_t> m_lastUse;
  uint64_t m_uses = 0;
  std::map<WString, uint32_t> m_decidedWithout;
  std::atomic<int64_t> m_replyTimeoutMs{bridge_client::kDefaultReplyTimeoutMs};
  std::atomic<int64_t> m_discloseTimeoutMs{bridge_client::kDefaultDiscloseTimeoutMs};
  bool m_startFailed = false;
  bool m_recyclingLogged = false;
  StdioChannels m_hostChannels = StdioChannels::kOneSocket;
};
