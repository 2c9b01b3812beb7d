/*
 * Builds and reads the subsets of an external-source graph stored in SQLite. MakeSubsetsFromRoot
 * and PutSheetsIntoSubsets both first delete what an earlier call of the same kind made, then let
 * a Builder insert new subset elements and the relationships to their members. The Builder lives
 * for one call and carries the connector answers, the sources already walked and a failure flag.
 * Each subset keeps its connector and build root as JSON, and that build root is how a later call
 * finds the subsets to replace. Sheets look for subsets of models, so their pass belongs after the
 * roots have been built.
 */
#include "TesmoBridgeR02/ExternalSourceGraph.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <map>
#include <memory>
#include <set>

using KvSQLite::DbResult;
using KvSQLite::Statement;
using namespace ExternalSourceGraphClasses;

namespace {

constexpr int kError = 0x8000;

RefCountedPtr<PlxElement> MakeSubset(PlxDb& db, PlxElementId id, const Utf8String& className,
                                     const PlxElementProps& props) {
  return RefCountedPtr<PlxElement>(new XsgSubset(db, id, className, props));
}

// The constant exists only so that the registration runs during static initialisation. Loaded
// subsets must be XsgSubset objects: without the factory the casts in this file would not
// recognise them, and a rebuild would leave the old ones in place.
const bool g_registered = [] {
  PlxElement::RegisterFactory(kSubset, &MakeSubset);
  return true;
}();

// Null for id 0, for a missing element and for an element of another class, so callers need one
// check for all three.
template <typename T>
RefCountedCPtr<T> GetAs(PlxDb& db, PlxElementId id) {
  if (id == 0) return nullptr;
  RefCountedCPtr<PlxElement> element = db.Elements().GetElement(id);
  return RefCountedCPtr<T>(dynamic_cast<const T*>(element.get()));
}

// The ids are collected before anything is done with them, so callers can delete or insert
// elements without a query still open on the table.
std::vector<PlxElementId> QueryIds(PlxDb& db, const char* sql, int64_t parameter) {
  std::vector<PlxElementId> ids;
  Statement stmt;
  if (stmt.Prepare(db, sql) != KvSQLite::KV_SQLITE_OK) return ids;
  // 0 stands for a statement without a parameter, so this function cannot be used to look for the
  // value 0.
  if (parameter != 0) stmt.BindInt64(1, parameter);
  while (stmt.Step() == KvSQLite::KV_SQLITE_ROW) {
    ids.push_back(static_cast<PlxElementId>(stmt.GetValueInt64(0)));
  }
  return ids;
}

// A build root of 0 is not written. GetProperties then finds none and answers 0, which marks the
// subset as made by the sheet pass.
Utf8String PropertiesJson(const Utf8String& connector, PlxElementId buildRoot) {
  Json::Value value(Json::objectValue);
  value["connector"] = connector;
  if (buildRoot != 0) value["buildRoot"] = Json::UInt64(buildRoot);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// One call of the subset builder.
class Builder {
 public:
  Builder(PlxDb& db, const XsgSubset::SubsetBuilderParams& params, PlxElementId buildRoot)
      : m_db(db), m_params(params), m_buildRoot(buildRoot) {}

  // connector = the connector of the source's repository; false when it has none.
  bool ConnectorOf(const ExternalSource& source, Utf8String& connector) {
    PlxElementId repositoryId = source.GetProps().m_repository;
    auto known = m_connectors.find(repositoryId);
    if (known == m_connectors.end()) {
      Utf8String name;
      RefCountedCPtr<RepositoryLink> repository = source.GetRepository();
      if (repository && m_params.m_assigner->AssignConnector(name, source, *repository) != 0) {
        name.clear();
      }
      if (!repository) name.clear();
      known = m_connectors.emplace(repositoryId, name).first;
    }
    connector = known->second;
    return !connector.empty();
  }

  // The subset takes identifier, label and repository from its root source, but has its own class
  // and kind. m_buildRoot is the root of the whole call, not of this subset, so one rebuild finds
  // all subsets of the call. Returns 0 on failure, which Add then ignores because m_failed is
  // already set.
  PlxElementId NewSubset(const ExternalSource& root, const Utf8String& connector) {
    PlxElementProps props;
    props.m_identifier = root.GetIdentifier();
    props.m_userLabel = root.GetUserLabel();
    props.m_kind = "Subset";
    props.m_repository = root.GetProps().m_repository;
    props.m_root = root.GetElementId();
    props.m_jsonProperties = PropertiesJson(connector, m_buildRoot);
    PlxElementId id = m_db.Elements().InsertElement(kSubset, props);
    if (id == 0) m_failed = true;
    return id;
  }

  void Add(PlxElementId subset, PlxElementId source) {
    if (subset == 0) return;
    if (m_db.InsertRelationship(kSubsetGroupsSources, subset, source) != KvSQLite::KV_SQLITE_OK)
      m_failed = true;
  }

  // Subset and connector are passed by value, so a branch that starts a new subset does not change
  // the one its siblings join. Example for nest level 1, with A attaching B, B attaching C, three
  // repositories and one connector: B at depth 1 starts a subset, and C at depth 2 joins it,
  // because the level is compared for equality only.
  void Walk(const ExternalSource& source, uint32_t depth, PlxElementId subset,
            Utf8String subsetConnector, PlxElementId parentRepository) {
    // Comes before the source is marked and before the callback is asked, so sheets below the root
    // cost no question. A root that is itself a sheet is still walked.
    if (depth > 0 && source.IsSheet()) return;
    // Marking before going down is what ends a cycle. It also puts a source into at most one
    // subset per call, the one of the path that reaches it first.
    if (!m_walked.insert(source.GetElementId()).second) return;
    Utf8String connector;
    if (!ConnectorOf(source, connector)) return;
    PlxElementId repository = source.GetProps().m_repository;
    if (subset == 0 || connector != subsetConnector ||
        (depth == m_params.m_nestLevel && repository != parentRepository)) {
      subset = NewSubset(source, connector);
      subsetConnector = connector;
    }
    Add(subset, source.GetElementId());
    for (PlxElementId child : source.GetAttachedSources()) {
      RefCountedCPtr<ExternalSource> attached = GetAs<ExternalSource>(m_db, child);
      // A subset is an external source too and could turn up as an attachment; it must not become
      // a member of another subset.
      if (!attached || dynamic_cast<const XsgSubset*>(attached.get()) != nullptr) continue;
      Walk(*attached, depth + 1, subset, subsetConnector, repository);
    }
  }

  bool Failed() const { return m_failed; }

 private:
  PlxDb& m_db;
  const XsgSubset::SubsetBuilderParams& m_params;
  PlxElementId m_buildRoot;
  std::map<PlxElementId, Utf8String> m_connectors;
  std::set<PlxElementId> m_walked;
  bool m_failed = false;
};

// The build root a subset's properties name, as SQL over its JSON properties (NULL when they are
// no JSON). The index below is on this expression, so a query must write it the same way.
constexpr const char* kBuildRootExpression =
    "(CASE WHEN json_valid(JsonProperties) THEN json_extract(JsonProperties,'$.buildRoot') END)";

// Shared by the index and the query. SQLite uses a partial index only if the query's condition
// implies that of the index, which the same text guarantees.
Utf8String SubsetWhere() { return Utf8String("XqClassName='") + kSubset + "'"; }

// The subsets by build root, so that each builder call finds what an earlier call from the same
// root made without reading every subset.
DbResult EnsureBuildRootIndex(PlxDb& db) {
  {
    Statement probe;
    if (probe.Prepare(db,
                      "SELECT 1 FROM sqlite_master WHERE type='index' AND "
                      "name='xsg_SubsetBuildRoot'") == KvSQLite::KV_SQLITE_OK &&
        probe.Step() == KvSQLite::KV_SQLITE_ROW)
      return KvSQLite::KV_SQLITE_OK;
  }
  // The outer parentheses of the expression serve here as the column list of the index. The
  // json_valid test matters because json_extract raises an error on malformed text, which would
  // make the insert of such a row fail once the index exists.
  const Utf8String sql =
      Utf8String("CREATE INDEX IF NOT EXISTS xsg_SubsetBuildRoot ON plx_Element") +
      kBuildRootExpression + " WHERE " + SubsetWhere();
  return db.ExecuteSql(sql.c_str());
}

// Deletes the subsets one builder call made from the root (0: the sheet pass).
DbResult DeleteSubsetsBuiltFrom(PlxDb& db, PlxElementId buildRoot) {
  // A build root other than 0 is named in the properties: only the subsets whose JSON names it
  // are read. The sheet pass runs once per road and reads them all.
  std::vector<PlxElementId> candidates;
  if (buildRoot != 0) {
    const Utf8String sql = "SELECT XqInstanceId FROM plx_Element WHERE " + SubsetWhere() + " AND " +
                           kBuildRootExpression + "=? ORDER BY 1";
    candidates = QueryIds(db, sql.c_str(), static_cast<int64_t>(buildRoot));
  } else {
    candidates = db.GetElementIds(kSubset);
  }
  // The class and build root are checked again on the loaded element. For the sheet pass this is
  // the only filter, since its candidates are the subsets of every root.
  for (PlxElementId id : candidates) {
    RefCountedCPtr<XsgSubset> subset = GetAs<XsgSubset>(db, id);
    if (!subset || subset->GetProperties().m_buildRoot != buildRoot) continue;
    DbResult result = db.Elements().DeleteElement(id);
    if (result != KvSQLite::KV_SQLITE_OK) return result;
  }
  return KvSQLite::KV_SQLITE_OK;
}

}  // namespace

// ---- The domain

RefCountedPtr<PlxDb> ExternalSourceGraphDomain::CreateDb(const KvFileName& path,
                                                         const KvFileName& /*assetsDir*/) {
  DbResult status;
  RefCountedPtr<PlxDb> db = PlxDb::CreatePlxDb(status, path);
  if (!db) return nullptr;
  // Derived from the external source class, so a query over external sources returns subsets as
  // well.
  status = db->ImportClass(kSubset, PlxCoreClasses::kExternalSource, false);
  if (status == KvSQLite::KV_SQLITE_OK)
    status = db->ImportClass(kSubsetGroupsSources, nullptr, true);
  if (status == KvSQLite::KV_SQLITE_OK) status = EnsureBuildRootIndex(*db);
  if (status == KvSQLite::KV_SQLITE_OK &&
      db->Elements().InsertElement(PlxCoreClasses::kSynchronizationConfigLink, PlxElementProps()) ==
          0)
    status = KvSQLite::KV_SQLITE_ERROR;
  if (status == KvSQLite::KV_SQLITE_OK) status = db->SaveChanges();
  // Any failed step removes the new file, so no half-made database is left to block a later call
  // with the same path.
  if (status != KvSQLite::KV_SQLITE_OK) {
    db->CloseAndDeleteFile();
    return nullptr;
  }
  return db;
}

// A read-only database cannot be given the index. Queries give the same rows without it, only by
// reading more of the table.
RefCountedPtr<PlxDb> ExternalSourceGraphDomain::OpenDb(const KvFileName& path, bool readonly,
                                                       const KvFileName* /*assetsDir*/) {
  DbResult status;
  RefCountedPtr<PlxDb> db = PlxDb::OpenPlxDb(status, path, readonly);
  if (!db || !db->HasClass(kSubset) || !db->HasClass(kSubsetGroupsSources)) return nullptr;
  // A database of an earlier build gets the index here; it is kept when the caller saves.
  if (!readonly) EnsureBuildRootIndex(*db);
  return db;
}

RefCountedCPtr<SynchronizationConfigLink> ExternalSourceGraphDomain::GetSynchronizationConfigLink(
    PlxDb& db) {
  std::vector<PlxElementId> ids = db.GetElementIds(PlxCoreClasses::kSynchronizationConfigLink);
  return ids.empty() ? nullptr : GetAs<SynchronizationConfigLink>(db, ids.front());
}

// ---- Subsets

XsgSubset::Properties XsgSubset::GetProperties() const {
  Properties properties;
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const Utf8String& text = GetProps().m_jsonProperties;
  if (reader->parse(text.data(), text.data() + text.size(), &value, nullptr) && value.isObject() &&
      value["connector"].isString()) {
    properties.m_connector = value["connector"].asString();
    if (value["buildRoot"].isUInt64()) properties.m_buildRoot = value["buildRoot"].asUInt64();
  }
  return properties;
}

RefCountedCPtr<ExternalSource> XsgSubset::GetRoot() const {
  return GetAs<ExternalSource>(GetDb(), GetProps().m_root);
}

// A member that can no longer be loaded is passed over and does not end the loop; only an answer
// of false does.
void XsgSubset::ForEachExternalSource(
    const std::function<bool(const ExternalSource&)>& callback) const {
  for (PlxElementId id : GetDb().GetTargets(kSubsetGroupsSources, GetElementId())) {
    RefCountedCPtr<ExternalSource> source = GetAs<ExternalSource>(GetDb(), id);
    if (source && !callback(*source)) return;
  }
}

// The missing callback is refused before anything is deleted, so such a call leaves the existing
// subsets alone. The old subsets go first, so a source is not held by an old and a new subset of
// the same root.
int XsgSubset::MakeSubsetsFromRoot(const ExternalSource& root, const SubsetBuilderParams& params) {
  if (params.m_assigner == nullptr) return kError;
  PlxDb& db = root.GetDb();
  if (DeleteSubsetsBuiltFrom(db, root.GetElementId()) != KvSQLite::KV_SQLITE_OK) return kError;
  Builder builder(db, params, root.GetElementId());
  builder.Walk(root, 0, 0, Utf8String(), 0);
  return builder.Failed() ? kError : 0;
}

int XsgSubset::PutSheetsIntoSubsets(PlxDb& db, const SubsetBuilderParams& params) {
  if (params.m_assigner == nullptr) return kError;
  if (DeleteSubsetsBuiltFrom(db, 0) != KvSQLite::KV_SQLITE_OK) return kError;
  Builder builder(db, params, 0);
  for (PlxElementId sheetId :
       QueryIds(db,
                "SELECT XqInstanceId FROM plx_Element WHERE XqClassName='QorCore.ExternalSource' "
                "AND Kind='Sheet' ORDER BY 1",
                0)) {
    // Only subsets made by the sheet pass were deleted above. A sheet that joined a model's subset
    // earlier is still in it and stays there.
    if (!db.GetSources(kSubsetGroupsSources, sheetId).empty()) continue;
    RefCountedCPtr<ExternalSource> sheet = GetAs<ExternalSource>(db, sheetId);
    Utf8String connector;
    if (!sheet || !builder.ConnectorOf(*sheet, connector)) continue;
    PlxElementId target = 0;
    for (PlxElementId parent : sheet->GetAttachingSources()) {
      // Builds from different roots can place the same parent in several subsets, so all of them
      // are compared and the lowest id wins, whatever order the parents come in.
      for (PlxElementId subsetId : db.GetSources(kSubsetGroupsSources, parent)) {
        RefCountedCPtr<XsgSubset> subset = GetAs<XsgSubset>(db, subsetId);
        if (subset && subset->GetProperties().m_connector == connector &&
            (target == 0 || subsetId < target))
          target = subsetId;
      }
    }
    if (target == 0) target = builder.NewSubset(*sheet, connector);
    builder.Add(target, sheetId);
  }
  return builder.Failed() ? kError : 0;
}

KvFileName TesmoBridge::GetRepositoryFilename(const RepositoryLink& repository) {
  KvFileName file;
  file.SetNameUtf8(repository.GetUrl().c_str());
  return file;
}
