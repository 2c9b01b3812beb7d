// The registry class as the program and other programs see it: each member forwards to the
// run's database, the search, the roads or the hosts.
#include <set>
#include <vector>

#include "bridge_assign/affinity_db/affinity_db.h"
#include "bridge_assign/affinity_db_road/affinity_db_road.h"
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/program/registry.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/room_status.h"
#include "bridge_assign/search/search_run.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

// ---- The object and its database

TesmoBridgeRegistryBase::TesmoBridgeRegistryBase(const KvFileName& stagingDir,
                                                 const KvFileName& dbPath)
    : m_runDb(dbPath), m_stateDb(m_runDb.Connection()), m_stagingDir(stagingDir) {}

// The database saves what is pending and closes with m_runDb.
TesmoBridgeRegistryBase::~TesmoBridgeRegistryBase() = default;

// Adds nothing of its own. The base builds m_stateDb from m_runDb's connection, so m_runDb has to
// stay declared before m_stateDb in the class, since members are initialised in declaration order.
// OpenForFwk shows the order a caller needs: construct with the two names, then call
// OpenOrCreateStateDb and check its result before using the object.
TesmoBridgeRegistry::TesmoBridgeRegistry(const KvFileName& stagingDir, const KvFileName& dbPath)
    : TesmoBridgeRegistryBase(stagingDir, dbPath) {}

KvFileName TesmoBridgeRegistryBase::MakeDbName(const KvFileName& folder,
                                               const Utf8String& repositoryName) {
  return RunDb::MakeDbName(folder, repositoryName);
}

DbResult TesmoBridgeRegistryBase::OpenOrCreateStateDb() { return m_runDb.OpenOrCreateStateDb(); }

DbResult TesmoBridgeRegistryBase::UpgradeStateDb(const ProfileVersion& storedVersion) {
  return m_runDb.UpgradeStateDb(storedVersion);
}

// Looks for an existing database in the folder and then in each parent, and falls back to a new
// one in the folder itself. The status is set on each way out, and the returned pointer is null
// whenever the status is not KV_SQLITE_OK, so callers have to check one of the two before using
// the registry.
RefCountedPtr<TesmoBridgeRegistry> TesmoBridgeRegistry::OpenForFwk(
    DbResult& status, const KvFileName& folder, const Utf8String& repositoryName) {
  // Tested before the walk, so a refused name is never looked for in the parent folders and no
  // registry object is made for it.
  if (!RunDb::IsPlainRepositoryName(repositoryName)) {
    // The returned name is dropped on purpose: the call is made only for its report.
    MakeDbName(folder, repositoryName);  // reports the refused name
    status = KV_SQLITE_CANTOPEN;
    return RefCountedPtr<TesmoBridgeRegistry>();
  }
  KvFileName dbPath;
  // The nearest folder wins. For a folder /work/plant/stage the names tried are in
  // /work/plant/stage, then /work/plant, then /work, and the break keeps a database higher up from
  // replacing one already found. The loop ends without a hit once PopDir has left nothing of the
  // path; an empty folder skips it altogether.
  for (KvFileName dir = folder; !dir.empty(); dir.PopDir()) {
    KvFileName candidate = MakeDbName(dir, repositoryName);
    if (RegistryNameTaken(candidate)) {
      dbPath = candidate;
      break;
    }
  }
  // Finding nothing does not stop the run: the message is logged with severity ERROR, but dbPath
  // now points into the starting folder and the database is created there by the open below.
  if (dbPath.empty()) {
    dbPath = MakeDbName(folder, repositoryName);
    RegistryLog(Severity::ERROR,
                "%ls - cannot find fwk registry db in this directory or any of its parents. "
                "Creating an empty db.",
                folder.c_str());
  }
  // The staging folder stays the one asked for, even when the database was found higher up. With
  // folder /work/stage and a database in /work, the registry reads documents relative to
  // /work/stage and keeps its rows in /work.
  RefCountedPtr<TesmoBridgeRegistry> registry = new TesmoBridgeRegistry(folder, dbPath);
  status = registry->OpenOrCreateStateDb();
  // The counted pointer is the only holder here, so this return also destroys the registry that
  // could not be opened. The caller gets the reason through status alone.
  if (status != KV_SQLITE_OK) return RefCountedPtr<TesmoBridgeRegistry>();
  return registry;
}

// ---- Rows

KovraneStatus TesmoBridgeRegistryBase::QueryFileAssignment(TesmoBridgeWithAffinity* assignment,
                                                           const KvFileName& file) {
  return m_runDb.QueryFileAssignment(assignment, file);
}

KovraneStatus TesmoBridgeRegistryBase::QueryFileAssignment(TesmoBridgeWithAffinity* assignment,
                                                           const Utf8String& path) {
  return m_runDb.QueryFileAssignment(assignment, path);
}

bool TesmoBridgeRegistryBase::_IsFileAssignedToBridge(const KvFileName& file,
                                                      const WChar* bridgeName) {
  return m_runDb.IsFileAssignedToBridge(file, bridgeName);
}

void TesmoBridgeRegistryBase::_QueryAllFilesAssignedToBridge(std::vector<KvFileName>& files,
                                                             const WChar* bridgeName) {
  m_runDb.QueryAllFilesAssignedToBridge(files, bridgeName);
}

KovraneStatus TesmoBridgeRegistryBase::_AssignFileToBridge(const KvFileName& file,
                                                           const WChar* bridgeName,
                                                           const KvGuid* guid) {
  return m_runDb.AssignFileToBridge(file, bridgeName, guid);
}

KovraneStatus TesmoBridgeRegistryBase::RemoveFileAssignment(const KvFileName& file) {
  return m_runDb.RemoveFileAssignment(file);
}

KvFileName TesmoBridgeRegistryBase::FindInstalledBridge(int64_t* rowId, const WChar* bridgeName) {
  return m_runDb.FindInstalledBridge(rowId, bridgeName);
}

int64_t TesmoBridgeRegistryBase::FindInstalledBridgeRowId(const WChar* bridgeName) {
  return m_runDb.FindInstalledBridgeRowId(bridgeName);
}

TesmoBridgeRegistryBase::BridgeDefinition TesmoBridgeRegistryBase::GetBridgeDefinition(
    const Utf8String& bridgeName) {
  return m_runDb.GetBridgeDefinition(bridgeName);
}

void TesmoBridgeRegistryBase::EnsureDocumentProperties(const KvFileName& file, const KvGuid* guid) {
  m_runDb.EnsureDocumentProperties(file, guid);
}

void TesmoBridgeRegistryBase::EnsureDocumentProperties(const KvFileName& file,
                                                       const Utf8String& path, const KvGuid* guid) {
  m_runDb.EnsureDocumentProperties(file, path, guid);
}

KovraneStatus TesmoBridgeRegistryBase::_GetDocumentProperties(TesmoBridgeDocumentProperties& props,
                                                              const KvFileName& file) {
  return m_runDb.GetDocumentProperties(props, file);
}

KovraneStatus TesmoBridgeRegistryBase::ReadDocumentProperties(TesmoBridgeDocumentProperties& props,
                                                              const Utf8String& path) {
  return m_runDb.ReadDocumentProperties(props, path);
}

KovraneStatus TesmoBridgeRegistryBase::_GetDocumentPropertiesByGuid(
    TesmoBridgeDocumentProperties& props, KvFileName& file, const KvGuid& guid) {
  return m_runDb.GetDocumentPropertiesByGuid(props, file, guid);
}

void TesmoBridgeRegistryBase::SetDocumentProperties(const TesmoBridgeDocumentProperties& props,
                                                    const KvFileName& file) {
  m_runDb.SetDocumentProperties(props, file);
}

// Writes to the database of the registry passed in as an argument. Its private m_runDb can be
// reached because access in C++ is checked per class and not per object.
void TesmoBridgeRegistryBase::WriteRecommendations(TesmoBridgeRegistryBase& registry,
                                                   const KvFileName& file,
                                                   std::vector<WString>& bridgeNames) {
  registry.m_runDb.WriteRecommendations(file, bridgeNames);
}

// ---- Connector discovery

int TesmoBridgeRegistry::DiscoverInstalledBridges(const WString* connectorName) {
  return m_runDb.DiscoverInstalledBridges(connectorName);
}

KovraneStatus TesmoBridgeRegistry::ReadBridgeRegistryEntry(WString& libraryPath, WString& assetsDir,
                                                           const WString& connectorName) {
  // The leading :: selects the free function. Without it the name would resolve to this member,
  // which takes the same arguments, and the call would recurse without end.
  return ::ReadBridgeRegistryEntry(libraryPath, assetsDir, connectorName);
}

// Repeats the discovery for just those connectors whose paths the database reports as missing, one
// name at a time, instead of a full discovery.
void TesmoBridgeRegistryBase::DiscoverUpdatedBridges() {
  // The list is asked for once, before the first discovery, so rows changed inside the loop do not
  // bring the query round again. The counts returned by DiscoverInstalledBridges are not used.
  for (const WString& name : m_runDb.BridgesWithMissingPaths()) DiscoverInstalledBridges(&name);
  // One save after the loop covers all the names; it also runs when the list was empty.
  m_stateDb.SaveChanges();
}

// ---- Connectors, through the hosts

void TesmoBridgeRegistryBase::FindAffinityHostProgram(KvFileName& host, const KvFileName& library) {
  host.SetName(bridge_client::FindAffinityHostProgram(library).c_str());
}

// Asks the host for the connector's affinity to one document. The UTF-8 name prepared by
// Calls::ComputeBridgeAffinityToDocument is used only if this is the very same KvFileName object:
// the test compares addresses, not paths. An equal path held in another object takes the form
// without the prepared name.
KovraneStatus TesmoBridgeRegistryBase::ComputeBridgeAffinityToDocument(
    TesmoBridgeWithAffinity& result, const KvFileName& affinityLibrary,
    const KvFileName& document) {
  bridge_client::AffinityAnswer answer;
  // The search made the document's UTF-8 name once for all the connectors it asks.
  const KovraneStatus asked =
      m_askedDocument.file == &document
          ? bridge_client::ComputeAffinityToDocument(answer, affinityLibrary, document,
                                                     *m_askedDocument.utf8)
          : bridge_client::ComputeAffinityToDocument(answer, affinityLibrary, document);
  // Each kind of failure becomes a plain ERROR here, and result is left as the caller passed it,
  // so its name and affinity must not be read after a failure.
  if (asked != KovraneStatus::SUCCESS) return KovraneStatus::ERROR;
  result.bridgeName = answer.connectorName;
  result.affinity = answer.affinity;
  return KovraneStatus::SUCCESS;
}

int TesmoBridgeRegistryBase::DiscloseFilesAndAffinities(const KvFileName& affinityDb,
                                                        const KvFileName& library,
                                                        const KvFileName& assetsDir,
                                                        const KvFileName& inputFile,
                                                        const WString& connectorName) {
  return bridge_client::DiscloseFilesAndAffinitiesInHost(affinityDb, library, assetsDir, inputFile,
                                                         connectorName);
}

// The host also gets the logging configuration file from this run's settings.
// DiscloseExternalSourcesInHost below is the form for callers that pass that file themselves.
int TesmoBridgeRegistryBase::DiscloseExternalSources(const KvFileName& graphDb,
                                                     const KvFileName& library,
                                                     const KvFileName& assetsDir,
                                                     const KvFileName& masterFile,
                                                     const WString& connectorName) {
  return ExternalSourceRoad::DiscloseExternalSourcesInHost(
      graphDb, library, assetsDir, masterFile, connectorName, m_settings.m_loggingConfigFile);
}

// The search and the roads reach the connectors through this Calls object, which leads back to the
// registry's own members. It hands the prepared UTF-8 name over in m_askedDocument because the
// registry's member has no parameter for it.
platform::Status TesmoBridgeRegistryBase::Calls::ComputeBridgeAffinityToDocument(
    TesmoBridgeWithAffinity& result, const KvFileName& library, const KvFileName& document,
    const Utf8String& documentUtf8) {
  // Stores the addresses of the caller's two objects, not copies. They are valid for the length of
  // the call below, which has to receive this same document object for the address test to match.
  m_registry.m_askedDocument = {&document, &documentUtf8};
  const KovraneStatus asked = m_registry.ComputeBridgeAffinityToDocument(result, library, document);
  // Cleared at once, since both pointers refer to objects of the caller. If they stayed, a later
  // direct call with another document that happened to lie at the same address would match and be
  // asked about under the old name.
  m_registry.m_askedDocument = {};
  // The search and the roads work with platform::Status, the registry's members with
  // KovraneStatus. StatusOf converts on the way in, ToKovraneStatus on the way out.
  return StatusOf(asked);
}

int TesmoBridgeRegistryBase::Calls::DiscloseFilesAndAffinities(const KvFileName& affinityDb,
                                                               const KvFileName& library,
                                                               const KvFileName& assetsDir,
                                                               const KvFileName& inputFile,
                                                               const WString& connectorName) {
  return m_registry.DiscloseFilesAndAffinities(affinityDb, library, assetsDir, inputFile,
                                               connectorName);
}

int TesmoBridgeRegistryBase::Calls::DiscloseExternalSources(const KvFileName& graphDb,
                                                            const KvFileName& library,
                                                            const KvFileName& assetsDir,
                                                            const KvFileName& masterFile,
                                                            const WString& connectorName) {
  return m_registry.DiscloseExternalSources(graphDb, library, assetsDir, masterFile, connectorName);
}

// ---- The search and the road chooser

KovraneStatus TesmoBridgeRegistryBase::SearchForBridgeToAssignToDocument(
    WString& bridgeName, const KvFileName& document, const WString& preferredBridge) {
  return ToKovraneStatus(
      m_search.SearchForBridgeToAssignToDocument(bridgeName, document, preferredBridge));
}

// Works in place on candidate and needs no state of the running search, so it goes to the class
// function of SearchRun and not to m_search.
void TesmoBridgeRegistryBase::ApplyPreferredBridge(TesmoBridgeWithAffinity& candidate,
                                                   bool isObrenicBased,
                                                   const WString& preferredBridge) {
  SearchRun::ApplyPreferredBridge(candidate, isObrenicBased, preferredBridge);
}

KovraneStatus TesmoBridgeRegistryBase::SearchForBridgesToAssignToDocuments() {
  return ToKovraneStatus(RunRoad());
}

// Picks exactly one road from the settings, and the order of the tests is the precedence. A graph
// database name wins over all else, so an input file set beside it does not start the affinity
// road or the search. An affinity database name counts only together with an input file; without
// one, the run falls through to the staging folder and the name has no effect here.
platform::Status TesmoBridgeRegistryBase::RunRoad() {
  if (!m_settings.m_externalSourceGraphDbName.empty()) {
    // The hosts of this road end with the program.
    const platform::Status result = SourceRoad().DiscloseExternalSourcesAndComputeSubsets();
    // Reports only: this road returns before the CloseAll at the end, which serves the other
    // branches.
    AffinityHostPool::ReportDropped();
    return result;
  }
  // Only the affinity-database road assigns to this. After the three searches it is returned as
  // constructed, whatever they met on the way.
  platform::Status result;
  if (!m_settings.m_inputFile.empty()) {
    if (!m_settings.m_affinityDbName.empty()) {
      result = AffinityRoad().DiscloseFilesAndComputeAssignments();
    } else {
      RegistryLog(Severity::TRACE, "SearchForBridgesToAssignToDocuments - file=%ls",
                  m_settings.m_inputFile.c_str());
      // A fresh set for each run, passed by reference so that one record of visited files serves
      // the document and its references. The preferred connector starts out empty.
      std::set<KvFileName> visited;
      m_search.SearchForBridgesToAssignToDocumentAndReferences(m_settings.m_inputFile, WString(),
                                                               visited);
    }
  } else if (m_settings.m_searchInStagingDir) {
    m_search.SearchInStagingDir();
  } else {
    m_search.SearchBelowStagingDir();
  }
  // Closes the hosts once, after the whole search, so they stay available from one document to the
  // next. Each branch since the early return above comes through here, so a new branch should not
  // return on its own.
  AffinityHostPool::CloseAll();
  return result;
}

void TesmoBridgeRegistryBase::SearchForBridgesToAssignToDocumentsInDir(const KvFileName& folder) {
  m_search.SearchForBridgesToAssignToDocumentsInDir(folder);
}

void TesmoBridgeRegistryBase::SearchStagingWalk(const KvFileName& root, bool searchBelow) {
  m_search.SearchStagingWalk(root, searchBelow);
}

KovraneStatus TesmoBridgeRegistryBase::SearchForBridgesToAssignToDocumentAndReferences(
    const KvFileName& document, const WString& preferredBridge, std::set<KvFileName>& visited) {
  return ToKovraneStatus(
      m_search.SearchForBridgesToAssignToDocumentAndReferences(document, preferredBridge, visited));
}

void TesmoBridgeRegistryBase::WriteProgressMessage(const KvFileName& step) {
  m_search.WriteProgressMessage(step);
}

void TesmoBridgeRegistryBase::FinishProgress() { m_search.FinishProgress(); }

// ---- The affinity-database road

AffinityDbRoad TesmoBridgeRegistryBase::AffinityRoad() {
  // Makes a new road on each call. Nothing a road object keeps in itself lasts until the next
  // call, so whatever the steps below share has to travel in their arguments or in the database.
  return AffinityDbRoad(m_runDb, m_settings, m_search, m_calls);
}

// Runs the road by itself. Closing the host pool afterwards is done in RunRoad, not in this
// member.
KovraneStatus TesmoBridgeRegistryBase::DiscloseFilesAndComputeAssignments() {
  return ToKovraneStatus(AffinityRoad().DiscloseFilesAndComputeAssignments());
}

// The int is the number of a KovraneStatus, not a count of assignments. Compare it with
// KovraneStatus::SUCCESS cast the same way.
int TesmoBridgeRegistryBase::ComputeAssignmentsFromAffinityDb(TesmoBridgeAffinityDb& affinityDb) {
  return static_cast<int>(
      ToKovraneStatus(AffinityRoad().ComputeAssignmentsFromAffinityDb(affinityDb)));
}

void TesmoBridgeRegistryBase::RecordDiscloseNotSupported(const Utf8String& bridgeName) {
  AffinityRoad().RecordDiscloseNotSupported(bridgeName);
}

// The caller owns visited and has to pass the same set to calls that belong to one walk, because
// the road object behind each call is new.
void TesmoBridgeRegistryBase::PropagateBridgeToReferences(
    TesmoBridgeAffinityDb& affinityDb, std::set<int64_t>& visited, int64_t fileId,
    const TesmoBridgeWithAffinity& preferred) {
  AffinityRoad().PropagateBridgeToReferences(affinityDb, visited, fileId, preferred);
}

void TesmoBridgeRegistryBase::RecordFileReferenceAttachments(TesmoBridgeAffinityDb& affinityDb,
                                                             std::set<int64_t>& visited,
                                                             int64_t fileId, int64_t masterFileId) {
  AffinityRoad().RecordFileReferenceAttachments(affinityDb, visited, fileId, masterFileId);
}

// The results gather in the caller's subtrees map, while modelPath and namePath are read only.
// Calls for several roots can therefore add to one map.
void TesmoBridgeRegistryBase::BuildSubTrees(TesmoBridgeAffinityDb& affinityDb, int64_t currentRoot,
                                            std::map<int64_t, SubtreeAssignmentRecord>& subtrees,
                                            const std::vector<int64_t>& modelPath,
                                            const std::vector<Utf8String>& namePath) {
  AffinityRoad().BuildSubTrees(affinityDb, currentRoot, subtrees, modelPath, namePath);
}

bool TesmoBridgeRegistryBase::IsSubTreeRoot(TesmoBridgeAffinityDb& affinityDb,
                                            const WString& bridgeName,
                                            const SubtreeAssignmentRecord& current,
                                            const std::vector<int64_t>& modelPath) {
  return AffinityRoad().IsSubTreeRoot(affinityDb, bridgeName, current, modelPath);
}

void TesmoBridgeRegistryBase::AssignSheetsToAllSubTrees(
    TesmoBridgeAffinityDb& affinityDb, std::vector<SubtreeAssignmentRecord>& subtrees) {
  AffinityRoad().AssignSheetsToAllSubTrees(affinityDb, subtrees);
}

// The assigned set belongs to the caller and is carried from one subset to the next; a new set
// would make each call start without knowledge of the sheets handled before.
void TesmoBridgeRegistryBase::AssignSheetsToSubTree(std::set<int64_t>& assigned,
                                                    TesmoBridgeAffinityDb& affinityDb,
                                                    TesmoBridgeSourceSubset& subset) {
  AffinityRoad().AssignSheetsToSubTree(assigned, affinityDb, subset);
}

void TesmoBridgeRegistryBase::AssignLooseSheetsToSubTrees(
    TesmoBridgeAffinityDb& affinityDb, std::vector<SubtreeAssignmentRecord>& subtrees,
    const Int64VirtualSet& inSubtrees) {
  AffinityRoad().AssignLooseSheetsToSubTrees(affinityDb, subtrees, inSubtrees);
}

int TesmoBridgeRegistryBase::CreateSubtreeForSheetFile(
    std::vector<SubtreeAssignmentRecord>& subtrees, const WString& bridgeName,
    const KvFileName& sheetFile) {
  return AffinityRoad().CreateSubtreeForSheetFile(subtrees, bridgeName, sheetFile);
}

// Returns the database's own result code unconverted, unlike the neighbouring members that turn a
// status into a KovraneStatus.
DbResult TesmoBridgeRegistryBase::WriteSubtreeAssignmentRecord(
    const SubtreeAssignmentRecord& record) {
  return AffinityRoad().WriteSubtreeAssignmentRecord(record);
}

// ---- The external-source road

ExternalSourceRoad TesmoBridgeRegistryBase::SourceRoad() {
  // Built anew on each call from the same four parts as the affinity road, so the same rule holds:
  // no state carries over inside the road object.
  return ExternalSourceRoad(m_runDb, m_settings, m_search, m_calls);
}

// Runs the road without the AffinityHostPool::ReportDropped call that RunRoad makes after it.
KovraneStatus TesmoBridgeRegistryBase::DiscloseExternalSourcesAndComputeSubsets() {
  return ToKovraneStatus(SourceRoad().DiscloseExternalSourcesAndComputeSubsets());
}

int TesmoBridgeRegistryBase::DiscloseExternalSourcesInHost(const KvFileName& graphDb,
                                                           const KvFileName& library,
                                                           const KvFileName& assetsDir,
                                                           const KvFileName& masterFile,
                                                           const WString& connectorName,
                                                           const KvFileName& loggingConfigFile) {
  return ExternalSourceRoad::DiscloseExternalSourcesInHost(graphDb, library, assetsDir, masterFile,
                                                           connectorName, loggingConfigFile);
}

// Uses no registry state: the answer depends on the sets passed in and comes back through
// unassigned, the only one of the three that can be changed.
void TesmoBridgeRegistryBase::CheckDisclosedRoots(std::set<KvFileName>& unassigned,
                                                  const std::set<KvFileName>& masterFiles,
                                                  const std::set<KvFileName>& disclosedRoots) {
  ExternalSourceRoad::CheckDisclosedRoots(unassigned, masterFiles, disclosedRoots);
}

// Takes all it writes from its arguments, so it can be called without a road having run on this
// registry. The graph database is passed open to change, while the unassigned files and the
// failures are read only.
KovraneStatus TesmoBridgeRegistryBase::WriteSubsetsJsonFile(
    const KvFileName& file, PlxDb& graphDb, const std::set<KvFileName>& unassigned,
    const std::vector<FailureRecord>& failures) {
  return ToKovraneStatus(
      ExternalSourceRoad::WriteSubsetsJsonFile(file, graphDb, unassigned, failures));
}
