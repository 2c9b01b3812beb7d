// The registry database: name, open or create, validation, upgrade and the busy handler.
#include <cstring>
#include <memory>

#include <kovrane/base/clock.h>
#include <kovrane/platform/database_files.h>
#include <kovrane/platform/env.h>
#include "bridge_assign/registry/registry_rows.h"
#include "bridge_assign/registry/registry_schema.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/run_db.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

const PropertySpec& VersionSpec() {
  static const PropertySpec spec(registry_schema::kVersionName, registry_schema::kVersionNamespace);
  return spec;
}

DbResult SaveVersionAndChanges(Db& db) {
  DbResult rc = db.GetDbFile()->SaveProperty(
      VersionSpec(), registry_schema::CurrentVersion().ToJson().c_str(), nullptr, 0, 0, 0);
  if (rc == KV_SQLITE_OK) rc = db.SaveChanges();
  return rc;
}

// Runs one statement of the upgrade: it must prepare and step to done.
DbResult StepOnce(Db& db, const char* sql) {
  RefCountedPtr<CachedStatement> stmt = GetCachedStatementOrNull(db, sql);
  if (!stmt) return KV_SQLITE_ERROR;
  const DbResult rc = stmt->Step();
  return rc == KV_SQLITE_DONE ? KV_SQLITE_OK : rc;
}

// Waits for the lock of the registry file `dbPath`, held by a run that opens or creates it, for
// at most as long as the busy handler waits for a database.
constexpr int kLockWaitMs = 50;
constexpr int kLockWaits = 601 * 1000 / kLockWaitMs;

platform::Status LockStateDb(const KvFileName& dbPath, std::unique_ptr<platform::FileLock>* lock) {
  const WString lockPath = dbPath + u".lock";
  for (int waits = 0;; ++waits) {
    const platform::Status status = platform::Env::Current()->LockFile(lockPath, lock);
    if (status.cause() != platform::ErrorCause::kLocked || waits == kLockWaits ||
        platform::StopRequestSignal() != 0)
      return status;
    if (waits == 0)
      RegistryLog(Severity::TRACE,
                  "%ls - another run is opening or creating this registry file: waiting",
                  dbPath.c_str());
    KvClock::Get().Sleep(KvDuration(int64_t{kLockWaitMs} * 1000000));
  }
}

// The registry file and its companions: no one but root or this user may have made or be able
// to change them, for their rows name the libraries a run starts. The first refused is logged.
constexpr const char16_t* kCompanions[] = {u"", u"-journal", u"-wal", u"-shm"};

bool LogRefusal(const WString& path, const std::string& reason) {
  RegistryLog(Severity::FATAL, "%ls - this registry file is refused: %s", path.c_str(),
              reason.c_str());
  return true;
}

bool RefusedStateFiles(const KvFileName& dbPath) {
  for (const char16_t* suffix : kCompanions) {
    const WString path = dbPath + suffix;
    const std::string reason = platform::CheckTrustedDatabaseFile(path);
    if (!reason.empty()) return LogRefusal(path, reason);
  }
  return false;
}

// A file the database layer refused on the way (a link, a FIFO, another's file put there since).
bool RefusedOnTheWay() {
  const platform::DatabaseFileRefusal refusal = platform::TakeDatabaseFileRefusal();
  return !refusal.path.empty() && LogRefusal(WString(refusal.path), refusal.reason);
}

// A failed open, create or upgrade: the file the database layer refused on the way, if any, and
// the result are logged.
DbResult OpenFailed(DbResult rc) {
  RefusedOnTheWay();
  RegistryLog(Severity::FATAL, "%s", Db::InterpretDbResult(rc).c_str());
  return rc;
}

// Opens the stored database at `name` into db. OK when it has a version, and when it cleanly had
// none and was deleted to be created again (only while the lock is held: without it the file is
// refused); a busy, unreadable or foreign file fails and stays as it is.
DbResult OpenStoredStateDb(Db& db, const KvFileName& name, BusyRetry* busyRetry, bool lockHeld) {
  const Utf8String dbPath = name.GetNameUtf8();
  const WChar* path = name.c_str();
  RegistryLog(Severity::INFO, "Opening registry file %ls", path);
  DbResult rc =
      db.OpenKvSQLiteDb(dbPath.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite, busyRetry, true));
  if (rc != KV_SQLITE_OK) return OpenFailed(rc);
  Utf8String versionJson;
  rc = db.GetDbFile()->QueryProperty(versionJson, VersionSpec(), 0, 0);
  if (rc == KV_SQLITE_ROW) return KV_SQLITE_OK;
  if (rc != KV_SQLITE_DONE) return OpenFailed(rc);
  db.CloseDb();
  if (!lockHeld) {
    RegistryLog(Severity::FATAL,
                "%ls - this is an invalid fwk registry db. It is not re-created without its lock.",
                path);
    return KV_SQLITE_CANTOPEN;
  }
  RegistryLog(Severity::FATAL, "%ls - this is an invalid fwk registry db. Re-creating ...", path);
  rc = Db::DeleteDbFile(dbPath.c_str());
  return rc == KV_SQLITE_OK ? rc : OpenFailed(rc);
}

// Creates the database at `name` with every table and the current version, and saves it; only
// while the lock is held.
DbResult CreateStateDb(Db& db, const KvFileName& name, BusyRetry* busyRetry, bool lockHeld) {
  const WChar* path = name.c_str();
  if (!lockHeld) {
    RegistryLog(Severity::FATAL, "%ls - the registry file is not created without its lock.",
                ShownPath(name).c_str());
    return KV_SQLITE_CANTOPEN;
  }
  RegistryLog(Severity::INFO, "Creating registry file %ls", path);
  DbResult rc =
      db.CreateNewDb(name.GetNameUtf8().c_str(), Db::CreateParams(4096, busyRetry, true), KvGuid());
  for (const auto& table : registry_schema::kCreatedTables) {
    if (rc != KV_SQLITE_OK) break;
    rc = db.CreateTable(table.name, table.columns);
  }
  if (rc == KV_SQLITE_OK) rc = SaveVersionAndChanges(db);
  return rc == KV_SQLITE_OK ? rc : OpenFailed(rc);
}

// The version stored in the open database into `stored`: OK for a version 1 database; a missing
// version fails, an older one is refused as too old.
DbResult ReadStoredVersion(ProfileVersion& stored, Db& db, const KvFileName& name) {
  Utf8String versionJson;
  const DbResult rc = db.GetDbFile()->QueryProperty(versionJson, VersionSpec(), 0, 0);
  if (rc != KV_SQLITE_ROW) return OpenFailed(rc);
  stored.FromJson(versionJson.c_str());
  if (stored.IsEmpty() || stored.GetMajor() != 1) {
    const WPrintfString version(u"%hu.%hu.%hu.%hu", stored.GetMajor(), stored.GetMinor(),
                                stored.GetSub1(), stored.GetSub2());
    RegistryLog(Severity::FATAL, "%ls - version %ls is too old", name.c_str(), version.c_str());
    return KV_SQLITE_ERROR_SchemaVersion;
  }
  return KV_SQLITE_OK;
}

}  // namespace

RefCountedPtr<CachedStatement> GetCachedStatementOrNull(const Db& db, const char* sql) {
  RefCountedPtr<CachedStatement> stmt;
  if (db.GetCachedStatement(stmt, sql, true) != KV_SQLITE_OK)
    return RefCountedPtr<CachedStatement>();
  return stmt;
}

int RegistryBusyHandler::OnBusy(int count) const {
  if (count < 5 || count % 5 == 0)
    RegistryLog(count <= 15 ? Severity::TRACE : Severity::ERROR,
                "Waiting for SQLITE_BUSY to yield. (t=%d s)", count);
  if (count > 600 || platform::StopRequestSignal() != 0) return 0;
  KvClock::Get().Sleep(KvDuration(1000000000));
  return 1;
}

bool RunDb::IsPlainRepositoryName(const Utf8String& name) {
  return name.find_first_of("\\/:") == Utf8String::npos && name.find("..") == Utf8String::npos;
}

KvFileName RunDb::MakeDbName(const KvFileName& folder, const Utf8String& repositoryName) {
  if (!IsPlainRepositoryName(repositoryName)) {
    RegistryLog(Severity::ERROR,
                "Repository name \"%s\" cannot name a registry file: it must not hold \"\\\", "
                "\"/\", \":\" or \"..\".",
                repositoryName.c_str());
    return KvFileName();
  }
  Utf8String fileName = repositoryName;
  fileName += ".fwk-registry.db";
  KvFileName name = folder;
  name.AppendToPath(WString(fileName.c_str(), true).c_str());
  return name;
}

RunDb::RunDb(const KvFileName& path) : m_stateFileName(path) {}

RunDb::~RunDb() {
  if (m_stateDb.IsDbOpen()) m_stateDb.SaveChanges();
  m_stateDb.CloseDb();
  m_busyRetry = nullptr;
}

DbResult RunDb::OpenOrCreateStateDb() {
  KvSQLiteLib::Initialize(RegistryTempPath(), 0);
  m_busyRetry = new RegistryBusyHandler();

  const WChar* path = m_stateFileName.c_str();
  if (m_stateFileName.empty()) {
    const DbResult rc = KV_SQLITE_CANTOPEN;
    RegistryLog(Severity::FATAL, "%s", Db::InterpretDbResult(rc).c_str());
    return rc;
  }

  // Runs started at once must neither open a file that another one is still creating nor
  // delete it as invalid: the file is checked, and created or re-created, under the exclusive
  // lock of "<database>.lock", which every run takes. Without the lock (its file cannot be made)
  // only a valid database is used; none is created or replaced.
  std::unique_ptr<platform::FileLock> lock;
  const platform::Status locked = LockStateDb(m_stateFileName, &lock);
  if (locked.cause() == platform::ErrorCause::kLocked) {
    RegistryLog(Severity::FATAL, "%ls - another run holds the lock of this registry file: %s",
                ShownPath(path).c_str(), locked.ToString().c_str());
    return KV_SQLITE_BUSY;
  }
  if (!locked.ok())
    RegistryLog(Severity::ERROR,
                "%ls.lock - cannot be taken: %s. The registry file is used as it is, never created "
                "or re-created.",
                ShownPath(path).c_str(), locked.ToString().c_str());

  // Another user's database (or journal) in a shared folder would start the libraries it names
  // as this user: it is refused, and so is a link or a FIFO at any of their names. The checks
  // here name the file; the database layer makes the same checks on each file it opens.
  platform::TakeDatabaseFileRefusal();
  if (RefusedStateFiles(m_stateFileName)) return KV_SQLITE_CANTOPEN;

  DbResult rc = KV_SQLITE_OK;
  if (RegistryNameTaken(m_stateFileName)) {
    rc = OpenStoredStateDb(m_stateDb, m_stateFileName, m_busyRetry.get(), locked.ok());
    if (rc != KV_SQLITE_OK) return rc;
  }
  if (!RegistryNameTaken(m_stateFileName))
    return CreateStateDb(m_stateDb, m_stateFileName, m_busyRetry.get(), locked.ok());

  ProfileVersion stored;
  rc = ReadStoredVersion(stored, m_stateDb, m_stateFileName);
  if (rc != KV_SQLITE_OK) return rc;
  if (stored.GetMinor() >= 4 || m_stateDb.IsReadonly()) return KV_SQLITE_OK;
  rc = UpgradeStateDb(stored);
  return rc == KV_SQLITE_OK ? rc : OpenFailed(rc);
}

DbResult RunDb::UpgradeStateDb(const ProfileVersion& storedVersion) {
  using namespace registry_schema;
  const int storedMinor = storedVersion.GetMinor();
  auto failed = [](DbResult rc) {
    RegistryLog(Severity::FATAL, "%s", Db::InterpretDbResult(rc).c_str());
    return rc;
  };
  DbResult rc;
  if (storedMinor <= 0) {
    if ((rc = StepOnce(m_stateDb, "alter table fwk_BridgeAssignments add Affinity INT")) !=
            KV_SQLITE_OK ||
        (rc = StepOnce(
             m_stateDb,
             "alter table fwk_InstalledBridges add BridgeAssetsDir TEXT COLLATE NoCase")) !=
            KV_SQLITE_OK ||
        (rc = m_stateDb.CreateTable(kRecommendations.name, kRecommendations.columns)) !=
            KV_SQLITE_OK ||
        (rc = m_stateDb.CreateTable(kDiscloseNotSupported.name, kDiscloseNotSupported.columns)) !=
            KV_SQLITE_OK ||
        (rc = SaveVersionAndChanges(m_stateDb)) != KV_SQLITE_OK)
      return failed(rc);
  }
  if (storedMinor <= 1) {
    if ((rc = m_stateDb.CreateTable(kEqualAffinities.name, kEqualAffinities.columns)) !=
            KV_SQLITE_OK ||
        (rc = SaveVersionAndChanges(m_stateDb)) != KV_SQLITE_OK)
      return failed(rc);
  }
  if (storedMinor <= 2) {
    if ((rc = m_stateDb.CreateTable(kFileReferenceAttachments.name,
                                    kFileReferenceAttachments.columns)) != KV_SQLITE_OK ||
        (rc = SaveVersionAndChanges(m_stateDb)) != KV_SQLITE_OK)
      return failed(rc);
  }
  // Minor 3, and the end of every chain: the column of the reference attachments.
  const char* probe = "select isCycleToMasterfile FROM FileReferenceAttachments";
  if (storedMinor == 3 && !GetCachedStatementOrNull(m_stateDb, probe)) {
    rc =
        StepOnce(m_stateDb, "alter table FileReferenceAttachments add isCycleToMasterfile INTEGER");
    if (rc != KV_SQLITE_OK) return failed(rc);
  }
  return GetCachedStatementOrNull(m_stateDb, probe) ? KV_SQLITE_OK : KV_SQLITE_ERROR;
}
