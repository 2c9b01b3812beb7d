// The room's result and its conversions to the types of the faces.
#include "bridge_assign/registry/room_status.h"

#include <gtest/gtest.h>

namespace {

using namespace KvSQLite;
using platform::ErrorCause;

TEST(RoomStatusTest, DatabaseResultsKeepTheirCodeThroughToTheFaces) {
  struct Case {
    DbResult rc;
    DbResult expected;
    bool ok;
    ErrorCause cause;
    DbResult back;  // ToDbResult
  };
  const Case cases[] = {
      {KV_SQLITE_OK, KV_SQLITE_OK, true, ErrorCause::kNone, KV_SQLITE_OK},
      {KV_SQLITE_DONE, KV_SQLITE_DONE, true, ErrorCause::kNone, KV_SQLITE_OK},
      // A step that should have been done but gave a row, or OK, is a failure that says so.
      {KV_SQLITE_ROW, KV_SQLITE_DONE, false, ErrorCause::kOther, KV_SQLITE_ROW},
      {KV_SQLITE_OK, KV_SQLITE_DONE, false, ErrorCause::kOther, KV_SQLITE_OK},
      {KV_SQLITE_BUSY, KV_SQLITE_OK, false, ErrorCause::kLocked, KV_SQLITE_BUSY},
      {KV_SQLITE_LOCKED, KV_SQLITE_OK, false, ErrorCause::kLocked, KV_SQLITE_LOCKED},
      {KV_SQLITE_FULL, KV_SQLITE_DONE, false, ErrorCause::kDiskFull, KV_SQLITE_FULL},
      {KV_SQLITE_READONLY, KV_SQLITE_OK, false, ErrorCause::kAccessDenied, KV_SQLITE_READONLY},
      {KV_SQLITE_PERM, KV_SQLITE_OK, false, ErrorCause::kAccessDenied, KV_SQLITE_PERM},
      {KV_SQLITE_CANTOPEN, KV_SQLITE_OK, false, ErrorCause::kNotFound, KV_SQLITE_CANTOPEN},
      // An extended result is known by its primary one and kept whole.
      {KV_SQLITE_CONSTRAINT_UNIQUE, KV_SQLITE_DONE, false, ErrorCause::kOther,
       KV_SQLITE_CONSTRAINT_UNIQUE},
      {static_cast<DbResult>(KV_SQLITE_BUSY | (2 << 8)), KV_SQLITE_OK, false, ErrorCause::kLocked,
       static_cast<DbResult>(KV_SQLITE_BUSY | (2 << 8))},
      {KV_SQLITE_NOTADB, KV_SQLITE_OK, false, ErrorCause::kOther, KV_SQLITE_NOTADB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rc));
    const platform::Status status = DbStatus(c.rc, c.expected);
    EXPECT_EQ(c.ok, status.ok());
    EXPECT_EQ(c.cause, status.cause());
    EXPECT_EQ(c.back, ToDbResult(status));
    EXPECT_EQ(c.ok ? KovraneStatus::SUCCESS : KovraneStatus::ERROR, ToKovraneStatus(status));
    // Its text does not take the result for an errno value.
    if (!c.ok) {
      EXPECT_NE(status.ToString().find("a database result"), std::string::npos);
    }
  }
}

TEST(RoomStatusTest, OtherFailuresReachTheFacesAsPlainFailures) {
  struct Case {
    const char* what;
    platform::Status status;
    KovraneStatus kovrane;
    DbResult db;
  };
  const Case cases[] = {
      {"success", platform::Status::Ok(), KovraneStatus::SUCCESS, KV_SQLITE_OK},
      {"the room's own", RoomFailure(), KovraneStatus::ERROR, KV_SQLITE_ERROR},
      {"a registry class's ERROR", StatusOf(KovraneStatus::ERROR), KovraneStatus::ERROR,
       KV_SQLITE_ERROR},
      {"a registry class's SUCCESS", StatusOf(KovraneStatus::SUCCESS), KovraneStatus::SUCCESS,
       KV_SQLITE_OK},
      // An errno that happens to equal a database result is no database result.
      {"a file system failure", platform::Status::FromErrno(5), KovraneStatus::ERROR,
       KV_SQLITE_ERROR},
      {"a stop", platform::Status(ErrorCause::kStopped, 125), KovraneStatus::ERROR,
       KV_SQLITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.kovrane, ToKovraneStatus(c.status));
    EXPECT_EQ(c.db, ToDbResult(c.status));
  }
}

}  // namespace
