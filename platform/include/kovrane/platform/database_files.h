// The files of a database, opened by the database library itself, in folders that others may
// write.
//
// SQLite opens a database and its companions (the rollback journal "-journal", the write-ahead
// log "-wal" and its index "-shm") by name, through open(2). OpenDatabaseFile is the open(2) its
// file layer is given: no open waits on a FIFO, and a name that leads to a FIFO or a socket
// (which any user can make in a folder that everyone may write) is refused. While a
// TrustedDatabaseFiles scope is alive on the calling thread, more is asked of the files opened,
// as of the registry store: a link at the name is not followed, and the file must be a regular
// file that belongs to root or to this process's user and that neither its group nor others may
// write. The checks are made on the opened file, so nothing put at the name meanwhile slips
// through. Each refusal is kept for its thread until taken. Paths are Windows-form UTF-16 text
// except where a host path is named. Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string>
#include <string_view>

namespace platform {

// open(2) as the database library calls it: `hostPath` a host path, `flags` and `mode` as
// open(2) takes them. The descriptor, or -1 with errno set (EACCES for a refused file, ELOOP for
// a link at the name in a trusted scope).
int OpenDatabaseFile(const char* hostPath, int flags, int mode);

// Asks the trusted-file rules of the files that OpenDatabaseFile opens on this thread while it
// lives. Scopes nest.
class TrustedDatabaseFiles {
 public:
  TrustedDatabaseFiles();
  ~TrustedDatabaseFiles();
  TrustedDatabaseFiles(const TrustedDatabaseFiles&) = delete;
  TrustedDatabaseFiles& operator=(const TrustedDatabaseFiles&) = delete;
};

// A file that OpenDatabaseFile refused: its path in Windows form and why, in a few words ("it is
// a FIFO", "it belongs to another user (it must belong to root or to this user)").
struct DatabaseFileRefusal {
  std::u16string path;  // empty: no refusal
  std::string reason;
};
// The last refusal on this thread since the last call, which clears it.
DatabaseFileRefusal TakeDatabaseFileRefusal();

// Why the file at `path` may not serve as a trusted database file, or empty text when it may:
// nothing is at the name, or a regular file that passes the rules above. A link at the name is
// judged itself, never followed ("it is a symbolic link (links are not followed)").
std::string CheckTrustedDatabaseFile(std::u16string_view path);

}  // namespace platform

KOVRANE_EXPORTS_END
