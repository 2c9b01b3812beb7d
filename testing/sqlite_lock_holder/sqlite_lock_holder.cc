// sqlite_lock_holder <host path of the database> <immediate|exclusive>
//
// Begins a transaction of that kind on the database, writes one row into Recommendations, prints
// "locked" and holds the lock until a line (or the end) arrives on standard input; then commits,
// prints "released" and exits with 0. Any failure prints it and exits with 1.
#include <cstdio>
#include <cstring>

#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sqlite_lock_holder <database> <immediate|exclusive>\n");
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    printf("cannot open %s\n", argv[1]);
    return 1;
  }
  const char* begin = strcmp(argv[2], "exclusive") == 0 ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE";
  if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "INSERT INTO Recommendations (LocalFilePath,Bridge) VALUES('held','held')",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    printf("cannot lock: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  printf("locked\n");
  fflush(stdout);
  char line[64];
  if (fgets(line, sizeof(line), stdin) == nullptr) line[0] = '\0';
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  printf(rc == SQLITE_OK ? "released\n" : "commit failed\n");
  return rc == SQLITE_OK ? 0 : 1;
}
