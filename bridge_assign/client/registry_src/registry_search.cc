// The assignment search: one document against every installed connector, the tie-break rules,
// the road chooser, the folder and reference walks and the progress lines.
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "base/directory_iterator.h"
#include "base/string_utilities.h"
#include "base/time_utilities.h"
#include "bridge_assign/registry.h"
#include "bridge_assign/registry_services.h"
#include "bridge_assign_client/affinity_hosts.h"
#include "bridge_assign_client/dms_locator.h"
#include "bridge_assign_client/text_helpers.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;
constexpr KovraneStatus kError = KovraneStatus::ERROR;

// Folders are tested with this as well as files, so a folder whose name ends in .prp is passed
// over with everything in it.
bool EndsWithPrpIgnoringCase(const WString& name) { return name.EndsWithI(u".prp"); }

// The base name and extension of a path.
WString EntryName(const KvFileName& path) {
  // Only the backslash counts as a separator: "C:\a\b.prp" gives "b.prp", and a path without one
  // is returned whole.
  const size_t last = path.find_last_of(u'\\');
  return last == WString::npos ? WString(path) : WString(path.substr(last + 1));
}

// The entries of a folder in listing order, full paths.
template <typename Visit>
void ForEachEntry(const KvFileName& folder, Visit visit) {
  KvFileName listed = folder;
  listed.AppendSeparator();
  KvDirectoryIterator iterator(listed);
  KvFileName entry;
  bool isFolder = false;
  // GetCurrentEntry answers 0 while there is an entry to visit. When ToNext fails, the value is
  // set to 1, which ends the loop without reading a stale entry.
  for (int more = iterator.GetCurrentEntry(entry, isFolder, true); more == 0;
       more = iterator.ToNext() == 0 ? iterator.GetCurrentEntry(entry, isFolder, true) : 1) {
    visit(entry, isFolder);
  }
}

// jsoncpp's compact form: one line, members in byte order of their keys.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

// Counts files at every depth; a folder adds what it contains but not itself. It skips the same
// names as SearchForBridgesToAssignToDocumentsInDir, and the two must stay alike, or the
// percentages in the progress lines no longer fit the walk.
uint32_t CountDocumentsInDir(const KvFileName& folder) {
  uint32_t count = 0;
  ForEachEntry(folder, [&](const KvFileName& entry, bool isFolder) {
    if (EndsWithPrpIgnoringCase(EntryName(entry))) return;
    count += isFolder ? CountDocumentsInDir(entry) : 1;
  });
  return count;
}

// Bends one connector's answer towards the preferred one before answers are compared. With
// preference X, (PelmarBridge,3) becomes (X,3) and competes under that name, while
// (NusselBridge,3) becomes (NusselBridge,0) and can no longer win. Other names pass unchanged, as
// do answers of 0 and calls without a preference.
void TesmoBridgeRegistryBase::ApplyPreferredBridge(TesmoBridgeWithAffinity& candidate, bool,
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

// Looks for the connector with the highest affinity, resolves it to an installed one and stores
// the choice. bridgeName is written on success alone; on an error the caller finds its old value
// there.
KovraneStatus TesmoBridgeRegistryBase::SearchForBridgeToAssignToDocument(
    WString& bridgeName, const KvFileName& document, const WString& preferredBridge) {
  // Counted before the early return, so documents that already have an assignment move the
  // progress on too.
  ++m_documentsSearched;

  TesmoBridgeWithAffinity best;
  bool update = false;
  if (QueryFileAssignment(&best, document) == kOk) {
    if (!m_updateAssignments) {
      bridgeName = best.bridgeName;
      return kOk;
    }
    // The stored assignment stays in best as the one to beat: another connector needs a higher
    // affinity, or a tie that the rules below decide in its favour.
    update = true;
  } else {
    // Drops anything the failed query may have left behind, so the comparison starts from a
    // default answer.
    best = TesmoBridgeWithAffinity();
  }
  RegistryLog(Severity::TRACE, "SearchForBridgeToAssignToDocument %ls", document.c_str());

  // Names of connectors that answered with a nonzero affinity; they feed the recommendations if no
  // assignment comes about.
  std::vector<WString> candidates;
  // Pairs with the same affinity as the current best. They are fallbacks for a winner that turns
  // out not to be installed.
  std::vector<std::pair<TesmoBridgeWithAffinity, TesmoBridgeWithAffinity>> ties;
  {
    // The rows are read first: the affinity queries below must not hold the table scan open.
    struct Row {
      KvFileName library;
      bool isObrenicBased;
    };
    std::vector<Row> rows;
    auto stmt = GetCachedStatementOrNull(
        m_stateDb,
        "SELECT BridgeLibraryPath, AffinityLibraryPath, IsObrenicBased, Name FROM fwk_InstalledBridges");
    while (stmt && stmt->Step() == KV_SQLITE_ROW) {
      // The row's name is lowered before the lookup, so the filter has to hold lower-case names.
      // An empty filter lets every row through.
      if (!m_bridgeFilter.empty()) {
        Utf8String name = stmt->GetValueText(3) != nullptr ? stmt->GetValueText(3) : "";
        if (m_bridgeFilter.count(ToLowerUtf8(name)) == 0) continue;
      }
      const char* affinityLibrary = stmt->GetValueText(1);
      const char* bridgeLibrary = stmt->GetValueText(0);
      // The affinity library is asked when the row names one, otherwise the bridge library itself.
      // A row with neither is skipped.
      const char* library = affinityLibrary != nullptr && *affinityLibrary != 0 ? affinityLibrary
                                                                                : bridgeLibrary;
      if (library == nullptr || *library == 0) continue;
      Row row;
      row.library.SetNameUtf8(library);
      row.isObrenicBased = stmt->GetValueInt(2) != 0;
      rows.push_back(std::move(row));
    }
    stmt = nullptr;

    for (const Row& row : rows) {
      TesmoBridgeWithAffinity answer;
      // A connector that fails drops out of the contest, and the others are still asked.
      if (ComputeBridgeAffinityToDocument(answer, row.library, document) != kOk) continue;
      ApplyPreferredBridge(answer, row.isObrenicBased, preferredBridge);
      RegistryLog(Severity::TRACE, "%ls -> (%ls,%d)", row.library.c_str(), answer.bridgeName.c_str(),
                  answer.affinity);
      if (answer.bridgeName.empty()) continue;
      if (answer.affinity != 0) candidates.push_back(answer.bridgeName);
      // For answers (A,2), (B,3), (C,3) in this order, B replaces A and empties the ties, then C
      // is noted as a tie with B. B stays the best unless C is the preferred connector or
      // TesmoBridgeForQelt. The ties must be emptied on each rise, or the fallback below could
      // pick a weaker connector.
      if (answer.affinity > best.affinity) {
        best = answer;
        ties.clear();
      } else if (answer.affinity == best.affinity) {
        ties.emplace_back(best, answer);
        RegistryLog(Severity::TRACE, "%ls and %ls have equal affinities (%d)", best.bridgeName.c_str(),
                    answer.bridgeName.c_str(), answer.affinity);
        const WChar* name = answer.bridgeName.c_str();
        if ((!preferredBridge.empty() && KvStringUtilities::Wcsicmp(name, preferredBridge.c_str()) == 0) ||
            KvStringUtilities::Wcsicmp(name, u"TesmoBridgeForQelt") == 0)
          best = answer;
      }
    }
  }

  auto noBridge = [&]() {
    RegistryLog(Severity::TRACE, "%ls - no installed bridge can convert this document",
                document.c_str());
    WriteRecommendations(*this, document, candidates);
    return kError;
  };
  if (best.bridgeName.empty() || best.affinity == 0) return noBridge();

  // Still 0 after the lookup means that no installed connector has this name. That can happen when
  // ApplyPreferredBridge has put the preferred name in place of the real one.
  int64_t rowId = 0;
  FindInstalledBridge(&rowId, best.bridgeName.c_str());
  if (rowId == 0) {
    bool found = false;
    // Pairs are tried in the order noted, the earlier best before its challenger. The first
    // installed one wins, with the same affinity as the connector it replaces.
    for (const auto& [first, second] : ties) {
      for (const TesmoBridgeWithAffinity* entry : {&first, &second}) {
        FindInstalledBridge(&rowId, entry->bridgeName.c_str());
        if (rowId != 0) {
          best = *entry;
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) return noBridge();
  }

  const Utf8String path = document.GetNameUtf8();
  auto write = GetCachedStatementOrNull(
      m_stateDb, update ? "UPDATE fwk_BridgeAssignments SET Bridge=?, Affinity=? WHERE SourceFile=?"
                        : "INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) VALUES(?,?,?)");
  bool written = false;
  if (write) {
    if (update) {
      // The two statements number their parameters differently: the update has the path last, the
      // insert has it first. What is stored for the connector is its row id, not its name.
      write->BindInt64(1, rowId);
      write->BindInt(2, best.affinity);
      write->BindText(3, path, Statement::MakeCopy::Yes);
    } else {
      write->BindText(1, path, Statement::MakeCopy::Yes);
      write->BindInt64(2, rowId);
      write->BindInt(3, best.affinity);
    }
    written = write->Step() == KV_SQLITE_DONE;
    write = nullptr;
  }
  if (!written) {
    RegistryLog(Severity::ERROR, "%ls - the assignment to %ls could not be written", document.c_str(),
                best.bridgeName.c_str());
    return kError;
  }
  RegistryLog(Severity::TRACE, update ? "%ls := (%ls,%d) (update)" : "%ls := (%ls,%d)",
              document.c_str(), best.bridgeName.c_str(), best.affinity);
  EnsureDocumentProperties(document, nullptr);
  bridgeName = best.bridgeName;
  return kOk;
}

// Picks one road by the settings, in order of precedence: the external source graph, then a single
// input file, then the folders. An input file is handled through the affinity database if one is
// named, otherwise by following its references.
KovraneStatus TesmoBridgeRegistryBase::SearchForBridgesToAssignToDocuments() {
  if (!m_externalSourceGraphDbName.empty()) {
    DiscloseExternalSourcesAndComputeSubsets();
    return kOk;  // the hosts of this road end with the program
  }
  if (!m_inputFile.empty()) {
    if (!m_affinityDbName.empty()) {
      DiscloseFilesAndComputeAssignments();
    } else {
      RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocuments - file=%ls", m_inputFile.c_str());
      std::set<KvFileName> visited;
      SearchForBridgesToAssignToDocumentAndReferences(m_inputFile, WString(), visited);
    }
  } else if (m_searchInStagingDir) {
    RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocuments - search in %ls", m_stagingDir.c_str());
    // Counting costs an extra walk of the tree, so it is done only when progress is wanted.
    if (m_writeProgress) m_documentTotal = CountDocumentsInDir(m_stagingDir);
    SearchForBridgesToAssignToDocumentsInDir(m_stagingDir);
  } else {
    RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocuments - search below %ls",
                m_stagingDir.c_str());
    // This road enters the subfolders alone; documents lying directly in the staging folder are
    // not searched.
    ForEachEntry(m_stagingDir, [&](const KvFileName& entry, bool isFolder) {
      if (isFolder) SearchForBridgesToAssignToDocumentsInDir(entry);
    });
  }
  // The pool keeps hosts running from one document to the next, so they are ended once the whole
  // search is over.
  AffinityHostPool::CloseAll();
  return kOk;
}

void TesmoBridgeRegistryBase::SearchForBridgesToAssignToDocumentsInDir(const KvFileName& folder) {
  RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocumentsInDir %ls", folder.c_str());
  ForEachEntry(folder, [&](const KvFileName& entry, bool isFolder) {
    if (EndsWithPrpIgnoringCase(EntryName(entry))) return;
    if (isFolder) {
      SearchForBridgesToAssignToDocumentsInDir(entry);
    } else {
      WString ignored;
      // The result is dropped on purpose of the walk: a document without a connector does not stop
      // the others. No preference is passed, since a folder says nothing about which document
      // refers to which.
      SearchForBridgeToAssignToDocument(ignored, entry, WString());
      WriteProgressMessage(entry);
    }
  });
}

KovraneStatus TesmoBridgeRegistryBase::SearchForBridgesToAssignToDocumentAndReferences(
    const KvFileName& document, const WString& preferredBridge, std::set<KvFileName>& visited) {
  if (document.empty()) return kError;
  // Entered before the references are followed, so a cycle such as A to B to A ends here, and a
  // document referred to twice is searched once.
  if (!visited.insert(document).second) return kOk;
  WString chosen;
  // The connector chosen here becomes the preference for the references. After a failure they get
  // none, not the preference this document was given.
  if (SearchForBridgeToAssignToDocument(chosen, document, preferredBridge) != kOk) chosen.clear();

  DNVFileLocator locator;
  IDmsFileLocator::DmsInfo info;
  // The assignment above stands even if this fails; only the references are left unvisited.
  if (locator.GetDocumentInfo(info, document) != kOk) return kError;
  for (const IDmsFileLocator::Reference& reference : info.references) {
    IDmsFileLocator::DmsInfo referenced;
    // A reference that cannot be located is passed over, and its siblings are still followed.
    if (locator.GetDocumentInfo(referenced, {reference.vaultId, reference.documentId},
                                m_stagingDir) != kOk)
      continue;
    SearchForBridgesToAssignToDocumentAndReferences(referenced.fileName, chosen, visited);
  }
  return kOk;
}

void TesmoBridgeRegistryBase::WriteProgressMessage(const KvFileName& step) {
  // Also keeps the division below from dividing by zero when nothing was counted.
  if (!m_writeProgress || m_documentTotal == 0) return;
  const uint32_t now = static_cast<uint32_t>(KvTimeUtilities::QueryMillisecondsCounter());
  // The unsigned difference stays right when the 32-bit counter wraps: from 4294967000 to 200 it
  // gives 496 ms.
  if (static_cast<uint32_t>(now - m_lastProgressMs) < m_progressIntervalMs) return;
  m_lastProgressMs = now;

  Json::Value line(Json::objectValue);
  line["lastUpdateTime"] = Json::UInt(now);
  line["messageType"] = "progress";
  line["phase"] = "Assignments";
  line["phaseCount"] = 1;
  line["phasesPct"] = 0;
  line["step"] = std::string(step.GetNameUtf8());
  line["stepCount"] = Json::UInt(m_documentTotal);
  // Counts the documents finished before the current one: the third of 8 gives (300 - 100) / 8 =
  // 25. The subtraction is unsigned, so at least one document must have been searched. From the
  // last document on it reports 100.
  line["stepsPct"] = Json::UInt(m_documentsSearched >= m_documentTotal
                                    ? 100u
                                    : (m_documentsSearched * 100u - 100u) / m_documentTotal);
  const std::string text = CompactJson(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe is usually buffered, so without the flush a reader would get the lines late
  // and in bulk.
  std::fflush(stdout);
}
