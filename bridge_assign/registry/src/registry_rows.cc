#include "bridge_assign/registry_rows.h"

#include <cstdarg>
#include <string>

#include "base/printf.h"
#include "bridge_assign/registry.h"
#include "bridge_assign/registry_services.h"

using namespace KvSQLite;

void NoteFailedWrite(uint32_t& failedWrites, const char* format, ...) {
  ++failedWrites;
  va_list args;
  va_start(args, format);
  std::string text;
  KvFormatString(text, format, args);
  va_end(args);
  RegistryLog(RegistryLogSeverity::ERROR, "%s", text.c_str());
}

RefCountedPtr<CachedStatement> BindAssignmentRow(const Db& stateDb, bool update,
                                                 const KvFileName& document, int64_t rowId,
                                                 int affinity) {
  auto write = GetCachedStatementOrNull(
      stateDb,
      update ? "UPDATE fwk_BridgeAssignments SET Bridge=?, Affinity=? WHERE SourceFile=?"
             : "INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) VALUES(?,?,?)");
  if (!write) return write;
  if (update)
    write->Bind(rowId, affinity, document.GetNameUtf8());
  else
    write->Bind(document.GetNameUtf8(), rowId, affinity);
  return write;
}

DbResult WriteAssignmentRow(const Db& stateDb, bool update, const KvFileName& document,
                            int64_t rowId, int affinity) {
  auto write = BindAssignmentRow(stateDb, update, document, rowId, affinity);
  return write ? write->Step() : KV_SQLITE_ERROR;
}

std::vector<HostedConnector> ReadHostedConnectors(const Db& stateDb) {
  std::vector<HostedConnector> connectors;
  auto stmt =
      GetCachedStatementOrNull(stateDb,
                               "SELECT BridgeLibraryPath, AffinityLibraryPath, "
                               "bridgeAssetsDir, Name, IsObrenicBased FROM fwk_InstalledBridges");
  while (stmt && stmt->Step() == KV_SQLITE_ROW) {
    const char* affinityLibrary = stmt->GetValueText(1);
    const char* library = *affinityLibrary != 0 ? affinityLibrary : stmt->GetValueText(0);
    if (*library == 0) continue;
    HostedConnector connector;
    connector.library.SetNameUtf8(library);
    connector.storedAssetsDir.SetNameUtf8(stmt->GetValueText(2));
    connector.name = stmt->GetValueText(3);
    connector.isObrenicBased = stmt->GetValueInt(4) != 0;
    connectors.push_back(std::move(connector));
  }
  return connectors;
}

KvFileName AssetsFolderOf(const HostedConnector& connector) {
  return connector.storedAssetsDir.empty() ? DefaultAssetsFolder(connector.library)
                                           : connector.storedAssetsDir;
}

int FirstInstalled(TesmoBridgeRegistryBase& registry, int64_t& rowId,
                   const std::vector<WString>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    int64_t found = 0;
    registry.FindInstalledBridge(&found, names[i].c_str());
    if (found != 0) {
      rowId = found;
      return static_cast<int>(i);
    }
  }
  return -1;
}
