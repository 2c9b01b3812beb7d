#include "exporter_module_manager.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "base/directory_iterator.h"
#include "base/file_name_pattern.h"
#include "base/secure_library_loading.h"
#include "platform/folder_walk.h"
#include "platform/library.h"
#include "platform/load_trust.h"
#include "platform/unicode.h"

namespace rmz_writer {

namespace {

// Writes `message` to standard error, once per process.
void ReportOnce(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string>* reported = new std::set<std::string>();
  std::lock_guard lock(mutex);
  if (!reported->insert(message).second) return;
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// True when code may be loaded from `path`; a refusal is reported with `what` naming it.
bool Trusted(const KvFileName& path, const char* what, const char* verb) {
  std::string reason;
  const platform::LoadTrust trust = platform::CheckLoadTrust(path, &reason);
  if (trust == platform::LoadTrust::kRefused) {
    ReportOnce(std::string(what) + " " + platform::Utf16ToUtf8(path) + " is not " + verb + ": " +
               reason);
  }
  return trust == platform::LoadTrust::kTrusted;
}

// `text` as a file name, as it stands.
KvFileName AsFileName(std::u16string_view text) {
  KvFileName name;
  name.assign(text);
  return name;
}

// The entries of `folder`, named with their folder; an entry whose path cannot be formed (the
// iterator names it empty, with an error line) is left out.
platform::Status ListFolder(std::u16string_view folder, std::vector<platform::FolderEntry>* out) {
  KvDirectoryIterator entries(AsFileName(folder));
  KvFileName entry;
  platform::FolderEntry listed;
  bool& isFolder = listed.attributes.isFolder;
  for (bool more = entries.GetCurrentEntry(entry, isFolder, true) == 0; more;
       more = entries.ToNext() == 0 && entries.GetCurrentEntry(entry, isFolder, true) == 0) {
    if (entry.empty()) continue;
    listed.name = entry;
    out->push_back(listed);
  }
  return platform::Status::Ok();
}

}  // namespace

void findFiles(const KvFileName& folder, const WChar* pattern, bool recursive,
               std::vector<KvFileName>& found) {
  // Links are followed, each folder once; no folder is listed that others could change.
  platform::FolderWalk walk(platform::FolderLinks::kFollowOnce, ListFolder,
                            [](std::u16string_view path) {
                              return Trusted(AsFileName(path), "exporter plug-in folder",
                                             "loaded from");
                            });
  walk.Enter(folder);
  const platform::FolderEntry* entry = nullptr;
  std::u16string_view in;
  while (walk.Next(&entry, &in)) {
    const KvFileName path = AsFileName(entry->name);
    const KvFileName name(KvFileName::PartBasenameAndExtension, path.c_str());
    if (FileNamePattern::MatchesGlob(name, pattern)) found.push_back(path);
    if (entry->attributes.isFolder && recursive) walk.Enter(path, entry->attributes);
  }
}

int ExporterModuleManager::Initialize(const KvFileName& folder) {
  if (!m_modules.empty()) return 1;
  std::vector<KvFileName> files;
  findFiles(folder, u"*.dll", true, files);
  bool loaded = false;
  for (const KvFileName& file : files) {
    if (LoadPlugin(file) == kLoaded) loaded = true;
  }
  return loaded ? 1 : 2;
}

ExporterModuleManager::LoadResult ExporterModuleManager::LoadPlugin(const KvFileName& path) {
  if (!Trusted(path, "exporter plug-in", "loaded")) return kLoadFailed;
  void* library = KvSecureLibraryLoading::Load(path.c_str());
  if (library == nullptr) return kLoadFailed;
  auto getModule =
      reinterpret_cast<GetModuleFunction>(platform::GetProcAddress(library, kGetModuleEntryName));
  if (getModule == nullptr) return kNoEntry;
  ExporterModule* record = nullptr;
  try {
    record = getModule();
  } catch (...) {
    record = nullptr;
  }
  if (record == nullptr) return kNoModule;
  try {
    ExporterModule copy = *record;
    copy.path = KvFileName().SetName(path.c_str());
    m_modules.push_back(std::move(copy));
  } catch (...) {
    return kCopyFailed;
  }
  return kLoaded;
}

const ExporterModule* ExporterModuleManager::Find(const WChar* name) const {
  if (name == nullptr) return nullptr;
  const std::u16string_view wanted(name);
  for (const ExporterModule& module : m_modules) {
    if (module.name == wanted) return &module;
  }
  return nullptr;
}

}  // namespace rmz_writer
