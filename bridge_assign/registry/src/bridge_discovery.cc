// Connector discovery: copies the connectors announced under HKLM\Software\Kovrane\TesmoBridges
// into fwk_InstalledBridges, and refreshes stored connectors whose paths have gone missing.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <kovrane/base/file_system.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/registry.h>
#include "bridge_assign/registry/registry_rows.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/run_db.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

// Relative to HKLM and without a trailing separator: ReadBridgeRegistryEntry adds its own before
// the connector's name.
constexpr char16_t kBridgesKey[] = u"Software\\Kovrane\\TesmoBridges";
// In bytes, unlike the name buffer below: 4096 bytes hold 2048 UTF-16 units.
constexpr uint32_t kValueBufferBytes = 4096;
constexpr uint32_t kNameBufferUnits = 1024;

// UTF-8 of the text, none (NULL) for empty text.
std::optional<Utf8String> Utf8OrNull(const WString& text) {
  // NULL and not empty text, because the library path columns are UNIQUE: a second connector with
  // an empty affinity path would clash with the first, whereas NULLs do not clash.
  if (text.empty()) return std::nullopt;
  return ToUtf8(text);
}

// 1 for "True" in any case, 0 for other text, -1 (NULL) for none.
int ObrenicFlag(const WString& text) {
  if (text.empty()) return -1;
  // So "TRUE" gives 1, while "1" and "yes" give 0.
  return KvStringUtilities::Wcsicmp(text.c_str(), u"True") == 0 ? 1 : 0;
}

// A NULL column and empty text both count as a path that does not exist.
bool PathExistsUtf8(const char* utf8) {
  if (utf8 == nullptr || *utf8 == '\0') return false;
  KvFileName name;
  name.SetNameUtf8(utf8);
  return !name.empty() && KvFileName::DoesPathExist(name.c_str());
}

// Logs why the connector key could not be opened.
void LogKeyNotOpened(int32_t error) {
  // Only these two results mean that the registry itself could not be read. Any other is taken as
  // a machine without connectors, which is no error.
  if (error == platform::kRegistryAccessDenied || error == platform::kRegistryBadStore) {
    RegistryLog(Severity::ERROR, "The registry cannot be read: %s",
                platform::RegistryStoreError().c_str());
    return;
  }
  RegistryLog(Severity::INFO,
              "HKLM\\Software\\Kovrane\\TesmoBridges not found -- no TesmoBridges are installed on "
              "this machine.");
  // Which registry file was looked for, when there was none.
  const std::string missing = platform::RegistryStoreMissing();
  if (!missing.empty()) RegistryLog(Severity::INFO, "The registry store file %s.", missing.c_str());
}

// The values of one connector's key in the Windows registry, empty when absent.
struct RegistryBridgeEntry {
  WString libraryPath;
  WString affinityPath;
  WString obrenicText;
  WString assetsDir;
};

RegistryBridgeEntry ReadRegistryBridgeEntry(platform::RegistryKey bridge) {
  RegistryBridgeEntry entry;
  // The statuses are dropped on purpose of the empty default: a value that is absent or too long
  // for the buffer leaves its field empty, and the row then stores NULL for it.
  QueryRegistryString(entry.libraryPath, bridge, u"BridgeLibraryPath", u"");
  QueryRegistryString(entry.affinityPath, bridge, u"AffinityLibraryPath", u"");
  QueryRegistryString(entry.obrenicText, bridge, u"IsObrenicBased", u"");
  QueryRegistryString(entry.assetsDir, bridge, u"BridgeAssetsDir", u"");
  return entry;
}

// Binds the installed-connector row of `name` (Name, the three paths, IsObrenicBased); an update
// logs the paths it stores and binds the name of the row it replaces.
void BindInstalledBridgeRow(CachedStatement& stmt, const WString& name,
                            const RegistryBridgeEntry& entry, bool update) {
  const int obrenic = ObrenicFlag(entry.obrenicText);
  // Fills placeholders 1 to 5, which stand for the same columns in the same order in both the
  // INSERT and the UPDATE of DiscoverInstalledBridges; the three must change together.
  stmt.Bind(ToUtf8(name), Utf8OrNull(entry.libraryPath), Utf8OrNull(entry.affinityPath),
            obrenic < 0 ? std::nullopt : std::optional<int>(obrenic), Utf8OrNull(entry.assetsDir));
  if (!update) return;
  RegistryLog(Severity::INFO, "Updating BridgeAssetsDir     to %ls for Bridge : %ls",
              entry.assetsDir.c_str(), name.c_str());
  RegistryLog(Severity::INFO, "Updating BridgeLibraryPath   to %ls for Bridge : %ls",
              entry.libraryPath.c_str(), name.c_str());
  RegistryLog(Severity::INFO, "Updating AffinityLibraryPath to %ls for Bridge : %ls",
              entry.affinityPath.c_str(), name.c_str());
  // Placeholder 6 exists only in the UPDATE, in its WHERE clause, hence the early return for an
  // insert. The copy is needed because the UTF-8 text is a temporary that is gone before the
  // caller steps the statement.
  stmt.BindText(6, ToUtf8(name), Statement::MakeCopy::Yes);
}

}  // namespace

int32_t QueryRegistryString(WString& value, platform::RegistryKey key, const WChar* valueName,
                            const WChar* defaultValue) {
  // Set before the query, so that every failure leaves the default in place; a null default counts
  // as empty text.
  value = defaultValue != nullptr ? defaultValue : u"";
  char16_t buffer[kValueBufferBytes / sizeof(char16_t)];
  uint32_t bytes = kValueBufferBytes;
  const int32_t status = platform::RegQueryValueEx(key, valueName != nullptr ? valueName : u"",
                                                   nullptr, buffer, &bytes);
  if (status != platform::kRegistrySuccess) return status;
  // `bytes` now holds the size of the value read. Stored data need not end in a null, so the scan
  // below is bounded by the units received: 10 bytes holding "abcd" and a null give 5 units and a
  // length of 4.
  const size_t units = bytes / sizeof(char16_t);
  size_t length = 0;
  while (length < units && buffer[length] != u'\0') ++length;
  value.assign(buffer, length);
  return status;
}

int RunDb::DiscoverInstalledBridges(const WString* connectorName) {
  RegistryLog(Severity::TRACE, "DiscoverInstalledBridges");
  platform::RegistryKey bridges = 0;
  const int32_t opened = platform::RegOpenKeyEx(platform::kHkeyLocalMachine, kBridgesKey, &bridges);
  if (opened != platform::kRegistrySuccess) {
    LogKeyNotOpened(opened);
    return opened;
  }
  // The index moves on at each `continue` too, so a skipped key is not listed again. Any result
  // other than success or a name too long ends the listing.
  for (uint32_t index = 0;; ++index) {
    char16_t nameBuffer[kNameBufferUnits];
    // Capacity going in, length of the name coming out, so it is set anew for each key.
    uint32_t nameLength = kNameBufferUnits;
    const int32_t listed = platform::RegEnumKeyEx(bridges, index, nameBuffer, &nameLength);
    if (listed == platform::kRegistryMoreData) {
      // Not a name a connector can have; the keys after it are still read.
      RegistryLog(Severity::ERROR,
                  "Sub-key %u of HKLM\\%ls has a name longer than %u characters: skipped", index,
                  kBridgesKey, kNameBufferUnits - 1);
      continue;
    }
    if (listed != platform::kRegistrySuccess) break;
    const WString name(nameBuffer, nameLength);

    platform::RegistryKey bridge = 0;
    if (platform::RegOpenKeyEx(bridges, name, &bridge) != platform::kRegistrySuccess) continue;
    if (connectorName != nullptr && name != *connectorName) {
      platform::RegCloseKey(bridge);
      continue;
    }
    // With no name the row is inserted, and a connector already stored makes the insert fail,
    // which NoteNotInstalled sorts out. With a name the stored row is overwritten, and nothing is
    // inserted when there is none.
    auto stmt = GetCachedStatementOrNull(
        m_stateDb, connectorName == nullptr
                       ? "INSERT INTO fwk_InstalledBridges "
                         "(Name,BridgeLibraryPath,AffinityLibraryPath,IsObrenicBased,"
                         "BridgeAssetsDir) VALUES(?,?,?,?,?)"
                       : "UPDATE fwk_InstalledBridges SET Name=?, BridgeLibraryPath=?, "
                         "AffinityLibraryPath=?, IsObrenicBased=?, BridgeAssetsDir=? WHERE Name=?");
    if (!stmt) {
      RegistryLog(Severity::ERROR, "%ls - incompatible schema", m_stateFileName.c_str());
      platform::RegCloseKey(bridge);
      continue;
    }
    const RegistryBridgeEntry entry = ReadRegistryBridgeEntry(bridge);
    BindInstalledBridgeRow(*stmt, name, entry, connectorName != nullptr);
    const DbResult stepped = stmt->Step();  // a name or library path already stored keeps its row
    // Lets go of the statement before NoteNotInstalled queries the same table.
    stmt = nullptr;
    if (connectorName == nullptr && stepped != KV_SQLITE_DONE)
      NoteNotInstalled(name, entry.libraryPath, entry.affinityPath, stepped);

    // The flag is shown as 1 only for "True"; an absent value, stored as NULL, shows as 0 like any
    // other text.
    RegistryLog(Severity::TRACE, "%ls -> %ls %ls %d", name.c_str(), entry.libraryPath.c_str(),
                entry.affinityPath.c_str(), ObrenicFlag(entry.obrenicText) > 0 ? 1 : 0);
    platform::RegCloseKey(bridge);
  }
  platform::RegCloseKey(bridges);
  // Also 0 when single connectors were skipped or not written: the result tells only whether the
  // connectors' key could be opened.
  return 0;
}

void RunDb::NoteNotInstalled(const WString& name, const WString& libraryPath,
                             const WString& affinityPath, DbResult rc) {
  // The connector's row from an earlier run: as it should be.
  int64_t rowId = 0;
  // The lookup leaves rowId at 0 when the name is not stored. Ruling out the name first means that
  // a clash further down comes from one of the library paths.
  FindInstalledBridge(&rowId, name.c_str());
  if (rowId != 0) return;
  if (!IsConstraintClash(rc)) {
    NoteFailedWrite(m_failedWrites, "%ls - the installed connector could not be written: %s",
                    name.c_str(), Db::InterpretDbResult(rc).c_str());
    return;
  }
  // Another connector holds one of its library paths, which are unique.
  WString holder;
  // Stays true when the query below finds no row; the warning then names the connector library and
  // an empty holder.
  bool sameLibrary = true;
  // The second column tells which path clashed. If the new connector brings a.dll and b.dll, and
  // the stored one has c.dll as library and b.dll as affinity library, the row matches on ?2 and
  // the column is 0, so the warning names b.dll. A NULL path matches nothing.
  auto stmt =
      GetCachedStatementOrNull(m_stateDb,
                               "SELECT Name, BridgeLibraryPath=?1 FROM fwk_InstalledBridges WHERE "
                               "BridgeLibraryPath=?1 OR AffinityLibraryPath=?2");
  if (stmt) {
    stmt->Bind(Utf8OrNull(libraryPath), Utf8OrNull(affinityPath));
    // One holder is enough for the message, even if the two paths belong to different connectors.
    if (stmt->Step() == KV_SQLITE_ROW) {
      holder = Widen(stmt->GetValueText(0));
      sameLibrary = stmt->GetValueInt(1) != 0;
    }
  }
  RegistryLog(Severity::WARNING,
              "%ls - not installed: its library %ls is installed already for the connector %ls",
              name.c_str(), (sameLibrary ? libraryPath : affinityPath).c_str(), holder.c_str());
}

KovraneStatus ReadBridgeRegistryEntry(WString& libraryPath, WString& assetsDir,
                                      const WString& connectorName) {
  // Cleared first, so both texts are empty whenever ERROR is returned.
  libraryPath.clear();
  assetsDir.clear();
  // Only a direct sub-key names a connector: not the connectors' key itself, nor a key below one.
  if (connectorName.empty() || connectorName.find(u'\\') != WString::npos)
    return KovraneStatus::ERROR;
  WString path(kBridgesKey);
  path += u"\\";
  path += connectorName;
  platform::RegistryKey bridge = 0;
  if (platform::RegOpenKeyEx(platform::kHkeyLocalMachine, path, &bridge) !=
      platform::kRegistrySuccess)
    return KovraneStatus::ERROR;
  // A missing value is no error here: its text stays empty and the result is still SUCCESS.
  QueryRegistryString(libraryPath, bridge, u"BridgeLibraryPath", u"");
  QueryRegistryString(assetsDir, bridge, u"BridgeAssetsDir", u"");
  platform::RegCloseKey(bridge);
  return KovraneStatus::SUCCESS;
}

// Collects names only and releases the statement before returning, so a caller can go on to update
// those rows with no read of the table still open.
std::vector<WString> RunDb::BridgesWithMissingPaths() {
  std::vector<WString> stale;
  {
    auto stmt = GetCachedStatementOrNull(m_stateDb,
                                         "SELECT Name, BridgeLibraryPath, AffinityLibraryPath, "
                                         "BridgeAssetsDir FROM fwk_InstalledBridges");
    if (stmt) {
      while (stmt->Step() == KV_SQLITE_ROW) {
        // Columns 1 to 3 are the paths, column 0 the name. The first missing one settles it, and
        // the `break` keeps a connector from being listed twice. A connector stored without an
        // affinity library is listed too, since its NULL counts as missing.
        for (int column = 1; column <= 3; ++column) {
          if (!PathExistsUtf8(stmt->GetValueText(column))) {
            WString name;
            // Converted now because SQLite's column text is valid only until the statement's next
            // step.
            KvStringUtilities::Utf8ToWChar(name, stmt->GetValueText(0));
            stale.push_back(std::move(name));
            break;
          }
        }
      }
    }
  }
  return stale;
}
