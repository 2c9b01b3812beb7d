// The assignment search: one document against every installed connector, the tie-break rules,
// the road chooser, the folder and reference walks and the progress lines.
#include <json/json.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <kovrane/base/clock.h>
#include <kovrane/base/directory_iterator.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/folder_walk.h>
#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/standard_streams.h>
#include <kovrane/platform/work_files.h>
#include "bridge_assign/dms_locator/dms_locator.h"
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/registry/registry_rows.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/room_status.h"
#include "bridge_assign/search/search_run.h"
#include "bridge_assign/text/text_helpers.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;

// The millisecond counter of the progress lines: the process clock's steady time (KvClock), cut to
// 32 bits.
uint32_t ProgressNowMs() {
  return static_cast<uint32_t>(KvClock::Get().GetSteadyTime().GetNanoseconds() / 1000000);
}

bool EndsWithPrpIgnoringCase(const std::u16string_view name) {
  return WString(name).EndsWithI(u".prp");
}

// The search cannot go on: a stop was requested, or a host could not be started at all.
bool SearchMustStop() {
  return platform::StopRequestSignal() != 0 || AffinityHostPool::Get().StartFailed();
}

// The registry's own files (the database, its journals and lock, the bridge lists and their work
// files), which are never documents even when the registry folder lies in the staging folder:
// known by their names in the folder of the database, that folder known by its identity.
class OwnFiles {
 public:
  explicit OwnFiles(const KvFileName& database) {
    std::u16string folder = KvFileName::GetFolderText(database, true);
    if (folder.empty()) return;
    const std::u16string name(database.substr(folder.size()));
    if (folder.size() > 1) folder.pop_back();  // a root keeps its separator
    if (!platform::GetFileIdentity(folder, &m_folder)) return;
    for (const char16_t* suffix : {u"", u"-journal", u"-wal", u"-shm", u".lock"})
      m_names.insert(name + suffix);
    m_names.insert(u"bridges.txt");
    m_names.insert(u"bridgeDetails.txt");
  }

  // True when the file `name` in `folder` is one of them, or a work file of a list.
  bool Holds(std::u16string_view folder, std::u16string_view name) const {
    if (m_names.count(std::u16string(name)) == 0 &&
        !platform::IsWorkFileName(name, u"bridges.txt") &&
        !platform::IsWorkFileName(name, u"bridgeDetails.txt"))
      return false;
    platform::FileIdentity identity;
    return platform::GetFileIdentity(folder, &identity) && identity == m_folder;
  }

 private:
  platform::FileIdentity m_folder;
  std::set<std::u16string> m_names;
};

// The walk of a staging folder: every entry below the root, depth first in listing order, named
// with its folder. Entries whose name ends with ".prp" (ignoring case) are left out, folders and
// files alike; on the search-below road the root's own files are left out and its folders walked
// whatever their names. A link to a folder is followed unless it leads back up the walk (to the
// root, a folder on the way down or an ancestor of one), each folder once. A link that another
// user may have planted in a shared folder (platform::MayFollowLink) is followed neither to a
// folder nor to a file. The registry's own files are no documents. An entry whose path cannot
// be formed, a name the system cannot carry, a link that is not followed and a folder that is
// gone by the time it is walked each get one log line (a quiet walk logs nothing) and are left
// out; the rest of the walk goes on. A file visit that answers false ends the walk.
class StagingWalk {
 public:
  using FolderVisit = std::function<void(const KvFileName& folder)>;
  using FileVisit = std::function<bool(const KvFileName& file)>;

  StagingWalk(bool quiet, const OwnFiles* own, FolderVisit onFolder, FileVisit onFile)
      : m_quiet(quiet), m_own(own), m_onFolder(std::move(onFolder)), m_onFile(std::move(onFile)) {}

  void Run(const KvFileName& root, bool searchBelow) {
    m_rootFilesToo = !searchBelow;
    platform::FolderWalk walk(
        platform::FolderLinks::kFollowDown,
        [this](std::u16string_view folder, std::vector<platform::FolderEntry>* entries) {
          return List(folder, entries);
        },
        [this, &root](std::u16string_view folder) {
          if (m_onFolder && (m_rootFilesToo || folder != std::u16string_view(root))) {
            KvFileName name;
            name.assign(folder);
            m_onFolder(name);
          }
          return true;
        });
    Enter(walk, root, nullptr);
    const platform::FolderEntry* entry = nullptr;
    std::u16string_view folder;
    while (walk.Next(&entry, &folder)) {
      const bool inRoot = folder == std::u16string_view(root);
      const std::u16string_view name = EntryName(entry->name);
      if (inRoot && !m_rootFilesToo) {
        if (entry->attributes.isFolder) Enter(walk, entry->name, &entry->attributes);
        continue;
      }
      if (EndsWithPrpIgnoringCase(name)) continue;
      if (entry->attributes.isFolder) {
        Enter(walk, entry->name, &entry->attributes);
        continue;
      }
      if (m_own != nullptr && m_own->Holds(folder, name)) {
        if (!m_quiet)
          RegistryLog(Severity::TRACE, "%ls - a file of the registry itself: not a document",
                      ShownPath(WString(entry->name)).c_str());
        continue;
      }
      if (entry->attributes.isLink && !platform::MayFollowLink(entry->name)) {
        if (!m_quiet) LogUntrustedLink(entry->name);
        continue;
      }
      if (m_onFile) {
        KvFileName file;
        file.assign(entry->name);
        if (!m_onFile(file)) return;
      }
    }
  }

 private:
  // The last component of a full name.
  static std::u16string_view EntryName(std::u16string_view path) {
    const size_t last = path.find_last_of(u'\\');
    return last == std::u16string_view::npos ? path : path.substr(last + 1);
  }

  void Enter(platform::FolderWalk& walk, std::u16string_view folder,
             const platform::FileAttributes* attributes) {
    platform::FolderEntered entered = platform::FolderEntered::kEntered;
    const platform::Status status = attributes != nullptr
                                        ? walk.Enter(folder, *attributes, &entered)
                                        : walk.Enter(folder, &entered);
    if (m_quiet) return;
    const WString text(folder);
    if (status.cause() == platform::ErrorCause::kNotFound ||
        status.cause() == platform::ErrorCause::kPathNotFound) {
      RegistryLog(Severity::ERROR,
                  "%ls - this folder is gone (moved or deleted during the walk): its documents are "
                  "not searched",
                  ShownPath(text).c_str());
    } else if (!status.ok()) {
      RegistryLog(Severity::ERROR, "%ls - this folder cannot be listed: %s",
                  ShownPath(text).c_str(), status.ToString().c_str());
    } else if (entered == platform::FolderEntered::kUntrustedLink) {
      LogUntrustedLink(folder);
    } else if (entered == platform::FolderEntered::kLeadsBack) {
      RegistryLog(Severity::WARNING,
                  "%ls - this link leads back to the folder being walked or above it: not followed",
                  text.c_str());
    } else if (entered == platform::FolderEntered::kAlreadyEntered) {
      if (attributes != nullptr && attributes->isLink)
        RegistryLog(Severity::WARNING,
                    "%ls - this link leads to a folder walked already: not followed", text.c_str());
      else
        RegistryLog(Severity::WARNING,
                    "%ls - this folder was walked already through a link: not walked again",
                    text.c_str());
    }
  }

  static void LogUntrustedLink(std::u16string_view link) {
    RegistryLog(Severity::WARNING,
                "%ls - this link lies in a folder that others may write and belongs neither to "
                "this user nor to the folder's owner: not followed",
                WString(link).c_str());
  }

  // The entries of `folder`, named with it, with their kinds alone: the walk needs no more, and
  // the listing mostly knows them without looking at each entry.
  platform::Status List(std::u16string_view folder, std::vector<platform::FolderEntry>* entries) {
    platform::FolderKinds listing;
    const platform::Status status = platform::Env::Current()->ListFolderKinds(folder, &listing);
    if (!status.ok()) return status;
    const WString folderText(folder);
    for (const std::string& hostName : listing.skippedHostNames) {
      if (m_quiet) continue;
      RegistryLog(Severity::WARNING,
                  "Folder entry \"%s\" in %ls skipped: its name cannot be carried",
                  KvPrintableHostName(hostName).c_str(), folderText.c_str());
    }
    entries->reserve(entries->size() + listing.entries.size());
    for (const platform::FolderKinds::Entry& kind : listing.entries) {
      const WString name(listing.NameOf(kind));
      KvFileName path;
      if (!KvFileName::BuildEntryName(path, folderText.c_str(), name.c_str())) {
        if (!m_quiet)
          RegistryLog(Severity::ERROR,
                      "Folder entry \"%ls\" in %ls skipped: its path is too long for a file name "
                      "or cannot be formed",
                      name.c_str(), folderText.c_str());
        continue;
      }
      platform::FolderEntry& entry = entries->emplace_back();
      entry.name = std::move(path);
      entry.attributes.isFolder = kind.isFolder;
      entry.attributes.isLink = kind.isLink;
    }
    return platform::Status::Ok();
  }

  bool m_quiet;
  const OwnFiles* m_own;
  bool m_rootFilesToo = true;
  FolderVisit m_onFolder;
  FileVisit m_onFile;
};

// jsoncpp's compact form: one line, members in byte order of their keys.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

namespace {

uint32_t CountDocuments(const KvFileName& folder, const OwnFiles* own) {
  uint32_t count = 0;
  StagingWalk(true, own, nullptr, [&count](const KvFileName&) {
    ++count;
    return true;
  }).Run(folder, false);
  return count;
}

// The answers about one document so far: the best, the ties met on the way (each the best then
// and the answer equal to it), and the connectors that answered with an affinity.
struct SearchAnswers {
  TesmoBridgeWithAffinity best;
  std::vector<std::pair<TesmoBridgeWithAffinity, TesmoBridgeWithAffinity>> ties;
  std::vector<WString> candidates;

  // A higher affinity wins; of equal ones the preferred connector, or TesmoBridgeForQelt, takes
  // the place, else the first stays. An answer without a connector name is not used.
  void Weigh(const TesmoBridgeWithAffinity& answer, const KvFileName& library,
             const KvFileName& document, const WString& preferredBridge) {
    RegistryLog(Severity::TRACE, "%ls -> (%ls,%d)", library.c_str(), answer.bridgeName.c_str(),
                answer.affinity);
    if (answer.bridgeName.empty()) {
      if (answer.affinity != 0)
        RegistryLog(Severity::WARNING,
                    "%ls - answered %d for %ls without a connector name: the answer is not used",
                    library.c_str(), answer.affinity, document.c_str());
      return;
    }
    if (answer.affinity != 0) candidates.push_back(answer.bridgeName);
    if (answer.affinity > best.affinity) {
      best = answer;
      ties.clear();
    } else if (answer.affinity == best.affinity) {
      ties.emplace_back(best, answer);
      RegistryLog(Severity::TRACE, "%ls and %ls have equal affinities (%d)",
                  best.bridgeName.c_str(), answer.bridgeName.c_str(), answer.affinity);
      const WChar* name = answer.bridgeName.c_str();
      if ((!preferredBridge.empty() &&
           KvStringUtilities::Wcsicmp(name, preferredBridge.c_str()) == 0) ||
          KvStringUtilities::Wcsicmp(name, u"TesmoBridgeForQelt") == 0)
        best = answer;
    }
  }
};

// No installed connector takes the document: the connectors that answered are recommended.
void NoBridgeFor(RunDb& registry, const KvFileName& document, std::vector<WString>& candidates) {
  RegistryLog(Severity::TRACE, "%ls - no installed bridge can convert this document",
              document.c_str());
  registry.WriteRecommendations(document, candidates);
}

// The ROWID of the best connector's row into rowId; when it is not installed, the first
// installed one of the ties, in their order, becomes the best. False when none is installed.
bool FindInstalledOfBestOrTies(
    int64_t& rowId, TesmoBridgeWithAffinity& best,
    const std::vector<std::pair<TesmoBridgeWithAffinity, TesmoBridgeWithAffinity>>& ties,
    RunDb& registry) {
  std::vector<TesmoBridgeWithAffinity> order{best};
  for (const auto& [first, second] : ties) {
    order.push_back(first);
    order.push_back(second);
  }
  std::vector<WString> names;
  for (const TesmoBridgeWithAffinity& entry : order) names.push_back(entry.bridgeName);
  const int found = FirstInstalled(registry, rowId, names);
  if (found < 0) return false;
  best = order[found];
  return true;
}

// True, with its connector in bridgeName, when the document has an assignment now.
bool AssignedMeanwhile(WString& bridgeName, RunDb& registry, const KvFileName& document) {
  TesmoBridgeWithAffinity stored;
  if (registry.QueryFileAssignment(&stored, document) != kOk) return false;
  RegistryLog(Severity::TRACE, "%ls - assigned meanwhile to %ls by another run", document.c_str(),
              stored.bridgeName.c_str());
  bridgeName = stored.bridgeName;
  return true;
}

}  // namespace

uint32_t CountDocumentsInDir(const KvFileName& folder) { return CountDocuments(folder, nullptr); }

void SearchRun::ApplyPreferredBridge(TesmoBridgeWithAffinity& candidate, bool,
                                     const WString& preferredBridge) {
  if (candidate.affinity == 0 || preferredBridge.empty() ||
      KvStringUtilities::Wcsicmp(candidate.bridgeName.c_str(), preferredBridge.c_str()) == 0)
    return;
  if (KvStringUtilities::Wcsicmp(candidate.bridgeName.c_str(), u"PelmarBridge") == 0 ||
      KvStringUtilities::Wcsicmp(candidate.bridgeName.c_str(), u"OstrelBridge") == 0) {
    candidate.bridgeName = preferredBridge;
  } else if (KvStringUtilities::Wcsicmp(candidate.bridgeName.c_str(), u"NusselBridge") == 0 ||
             KvStringUtilities::Wcsicmp(candidate.bridgeName.c_str(), u"JorvaBridge") == 0) {
    candidate.affinity = 0;
  }
}

SearchRun::SearchRun(RunDb& db, const RunSettings& settings, const KvFileName& stagingDir,
                     ConnectorCalls& connectors)
    : m_updateAssignments(settings.m_updateAssignments),
      m_db(db),
      m_stateDb(db.Connection()),
      m_settings(settings),
      m_stagingDir(stagingDir),
      m_connectors(connectors) {}

SearchRun::~SearchRun() = default;

platform::Status SearchRun::SearchForBridgeToAssignToDocument(WString& bridgeName,
                                                              const KvFileName& document,
                                                              const WString& preferredBridge) {
  if (SearchMustStop()) return RoomFailure();
  ++m_documentsSearched;
  if (document.empty()) {
    RegistryLog(Severity::ERROR, "A document without a path cannot be searched: skipped");
    return RoomFailure();
  }

  const Utf8String path = document.GetNameUtf8();
  TesmoBridgeWithAffinity best;
  bool update = false;
  if (m_db.QueryFileAssignment(&best, path) == kOk) {
    if (!m_updateAssignments) {
      bridgeName = best.bridgeName;
      return platform::Status::Ok();
    }
    update = true;
  } else {
    best = TesmoBridgeWithAffinity();
  }
  RegistryLog(Severity::TRACE, "SearchForBridgeToAssignToDocument %ls", document.c_str());

  // The rows are read first: the affinity queries below must not hold the table scan open.
  if (!m_searchedConnectors) m_searchedConnectors = std::make_unique<HostedConnectorRows>();
  const std::shared_ptr<const std::vector<HostedConnector>> connectors =
      m_searchedConnectors->Read(m_stateDb, m_settings.m_bridgeFilter);
  SearchAnswers answers{best, {}, {}};
  for (const HostedConnector& row : *connectors) {
    TesmoBridgeWithAffinity answer;
    const platform::Status asked =
        m_connectors.ComputeBridgeAffinityToDocument(answer, row.library, document, path);
    // Not every connector could be asked: the document is left as it was, nothing is written.
    if (SearchMustStop()) return RoomFailure();
    if (!asked.ok()) continue;
    ApplyPreferredBridge(answer, row.isObrenicBased, preferredBridge);
    answers.Weigh(answer, row.library, document, preferredBridge);
  }
  best = answers.best;

  int64_t rowId = 0;
  if (best.bridgeName.empty() || best.affinity == 0 ||
      !FindInstalledOfBestOrTies(rowId, best, answers.ties, m_db)) {
    NoBridgeFor(m_db, document, answers.candidates);
    return RoomFailure();
  }

  const DbResult rc = WriteAssignmentRow(m_stateDb, update, path, rowId, best.affinity);
  // Another run assigned the document after it was looked up here: its assignment stands, as
  // a stored one does.
  if (rc != KV_SQLITE_DONE && !update && IsConstraintClash(rc) &&
      AssignedMeanwhile(bridgeName, m_db, document))
    return platform::Status::Ok();
  if (rc != KV_SQLITE_DONE) {
    NoteFailedWrite(m_db.FailedWriteCount(), "%ls - the assignment to %ls could not be written: %s",
                    document.c_str(), best.bridgeName.c_str(), Db::InterpretDbResult(rc).c_str());
    return RoomFailure();
  }
  RegistryLog(Severity::TRACE, update ? "%ls := (%ls,%d) (update)" : "%ls := (%ls,%d)",
              document.c_str(), best.bridgeName.c_str(), best.affinity);
  m_db.EnsureDocumentProperties(document, path, nullptr);
  bridgeName = best.bridgeName;
  return platform::Status::Ok();
}

void SearchRun::SearchInStagingDir() {
  RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocuments - search in %ls",
              m_stagingDir.c_str());
  if (m_settings.m_writeProgress) {
    const OwnFiles own(m_db.Path());
    m_documentTotal = CountDocuments(m_stagingDir, &own);
  }
  SearchForBridgesToAssignToDocumentsInDir(m_stagingDir);
  FinishProgress();
}

void SearchRun::SearchBelowStagingDir() {
  RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocuments - search below %ls",
              m_stagingDir.c_str());
  SearchStagingWalk(m_stagingDir, true);
}

void SearchRun::SearchForBridgesToAssignToDocumentsInDir(const KvFileName& folder) {
  SearchStagingWalk(folder, false);
}

void SearchRun::SearchStagingWalk(const KvFileName& root, bool searchBelow) {
  const OwnFiles own(m_db.Path());
  StagingWalk walk(
      false, &own,
      [](const KvFileName& folder) {
        RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocumentsInDir %ls",
                    folder.c_str());
      },
      [this](const KvFileName& file) {
        if (SearchMustStop()) return false;
        WString ignored;
        SearchForBridgeToAssignToDocument(ignored, file, WString());
        if (SearchMustStop()) return false;
        WriteProgressMessage(file);
        return true;
      });
  walk.Run(root, searchBelow);
}

platform::Status SearchRun::SearchForBridgesToAssignToDocumentAndReferences(
    const KvFileName& document, const WString& preferredBridge, std::set<KvFileName>& visited) {
  // Depth first without recursion, so that a long chain of references cannot exhaust the stack.
  // Each frame holds one document of the walk's path: its own locator (which caches what it
  // read), its references still to be walked and the connector chosen for it, which its
  // references prefer.
  struct Frame {
    std::unique_ptr<DNVFileLocator> locator;
    IDmsFileLocator::DmsInfo info;
    WString chosen;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  auto enter = [&](const KvFileName& file, const WString& preferred) {
    if (file.empty() || SearchMustStop()) return RoomFailure();
    if (!visited.insert(file).second) return platform::Status::Ok();
    Frame frame;
    if (!SearchForBridgeToAssignToDocument(frame.chosen, file, preferred).ok())
      frame.chosen.clear();
    frame.locator = std::make_unique<DNVFileLocator>();
    if (frame.locator->GetDocumentInfo(frame.info, file) != kOk) return RoomFailure();
    frames.push_back(std::move(frame));
    return platform::Status::Ok();
  };
  const platform::Status result = enter(document, preferredBridge);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.info.references.size()) {
      frames.pop_back();
      continue;
    }
    const IDmsFileLocator::Reference reference = frame.info.references[frame.next++];
    IDmsFileLocator::DmsInfo referenced;
    if (frame.locator->GetDocumentInfo(referenced, {reference.vaultId, reference.documentId},
                                       m_stagingDir) != kOk)
      continue;
    const WString chosen = frame.chosen;  // `frame` does not outlive the push of `enter`
    enter(referenced.fileName, chosen);
  }
  return result;
}

void SearchRun::WriteProgressMessage(const KvFileName& step) {
  if (!m_settings.m_writeProgress || m_documentTotal == 0) return;
  m_lastProgressStep = step;
  const uint32_t now = ProgressNowMs();
  if (static_cast<uint32_t>(now - m_lastProgressMs) < m_settings.m_progressIntervalMs) return;
  m_lastProgressMs = now;
  WriteProgressLine(step, now,
                    m_documentsSearched >= m_documentTotal
                        ? 100u
                        : (m_documentsSearched * 100u - 100u) / m_documentTotal);
}

void SearchRun::FinishProgress() {
  // The last line says 100, whatever the interval held back and whatever was not searched (a
  // folder gone meanwhile); a stopped run ends where it stopped.
  if (!m_settings.m_writeProgress || m_documentTotal == 0 || m_progressDone ||
      m_lastProgressStep.empty() || SearchMustStop())
    return;
  WriteProgressLine(m_lastProgressStep, ProgressNowMs(), 100u);
}

void SearchRun::WriteProgressLine(const KvFileName& step, uint32_t now, uint32_t percent) {
  m_progressDone = percent >= 100;

  Json::Value line(Json::objectValue);
  line["lastUpdateTime"] = Json::UInt(now);
  line["messageType"] = "progress";
  line["phase"] = "Assignments";
  line["phaseCount"] = 1;
  line["phasesPct"] = 0;
  line["step"] = std::string(step.GetNameUtf8());
  line["stepCount"] = Json::UInt(m_documentTotal);
  line["stepsPct"] = Json::UInt(percent);
  platform::WriteStandardOutput(CompactJson(line) + "\n");
}
