// The pieces of the external-source road: the platform host of the assignment program, the
// callback through which the subset builder asks for a repository's connector, and the JSON file
// helpers. The road itself is TesmoBridgeRegistryBase::DiscloseExternalSourcesAndComputeSubsets.
// All of it runs on the one thread of the run.
#pragma once

#include <json/value.h>

#include <set>

#include <kovrane/base/allocator.h>
#include <kovrane/base/file_name.h>
#include "TesmoBridgeR02/ExternalSourceGraph.h"
#include "TesmoPlatformR02/Platform.h"
#include "bridge_assign/registry/registry.h"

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
  TempSearchForBridgeToAssignToDocument(TesmoBridgeRegistryBase& registry,
                                        std::set<KvFileName>& unassigned)
      : m_registry(registry), m_unassigned(unassigned) {}
  int AssignConnector(Utf8String& connectorName, const ExternalSource& source,
                      const RepositoryLink& repository) override;

 private:
  TesmoBridgeRegistryBase& m_registry;
  std::set<KvFileName>& m_unassigned;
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
