/*
 * Keeps the one current host and runs its start and end. Initialize collects what the host
 * supplies, starts SQLite the first time, and then makes the host current; Terminate disposes of
 * the host objects and clears it again. A host that also derives from PlxHost is found by
 * dynamic_cast.
 */
#include "TesmoPlatformR02/Platform.h"

#include <kovrane/logging/logger.h>
#include "KvSQLiteR02/KvSQLite.h"

namespace {

// No lock: written only by Initialize and Terminate, which run on one thread while no database is
// in use; other threads read them only between the two.
PlxPlatformLib::Host* g_host = nullptr;
bool g_sqliteStarted = false;

}  // namespace

PlxHost::~PlxHost() = default;

bool PlxHost::AddHostObject(IHostObject& object) {
  if (m_hostObjectCount == kMaxHostObjects) return false;
  m_hostObjects[m_hostObjectCount++] = &object;
  return true;
}

void PlxHost::DisposeHostObjects(bool isProgramExit) {
  // The slot is emptied before the call because the object may delete itself in it. With three
  // objects the order is index 2, 1, 0.
  while (m_hostObjectCount > 0) {
    IHostObject* object = m_hostObjects[--m_hostObjectCount];
    m_hostObjects[m_hostObjectCount] = nullptr;
    object->_OnHostTermination(isProgramExit);
  }
}

void PlxPlatformLib::Host::_OnAssert(const WChar* message, const char* file, unsigned line) {
  KovraneR0200::NativeLogging::LoggingManager::GetLogger("TesmoPlatform")
      ->ErrorPrintf(u"%ls (%hs:%u)", message != nullptr ? message : u"",
                    file != nullptr ? file : "", line);
}

PlxPlatformLib::Host::~Host() {
  // The derived parts are already destroyed here, so host objects can be disposed of only by an
  // earlier Terminate.
  if (g_host == this) g_host = nullptr;
}

void PlxPlatformLib::Host::Terminate(bool isProgramExit) {
  if (g_host != this) return;
  if (auto* plxHost = dynamic_cast<PlxHost*>(this)) plxHost->DisposeHostObjects(isProgramExit);
  // The admin may have been one of the objects just disposed of, so its pointer must not be kept.
  m_knownLocationsAdmin = nullptr;
  g_host = nullptr;
}

KovraneStatus PlxPlatformLib::Initialize(Host& host) {
  if (g_host != nullptr) return KovraneStatus::ERROR;
  Host::IKnownLocationsAdmin& admin = host._SupplyKnownLocationsAdmin();
  host.m_knownLocationsAdmin = &admin;
  if (auto* plxHost = dynamic_cast<PlxHost*>(&host)) {
    if (auto* object = dynamic_cast<PlxHost::IHostObject*>(&admin)) plxHost->AddHostObject(*object);
  }
  host.m_productName.clear();
  host._SupplyProductName(host.m_productName);
  host.m_paths = host._SupplyEmptyPaths();
  // The flag is not reset by Terminate, so a later host does not start SQLite again.
  if (!g_sqliteStarted) {
    KvSQLite::KvSQLiteLib::Initialize(admin._GetLocalTempDirectoryBaseName(), 0);
    g_sqliteStarted = true;
  }
  // Set last: while the host's supply methods run, GetHost still returns null.
  g_host = &host;
  return KovraneStatus::SUCCESS;
}

PlxPlatformLib::Host* PlxPlatformLib::GetHost() { return g_host; }
