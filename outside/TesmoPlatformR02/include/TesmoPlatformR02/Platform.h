// The platform library: one host per process supplies the services the platform needs
// (known locations, product name, paths) while the platform is initialised.
//
// PlxPlatformLib::Initialize(host) starts the platform with a host; host.Terminate(false) ends
// it. The platform may be initialised again with a new host after it was terminated. Element
// databases (PlxDb) open only while the platform is initialised. Initialisation and termination
// are made by one thread, when no database is in use; the rest follows its databases' rules.
#pragma once

#include <cstdint>

#include <kovrane/base/file_name.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

// A reference to an object that its holder does not change.
template <typename T>
using RefCountedCPtr = RefCountedPtr<const T>;

// A class whose objects cannot be copied.
class NonCopyableClass {
 protected:
  NonCopyableClass() = default;
  ~NonCopyableClass() = default;

 public:
  NonCopyableClass(const NonCopyableClass&) = delete;
  NonCopyableClass& operator=(const NonCopyableClass&) = delete;
};

// Admin interfaces a host may supply; this platform uses none of them itself.
class PlxExceptionHandler;
class PlxLineStyleAdmin;
class PlxTileAdmin;
class PlxPointCloudAdmin;
class PlxGeoCoordinationAdmin;
class PlxRepositoryAdmin;

// The objects a host hands to the platform for it to dispose of at termination.
class PlxHost {
 public:
  class IHostObject {
   public:
    // The platform is done with the object; it may delete itself.
    virtual void _OnHostTermination(bool isProgramExit) = 0;

   protected:
    virtual ~IHostObject() = default;
  };

  PlxHost() = default;
  virtual ~PlxHost();

  // Hands `object` to the platform; false (and nothing kept) when the host holds its maximum.
  bool AddHostObject(IHostObject& object);
  // Disposes of every object handed over, last first.
  void DisposeHostObjects(bool isProgramExit);

 private:
  static constexpr int kMaxHostObjects = 16;
  IHostObject* m_hostObjects[kMaxHostObjects] = {};
  int m_hostObjectCount = 0;
};

class PlxPlatformLib {
 public:
  class Host {
   public:
    // Folders the platform asks its host for.
    class IKnownLocationsAdmin {
     public:
      virtual ~IKnownLocationsAdmin() = default;
      // The folder for temporary files.
      virtual const KvFileName& _GetLocalTempDirectoryBaseName() const = 0;
      // The folder of the platform's assets.
      virtual const KvFileName& _GetAssetsDirectory() const = 0;
      // The folder of the geo-coordinate data.
      virtual const KvFileName& _GetGeoCoordinateDataDirectory() const = 0;
      // folder = the known folder `name`; SUCCESS when it is known.
      virtual KovraneStatus _GetKnownFolder(KvFileName& folder, const WChar* name) const = 0;
    };

    // Three folders a host may name; empty ones are not used.
    struct SuppliedPaths {
      KvFileName m_fontsDirectory;
      KvFileName m_localizationDirectory;
      KvFileName m_dataDirectory;
    };

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Reports a failed check of the platform (the default writes it to the log).
    virtual void _OnAssert(const WChar* message, const char* file, unsigned line);
    virtual IKnownLocationsAdmin& _SupplyKnownLocationsAdmin() = 0;
    virtual PlxExceptionHandler* _SupplyExceptionHandler() { return nullptr; }
    virtual PlxLineStyleAdmin* _SupplyLineStyleAdmin() { return nullptr; }
    virtual PlxTileAdmin* _SupplyTileAdmin() { return nullptr; }
    virtual PlxPointCloudAdmin* _SupplyPointCloudAdmin() { return nullptr; }
    virtual PlxGeoCoordinationAdmin* _SupplyGeoCoordinationAdmin() { return nullptr; }
    virtual PlxRepositoryAdmin* _SupplyRepositoryAdmin() { return nullptr; }
    // Sets the name of the product the platform runs in.
    virtual void _SupplyProductName(Utf8String& name) = 0;
    virtual SuppliedPaths _SupplyEmptyPaths() { return SuppliedPaths(); }
    virtual bool _IsFeatureEnabled(const char* /*featureName*/) { return false; }
    virtual ~Host();

    // Ends the platform when this host is the one it was initialised with: the host objects
    // (PlxHost) are disposed of and no host is current any more. Nothing otherwise.
    void Terminate(bool isProgramExit);

    // What the host supplied at initialisation.
    IKnownLocationsAdmin* GetKnownLocationsAdmin() const { return m_knownLocationsAdmin; }
    const Utf8String& GetProductName() const { return m_productName; }
    const SuppliedPaths& GetSuppliedPaths() const { return m_paths; }

   private:
    friend class PlxPlatformLib;
    IKnownLocationsAdmin* m_knownLocationsAdmin = nullptr;
    Utf8String m_productName;
    SuppliedPaths m_paths;
  };

  // Starts the platform with `host`: asks it for its known locations (which a PlxHost host
  // owning an IHostObject admin hands over for disposal), product name and paths. SUCCESS, or
  // ERROR when the platform is initialised already (with this host or another).
  static KovraneStatus Initialize(Host& host);
  // The host the platform runs with; null when it is not initialised.
  static Host* GetHost();
  static bool IsInitialized() { return GetHost() != nullptr; }
};
