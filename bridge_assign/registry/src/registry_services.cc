// The registry's ways to the rest of the system.
#include "bridge_assign/registry/registry_services.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <kovrane/base/kv_file.h>
#include <kovrane/base/printf.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/logger.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>

namespace {

// A static inside the function is built on first use, so logging works even while other static
// objects are still being initialized.
RegistryLogSink& Sink() {
  static RegistryLogSink sink;
  return sink;
}

std::atomic<bool> g_pathsAsPosix{false};

}  // namespace

void RegistryLog(RegistryLogSeverity severity, const char* format, ...) {
  // A line the logger would not write is not formatted; a sink gets every line.
  NativeLogging::ILogger* logger = nullptr;
  // From here on a null logger means that a sink is set, and the end of the function chooses its
  // way by that.
  if (!Sink()) {
    logger = NativeLogging::LoggingManager::GetLogger(u"TesmoBridgeRegistry");
    // The severity is cast, not mapped, so the values of RegistryLogSeverity must agree with those
    // of NativeLogging::SEVERITY.
    if (!logger->IsSeverityEnabled(static_cast<NativeLogging::SEVERITY>(severity))) return;
  }
  va_list args;
  va_start(args, format);
  std::string text;
  KvFormatString(text, format, args);
  va_end(args);
  if (logger == nullptr) {
    Sink()(severity, Utf8String(std::move(text)));
    return;
  }
  logger->Message(static_cast<NativeLogging::SEVERITY>(severity), text.c_str());
}

// Returns the sink that was set before, so a caller can put it back later. An empty sink sends the
// lines to the logger again.
RegistryLogSink SetRegistryLogSink(RegistryLogSink sink) {
  return std::exchange(Sink(), std::move(sink));
}

void ShowPathsAsPosix(bool posix) { g_pathsAsPosix.store(posix); }

// For display only: the result may be in host form, so it should not be fed back where a registry
// path is expected.
WString ShownPath(const WString& path) {
  if (!g_pathsAsPosix.load() || path.empty()) return path;
  return WString(platform::ToHostPath(std::u16string_view(path)).c_str(),
                 KovraneCharEncoding::Utf8);
}

WString RegistryTempPath() {
  std::u16string folder;
  if (!platform::Env::Current()->GetTempFolder(&folder).ok()) return WString();
  return WString(folder);
}

// True only when the attributes can be read; any error counts as not taken, and an empty path is
// never looked up.
bool RegistryNameTaken(const WString& path) {
  platform::FileAttributes attributes;
  return !path.empty() && platform::Env::Current()->GetAttributes(path, &attributes).ok();
}

// The text is cleared first, so a failed open or read leaves it empty. A leading UTF-8 byte order
// mark is dropped and the text ends at the first zero byte: EF BB BF 41 00 42 gives "A".
KovraneStatus ReadEntireTextFile(Utf8String& text, const KvFileName& path) {
  text.clear();
  KvFile file;
  std::vector<uint8_t> bytes;
  if (file.Open(path.c_str(), KvFile::AccessRead) != KovraneStatus::SUCCESS ||
      file.ReadEntireFile(bytes) != KovraneStatus::SUCCESS) {
    file.Close();
    return KovraneStatus::ERROR;
  }
  file.Close();
  size_t start = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
  size_t end = start;
  while (end < bytes.size() && bytes[end] != 0) ++end;
  text.assign(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
  return KovraneStatus::SUCCESS;
}

// An empty result means that the path could not be formed, which has then already been logged.
KvFileName DefaultAssetsFolder(const KvFileName& library) {
  // The folder keeps its separator, so that a library in a root ("\\x.dll") gets "\\Assets".
  KvFileName assets;
  assets.assign(KvFileName::GetFolderText(library, true));
  assets.AppendToPath(u"Assets");
  if (assets.empty())
    RegistryLog(RegistryLogSeverity::ERROR,
                "%ls - the folder \"Assets\" beside this library cannot be named: the path cannot "
                "be formed",
                library.c_str());
  return assets;
}

// The converted name is what gets tested, so text that cannot become a path is refused along with
// empty text. The caller skips the entry on false and need not log it again.
bool DisclosedFileName(KvFileName& file, const char* utf8) {
  file.SetNameUtf8(utf8);
  if (!file.empty()) return true;
  RegistryLog(RegistryLogSeverity::ERROR, "\"%s\" - a disclosed file name that is no path: skipped",
              utf8 != nullptr ? utf8 : "");
  return false;
}

bool SameIgnoringCase(const WString& a, const WString& b) {
  return KvStringUtilities::Wcsicmp(a.c_str(), b.c_str()) == 0;
}
