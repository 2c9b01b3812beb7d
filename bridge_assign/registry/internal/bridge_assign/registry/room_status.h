// The result of the room's own functions: platform::Status, success or a cause. New functions of
// the room return it. The faces whose types are fixed convert it here, one function each: the
// registry class's members (KovraneStatus, KvSQLite::DbResult) and the program's exit codes
// (ExitCodeFor in bridge_assign/program/exit_codes.h). What the faces hand down (a derived
// registry's answer, a database call's result) comes in through StatusOf and DbStatus.
#pragma once

#include <kovrane/base/types.h>
#include <kovrane/platform/status.h>
#include "KvSQLiteR02/KvSQLite.h"

// A database call's result: success when it is `expected`; otherwise a failure that keeps `rc` in
// place of an errno value (sysError; its detail is "a database result"), with the cause the
// result names (busy or locked: kLocked; disk full: kDiskFull; read-only or refused:
// kAccessDenied; cannot open: kNotFound; any other: kOther).
platform::Status DbStatus(KvSQLite::DbResult rc,
                          KvSQLite::DbResult expected = KvSQLite::KV_SQLITE_OK);
// The status of a result of the registry class's kind: SUCCESS is success, any other a failure.
platform::Status StatusOf(KovraneStatus status);

// A failure of the room's own, told to the caller: the line logged before it says why, when
// there is one to say (kOther, no errno).
platform::Status RoomFailure();

// SUCCESS for success, ERROR for any failure.
KovraneStatus ToKovraneStatus(const platform::Status& status);
// KV_SQLITE_OK for success; the result a failed database call gave (DbStatus); KV_SQLITE_ERROR for
// any other failure.
KvSQLite::DbResult ToDbResult(const platform::Status& status);
