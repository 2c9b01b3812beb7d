// The external-source road: connectors disclose the master files into the external-source graph
// database, the graph's subsets are built with the assignment search answering for each
// repository, and the subsets file is written.
#include <optional>
#include <utility>
#include <vector>

#include <kovrane/base/file_system.h>
#include <kovrane/base/string_utilities.h>
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/registry/disclosure_checkpoint.h"
#include "bridge_assign/registry/registry_rows.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/room_status.h"

namespace {

constexpr const char* kRootSourcesQuery =
    "select xse.xqinstanceid  from QorCore.ExternalSource xse,"
    "QorCore.SynchronizationConfigSpecifiesRootSources roots where "
    "roots.targetxqinstanceid=xse.xqinstanceid";
constexpr const char* kAllSourcesQuery = "SELECT XqInstanceId FROM QorCore.ExternalSource";
constexpr const char* kSubsetsQuery = "select xqinstanceid from ExternalSourceGraph.Subset";

// The element ids a query gives, read before anything is written to the database.
std::vector<PlxElementId> QueryElementIds(const PlxDb& db, const char* query) {
  std::vector<PlxElementId> ids;
  RefCountedPtr<CachedXqSqlStatement> stmt = db.GetPreparedXqSqlStatement(query, true);
  while (stmt && stmt->Step() == KvSQLite::KV_SQLITE_ROW) {
    ids.push_back(static_cast<PlxElementId>(stmt->GetValue(0).GetInt64()));
  }
  return ids;
}

KvFileName RepositoryFileOf(const ExternalSource& source) {
  RefCountedCPtr<RepositoryLink> repository = source.GetRepository();
  return repository ? TesmoBridge::GetRepositoryFilename(*repository) : KvFileName();
}

// A status as the "0x%lx" of the log lines shows it: 32 bits, as a Windows long holds it.
unsigned long StatusBits(int status) { return static_cast<uint32_t>(status); }

// Whether every element of the master-files array is a file name (a string without a NUL, which
// no file name holds and which would cut the name short); an ERROR line for each that is not.
bool MasterFilesAreNames(const Json::Value& masterFiles) {
  bool names = true;
  for (Json::ArrayIndex i = 0; i < masterFiles.size(); ++i) {
    const bool string = masterFiles[i].isString();
    if (string && masterFiles[i].asString().find('\0') == std::string::npos) continue;
    Utf8String text = TesmoBridgeJson::ToCompactText(masterFiles[i]);
    if (text.empty()) text = "null";
    if (text.size() > 80) {
      size_t cut = 80;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;  // whole characters
      text = text.substr(0, cut) + "...";
    }
    if (string) {
      RegistryLog(RegistryLogSeverity::ERROR,
                  "--external-source-masterfiles element %u is no file name (it holds a NUL "
                  "character): %s",
                  i, text.c_str());
    } else {
      RegistryLog(RegistryLogSeverity::ERROR,
                  "--external-source-masterfiles element %u is no file name (a JSON string): %s", i,
                  text.c_str());
    }
    names = false;
  }
  return names;
}

// The master-files list and the graph database name, each checked, with a FATAL line for the
// first that cannot be used.
bool ExternalSourceSettingsUsable(const Json::Value& masterFilesJson,
                                  const KvFileName& graphDbName) {
  if (!masterFilesJson.isArray() || !MasterFilesAreNames(masterFilesJson)) {
    RegistryLog(RegistryLogSeverity::FATAL,
                "--external-source-masterfiles must be a JSON file containing an array of "
                "filenames.");
    return false;
  }
  if (graphDbName.empty() || !graphDbName.IsAbsolutePath() ||
      KvFileName::IsDirectory(graphDbName)) {
    RegistryLog(RegistryLogSeverity::FATAL,
                "--external-source-graph-db-name must be a full path name of a file that is to be "
                "created.");
    return false;
  }
  return true;
}

std::set<KvFileName> MasterFileNames(const Json::Value& masterFilesJson) {
  std::set<KvFileName> masterFiles;
  for (const Json::Value& element : masterFilesJson) {
    KvFileName masterFile;
    masterFile.SetNameUtf8(element.asCString());
    masterFiles.insert(masterFile);
  }
  return masterFiles;
}

// An installed connector as its external-source host is started.
struct SourceHost {
  KvFileName library;
  KvFileName assetsDir;
  WString name;
};

// The installed connectors, leaving out those with no library or no assets folder that can be
// formed (their host would look in the working folder).
std::vector<SourceHost> ReadSourceHosts(const KvSQLite::Db& stateDb) {
  std::vector<SourceHost> hosts;
  for (const HostedConnector& connector : ReadHostedConnectors(stateDb)) {
    if (connector.library.empty()) continue;
    SourceHost host{connector.library, AssetsFolderOf(connector), Widen(connector.name)};
    if (host.assetsDir.empty()) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// A disclosure that failed with `result`: logged, what it left in the graph database taken out,
// and recorded in `failures`. False when the rows could not be taken out although a checkpoint
// was taken; a failure on a database that could not be read before is kept in `unchecked`.
bool NoteFailedDisclosure(std::vector<DisclosureFailure>& failures,
                          std::optional<std::pair<WString, KvFileName>>& unchecked,
                          const DisclosureCheckpoint& checkpoint, const KvFileName& graphDb,
                          const SourceHost& connector, const KvFileName& masterFile, int result) {
  RegistryLog(RegistryLogSeverity::ERROR,
              "Connector %ls (%ls) - DiscloseExternalSources file = %ls failed with status=0x%lx",
              connector.name.c_str(), connector.library.c_str(), masterFile.c_str(),
              StatusBits(result));
  if (!DropRowsOfFailedDisclosure(checkpoint, graphDb, connector.name, masterFile)) {
    if (checkpoint.IsTaken()) return false;
    if (!unchecked) unchecked.emplace(connector.name, masterFile);
  }
  DisclosureFailure failure;
  failure.connector = ToUtf8(connector.name);
  failure.affinityLibrary = connector.library;
  failure.masterFile = masterFile;
  failure.exitCode = result;
  failures.push_back(std::move(failure));
  return true;
}

// The subsets of the graph from each disclosed root (collected in disclosedRoots), the sheets put
// into them, every source linked to the synchronization configuration, and the graph saved.
bool MakeAndSaveSubsets(std::set<KvFileName>& disclosedRoots, PlxDb& db,
                        TempSearchForBridgeToAssignToDocument& search, uint32_t nestLevel) {
  RefCountedCPtr<SynchronizationConfigLink> link =
      ExternalSourceGraphDomain::GetSynchronizationConfigLink(db);
  XsgSubset::SubsetBuilderParams params(nestLevel, &search);
  for (PlxElementId id : QueryElementIds(db, kRootSourcesQuery)) {
    RefCountedCPtr<ExternalSource> root = GetExternalSource(db.Elements(), id);
    if (!root) continue;
    XsgSubset::MakeSubsetsFromRoot(*root, params);
    disclosedRoots.insert(RepositoryFileOf(*root));
  }
  XsgSubset::PutSheetsIntoSubsets(db, params);

  for (PlxElementId id : QueryElementIds(db, kAllSourcesQuery)) {
    RefCountedCPtr<ExternalSource> source = GetExternalSource(db.Elements(), id);
    if (!source || dynamic_cast<const XsgSubset*>(source.get()) != nullptr) continue;
    if (link && !link->HasSource(*source)) link->AddSource(*source);
  }
  link = nullptr;

  KvSQLite::DbResult saved = db.SaveChanges();
  if (saved != KvSQLite::KV_SQLITE_OK) {
    RegistryLog(
        RegistryLogSeverity::ERROR,
        "DiscloseExternalSources - SaveChanges (after MakeSubsets) failed with status=0x%lx",
        StatusBits(saved));
    return false;
  }
  return true;
}

}  // namespace

int TempSearchForBridgeToAssignToDocument::AssignConnector(Utf8String& connectorName,
                                                           const ExternalSource&,
                                                           const RepositoryLink& repository) {
  KvFileName file = TesmoBridge::GetRepositoryFilename(repository);
  m_db.EnsureDocumentProperties(file, nullptr);
  WString bridgeName;
  const platform::Status status =
      m_search.SearchForBridgeToAssignToDocument(bridgeName, file, WString());
  connectorName = ToUtf8(bridgeName);
  if (!status.ok() || connectorName.empty()) m_unassigned.insert(file);
  return static_cast<int>(ToKovraneStatus(status));
}

void ExternalSourceRoad::CheckDisclosedRoots(std::set<KvFileName>& unassigned,
                                             const std::set<KvFileName>& masterFiles,
                                             const std::set<KvFileName>& disclosedRoots) {
  for (const KvFileName& masterFile : masterFiles) {
    if (disclosedRoots.count(masterFile) == 0) unassigned.insert(masterFile);
  }
  for (const KvFileName& root : disclosedRoots) {
    if (masterFiles.count(root) == 0) {
      RegistryLog(RegistryLogSeverity::ERROR,
                  "%ls was disclosed as a masterfile, but it is not among the masterfiles mapped "
                  "by the user.",
                  root.c_str());
    }
  }
}

platform::Status ExternalSourceRoad::WriteSubsetsJsonFile(
    const KvFileName& file, PlxDb& graphDb, const std::set<KvFileName>& unassigned,
    const std::vector<DisclosureFailure>& failures) {
  Json::Value top(Json::objectValue);
  Json::Value& failuresJson = top["failures"] = Json::Value(Json::arrayValue);
  for (const DisclosureFailure& failure : failures) {
    Json::Value entry(Json::objectValue);
    entry["affinityLibrary"] = failure.affinityLibrary.GetNameUtf8();
    entry["connector"] = failure.connector;
    entry["exitCode"] = failure.exitCode;
    entry["masterFile"] = failure.masterFile.GetNameUtf8();
    failuresJson.append(entry);
  }
  Json::Value& unassignedJson = top["unassigned"] = Json::Value(Json::arrayValue);
  for (const KvFileName& name : unassigned) unassignedJson.append(name.GetNameUtf8());
  Json::Value& subsetsJson = top["subsets"] = Json::Value(Json::arrayValue);
  for (PlxElementId id : QueryElementIds(graphDb, kSubsetsQuery)) {
    RefCountedCPtr<XsgSubset> subset = GetXsgSubset(graphDb.Elements(), id);
    if (!subset) continue;
    Json::Value entry(Json::objectValue);
    entry["connector"] = subset->GetProperties().m_connector;
    RefCountedCPtr<ExternalSource> root = subset->GetRoot();
    entry["masterFile"] = root ? RepositoryFileOf(*root).GetNameUtf8() : Utf8String();
    entry["id"] = Utf8PrintfString("0x%llx", static_cast<unsigned long long>(id));
    std::set<KvFileName> files;
    subset->ForEachExternalSource([&files](const ExternalSource& source) {
      files.insert(RepositoryFileOf(source));
      return true;
    });
    Json::Value& filesJson = entry["files"] = Json::Value(Json::arrayValue);
    for (const KvFileName& name : files) filesJson.append(name.GetNameUtf8());
    subsetsJson.append(entry);
  }
  return StatusOf(WriteJsonFile(file, top));
}

ExternalSourceRoad::ExternalSourceRoad(RunDb& db, const RunSettings& settings, SearchRun& search,
                                       ConnectorCalls& connectors)
    : m_db(db),
      m_stateDb(db.Connection()),
      m_settings(settings),
      m_search(search),
      m_connectors(connectors) {}

platform::Status ExternalSourceRoad::DiscloseExternalSourcesAndComputeSubsets() {
  const Json::Value masterFilesJson = ReadJsonFile(m_settings.m_externalSourceMasterFilesFileName);
  if (!ExternalSourceSettingsUsable(masterFilesJson, m_settings.m_externalSourceGraphDbName))
    return RoomFailure();
  RegistryLog(RegistryLogSeverity::TRACE, "DiscloseFilesAndComputeAssignments %ls",
              m_settings.m_inputFile.c_str());

  const KvFileName assetsDir = FindPlatformAssetsDir();
  if (!KvFileName::DoesPathExist(m_settings.m_externalSourceGraphDbName.c_str())) {
    ScopedPlxHost host;
    ExternalSourceGraphDomain::CreateDb(m_settings.m_externalSourceGraphDbName, assetsDir);
  }
  const std::set<KvFileName> masterFiles = MasterFileNames(masterFilesJson);
  // The connectors are read first: no statement stays open while the hosts run.
  const std::vector<SourceHost> connectors = ReadSourceHosts(m_stateDb);

  std::vector<DisclosureFailure> failures;
  std::optional<std::pair<WString, KvFileName>>
      unchecked;  // first failure on a database not read before
  for (const SourceHost& connector : connectors) {
    for (const KvFileName& masterFile : masterFiles) {
      // What a host that fails leaves in the graph database is taken out again.
      DisclosureCheckpoint checkpoint;
      checkpoint.Take(m_settings.m_externalSourceGraphDbName);
      int result = m_connectors.DiscloseExternalSources(m_settings.m_externalSourceGraphDbName,
                                                        connector.library, connector.assetsDir,
                                                        masterFile, connector.name);
      if (result == 0) continue;
      if (!NoteFailedDisclosure(failures, unchecked, checkpoint,
                                m_settings.m_externalSourceGraphDbName, connector, masterFile,
                                result))
        return RoomFailure();
    }
  }

  ScopedPlxHost host;
  RefCountedPtr<PlxDb> db =
      ExternalSourceGraphDomain::OpenDb(m_settings.m_externalSourceGraphDbName, false, &assetsDir);
  if (!db) {
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - not found or could not be opened",
                m_settings.m_externalSourceGraphDbName.c_str());
    return RoomFailure();
  }
  if (unchecked) {
    LogUncheckedDisclosure(m_settings.m_externalSourceGraphDbName, unchecked->first,
                           unchecked->second);
    return RoomFailure();
  }

  std::set<KvFileName> unassigned;
  std::set<KvFileName> disclosedRoots;
  TempSearchForBridgeToAssignToDocument search(m_db, m_search, unassigned);
  if (!MakeAndSaveSubsets(disclosedRoots, *db, search, m_settings.m_subtreeNestLevel))
    return RoomFailure();
  CheckDisclosedRoots(unassigned, masterFiles, disclosedRoots);
  if (m_settings.m_externalSourceSubsetsFileName.empty()) return platform::Status::Ok();
  const platform::Status written =
      WriteSubsetsJsonFile(m_settings.m_externalSourceSubsetsFileName, *db, unassigned, failures);
  // Whoever reads the subsets file must learn that it was not written.
  if (!written.ok())
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - write failed",
                m_settings.m_externalSourceSubsetsFileName.c_str());
  return written;
}
