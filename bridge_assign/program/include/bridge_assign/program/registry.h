// The fwk registry class of TesmoBridgeAssign, the face that the program and other programs of
// the product line see: the exported registry object with its virtual operations, the program's
// entry and run. Each member forwards to the room's objects, which do not know this class: the
// run's database (RunDb), the run's settings (RunSettings), the host pool, the search (SearchRun)
// and the two roads (AffinityDbRoad, ExternalSourceRoad).
//
// One registry object per run, used on one thread. Row operations do not save; the run saves at
// its end, except _AssignFileToBridge and schema creation and upgrade, which save at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include "KvSQLiteR02/KvSQLite.h"
#include "bridge_assign/affinity_db_road/subtrees.h"
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/hosts/connector_calls.h"
#include "bridge_assign/registry/run_db.h"
#include "bridge_assign/registry/run_settings.h"
#include "bridge_assign/search/search_run.h"

class AffinityDbRoad;
class PlxDb;
class TesmoBridgeAffinityDb;
class TesmoBridgeSourceSubset;
class Int64VirtualSet;

namespace cxxopts {
class Options;
class ParseResult;
}  // namespace cxxopts

class ITesmoBridgeRegistry : public IRefCounted {
 protected:
  virtual bool _IsFileAssignedToBridge(const KvFileName& file, const WChar* bridgeName) = 0;
  virtual void _QueryAllFilesAssignedToBridge(std::vector<KvFileName>& files,
                                              const WChar* bridgeName) = 0;

 public:
  virtual KovraneStatus _GetDocumentProperties(TesmoBridgeDocumentProperties& props,
                                               const KvFileName& file) = 0;

 protected:
  virtual KovraneStatus _GetDocumentPropertiesByGuid(TesmoBridgeDocumentProperties& props,
                                                     KvFileName& file,
                                                     const KvSQLite::KvGuid& guid) = 0;
  virtual KovraneStatus _AssignFileToBridge(const KvFileName& file, const WChar* bridgeName,
                                            const KvSQLite::KvGuid* guid) = 0;
  virtual int DiscoverInstalledBridges(const WString* connectorName) = 0;
  virtual KovraneStatus ReadBridgeRegistryEntry(WString& libraryPath, WString& assetsDir,
                                                const WString& connectorName) = 0;
};

class TesmoBridgeRegistryBase : public RefCounted<ITesmoBridgeRegistry> {
 public:
  // The settings of one run, with the parsing of the command line and options file that
  // makes them (bridge_assign/program).
  struct AssignCmdLineArgs : RunSettings {
    // Fills the record from the arguments (argv[0] is the program) and the options file they
    // name. 0; -1 after a message on standard error when the arguments are rejected or a path
    // value cannot be used. With --help the help is printed and the process ends with 0.
    int ParseCommandLine(int argc, const WChar* const* argv);
    static cxxopts::Options DefineOptions();
    // Copies the parsed values into args; ERROR (after a message on standard error) when a path
    // value cannot be normalised, its field then stays empty.
    static KovraneStatus ExtractValues(const cxxopts::ParseResult& result, AssignCmdLineArgs& args);
    // The path option `name` into out: one pair of enclosing double quotes removed, normalised
    // keeping a trailing separator. ERROR when normalisation refuses a non-blank value (out is
    // then empty); an absent or blank value leaves out empty.
    static KovraneStatus GetFileNameOption(const cxxopts::ParseResult& result, const char* name,
                                           KvFileName& out);
    // The help text of the default option group.
    static Utf8String HelpText();
  };

  // The program TesmoBridgeAssign: its result is the process exit code, one of
  // bridge_assign/program/exit_codes.h. From its start on, the first Ctrl-C, SIGTERM, SIGHUP or
  // SIGPIPE stops the run in order (platform::InstallStopRequestHandlers).
  static int AssignMain(int argc, const WChar* const* argv);
  // Discovery, search, save and bridge lists over the opened registry; closes the database. 0;
  // kExitDbFailed, with nothing searched, when the registry store is refused or cannot be read;
  // kExitSaveFailed when the final save fails (the lists are then not rewritten) or a row of
  // the run could not be written (FailedWrites and the rows the database undid after a
  // failure, logged once at the end); otherwise kExitStopped when a stop signal stopped the
  // run (what it assigned until then is saved and listed), kExitHostsFailed when a connector
  // host could not be started at all, kExitRoadFailed when the affinity-database or
  // external-source road failed (what it did assign is saved and listed),
  // kExitBridgeListsFailed when a bridge list cannot be written.
  int RunAssign(AssignCmdLineArgs& args);
  // Writes "bridges.txt" and "bridgeDetails.txt" beside the database, each through a temporary
  // file put in place when complete. ERROR when either cannot be written.
  KovraneStatus WriteBridgesFiles();

  using BridgeDefinition = InstalledBridgeDefinition;

  // folder, one separator, the repository name and ".fwk-registry.db". A repository name that
  // holds "\", "/", ":" or ".." would place the file elsewhere: it is refused with an error line
  // and the result is empty.
  static KvFileName MakeDbName(const KvFileName& folder, const Utf8String& repositoryName);

  KovraneStatus _GetDocumentProperties(TesmoBridgeDocumentProperties& props,
                                       const KvFileName& file) override;

  // Assignments.
  KovraneStatus QueryFileAssignment(TesmoBridgeWithAffinity* assignment, const KvFileName& file);
  // The same for the file whose UTF-8 name is `path`.
  KovraneStatus QueryFileAssignment(TesmoBridgeWithAffinity* assignment, const Utf8String& path);
  KovraneStatus RemoveFileAssignment(const KvFileName& file);
  // Installed connectors: the library path of the named connector (empty when not installed);
  // *rowId gets its ROWID when found and is otherwise left as it was.
  KvFileName FindInstalledBridge(int64_t* rowId, const WChar* bridgeName);
  // The ROWID of the named connector's row alone; 0 when it is not installed.
  int64_t FindInstalledBridgeRowId(const WChar* bridgeName);
  // How many rows the run could not write (assignments, document properties, recommendations,
  // ties, reference attachments, connectors that do not disclose): each row operation that
  // leaves its result unreported counts its failures here.
  uint32_t FailedWrites() const { return m_runDb.FailedWrites(); }
  BridgeDefinition GetBridgeDefinition(const Utf8String& bridgeName);
  // Document properties.
  void EnsureDocumentProperties(const KvFileName& file, const KvSQLite::KvGuid* guid);
  // The same for `file` whose UTF-8 name `path` the caller made.
  void EnsureDocumentProperties(const KvFileName& file, const Utf8String& path,
                                const KvSQLite::KvGuid* guid);
  // _GetDocumentProperties for the file whose UTF-8 name is `path`.
  KovraneStatus ReadDocumentProperties(TesmoBridgeDocumentProperties& props,
                                       const Utf8String& path);
  void SetDocumentProperties(const TesmoBridgeDocumentProperties& props, const KvFileName& file);
  // Recommendations: one row per name, in list order; the list is emptied.
  static void WriteRecommendations(TesmoBridgeRegistryBase& registry, const KvFileName& file,
                                   std::vector<WString>& bridgeNames);
  // Assignment search.
  KovraneStatus SearchForBridgeToAssignToDocument(WString& bridgeName, const KvFileName& document,
                                                  const WString& preferredBridge);
  static void ApplyPreferredBridge(TesmoBridgeWithAffinity& candidate, bool isObrenicBased,
                                   const WString& preferredBridge);
  // The host program for a connector library.
  static void FindAffinityHostProgram(KvFileName& host, const KvFileName& library);
  // Connector discovery: re-reads from the Windows registry every stored connector one of whose
  // three paths is missing, then saves.
  void DiscoverUpdatedBridges();

  // External-source road.
  // One failed disclosure of a master file by a connector.
  using FailureRecord = DisclosureFailure;
  // Runs the connector's external-source disclosure in a host process of its own and returns
  // the host's exit code; -1 when the host program is missing or cannot start.
  static int DiscloseExternalSourcesInHost(const KvFileName& graphDb, const KvFileName& library,
                                           const KvFileName& assetsDir,
                                           const KvFileName& masterFile,
                                           const WString& connectorName,
                                           const KvFileName& loggingConfigFile);
  // Master files without a disclosed root go into `unassigned`; disclosed roots that are no
  // master file are logged.
  static void CheckDisclosedRoots(std::set<KvFileName>& unassigned,
                                  const std::set<KvFileName>& masterFiles,
                                  const std::set<KvFileName>& disclosedRoots);
  // Writes the subsets JSON file (failures, the graph database's subsets, unassigned files),
  // replacing an earlier one. SUCCESS when the whole file was written.
  static KovraneStatus WriteSubsetsJsonFile(const KvFileName& file, PlxDb& graphDb,
                                            const std::set<KvFileName>& unassigned,
                                            const std::vector<FailureRecord>& failures);

 protected:
  TesmoBridgeRegistryBase(const KvFileName& stagingDir, const KvFileName& dbPath);
  ~TesmoBridgeRegistryBase() override;

  bool _IsFileAssignedToBridge(const KvFileName& file, const WChar* bridgeName) override;
  void _QueryAllFilesAssignedToBridge(std::vector<KvFileName>& files,
                                      const WChar* bridgeName) override;
  KovraneStatus _GetDocumentPropertiesByGuid(TesmoBridgeDocumentProperties& props, KvFileName& file,
                                             const KvSQLite::KvGuid& guid) override;
  KovraneStatus _AssignFileToBridge(const KvFileName& file, const WChar* bridgeName,
                                    const KvSQLite::KvGuid* guid) override;

  // The host runs.
  virtual int DiscloseExternalSources(const KvFileName& graphDb, const KvFileName& library,
                                      const KvFileName& assetsDir, const KvFileName& masterFile,
                                      const WString& connectorName);
  virtual KovraneStatus ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                        const KvFileName& affinityLibrary,
                                                        const KvFileName& document);
  virtual int DiscloseFilesAndAffinities(const KvFileName& affinityDb, const KvFileName& library,
                                         const KvFileName& assetsDir, const KvFileName& inputFile,
                                         const WString& connectorName);

  // Roads and walks of the assignment search. The result of the
  // affinity-database or external-source road when one runs, else SUCCESS (the walks report
  // documents that cannot be assigned in the log and the database only).
  KovraneStatus SearchForBridgesToAssignToDocuments();
  // The road chooser itself, which the run's exit code reads: SearchForBridgesToAssignToDocuments
  // with the room's result.
  platform::Status RunRoad();
  void SearchForBridgesToAssignToDocumentsInDir(const KvFileName& folder);
  // The walk of both: every document below `root`; with `searchBelow` only the documents in the
  // folders of `root`, not those lying in `root` itself.
  void SearchStagingWalk(const KvFileName& root, bool searchBelow);
  KovraneStatus SearchForBridgesToAssignToDocumentAndReferences(const KvFileName& document,
                                                                const WString& preferredBridge,
                                                                std::set<KvFileName>& visited);
  void WriteProgressMessage(const KvFileName& step);
  // After the staging-folder walk: a last progress line at 100 unless one was written already.
  void FinishProgress();

  // The affinity-database road.
  KovraneStatus DiscloseFilesAndComputeAssignments();
  int ComputeAssignmentsFromAffinityDb(TesmoBridgeAffinityDb& affinityDb);
  void RecordDiscloseNotSupported(const Utf8String& bridgeName);
  void PropagateBridgeToReferences(TesmoBridgeAffinityDb& affinityDb, std::set<int64_t>& visited,
                                   int64_t fileId, const TesmoBridgeWithAffinity& preferred);
  void RecordFileReferenceAttachments(TesmoBridgeAffinityDb& affinityDb, std::set<int64_t>& visited,
                                      int64_t fileId, int64_t masterFileId);
  // Subtrees and sheets.
  void BuildSubTrees(TesmoBridgeAffinityDb& affinityDb, int64_t currentRoot,
                     std::map<int64_t, SubtreeAssignmentRecord>& subtrees,
                     const std::vector<int64_t>& modelPath,
                     const std::vector<Utf8String>& namePath);
  bool IsSubTreeRoot(TesmoBridgeAffinityDb& affinityDb, const WString& bridgeName,
                     const SubtreeAssignmentRecord& current, const std::vector<int64_t>& modelPath);
  void AssignSheetsToAllSubTrees(TesmoBridgeAffinityDb& affinityDb,
                                 std::vector<SubtreeAssignmentRecord>& subtrees);
  void AssignSheetsToSubTree(std::set<int64_t>& assigned, TesmoBridgeAffinityDb& affinityDb,
                             TesmoBridgeSourceSubset& subset);
  void AssignLooseSheetsToSubTrees(TesmoBridgeAffinityDb& affinityDb,
                                   std::vector<SubtreeAssignmentRecord>& subtrees,
                                   const Int64VirtualSet& inSubtrees);
  int CreateSubtreeForSheetFile(std::vector<SubtreeAssignmentRecord>& subtrees,
                                const WString& bridgeName, const KvFileName& sheetFile);
  KvSQLite::DbResult WriteSubtreeAssignmentRecord(const SubtreeAssignmentRecord& record);
  KovraneStatus DiscloseExternalSourcesAndComputeSubsets();

  static RunSettings NoRunSettings() {
    RunSettings settings;
    settings.m_progressIntervalMs = 0;
    return settings;
  }

  // Opens the database at the database path, validating and upgrading it, or creates it.
  KvSQLite::DbResult OpenOrCreateStateDb();
  KvSQLite::DbResult UpgradeStateDb(const KvSQLite::ProfileVersion& storedVersion);

  // What the search and the roads ask of connectors: this registry's virtual operations, so
  // that a derived registry answers in its own way.
  class Calls final : public ConnectorCalls {
   public:
    explicit Calls(TesmoBridgeRegistryBase& registry) : m_registry(registry) {}
    platform::Status ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                     const KvFileName& library,
                                                     const KvFileName& document,
                                                     const Utf8String& documentUtf8) override;
    int DiscloseFilesAndAffinities(const KvFileName& affinityDb, const KvFileName& library,
                                   const KvFileName& assetsDir, const KvFileName& inputFile,
                                   const WString& connectorName) override;
    int DiscloseExternalSources(const KvFileName& graphDb, const KvFileName& library,
                                const KvFileName& assetsDir, const KvFileName& masterFile,
                                const WString& connectorName) override;

   private:
    TesmoBridgeRegistryBase& m_registry;
  };
  // The document the search asks the connectors about while it asks through Calls, with its
  // UTF-8 name, which it made once for all of them.
  struct AskedDocument {
    const KvFileName* file = nullptr;
    const Utf8String* utf8 = nullptr;
  };

  // The roads over this run's objects.
  AffinityDbRoad AffinityRoad();
  ExternalSourceRoad SourceRoad();

  // The registry database, its busy handler and its path, with the rows of the run.
  RunDb m_runDb;
  KvSQLite::Db& m_stateDb;  // m_runDb's connection
  KvFileName m_stagingDir;
  // The run's settings: the options the search and the roads read, set once at the run's start
  // (the logging configuration file at the program's entry). Their defaults are those of an
  // object that no run set up: no progress interval, the widest nest level.
  RunSettings m_settings = NoRunSettings();
  Calls m_calls{*this};
  AskedDocument m_askedDocument;
  // The search, with the document total and count, the progress time and whether stored
  // assignments are searched again.
  SearchRun m_search{m_runDb, m_settings, m_stagingDir, m_calls};
};

class TesmoBridgeRegistry : public TesmoBridgeRegistryBase {
 public:
  TesmoBridgeRegistry(const KvFileName& stagingDir, const KvFileName& dbPath);

  // Finds the database of the repository in folder or the nearest parent folder that has one
  // (else creates it in folder) and returns the opened registry; empty, with the failing result
  // in status, on failure.
  static RefCountedPtr<TesmoBridgeRegistry> OpenForFwk(KvSQLite::DbResult& status,
                                                       const KvFileName& folder,
                                                       const Utf8String& repositoryName);

 protected:
  int DiscoverInstalledBridges(const WString* connectorName) override;
  KovraneStatus ReadBridgeRegistryEntry(WString& libraryPath, WString& assetsDir,
                                        const WString& connectorName) override;
};
