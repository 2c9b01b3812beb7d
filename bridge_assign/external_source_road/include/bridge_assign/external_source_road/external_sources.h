// The external-source road of one run and its pieces: the platform host of the assignment
// program, the callback through which the subset builder asks for a repository's connector, and
// the JSON file helpers. The road works over the run's database and settings, the run's search
// (which the callback asks) and what connectors are asked through. All of it runs on the one
// thread of the run.
#pragma once

#include <json/value.h>

#include <set>
#include <vector>

#include <kovrane/base/allocator.h>
#include <kovrane/base/file_name.h>
#include <kovrane/platform/status.h>
#include "TesmoBridgeR02/ExternalSourceGraph.h"
#include "TesmoPlatformR02/Platform.h"
#include "bridge_assign/hosts/connector_calls.h"
#include "bridge_assign/registry/run_db.h"
#include "bridge_assign/registry/run_settings.h"
#include "bridge_assign/search/search_run.h"

// The known locations the platform asks this program for: the temporary folder, the program's
// folder and its "Assets" folder. Made with the base allocator; the platform disposes of it.
class KnownDesktopLocationsAdmin : public PlxPlatformLib::Host::IKnownLocationsAdmin,
                                   public PlxHost::IHostObject,
                                   public NonCopyableClass {
 public:
  KnownDesktopLocationsAdmin();
  ~KnownDesktopLocationsAdmin() override;
  // Deletes itself.
  void _OnHostTermination(bool isProgramExit) override;
  const KvFileName& _GetLocalTempDirectoryBaseName() const override { return m_tempDir; }
  const KvFileName& _GetAssetsDirectory() const override { return m_assetsDir; }
  const KvFileName& _GetGeoCoordinateDataDirectory() const override {
    return _GetAssetsDirectory();
  }
  // Knows no further folders: ERROR.
  KovraneStatus _GetKnownFolder(KvFileName& folder, const WChar* name) const override;

  static void* operator new(size_t size) { return kovraneAllocator_new(size); }
  static void operator delete(void* p, size_t size) { kovraneAllocator_delete(p, size); }

 private:
  KvFileName m_tempDir;
  KvFileName m_executableDir;
  KvFileName m_assetsDir;
};

// The platform's host while it lives: constructing it initialises the platform, destroying it
// terminates the platform.
class ScopedPlxHost : public PlxPlatformLib::Host, public PlxHost, public NonCopyableClass {
 public:
  ScopedPlxHost();
  ~ScopedPlxHost() override;
  IKnownLocationsAdmin& _SupplyKnownLocationsAdmin() override;
  // "TesmoBridgeAssign".
  void _SupplyProductName(Utf8String& name) override;
  // Three empty paths.
  SuppliedPaths _SupplyEmptyPaths() override;
};

// Answers the subset builder's question for a repository with the assignment search; files for
// which no connector is found go into the unassigned set.
class TempSearchForBridgeToAssignToDocument : public IAssignConnectorToRepository {
 public:
  TempSearchForBridgeToAssignToDocument(RunDb& db, SearchRun& search,
                                        std::set<KvFileName>& unassigned)
      : m_db(db), m_search(search), m_unassigned(unassigned) {}
  int AssignConnector(Utf8String& connectorName, const ExternalSource& source,
                      const RepositoryLink& repository) override;

 private:
  RunDb& m_db;
  SearchRun& m_search;
  std::set<KvFileName>& m_unassigned;
};

// One failed disclosure of a master file by a connector.
struct DisclosureFailure {
  Utf8String connector;
  KvFileName affinityLibrary;
  KvFileName masterFile;
  int exitCode = 0;
};

class ExternalSourceRoad {
 public:
  // The objects are the run's and outlive the road.
  ExternalSourceRoad(RunDb& db, const RunSettings& settings, SearchRun& search,
                     ConnectorCalls& connectors);

  // The whole road: every master file disclosed by every connector, the subsets made from the
  // disclosed roots, the subsets file written when one is named. A failure when the settings
  // cannot be used, the graph database cannot be opened or saved, or the subsets file not
  // written.
  platform::Status DiscloseExternalSourcesAndComputeSubsets();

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
  // replacing an earlier one. Success when the whole file was written.
  static platform::Status WriteSubsetsJsonFile(const KvFileName& file, PlxDb& graphDb,
                                               const std::set<KvFileName>& unassigned,
                                               const std::vector<DisclosureFailure>& failures);

 private:
  RunDb& m_db;
  KvSQLite::Db& m_stateDb;  // m_db's connection
  const RunSettings& m_settings;
  SearchRun& m_search;
  ConnectorCalls& m_connectors;
};

// The JSON value of a UTF-8 file (a byte-order mark skipped); null, with an ERROR line
// "<path> - read failed", when it cannot be read, and null, with an ERROR line giving the
// reason, when it does not parse or nests too deep.
Json::Value ReadJsonFile(const KvFileName& path);
// Replaces the file by the compact JSON text of the value and one line feed. SUCCESS when the
// whole file was written and closed; otherwise ERROR, and no partial file is left.
KovraneStatus WriteJsonFile(const KvFileName& path, const Json::Value& value);
// The first existing folder of: the program's folder with "Assets", with "..\Assets", with
// "..\..\Assets"; the program's folder when none exists.
KvFileName FindPlatformAssetsDir();
// The element as that class; null when it is missing or of another class.
RefCountedCPtr<ExternalSource> GetExternalSource(const PlxElements& elements, PlxElementId id);
RefCountedCPtr<XsgSubset> GetXsgSubset(const PlxElements& elements, PlxElementId id);
