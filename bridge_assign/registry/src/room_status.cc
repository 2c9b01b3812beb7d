// The room's result and its conversions at the faces.
#include "bridge_assign/registry/room_status.h"

using namespace KvSQLite;

namespace {
// The detail of the statuses that DbStatus makes; ToDbResult knows them by its address.
const char kDbResultDetail[] = "a database result";
}  // namespace

platform::Status DbStatus(DbResult rc, DbResult expected) {
  using platform::ErrorCause;
  if (rc == expected) return platform::Status::Ok();
  switch (rc & 0xFF) {  // an extended result by its primary one
    case KV_SQLITE_BUSY:
    case KV_SQLITE_LOCKED:
      return platform::Status(ErrorCause::kLocked, rc, kDbResultDetail);
    case KV_SQLITE_FULL:
      return platform::Status(ErrorCause::kDiskFull, rc, kDbResultDetail);
    case KV_SQLITE_PERM:
    case KV_SQLITE_READONLY:
      return platform::Status(ErrorCause::kAccessDenied, rc, kDbResultDetail);
    case KV_SQLITE_CANTOPEN:
      return platform::Status(ErrorCause::kNotFound, rc, kDbResultDetail);
    default:
      return platform::Status(ErrorCause::kOther, rc, kDbResultDetail);
  }
}

platform::Status StatusOf(KovraneStatus status) {
  return status == KovraneStatus::SUCCESS ? platform::Status::Ok() : RoomFailure();
}

platform::Status RoomFailure() { return platform::Status(platform::ErrorCause::kOther, 0); }

KovraneStatus ToKovraneStatus(const platform::Status& status) {
  return status.ok() ? KovraneStatus::SUCCESS : KovraneStatus::ERROR;
}

DbResult ToDbResult(const platform::Status& status) {
  if (status.ok()) return KV_SQLITE_OK;
  if (status.detail() == kDbResultDetail) return static_cast<DbResult>(status.sysError());
  return KV_SQLITE_ERROR;
}
