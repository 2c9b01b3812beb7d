/*
 * Keeps the platform running for the lifetime of a ScopedPlxHost, and finds folders and typed
 * elements for the road. Initialising hands the platform the host object, through whose overrides
 * it gets its folders and product name.
 */
#include <kovrane/base/file_system.h>
#include "bridge_assign/external_source_road/external_sources.h"

KnownDesktopLocationsAdmin::KnownDesktopLocationsAdmin() {
  Desktop::FileSystem::KvGetTempPath(m_tempDir);
  m_executableDir = Desktop::FileSystem::GetExecutableDir(nullptr);
  // Starts as a copy of the program's folder, so C:\p becomes C:\p\Assets; whether it exists is
  // not checked here.
  m_assetsDir = m_executableDir;
  m_assetsDir.AppendToPath(u"Assets");
}

KnownDesktopLocationsAdmin::~KnownDesktopLocationsAdmin() = default;

void KnownDesktopLocationsAdmin::_OnHostTermination(bool) { delete this; }

KovraneStatus KnownDesktopLocationsAdmin::_GetKnownFolder(KvFileName&, const WChar*) const {
  return KovraneStatus::ERROR;
}

ScopedPlxHost::ScopedPlxHost() { PlxPlatformLib::Initialize(*this); }

// The road declares its database pointer after the host, so that pointer is released before this
// runs.
ScopedPlxHost::~ScopedPlxHost() { Terminate(false); }

PlxPlatformLib::Host::IKnownLocationsAdmin& ScopedPlxHost::_SupplyKnownLocationsAdmin() {
  // Must come from new, because the object ends with delete this.
  return *new KnownDesktopLocationsAdmin();
}

void ScopedPlxHost::_SupplyProductName(Utf8String& name) { name = "TesmoBridgeAssign"; }

PlxPlatformLib::Host::SuppliedPaths ScopedPlxHost::_SupplyEmptyPaths() { return SuppliedPaths(); }

KvFileName FindPlatformAssetsDir() {
  const KvFileName programDir = Desktop::FileSystem::GetExecutableDir(nullptr);
  const KvFileName candidates[] = {programDir.Combine({u"Assets"}),
                                   programDir.Combine({u"..", u"Assets"}),
                                   programDir.Combine({u"..", u"..", u"Assets"})};
  // For C:\p\bin the order is C:\p\bin\Assets, C:\p\Assets, C:\Assets.
  for (const KvFileName& candidate : candidates) {
    if (KvFileName::IsDirectory(candidate)) return candidate;
  }
  return programDir;
}

RefCountedCPtr<ExternalSource> GetExternalSource(const PlxElements& elements, PlxElementId id) {
  RefCountedCPtr<PlxElement> element = elements.GetElement(id);
  // A missing element stays null through the cast.
  return RefCountedCPtr<ExternalSource>(dynamic_cast<const ExternalSource*>(element.get()));
}

RefCountedCPtr<XsgSubset> GetXsgSubset(const PlxElements& elements, PlxElementId id) {
  RefCountedCPtr<PlxElement> element = elements.GetElement(id);
  return RefCountedCPtr<XsgSubset>(dynamic_cast<const XsgSubset*>(element.get()));
}
