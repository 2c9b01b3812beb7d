// The frame of TesmoBridgeAssign: start-up, logging, the checks of the settings, the run over the
// registry database and the two bridge lists beside it.
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "affinity_host/host_process.h"
#include "base/file_system.h"
#include "base/kv_file.h"
#include "bridge_assign/registry.h"
#include "bridge_assign/registry_services.h"
#include "bridge_assign_client/affinity_hosts.h"
#include "bridge_assign_program/assign_program.h"
#include "logging/logging_config.h"
#include "logging/providers.h"
#include "platform/env.h"
#include "platform/version_info.h"

using namespace KvSQLite;
using NativeLogging::LoggingConfig;
using Severity = RegistryLogSeverity;

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;
constexpr KovraneStatus kError = KovraneStatus::ERROR;

// "major.minor.build.revision" from the library's version resource; empty without one.
WString FileVersionText(const KvFileName& library) {
  const uint32_t size = platform::GetFileVersionInfoSize(library);
  if (size == 0) return WString();
  std::vector<uint8_t> block(size);
  const void* value = nullptr;
  uint32_t length = 0;
  if (!platform::GetFileVersionInfo(library, size, block.data()) ||
      !platform::VerQueryValue(block.data(), u"\\", &value, &length) ||
      length < sizeof(platform::FixedFileInfo))
    return WString();
  platform::FixedFileInfo info;
  std::memcpy(&info, value, sizeof info);
  if (info.signature != platform::kFixedFileInfoSignature) return WString();
  return WPrintfString(u"%d.%d.%d.%d", static_cast<int>(info.fileVersionMS >> 16),
                       static_cast<int>(info.fileVersionMS & 0xFFFF),
                       static_cast<int>(info.fileVersionLS >> 16),
                       static_cast<int>(info.fileVersionLS & 0xFFFF));
}

// Writes one list: its lines go to a new temporary file in `folder`, which replaces `path` only
// when it is complete. On failure the message (with the list's path) is logged and the list
// stays as it was.
KovraneStatus WriteList(const KvFileName& folder, const KvFileName& path, const char* failure,
                        const std::function<bool(KvTextFile&)>& writeLines) {
  platform::Env* env = platform::Env::Default();
  std::u16string temporary;
  bool written = env->CreateTempFile(folder, u"brg", &temporary).ok();
  if (written) {
    std::unique_ptr<KvTextFile> file =
        KvTextFile::Open(temporary.c_str(), KvTextFile::kOpenCreate, KvTextFile::kOptionsPlain,
                         KvTextFile::kEncodingUtf8);
    written = file != nullptr && writeLines(*file);
    written = file != nullptr && file->Close() == kOk && written;
    written = written && env->CopyFile(temporary, path, false).ok();
    env->DeleteFile(temporary);
  }
  if (written) return kOk;
  RegistryLog(Severity::FATAL, failure, path.c_str());
  return kError;
}

// The console provider, with the program's namespaces at every severity. When the split console
// that the environment asks for cannot start (it said why), the plain console takes its place.
void ActivateDefaultLogging() {
  if (LoggingConfig::ActivateProvider(NativeLogging::CONSOLE_PROVIDER) != 0) {
    WriteToStandardError(
        "The split console cannot start. Activating default logging using console provider.\n");
    LoggingConfig::ActivateProvider(new NativeLogging::Provider::ConsoleProvider());
  }
  for (const char* nameSpace : {"TesmoBridgeRegistry", "TesmoBridge", "TesmoBridgeFwk"})
    LoggingConfig::SetSeverity(nameSpace, NativeLogging::TRACE);
}

}  // namespace

// The run never goes on without the log it was asked for in silence: a configuration that is
// missing or cannot be used is named on standard error, and the console provider logs instead.
void InitializeLogging(const KvFileName& loggingConfigFile) {
  if (!loggingConfigFile.empty() && KvFileSystem::DoesPathExist(loggingConfigFile.c_str())) {
    LoggingConfig::SetOption(u"CONFIG_FILE", loggingConfigFile.c_str());
    if (LoggingConfig::ActivateProvider(NativeLogging::LOG4CXX_PROVIDER) == 0) return;
    WriteToStandardError(Utf8PrintfString(
        "Logging configuration file '%ls' cannot be used. Activating default logging using "
        "console provider.\n",
        loggingConfigFile.c_str()));
  } else if (!loggingConfigFile.empty()) {
    WriteToStandardError(Utf8PrintfString(
        "Logging configuration file '%ls' does not exist. Activating default logging using "
        "console provider.\n",
        loggingConfigFile.c_str()));
  } else {
    WriteToStandardError(
        "Logging.config.xml not specified. Activating default logging using console provider.\n");
  }
  ActivateDefaultLogging();
}

int TesmoBridgeRegistryBase::AssignMain(int argc, const WChar* const* argv) {
  InitializeHostProcess();

  AssignCmdLineArgs args;
  if (args.ParseCommandLine(argc, argv) != 0) return kExitBadSettings;

  InitializeLogging(args.m_loggingConfigFile);
  bridge_client::ApplyHostTimeoutSettings();

  if (args.m_stagingDir.empty() || !KvFileSystem::DoesPathExist(args.m_stagingDir.c_str())) {
    // The folder as the command line gave it ("/srv/stage", not its normal form "\srv\stage").
    const WString given(args.m_stagingDirAsGiven.c_str(), KovraneCharEncoding::Utf8);
    RegistryLog(Severity::FATAL, "Staging directory '%ls' specified must exist.", given.c_str());
    WriteToStandardError(
        args.m_stagingDir.empty()
            ? Utf8String("TesmoBridgeAssign: no staging folder given (--fwk-staging-dir)\n")
            : "TesmoBridgeAssign: the staging folder '" + args.m_stagingDirAsGiven +
                  "' does not exist\n");
    WriteToStandardError(AssignCmdLineArgs::HelpText());
    return kExitBadSettings;
  }
  if (args.m_serverRepository.empty()) {
    RegistryLog(Severity::FATAL, "Tesmo name should be specified.");
    WriteToStandardError(AssignCmdLineArgs::HelpText());
    return kExitBadSettings;
  }

  const KvFileName& folder = args.m_registryDir.empty() ? args.m_stagingDir : args.m_registryDir;
  const KvFileName dbPath = MakeDbName(folder, args.m_serverRepository);

  RefCountedPtr<TesmoBridgeRegistry> registry = new TesmoBridgeRegistry(args.m_stagingDir, dbPath);
  registry->m_loggingConfigFile = args.m_loggingConfigFile;
  if (registry->OpenOrCreateStateDb() != KV_SQLITE_OK) return kExitDbFailed;
  return registry->RunAssign(args);
}

int TesmoBridgeRegistryBase::RunAssign(AssignCmdLineArgs& args) {
  m_searchInStagingDir = args.m_searchInStagingDir;
  m_writeProgress = args.m_writeProgress;
  m_progressIntervalMs = args.m_progressIntervalMs;
  m_affinityDbName = args.m_affinityDbName;
  m_externalSourceGraphDbName = args.m_externalSourceGraphDbName;
  m_externalSourceSubsetsFileName = args.m_externalSourceSubsetsFileName;
  m_externalSourceMasterFilesFileName = args.m_externalSourceMasterFilesFileName;
  m_bridgeFilter = args.m_bridgeFilter;
  m_registryDir = args.m_registryDir;
  m_updateAssignments = args.m_updateAssignments;
  m_subtreeAssignments = args.m_subtreeAssignments;
  m_subtreeNestLevel = args.m_subtreeNestLevel;

  if (!args.m_noBridgeSearch) {
    DiscoverInstalledBridges(nullptr);
    DiscoverUpdatedBridges();
  }

  m_inputFile = args.m_inputFile;
  const KovraneStatus searched = SearchForBridgesToAssignToDocuments();

  int exitCode = kExitCompleted;
  // Every assignment of the run is in this one save. When it fails they are rolled back, and the
  // lists already beside the database still describe what it holds: they are left as they are.
  const DbResult saved = m_stateDb.SaveChanges();
  if (saved != KV_SQLITE_OK) {
    RegistryLog(Severity::FATAL, "%ls - the assignments of this run could not be saved: %s",
                m_stateFileName.c_str(), Db::InterpretDbResult(saved).c_str());
    exitCode = kExitSaveFailed;
  }
  // Rows that could not be written are missing from the database whatever the save did: the run
  // has not recorded all it found.
  if (m_failedWrites != 0) {
    RegistryLog(Severity::FATAL, "%ls - %u rows of this run could not be written",
                m_stateFileName.c_str(), m_failedWrites);
    exitCode = kExitSaveFailed;
  }
  // The road logged why it failed (FATAL or ERROR); what it assigned before is kept and listed.
  if (searched != kOk && exitCode == kExitCompleted) exitCode = kExitRoadFailed;
  if (saved == KV_SQLITE_OK && WriteBridgesFiles() != kOk && exitCode == kExitCompleted) {
    exitCode = kExitBridgeListsFailed;
  }
  m_stateDb.CloseDb();
  return exitCode;
}

KovraneStatus TesmoBridgeRegistryBase::WriteBridgesFiles() {
  // The database's folder by its text (with its separator): splitting the path into its parts
  // fails for a folder too long for them, and would leave the lists in the working folder.
  const size_t last = m_stateFileName.find_last_of(u'\\');
  KvFileName folder;
  folder.assign(last == WString::npos ? WString() : WString(m_stateFileName.substr(0, last + 1)));
  KvFileName bridgesPath = folder;
  bridgesPath.AppendToPath(u"bridges.txt");
  KvFileName detailsPath = folder;
  detailsPath.AppendToPath(u"bridgeDetails.txt");
  if (bridgesPath.empty() || detailsPath.empty()) {
    const WString named = folder + u"bridges.txt";
    RegistryLog(Severity::FATAL, "%ls - error writing bridges file", named.c_str());
    return kError;
  }

  std::set<WString> names;
  const KovraneStatus bridges =
      WriteList(folder, bridgesPath, "%ls - error writing bridges file", [&](KvTextFile& file) {
        auto stmt = GetCachedStatementOrNull(
            m_stateDb,
            "SELECT DISTINCT b.Name, b.IsObrenicBased, a.SourceFile FROM fwk_BridgeAssignments a, fwk_InstalledBridges b WHERE (b.ROWID = a.Bridge)");
        if (!stmt) return false;
        bool ok = true;
        DbResult rc;
        while ((rc = stmt->Step()) == KV_SQLITE_ROW) {
          const WString name = WString(stmt->GetValueText(0), KovraneCharEncoding::Utf8);
          const WString sourceFile = WString(stmt->GetValueText(2), KovraneCharEncoding::Utf8);
          names.insert(name);
          ok = file.PrintfTo(false, u"%ls;%ls;%d\n", name.c_str(), sourceFile.c_str(),
                             stmt->GetValueInt(1) != 0 ? 1 : 0) == kOk && ok;
        }
        return ok && rc == KV_SQLITE_DONE;
      });
  if (bridges != kOk) return kError;

  return WriteList(folder, detailsPath, "%ls - error writing bridge details file",
                   [&](KvTextFile& file) {
                     bool ok = true;
                     for (const WString& name : names) {
                       const KvFileName library = FindInstalledBridge(nullptr, name.c_str());
                       ok = file.PrintfTo(false, u"%ls;%ls;%ls\n", name.c_str(), library.c_str(),
                                          FileVersionText(library).c_str()) == kOk && ok;
                     }
                     return ok;
                   });
}
