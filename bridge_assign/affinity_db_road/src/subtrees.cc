// The subtree pass: cuts the model attachment graph below the input document's root model into
// subtrees per connector, gathers sheets into them and writes one SubTreeAssignment row each.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include <kovrane/base/string_utilities.h>
#include "bridge_assign/affinity_db/affinity_db.h"
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/affinity_db_road/affinity_db_road.h"
#include "bridge_assign/affinity_db_road/subtrees.h"
#include "bridge_assign/registry/registry_services.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

// The longest 64-bit value, a minus sign and 19 digits, takes 20 characters, so the 32 bytes hold
// it with its terminator.
Utf8String IdText(int64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
  return Utf8String(text);
}

// Depth first over the attachments below a model path, each model once: a model reached again by
// another path is visited again only as "not first" (to be compared with the subtree it roots, if
// it roots one), and a model on the path is not entered. One model path and one name path serve
// the whole walk; each frame holds the attachments of one model of the path still to be walked.
struct AttachmentWalk {
  struct Frame {
    int64_t rootBelow;  // the current subtree root for the model's attachments
    std::vector<std::pair<int64_t, Utf8String>> attachments;
    // Index of the attachment to walk next; the frame is finished when it equals the size of
    // `attachments`.
    size_t next = 0;
  };
  // `path` and `names` grow and shrink together: names[i] is the name under which path[i] was
  // reached. The two paths given to the constructor must therefore have the same length.
  std::vector<int64_t> path;
  std::vector<Utf8String> names;
  // `visited` only grows and tells a first visit from a later one, while `onPath` mirrors the
  // current path and is what stops cycles. Both start with the models of the given path, so an
  // attachment back to one of them is not followed.
  std::unordered_set<int64_t> visited;
  std::unordered_set<int64_t> onPath;
  std::vector<Frame> frames;

  AttachmentWalk(const std::vector<int64_t>& modelPath, const std::vector<Utf8String>& namePath)
      : path(modelPath),
        names(namePath),
        visited(path.begin(), path.end()),
        onPath(path.begin(), path.end()) {}

  // visit(rootBelow, firstVisit) runs for the last model of the path, first for the path as
  // given; it returns true after pushing the frame of that model's attachments.
  template <typename Visit>
  void Run(int64_t currentRoot, Visit visit) {
    // The result is not needed here: when the visit pushes no frame, the loop below does not run
    // and the walk ends with the given path still in place.
    visit(currentRoot, true);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.next == frame.attachments.size()) {
        frames.pop_back();
        // The frame's model leaves the path (the walk's first model ends the walk).
        if (!frames.empty()) LeaveLast();
        continue;
      }
      // Child and name are moved out and the index advanced before the visit, because the visit
      // may push a frame, which can reallocate `frames`.
      auto [child, name] = std::move(frame.attachments[frame.next++]);
      const int64_t rootBelow = frame.rootBelow;  // `frame` does not outlive the next push
      // This check comes before the one on `visited`: a model on its own path is a cycle and is
      // dropped without being compared. With 10 -> 20 -> 10 the second 10 ends here.
      if (onPath.count(child) != 0) continue;
      // With 10 -> 20 -> 40 and 10 -> 30 -> 40, model 40 is a first visit below 20 and a later one
      // below 30.
      const bool firstVisit = visited.insert(child).second;
      path.push_back(child);
      names.push_back(std::move(name));
      onPath.insert(child);
      // A refused model has no frame whose end would take it off the path, so it leaves at once.
      // Otherwise the names and the parent of its next sibling would be wrong.
      if (!visit(rootBelow, firstVisit)) LeaveLast();
    }
  }

  void LeaveLast() {
    onPath.erase(path.back());
    path.pop_back();
    names.pop_back();
  }
};

// A model that roots a subtree already, reached again: differences in its connector or its
// connector parameters are logged.
void ReportDifferentSubtree(const SubtreeAssignmentRecord& recorded, const KvFileName& file,
                            const WString& bridgeName, const Utf8String& params) {
  // The earlier record stays as it is: the first path that reached the model decides its subtree,
  // and a difference shows up in the log alone.
  if (recorded.bridgeName != bridgeName)
    RegistryLog(Severity::ERROR,
                "WriteSubtreeAssignmentRecord detected an existing subtree assignment record for "
                "file=[%ls] with different bridge previous=[%ls] vs proposed=[%ls]",
                file.c_str(), recorded.bridgeName.c_str(), bridgeName.c_str());
  const Utf8String stored = TesmoBridgeJson::ToCompactText(recorded.subset.GetBridgeParams());
  if (stored != params)
    RegistryLog(Severity::ERROR,
                "WriteSubtreeAssignmentRecord detected an existing subtree assignment record for "
                "file=[%ls] with different bridge params stored=[%s] vs proposed=[%s]",
                file.c_str(), stored.c_str(), params.c_str());
}

// The subtree rooted at the last model of `path`, in `file`, assigned as `assignment`.
SubtreeAssignmentRecord MakeSubtreeRecord(TesmoBridgeAffinityDb& affinityDb,
                                          const std::vector<int64_t>& path,
                                          const std::vector<Utf8String>& names,
                                          const KvFileName& file,
                                          const TesmoBridgeWithAffinity& assignment,
                                          const Utf8String& params) {
  KvFileName parentFile;
  // The parent is the model just before the last one on the path. A path of one model has none,
  // and the parent file stays empty.
  if (path.size() > 1)
    parentFile = affinityDb.GetNameOfFileThatContainsModel(path[path.size() - 2]);
  TesmoBridgeAffinityDb::ModelData data;
  affinityDb.FindModel(data, path.back());
  SubtreeAssignmentRecord record;
  record.bridgeName = assignment.bridgeName;
  record.affinity = assignment.affinity;
  record.subset = TesmoBridgeSourceSubset(file, data.sourceIdentifier, data.transform, parentFile,
                                          names, params, true);
  return record;
}

// The attachments of `model` (child, name), read whole first: the walk below asks the same
// statement again.
std::vector<std::pair<int64_t, Utf8String>> ReadAttachments(TesmoBridgeAffinityDb& affinityDb,
                                                            int64_t model) {
  // The rows are copied out and the statement released on return, so the walk can ask the same
  // cached statement for a child while the parent's list is still in use.
  std::vector<std::pair<int64_t, Utf8String>> attachments;
  if (auto stmt = GetCachedStatementOrNull(affinityDb.GetDb(),
                                           "select child,name from Attachment where parent=?")) {
    stmt->Bind(model);
    while (stmt->Step() == KV_SQLITE_ROW)
      attachments.emplace_back(stmt->GetValueInt64(0), Utf8String(stmt->GetValueText(1)));
  }
  return attachments;
}

}  // namespace

// The count is tested first so that values[0] is not read when SQL passes no value; the answer is
// then false.
bool Int64VirtualSet::IsInSet(int nVals, const DbValue* values) const {
  return nVals > 0 && count(values[0].GetValueInt64()) != 0;
}

// Fills `subtrees` in one walk from the last model of `modelPath`. A model either roots a new
// subtree or adds its file to the subtree it was reached from. A `currentRoot` without a record,
// such as 0, means that there is no subtree yet. Entries already in the map are compared, not
// replaced.
void AffinityDbRoad::BuildSubTrees(TesmoBridgeAffinityDb& affinityDb, int64_t currentRoot,
                                   SubtreeAssignmentMap& subtrees,
                                   const std::vector<int64_t>& modelPath,
                                   const std::vector<Utf8String>& namePath) {
  if (modelPath.empty()) return;
  AttachmentWalk walk(modelPath, namePath);

  // One step for the last model of the path; true when it pushed the frame of its attachments.
  walk.Run(currentRoot, [&](int64_t current, bool firstVisit) -> bool {
    const int64_t model = walk.path.back();
    // A model seen before matters again only when it roots a subtree; its attachments were dealt
    // with on the first visit.
    if (!firstVisit && subtrees.count(model) == 0) return false;
    const KvFileName file = affinityDb.GetNameOfFileThatContainsModel(model);
    TesmoBridgeWithAffinity assignment;
    // Without an assignment for its file the model is left out, and its attachments are not
    // followed. Models below it are still reached if another path leads to them.
    if (m_db.QueryFileAssignment(&assignment, file) != KovraneStatus::SUCCESS) return false;
    const Utf8String params =
        affinityDb.GetBridgeParms(ToUtf8(assignment.bridgeName), static_cast<uint64_t>(model));

    const auto existing = subtrees.find(model);
    if (existing != subtrees.end()) {
      ReportDifferentSubtree(existing->second, file, assignment.bridgeName, params);
      return false;
    }

    // Stands in when `current` has no record. Its empty connector name differs from any assigned
    // one, so the first model with a named connector becomes a root.
    const SubtreeAssignmentRecord noSubtree;
    const auto currentRecord = subtrees.find(current);
    int64_t rootBelow = current;
    if (IsSubTreeRoot(affinityDb, assignment.bridgeName,
                      currentRecord != subtrees.end() ? currentRecord->second : noSubtree,
                      walk.path)) {
      subtrees[model] =
          MakeSubtreeRecord(affinityDb, walk.path, walk.names, file, assignment, params);
      // The new root holds for the attachments of this model, not for its siblings. If 10 roots a
      // subtree and its child 20 roots another, the children of 20 get 20, while the next child of
      // 10 still gets 10 from the frame of 10.
      rootBelow = model;
    } else if (currentRecord != subtrees.end()) {
      currentRecord->second.subset.AddFile(file);
    }
    // The push must come last and go with the result true: Run takes the model off the path when
    // this frame is used up.
    walk.frames.push_back(AttachmentWalk::Frame{rootBelow, ReadAttachments(affinityDb, model)});
    return true;
  });
}

// Decides whether the last model of the path starts a subtree of its own. A change of connector
// always does, at any depth. With the same connector it takes the configured nest level and, below
// the first model, a change of file.
bool AffinityDbRoad::IsSubTreeRoot(TesmoBridgeAffinityDb& affinityDb, const WString& bridgeName,
                                   const SubtreeAssignmentRecord& current,
                                   const std::vector<int64_t>& modelPath) {
  if (!SameIgnoringCase(bridgeName, current.bridgeName)) return true;
  if (modelPath.empty()) return false;
  // With a nest level of 1 and one connector throughout, path {10, 20} has depth 1, so 20 is a
  // root if its file is not that of 10. Path {10, 20, 30} has depth 2, so 30 joins the subtree it
  // was reached from.
  const uint64_t depth = modelPath.size() - 1;
  if (depth != m_settings.m_subtreeNestLevel) return false;
  // The first model has no parent to compare with; this return also keeps `depth - 1` below from
  // wrapping around.
  if (depth == 0) return true;
  const KvFileName file = affinityDb.GetNameOfFileThatContainsModel(modelPath[depth]);
  const KvFileName parent = affinityDb.GetNameOfFileThatContainsModel(modelPath[depth - 1]);
  return !SameIgnoringCase(file, parent);
}

// Sheets go first to the subtrees they refer to, then the loose ones by connector. `assigned` is
// shared by the calls, so a sheet that refers to two subtrees goes to the one earlier in the list.
void AffinityDbRoad::AssignSheetsToAllSubTrees(TesmoBridgeAffinityDb& affinityDb,
                                               SubtreeAssignmentList& subtrees) {
  Int64VirtualSet assigned;
  for (SubtreeAssignmentRecord& record : subtrees)
    AssignSheetsToSubTree(assigned, affinityDb, record.subset);
  // The subtrees' own files are added only now, so that the loose pass skips them as well as the
  // sheets already taken.
  for (SubtreeAssignmentRecord& record : subtrees)
    for (const KvFileName& file : record.subset.GetAllFiles())
      assigned.insert(affinityDb.FindFile(file));
  AssignLooseSheetsToSubTrees(affinityDb, subtrees, assigned);
}

// Follows the non-spatial attachments backwards, from target to source, one round per step away
// from the subset's files. With 5 -> 1 and 6 -> 5 and file 1 in the subset, the first round finds
// 5, the second 6, and the third nothing, which ends the search.
void AffinityDbRoad::AssignSheetsToSubTree(std::set<int64_t>& assigned,
                                           TesmoBridgeAffinityDb& affinityDb,
                                           TesmoBridgeSourceSubset& subset) {
  Int64VirtualSet targets;
  for (const KvFileName& file : subset.GetAllFiles()) targets.insert(affinityDb.FindFile(file));
  // Holds the starting files and every source found so far. As no id enters a second round,
  // attachments that form a circle still come to an end.
  std::set<int64_t> seen(targets.begin(), targets.end());
  RegistryLog(Severity::TRACE, "AssignSheetsToSubTree %s",
              TesmoBridgeJson::ToCompactText(subset.GetJson()).c_str());

  for (;;) {
    std::set<int64_t> newSources;
    {
      auto stmt = GetCachedStatementOrNull(
          affinityDb.GetDb(),
          "select source from NonSpatialFileAttachment where InVirtualSet(?, target)");
      if (!stmt) return;
      // The same cached statement runs in each round with other targets, and SQLite does not
      // accept a new binding on a statement that was stepped and not reset.
      stmt->Reset();
      stmt->ClearBindings();
      stmt->BindVirtualSet(1, targets);
      Utf8String targetText;
      for (int64_t id : targets) targetText += IdText(id) + ", ";
      RegistryLog(Severity::TRACE, "newTargets = %s", targetText.c_str());
      while (stmt->Step() == KV_SQLITE_ROW) {
        const int64_t source = stmt->GetValueInt64(0);
        // A source taken by an earlier subtree is skipped altogether, so this search does not go
        // on through it either.
        if (assigned.count(source) != 0 || seen.count(source) != 0) continue;
        RegistryLog(Severity::TRACE, "new source = %s", IdText(source).c_str());
        seen.insert(source);
        newSources.insert(source);
      }
    }
    if (newSources.empty()) return;
    for (int64_t source : newSources) {
      const KvFileName sheet = affinityDb.GetFilename(source);
      TesmoBridgeWithAffinity assignment;
      // A sheet without an assignment, or with affinity 0, is neither added nor marked as
      // assigned, so a later subtree may meet it again. It still becomes a target below, and
      // sheets that refer to it are found.
      if (m_db.QueryFileAssignment(&assignment, sheet) == KovraneStatus::SUCCESS &&
          assignment.affinity != 0) {
        RegistryLog(Severity::TRACE, "added sheet %ls", sheet.c_str());
        subset.AddFile(sheet);
        assigned.insert(source);
      }
    }
    targets.clear();
    targets.insert(newSources.begin(), newSources.end());
  }
}

// Places the non-spatial files that no subtree holds: each joins the first subtree of its
// connector, and a connector without one gets a new subtree.
void AffinityDbRoad::AssignLooseSheetsToSubTrees(TesmoBridgeAffinityDb& affinityDb,
                                                 SubtreeAssignmentList& subtrees,
                                                 const Int64VirtualSet& inSubtrees) {
  std::vector<KvFileName> sheets;
  if (auto stmt = GetCachedStatementOrNull(
          affinityDb.GetDb(),
          "select fileName from File where FromNonSpatial=1 and not InVirtualSet(?, id)")) {
    stmt->BindVirtualSet(1, inSubtrees);
    while (stmt->Step() == KV_SQLITE_ROW) {
      KvFileName sheet;
      sheet.SetNameUtf8(stmt->GetValueText(0));
      sheets.push_back(std::move(sheet));
    }
  }

  // Groups by connector name, ordered by UTF-16 unit; files in query order.
  std::map<WString, std::vector<KvFileName>> groups;
  for (const KvFileName& sheet : sheets) {
    TesmoBridgeWithAffinity assignment;
    if (m_db.QueryFileAssignment(&assignment, sheet) != KovraneStatus::SUCCESS) {
      RegistryLog(
          Severity::ERROR,
          "AssignLooseSheetsToSubTrees encountered a sheet file [%ls] that was disclosed by a "
          "bridge but without any affinity to it. It will not be assigned to any subset.",
          sheet.c_str());
      continue;
    }
    groups[assignment.bridgeName].push_back(sheet);
  }

  // Names are compared without regard to case, though the groups are not: groups "Abc" and "abc"
  // end up in the same record.
  auto recordOf = [&subtrees](const WString& bridgeName) -> SubtreeAssignmentRecord* {
    for (SubtreeAssignmentRecord& record : subtrees)
      if (SameIgnoringCase(record.bridgeName, bridgeName)) return &record;
    return nullptr;
  };
  for (const auto& [bridgeName, files] : groups) {
    SubtreeAssignmentRecord* record = recordOf(bridgeName);
    if (record == nullptr) {
      CreateSubtreeForSheetFile(subtrees, bridgeName, files.front());
      // Looked up again because the call appends to the vector, which can move its records; a
      // pointer taken before an append must not be used after it.
      record = recordOf(bridgeName);
      if (record == nullptr) {
        RegistryLog(Severity::ERROR,
                    "AssignLooseSheetsToSubTrees called CreateSubtreeForSheetFile with %ls %ls, "
                    "but new subtree was not created?!",
                    bridgeName.c_str(), files.front().c_str());
        continue;
      }
    }
    for (const KvFileName& file : files) record->subset.AddFile(file);
  }
}

// Appends a subtree that starts from a sheet instead of a model: identity transform, no parent
// file and a single empty name. The result is always 0; the caller finds the new record by its
// connector name.
int AffinityDbRoad::CreateSubtreeForSheetFile(SubtreeAssignmentList& subtrees,
                                              const WString& bridgeName,
                                              const KvFileName& sheetFile) {
  SubtreeAssignmentRecord record;
  record.bridgeName = bridgeName;
  record.affinity = 2;
  record.subset = TesmoBridgeSourceSubset(sheetFile, "0", Transform::FromIdentity(), KvFileName(),
                                          {Utf8String()}, Utf8String(), true);
  subtrees.push_back(std::move(record));
  return 0;
}

// Returns the result of the insert, where KV_SQLITE_DONE means written. WriteSubtrees stops at any
// other value and takes back the rows of the run.
DbResult AffinityDbRoad::WriteSubtreeAssignmentRecord(const SubtreeAssignmentRecord& record) {
  const Utf8String text = TesmoBridgeJson::ToCompactText(record.subset.GetJson());
  const WString json = Widen(text);
  // Stays an error when the statement cannot be prepared, so that case is logged and returned like
  // a failed insert.
  DbResult rc = KV_SQLITE_ERROR;
  if (auto stmt =
          GetCachedStatementOrNull(m_stateDb,
                                   "INSERT INTO SubTreeAssignment "
                                   "(Bridge,Affinity,TesmoBridgeSourceSubset) VALUES(?,?,?)")) {
    stmt->Bind(ToUtf8(record.bridgeName), record.affinity, text);
    rc = stmt->Step();
  }
  if (rc == KV_SQLITE_DONE)
    RegistryLog(Severity::TRACE, "(%ls,%d) -subTree-> %ls", record.bridgeName.c_str(),
                record.affinity, json.c_str());
  else
    RegistryLog(Severity::ERROR, "WriteSubtreeAssignmentRecord(%ls,%d,%ls) insert failed with %x",
                record.bridgeName.c_str(), record.affinity, json.c_str(),
                static_cast<unsigned>(rc));
  return rc;
}
