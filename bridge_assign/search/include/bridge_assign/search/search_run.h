// The assignment search of one run: one document against every installed connector and the
// tie-break rules, the staging-folder walks, the reference walk and the progress lines. It works
// over the run's database, the run's settings and what connectors are asked through; the road
// chooser above it (the program) picks the walk or a road.
//
// One object per run, used on one thread. A stop request (Ctrl-C, SIGTERM), or a host that could
// not be started at all, ends every walk at the next document.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include <kovrane/platform/status.h>
#include "bridge_assign/hosts/connector_calls.h"
#include "bridge_assign/registry/run_db.h"
#include "bridge_assign/registry/run_settings.h"

class HostedConnectorRows;

class SearchRun {
 public:
  // The objects are the run's and outlive the search; `settings` is read as it is at each call.
  SearchRun(RunDb& db, const RunSettings& settings, const KvFileName& stagingDir,
            ConnectorCalls& connectors);
  ~SearchRun();
  SearchRun(const SearchRun&) = delete;
  SearchRun& operator=(const SearchRun&) = delete;

  // The connector for `document`: success with its name; a failure (bridgeName as it was) when
  // no installed connector takes it, its assignment cannot be written, or the search must stop
  // (kStopped).
  platform::Status SearchForBridgeToAssignToDocument(WString& bridgeName,
                                                     const KvFileName& document,
                                                     const WString& preferredBridge);
  static void ApplyPreferredBridge(TesmoBridgeWithAffinity& candidate, bool isObrenicBased,
                                   const WString& preferredBridge);
  // The staging-folder road: every document of the staging folder, with progress lines when they
  // are on (the document total counted first).
  void SearchInStagingDir();
  // The search-below road: the documents in the folders of the staging folder.
  void SearchBelowStagingDir();
  void SearchForBridgesToAssignToDocumentsInDir(const KvFileName& folder);
  // The walk of both: every document below `root`; with `searchBelow` only the documents in the
  // folders of `root`, not those lying in `root` itself.
  void SearchStagingWalk(const KvFileName& root, bool searchBelow);
  // The reference walk from `document`: a failure when its path is empty, the search must stop
  // or its document-management information cannot be read; success otherwise, the references
  // that cannot be found skipped.
  platform::Status SearchForBridgesToAssignToDocumentAndReferences(const KvFileName& document,
                                                                   const WString& preferredBridge,
                                                                   std::set<KvFileName>& visited);
  void WriteProgressMessage(const KvFileName& step);
  // After the staging-folder walk: a last progress line at 100 unless one was written already.
  void FinishProgress();

  // The state of the run's search. Whether stored assignments are searched again: the setting,
  // until the subtree road switches it on for the rest of the run.
  bool m_updateAssignments = false;
  uint32_t m_documentTotal = 0;
  uint32_t m_documentsSearched = 0;
  uint32_t m_lastProgressMs = 0;

 private:
  void WriteProgressLine(const KvFileName& step, uint32_t now, uint32_t percent);

  RunDb& m_db;
  KvSQLite::Db& m_stateDb;  // m_db's connection
  const RunSettings& m_settings;
  const KvFileName& m_stagingDir;
  ConnectorCalls& m_connectors;
  KvFileName m_lastProgressStep;  // the document of the last progress call
  bool m_progressDone = false;    // a line at 100 was written
  // The installed connectors the search asks, kept while their rows stay as they were.
  std::unique_ptr<HostedConnectorRows> m_searchedConnectors;
};

// The documents a folder walk of the search visits: every file at any depth, leaving out
// entries whose name ends with ".prp" (ignoring case).
uint32_t CountDocumentsInDir(const KvFileName& folder);
