// A host for tests of the platform: known locations in a folder of the test, and a counter of
// the admins the platform disposed of.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <kovrane/platform/paths.h>
#include "TesmoPlatformR02/Platform.h"
#include "test_support/temp_folder.h"

namespace plx_test {

class Admin : public PlxPlatformLib::Host::IKnownLocationsAdmin, public PlxHost::IHostObject {
 public:
  Admin(const KvFileName& folder, int* disposed) : m_folder(folder), m_disposed(disposed) {}
  const KvFileName& _GetLocalTempDirectoryBaseName() const override { return m_folder; }
  const KvFileName& _GetAssetsDirectory() const override { return m_folder; }
  const KvFileName& _GetGeoCoordinateDataDirectory() const override { return m_folder; }
  KovraneStatus _GetKnownFolder(KvFileName&, const WChar*) const override {
    return KovraneStatus::ERROR;
  }
  void _OnHostTermination(bool) override {
    ++*m_disposed;
    delete this;
  }

 private:
  KvFileName m_folder;
  int* m_disposed;
};

class TestHost : public PlxPlatformLib::Host, public PlxHost {
 public:
  explicit TestHost(const KvFileName& folder) : m_folder(folder) {}
  IKnownLocationsAdmin& _SupplyKnownLocationsAdmin() override {
    return *new Admin(m_folder, &disposed);
  }
  void _SupplyProductName(Utf8String& name) override { name = "PlatformTest"; }
  int disposed = 0;

 private:
  KvFileName m_folder;
};

// A fresh folder of the test, removed at its end.
class TempFolder : public test_support::TempFolder {
 public:
  TempFolder() : test_support::TempFolder("plx_") {}
  // The Windows form of a name in the folder.
  KvFileName Name(const char* name) const {
    KvFileName file;
    file.SetName(platform::FromHostPath((path() / name).string()).c_str());
    return file;
  }
};

}  // namespace plx_test
