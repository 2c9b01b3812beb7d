// The affinity-database road of one run: every installed connector discloses the input document
// and its references into the affinity database, each in a host of its own; then document
// properties, equal affinities, assignments, the reference graph and, on request, subtree
// assignments are written into the run's database. It works over the run's database and
// settings, the run's search (the subtree pass searches every document again) and what
// connectors are asked through.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include <kovrane/platform/status.h>
#include "bridge_assign/affinity_db_road/subtrees.h"
#include "bridge_assign/hosts/connector_calls.h"
#include "bridge_assign/registry/run_db.h"
#include "bridge_assign/registry/run_settings.h"
#include "bridge_assign/search/search_run.h"

class TesmoBridgeAffinityDb;

class AffinityDbRoad {
 public:
  // The objects are the run's and outlive the road.
  AffinityDbRoad(RunDb& db, const RunSettings& settings, SearchRun& search,
                 ConnectorCalls& connectors);

  // The whole road: a failure when the input document or the affinity database name is empty,
  // when the database path cannot be made, or when the database cannot be opened (or trusted)
  // after the disclosures; otherwise the result of the assignment step.
  platform::Status DiscloseFilesAndComputeAssignments();
  // Assignments from the affinity database, propagation to references and the reference graph:
  // always success (the rows that cannot be written are counted as the run's failed writes).
  platform::Status ComputeAssignmentsFromAffinityDb(TesmoBridgeAffinityDb& affinityDb);
  void RecordDiscloseNotSupported(const Utf8String& bridgeName);
  void PropagateBridgeToReferences(TesmoBridgeAffinityDb& affinityDb, std::set<int64_t>& visited,
                                   int64_t fileId, const TesmoBridgeWithAffinity& preferred);
  void RecordFileReferenceAttachments(TesmoBridgeAffinityDb& affinityDb, std::set<int64_t>& visited,
                                      int64_t fileId, int64_t masterFileId);
  // Subtrees and sheets.
  void BuildSubTrees(TesmoBridgeAffinityDb& affinityDb, int64_t currentRoot,
                     SubtreeAssignmentMap& subtrees, const std::vector<int64_t>& modelPath,
                     const std::vector<Utf8String>& namePath);
  bool IsSubTreeRoot(TesmoBridgeAffinityDb& affinityDb, const WString& bridgeName,
                     const SubtreeAssignmentRecord& current, const std::vector<int64_t>& modelPath);
  void AssignSheetsToAllSubTrees(TesmoBridgeAffinityDb& affinityDb,
                                 SubtreeAssignmentList& subtrees);
  void AssignSheetsToSubTree(std::set<int64_t>& assigned, TesmoBridgeAffinityDb& affinityDb,
                             TesmoBridgeSourceSubset& subset);
  void AssignLooseSheetsToSubTrees(TesmoBridgeAffinityDb& affinityDb,
                                   SubtreeAssignmentList& subtrees,
                                   const Int64VirtualSet& inSubtrees);
  int CreateSubtreeForSheetFile(SubtreeAssignmentList& subtrees, const WString& bridgeName,
                                const KvFileName& sheetFile);
  KvSQLite::DbResult WriteSubtreeAssignmentRecord(const SubtreeAssignmentRecord& record);

 private:
  // The steps of DiscloseFilesAndComputeAssignments.
  friend struct AffinityDbRoadSteps;

  RunDb& m_db;
  KvSQLite::Db& m_stateDb;  // m_db's connection
  const RunSettings& m_settings;
  SearchRun& m_search;
  ConnectorCalls& m_connectors;
};
