// The frame of TesmoBridgeAssign: start-up, logging, the checks of the settings, the run over the
// registry database and the two bridge lists beside it.
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <kovrane/affinity_host/host_process.h>
#include <kovrane/base/file_system.h>
#include <kovrane/base/kv_file.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/logging/providers.h>
#include <kovrane/platform/database_files.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/registry.h>
#include <kovrane/platform/standard_streams.h>
#include <kovrane/platform/version_info.h>
#include <kovrane/platform/work_files.h>
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/program/assign_program.h"
#include "bridge_assign/program/exit_codes.h"
#include "bridge_assign/program/registry.h"
#include "bridge_assign/registry/registry_services.h"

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

// Keeps the first failure of the files opened through it, so that a list that cannot be written
// can say why.
class CauseKeepingEnv : public platform::EnvWrapper {
 public:
  CauseKeepingEnv() : EnvWrapper(platform::Env::Current()) {}

  platform::Status OpenFile(std::u16string_view path, platform::FileAccess access,
                            platform::FileDisposition disposition,
                            std::unique_ptr<platform::File>* result) override {
    platform::Status status;
    if (m_handedOver != nullptr && path == m_handedOverPath) {
      *result = std::move(m_handedOver);  // made empty, exclusively, a moment ago
    } else {
      status = target()->OpenFile(path, access, disposition, result);
      if (!status.ok()) return Keep(status);
    }
    *result = std::make_unique<File>(std::move(*result), *this);
    return status;
  }

  // The next open of `path` gets `file`, open already, instead of opening the name again.
  void HandOver(std::u16string path, std::unique_ptr<platform::File> file) {
    m_handedOverPath = std::move(path);
    m_handedOver = std::move(file);
  }

  platform::Status Keep(const platform::Status& status) {
    if (m_cause.ok()) m_cause = status;
    return status;
  }
  const platform::Status& cause() const { return m_cause; }

 private:
  class File : public platform::FileWrapper {
   public:
    File(std::unique_ptr<platform::File> file, CauseKeepingEnv& env)
        : FileWrapper(std::move(file)), m_env(env) {}
    platform::Status Write(const void* data, size_t count) override {
      return m_env.Keep(FileWrapper::Write(data, count));
    }
    platform::Status Flush() override { return m_env.Keep(FileWrapper::Flush()); }
    platform::Status Close() override { return m_env.Keep(FileWrapper::Close()); }

   private:
    CauseKeepingEnv& m_env;
  };

  platform::Status m_cause;
  std::u16string m_handedOverPath;
  std::unique_ptr<platform::File> m_handedOver;
};

// Writes one list: its lines go to a work file beside it ("<list>.<16 hex digits>.tmp"), which
// takes its place only when complete. Work files of the list that killed runs left are removed
// first (a run writing the list meanwhile holds its own). On failure its cause (when one is
// known) and the message (with the list's path) are logged, and the list stays as it was.
KovraneStatus WriteList(const KvFileName& path, const char* failure,
                        const std::function<bool(KvTextFile&)>& writeLines) {
  std::vector<std::u16string> left;
  platform::RemoveLeftWorkFiles(path, &left);
  for (const std::u16string& removed : left)
    RegistryLog(Severity::INFO, "%ls - removed: a run was killed while it wrote this list",
                ShownPath(removed).c_str());

  CauseKeepingEnv env;
  std::unique_ptr<platform::WorkFile> work;
  bool written = env.Keep(platform::WorkFile::Create(&env, path, &work)).ok();
  if (written) {
    env.HandOver(work->path(), work->TakeFile());
    std::unique_ptr<KvTextFile> file =
        KvTextFile::Open(work->path().c_str(), KvTextFile::kOpenCreate, KvTextFile::kOptionsPlain,
                         KvTextFile::kEncodingUtf8, &env);
    written = file != nullptr && writeLines(*file);
    written = file != nullptr && file->Close() == kOk && written;
    written = written && env.Keep(work->PutInPlace()).ok();
  }
  if (written) return kOk;
  if (!env.cause().ok())
    RegistryLog(Severity::ERROR, "%ls - cannot be written: %s", ShownPath(path).c_str(),
                env.cause().ToString().c_str());
  RegistryLog(Severity::FATAL, failure, path.c_str());
  return kError;
}

// A file of the database refused by the database layer during the run (a FIFO or another
// user's file put at a journal's name meanwhile): named once.
void LogRefusedDatabaseFile() {
  const platform::DatabaseFileRefusal refusal = platform::TakeDatabaseFileRefusal();
  if (!refusal.path.empty())
    RegistryLog(Severity::ERROR, "%ls - this registry file is refused: %s",
                ShownPath(refusal.path).c_str(), refusal.reason.c_str());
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

// The run's one save, and what it could not record: kExitSaveFailed when the save failed or rows
// of the run are missing, else kExitCompleted; `saved` gets the save's result.
int SaveRun(DbResult& saved, Db& stateDb, const KvFileName& stateFileName, uint32_t failedWrites) {
  int exitCode = kExitCompleted;
  // Every assignment of the run is in this one save. When it fails they are rolled back, and the
  // lists already beside the database still describe what it holds: they are left as they are.
  const uint64_t unsaved = stateDb.UnsavedChanges();
  saved = stateDb.SaveChanges();
  if (saved != KV_SQLITE_OK) {
    RegistryLog(Severity::FATAL, "%ls - the assignments of this run could not be saved: %s",
                ShownPath(stateFileName).c_str(), Db::InterpretDbResult(saved).c_str());
    exitCode = kExitSaveFailed;
  }
  // Rows that a failure made the database undo (a full disk rolls back all it holds since the
  // last save, the final save included) are lost as much as rows that failed themselves.
  uint64_t lost = stateDb.TakeRolledBackChanges();
  if (saved != KV_SQLITE_OK && lost == 0) lost = unsaved;  // rolled back when the database closes
  if (lost != 0) {
    RegistryLog(Severity::ERROR,
                "%ls - the database undid %llu rows of this run after a failed write",
                ShownPath(stateFileName).c_str(), static_cast<unsigned long long>(lost));
  }
  LogRefusedDatabaseFile();
  // Rows that could not be written are missing from the database whatever the save did: the run
  // has not recorded all it found.
  const uint64_t notWritten = failedWrites + lost;
  if (notWritten != 0) {
    RegistryLog(Severity::FATAL, "%ls - %llu rows of this run could not be written",
                ShownPath(stateFileName).c_str(), static_cast<unsigned long long>(notWritten));
    exitCode = kExitSaveFailed;
  }
  return exitCode;
}

// Whether the operator gave the folders as POSIX paths: the staging folder (else the registry
// folder) as the command line gave it, without a drive letter or a backslash.
bool GivenAsPosixPaths(const TesmoBridgeRegistryBase::AssignCmdLineArgs& args) {
  for (const Utf8String* given : {&args.m_stagingDirAsGiven, &args.m_registryDirAsGiven}) {
    if (given->empty()) continue;
    const bool drive = given->size() >= 2 && (*given)[1] == ':';
    return !drive && given->find('\\') == std::string::npos;
  }
  return false;
}

void LogStoppedRun(int stopSignal, bool saved) {
  RegistryLog(Severity::FATAL,
              saved ? "The run was stopped by %s: what it assigned until then is saved, the "
                      "documents left were not searched."
                    : "The run was stopped by %s: what it assigned could not be saved.",
              platform::StopSignalName(stopSignal).c_str());
}

}  // namespace

// The run never goes on without the log it was asked for in silence: a configuration that is
// missing or cannot be used is named on standard error, and the console provider logs instead.
void InitializeLogging(const KvFileName& loggingConfigFile) {
  if (!loggingConfigFile.empty() && KvFileName::DoesPathExist(loggingConfigFile.c_str())) {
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
  // A standard stream closed by whoever started the program: no file or pipe of the run takes
  // its number.
  platform::OpenClosedStandardStreams();
  InitializeHostProcess();
  // Ctrl-C, SIGTERM, SIGHUP and SIGPIPE stop the run in order: hosts ended, what was assigned
  // saved (kExitStopped).
  platform::InstallStopRequestHandlers();

  AssignCmdLineArgs args;
  if (args.ParseCommandLine(argc, argv) != 0) return kExitBadSettings;

  InitializeLogging(args.m_loggingConfigFile);
  ShowPathsAsPosix(GivenAsPosixPaths(args));
  AffinityHostPool::Get().ApplyTimeoutSettings();
  AffinityHostPool::Get().RaiseDescriptorLimit();

  if (args.m_stagingDir.empty() || !KvFileName::DoesPathExist(args.m_stagingDir.c_str())) {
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

  // A registry folder that is not there is named as such, before its lock file is tried.
  if (!args.m_registryDir.empty() && !KvFileName::IsDirectory(args.m_registryDir.c_str())) {
    const bool exists = KvFileName::DoesPathExist(args.m_registryDir.c_str());
    const WString given(args.m_registryDirAsGiven.c_str(), KovraneCharEncoding::Utf8);
    RegistryLog(Severity::FATAL,
                exists ? "the registry folder '%ls' is not a folder"
                       : "the registry folder '%ls' does not exist",
                given.c_str());
    return kExitDbFailed;
  }

  const KvFileName& folder = args.m_registryDir.empty() ? args.m_stagingDir : args.m_registryDir;
  const KvFileName dbPath = MakeDbName(folder, args.m_serverRepository);

  RefCountedPtr<TesmoBridgeRegistry> registry = new TesmoBridgeRegistry(args.m_stagingDir, dbPath);
  registry->m_settings.m_loggingConfigFile = args.m_loggingConfigFile;
  if (registry->OpenOrCreateStateDb() != KV_SQLITE_OK) {
    if (platform::StopRequestSignal() == 0) return kExitDbFailed;
    RegistryLog(
        Severity::FATAL,
        "The run was stopped by %s before the registry file was open: nothing was assigned.",
        platform::StopSignalName(platform::StopRequestSignal()).c_str());
    return kExitStopped;
  }
  const int result = registry->RunAssign(args);
  // The hosts of the external-source road end with the program; none outlives it.
  AffinityHostPool::CloseAll();
  return result;
}

int TesmoBridgeRegistryBase::RunAssign(AssignCmdLineArgs& args) {
  // The settings are taken once; the room's objects read them as they are. The logging
  // configuration file stays the one the program's entry gave.
  const KvFileName loggingConfigFile = m_settings.m_loggingConfigFile;
  m_settings = args;
  m_settings.m_loggingConfigFile = loggingConfigFile;
  m_search.m_updateAssignments = args.m_updateAssignments;

  if (!args.m_noBridgeSearch) {
    // A registry store that is refused (another user may write it) or broken names no connector
    // this run may trust: nothing is assigned.
    const int discovered = DiscoverInstalledBridges(nullptr);
    if (discovered == platform::kRegistryAccessDenied ||
        discovered == platform::kRegistryBadStore) {
      RegistryLog(
          Severity::FATAL,
          "The installed connectors cannot be read from the registry store: nothing is assigned.");
      m_stateDb.CloseDb();
      return kExitDbFailed;
    }
    DiscoverUpdatedBridges();
  }

  const platform::Status searched = RunRoad();

  // A stopped run ends its hosts before it saves (the road chooser closed the pool otherwise).
  const int stopSignal = platform::StopRequestSignal();
  if (stopSignal != 0) AffinityHostPool::CloseAll();

  DbResult saved = KV_SQLITE_OK;
  int exitCode = SaveRun(saved, m_stateDb, m_runDb.Path(), m_runDb.FailedWrites());
  if (stopSignal != 0) {
    LogStoppedRun(stopSignal, saved == KV_SQLITE_OK);
    if (exitCode == kExitCompleted) exitCode = kExitStopped;
  }
  if (AffinityHostPool::Get().StartFailed() && exitCode == kExitCompleted)
    exitCode = kExitHostsFailed;
  // The road logged why it failed (FATAL or ERROR); what it assigned before is kept and listed.
  if (exitCode == kExitCompleted) exitCode = ExitCodeFor(searched, kExitRoadFailed);
  if (saved == KV_SQLITE_OK && WriteBridgesFiles() != kOk && exitCode == kExitCompleted) {
    exitCode = kExitBridgeListsFailed;
  }
  m_stateDb.CloseDb();
  return exitCode;
}

KovraneStatus TesmoBridgeRegistryBase::WriteBridgesFiles() {
  // The database's folder by its text (with its separator): splitting the path into its parts
  // fails for a folder too long for them, and would leave the lists in the working folder.
  KvFileName folder;
  folder.assign(KvFileName::GetFolderText(m_runDb.Path(), true));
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
      WriteList(bridgesPath, "%ls - error writing bridges file", [&](KvTextFile& file) {
        auto stmt = GetCachedStatementOrNull(
            m_stateDb,
            "SELECT DISTINCT b.Name, b.IsObrenicBased, a.SourceFile FROM fwk_BridgeAssignments a, "
            "fwk_InstalledBridges b WHERE (b.ROWID = a.Bridge)");
        if (!stmt) return false;
        bool ok = true;
        DbResult rc;
        while ((rc = stmt->Step()) == KV_SQLITE_ROW) {
          const WString name = WString(stmt->GetValueText(0), KovraneCharEncoding::Utf8);
          const WString sourceFile = WString(stmt->GetValueText(2), KovraneCharEncoding::Utf8);
          names.insert(name);
          ok = file.PrintfTo(false, u"%ls;%ls;%d\n", name.c_str(), sourceFile.c_str(),
                             stmt->GetValueInt(1) != 0 ? 1 : 0) == kOk &&
               ok;
        }
        return ok && rc == KV_SQLITE_DONE;
      });
  if (bridges != kOk) return kError;

  return WriteList(detailsPath, "%ls - error writing bridge details file",
                   [&](KvTextFile& file) {
                     bool ok = true;
                     for (const WString& name : names) {
                       const KvFileName library = FindInstalledBridge(nullptr, name.c_str());
                       ok = file.PrintfTo(false, u"%ls;%ls;%ls\n", name.c_str(), library.c_str(),
                                          FileVersionText(library).c_str()) == kOk &&
                            ok;
                     }
                     return ok;
                   });
}
