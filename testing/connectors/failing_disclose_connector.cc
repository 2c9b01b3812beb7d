// A connector whose disclosure writes its rows into the affinity database and then fails, as its
// connector name says. The rows: the input document in File, the connector in Bridge and its
// affinity to the document at level 9 (above every level a connector may give, so it would win
// any choice it took part in), committed. Then a name beginning with
//   "Crash"  aborts (the host dies by a signal),
//   "Hang"   never returns (the host runs until it is ended),
//   "Fail"   returns 3.
// Any other name returns 0 after writing, as a connector that succeeded would. Exit code 4: the
// rows could not be written. Affinity requests get affinity 0 and no name.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "connector_support.h"

namespace {

bool Run(sqlite3* db, const char* sql, const std::string& first = "",
         const std::string& second = "") {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  if (sqlite3_bind_parameter_count(stmt) >= 1)
    sqlite3_bind_text(stmt, 1, first.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_bind_parameter_count(stmt) >= 2)
    sqlite3_bind_text(stmt, 2, second.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

bool WriteRows(const std::u16string_view affinityDb, const std::string& input,
               const std::string& connector) {
  sqlite3* db = nullptr;
  bool written = sqlite3_open_v2(platform::ToHostPath(affinityDb).c_str(), &db,
                                 SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  written =
      written &&
      Run(db, "INSERT OR IGNORE INTO File (Filename,FromNonSpatial) VALUES(?,0)", input) &&
      Run(db, "INSERT OR IGNORE INTO Bridge (Name) VALUES(?)", connector) &&
      Run(db,
          "INSERT INTO Affinity (File,Bridge,Level) VALUES((SELECT id FROM File WHERE Filename=?1),"
          "(SELECT id FROM Bridge WHERE Name=?2),9)",
          input, connector);
  sqlite3_close_v2(db);
  return written;
}

}  // namespace

extern "C" {

KOVRANE_CONNECTOR_EXPORT int TesmoBridge_discloseFilesAndAffinities(const char16_t* affinityDb,
                                                                    const char16_t*,
                                                                    const char16_t*,
                                                                    const char16_t* input,
                                                                    const char16_t* connector) {
  using test_connector::StartsWithIgnoringCase;
  using test_connector::Text;
  const std::u16string_view name = Text(connector);
  if (!WriteRows(Text(affinityDb), platform::Utf16ToUtf8(Text(input)), platform::Utf16ToUtf8(name)))
    return 4;
  if (StartsWithIgnoringCase(name, u"Crash")) std::abort();
  if (StartsWithIgnoringCase(name, u"Hang")) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (StartsWithIgnoringCase(name, u"Fail")) return 3;
  return 0;
}

KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName, int capacity,
                                                      int* affinity, const char16_t*,
                                                      const char16_t*) {
  *affinity = 0;
  test_connector::WriteName(connectorName, capacity, u"");
}

}  // extern "C"
