/*
 * Moves rows between the state database and memory for bridge assignments and installed
 * connectors. Assignments go out through one cached statement per form, bound and then stepped,
 * with the overloads taking a file name passing its UTF-8 text on. Connectors come in through a
 * single SELECT whose rows one helper turns into hosted connectors, either afresh on each call or
 * through a cache that hands back the same list while the rows and the filter stay the same. Small
 * helpers count failed writes, choose an assets folder and look up the first installed name.
 */
#include "bridge_assign/registry/registry_rows.h"

#include <cstdarg>
#include <string>

#include <kovrane/base/printf.h>
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/run_db.h"

using namespace KvSQLite;

void NoteFailedWrite(uint32_t& failedWrites, const char* format, ...) {
  ++failedWrites;
  va_list args;
  va_start(args, format);
  std::string text;
  KvFormatString(text, format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign inside a path or message is not taken
  // for a format directive a second time.
  RegistryLog(RegistryLogSeverity::ERROR, "%s", text.c_str());
}

RefCountedPtr<CachedStatement> BindAssignmentRow(const Db& stateDb, bool update,
                                                 const KvFileName& document, int64_t rowId,
                                                 int affinity) {
  return BindAssignmentRow(stateDb, update, document.GetNameUtf8(), rowId, affinity);
}

// Binds without running, so the caller decides when to step. The result is null when the statement
// could not be had.
RefCountedPtr<CachedStatement> BindAssignmentRow(const Db& stateDb, bool update,
                                                 const Utf8String& path, int64_t rowId,
                                                 int affinity) {
  auto write = GetCachedStatementOrNull(
      stateDb,
      update ? "UPDATE fwk_BridgeAssignments SET Bridge=?, Affinity=? WHERE SourceFile=?"
             : "INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) VALUES(?,?,?)");
  if (!write) return write;
  // The placeholders stand in a different order in the two statements: the UPDATE has its path
  // last, in the WHERE clause, while the INSERT has it first. Changing either SQL text means
  // changing its Bind call too.
  if (update)
    write->Bind(rowId, affinity, path);
  else
    write->Bind(path, rowId, affinity);
  return write;
}

DbResult WriteAssignmentRow(const Db& stateDb, bool update, const KvFileName& document,
                            int64_t rowId, int affinity) {
  return WriteAssignmentRow(stateDb, update, document.GetNameUtf8(), rowId, affinity);
}

// Gives back the raw result of the step, so a completed write shows as SQLite's "done" code and
// not as KV_SQLITE_OK. An UPDATE whose path matches no row completes in the same way.
DbResult WriteAssignmentRow(const Db& stateDb, bool update, const Utf8String& path, int64_t rowId,
                            int affinity) {
  auto write = BindAssignmentRow(stateDb, update, path, rowId, affinity);
  return write ? write->Step() : KV_SQLITE_ERROR;
}

namespace {

// Both readers fetch these columns by position, 0 to 4, so their order here must match the
// GetValue calls in each.
constexpr const char kInstalledConnectorsSql[] =
    "SELECT BridgeLibraryPath, AffinityLibraryPath, bridgeAssetsDir, Name, IsObrenicBased FROM "
    "fwk_InstalledBridges";

// The connector of one row of that statement's columns; false for a row without a library.
bool MakeHostedConnector(HostedConnector& connector, const char* library,
                         const char* affinityLibrary, const char* assetsDir, const char* name,
                         int isObrenicBased) {
  // The affinity library wins when there is one: with "beta.dll" and "betaAff.dll" the connector
  // hosts "betaAff.dll". Both texts must be non-null, since their first character is read.
  const char* hosted = *affinityLibrary != 0 ? affinityLibrary : library;
  if (*hosted == 0) return false;
  connector.library.SetNameUtf8(hosted);
  connector.storedAssetsDir.SetNameUtf8(assetsDir);
  connector.name = name;
  connector.isObrenicBased = isObrenicBased != 0;
  return true;
}

// Sets `kept` to `text`; true when it was different.
bool Keep(std::string& kept, const char* text) {
  if (kept == text) return false;
  kept = text;
  return true;
}

}  // namespace

// Builds a new list on each call, with no filter. The loop ends at the first result that is not a
// row, so a statement that cannot be had gives an empty list, just as an empty table does.
std::vector<HostedConnector> ReadHostedConnectors(const Db& stateDb) {
  std::vector<HostedConnector> connectors;
  auto stmt = GetCachedStatementOrNull(stateDb, kInstalledConnectorsSql);
  while (stmt && stmt->Step() == KV_SQLITE_ROW) {
    HostedConnector connector;
    if (MakeHostedConnector(connector, stmt->GetValueText(0), stmt->GetValueText(1),
                            stmt->GetValueText(2), stmt->GetValueText(3), stmt->GetValueInt(4)))
      connectors.push_back(std::move(connector));
  }
  return connectors;
}

// Runs the SELECT each time but rebuilds the list only when a column, the number of rows or the
// filter differs from the last call. A rebuild makes a new vector instead of editing the old one,
// so holders of an earlier pointer keep an unchanged list, and an equal pointer means equal
// contents.
std::shared_ptr<const std::vector<HostedConnector>> HostedConnectorRows::Read(
    const Db& stateDb, const std::set<Utf8String>& filter) {
  bool changed = !m_connectors || filter != m_filter;
  size_t count = 0;
  auto stmt = GetCachedStatementOrNull(stateDb, kInstalledConnectorsSql);
  while (stmt && stmt->Step() == KV_SQLITE_ROW) {
    // A row beyond the remembered ones is a change even when all its columns are empty and Keep
    // sees no difference.
    if (count == m_rows.size()) {
      m_rows.emplace_back();
      changed = true;
    }
    Columns& row = m_rows[count++];
    // The |= operator still runs Keep once `changed` is true. A short-circuiting || would skip the
    // copy and leave old text in the remaining columns.
    changed |= Keep(row.library, stmt->GetValueText(0));
    changed |= Keep(row.affinityLibrary, stmt->GetValueText(1));
    changed |= Keep(row.assetsDir, stmt->GetValueText(2));
    changed |= Keep(row.name, stmt->GetValueText(3));
    const int isObrenicBased = stmt->GetValueInt(4);
    changed |= isObrenicBased != row.isObrenicBased;
    row.isObrenicBased = isObrenicBased;
  }
  // Fewer rows than last time: with three remembered and two read, count is 2 and the third is cut
  // off. The loop alone would miss a row deleted at the end.
  if (count != m_rows.size()) {
    m_rows.resize(count);
    changed = true;
  }
  if (!changed) return m_connectors;
  auto connectors = std::make_shared<std::vector<HostedConnector>>();
  for (const Columns& row : m_rows) {
    HostedConnector connector;
    if (!MakeHostedConnector(connector, row.library.c_str(), row.affinityLibrary.c_str(),
                             row.assetsDir.c_str(), row.name.c_str(), row.isObrenicBased))
      continue;
    Utf8String name = connector.name;
    // Only the connector's name is lowered here, so the filter's entries must already be lower
    // case. An empty filter lets every connector through.
    if (!filter.empty() && filter.count(ToLowerUtf8(name)) == 0) continue;
    connectors->push_back(std::move(connector));
  }
  m_filter = filter;
  m_connectors = std::move(connectors);
  return m_connectors;
}

// The library here is the one chosen for hosting, so the default folder lies beside the affinity
// library when the row names one.
KvFileName AssetsFolderOf(const HostedConnector& connector) {
  return connector.storedAssetsDir.empty() ? DefaultAssetsFolder(connector.library)
                                           : connector.storedAssetsDir;
}

// The order of `names` is the order of preference, and row id 0 stands for "not found". With {"X",
// "ABC"} and only "ABC" stored in row 5, rowId becomes 5 and the result is 1. When none is
// installed the result is -1 and rowId keeps its value.
int FirstInstalled(RunDb& registry, int64_t& rowId, const std::vector<WString>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const int64_t found = registry.FindInstalledBridgeRowId(names[i].c_str());
    if (found != 0) {
      rowId = found;
      return static_cast<int>(i);
    }
  }
  return -1;
}
