#include "exporter_module_manager.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include <kovrane/base/directory_iterator.h>
#include <kovrane/base/file_name_pattern.h>
#include <kovrane/base/secure_library_loading.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/folder_walk.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/unicode.h>

namespace rmz_writer {

namespace {

// Writes `message` to standard error, once per process.
void ReportOnce(const std::string& message) {
  static platform::Mutex mutex;
  static std::set<std::string>* reported KV_PT_GUARDED_BY(mutex) = new std::set<std::string>();
  platform::MutexLock lock(mutex);
  if (!reported->insert(message).second) return;
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

void Refused(std::u16string_view path, const char* what, const char* verb,
             const std::string& reason) {
  ReportOnce(std::string(what) + " " + platform::Utf16ToUtf8(path) + " is not " + verb + ": " +
             reason);
}

// True when code may be loaded from `path`; a refusal is reported with `what` naming it.
bool Trusted(const KvFileName& path, const char* what, const char* verb) {
  std::string reason;
  const platform::LoadTrust trust = platform::CheckLoadTrustFromRoot(path, &reason);
  if (trust == platform::LoadTrust::kRefused) Refused(path, what, verb, reason);
  return trust == platform::LoadTrust::kTrusted;
}

// `text` as a file name, as it stands.
KvFileName AsFileName(std::u16string_view text) {
  KvFileName name;
  name.assign(text);
  return name;
}

// The entries of `folder`, named with their folder; an entry whose path is too long for a file
// name is left out and told.
platform::Status ListFolder(std::u16string_view folder, std::vector<platform::FolderEntry>* out) {
  KvDirectoryIterator entries(AsFileName(folder));
  KvFileName entry;
  platform::FolderEntry listed;
  bool& isFolder = listed.attributes.isFolder;
  for (bool more = entries.GetCurrentEntry(entry, isFolder, false) == 0; more;
       more = entries.ToNext() == 0 && entries.GetCurrentEntry(entry, isFolder, false) == 0) {
    if (entry.empty()) continue;
    std::u16string path(folder);
    if (path.empty() || path.back() != u'\\') path += u'\\';
    path += std::u16string_view(entry);
    if (path.size() >= KvFileName::kMaxBuiltName) {
      Refused(path, isFolder ? "exporter plug-in folder" : "exporter plug-in file",
              isFolder ? "searched" : "loaded",
              "its path has " + std::to_string(path.size()) + " characters, more than the " +
                  std::to_string(KvFileName::kMaxBuiltName - 1) + " a file name holds");
      continue;
    }
    listed.name = std::move(path);
    out->push_back(listed);
  }
  return platform::Status::Ok();
}

}  // namespace

void findFiles(const KvFileName& folder, const WChar* pattern, bool recursive,
               std::vector<KvFileName>& found) {
  // Links are followed, each folder once; no folder is listed that others could change.
  platform::FolderWalk walk(
      platform::FolderLinks::kFollowOnce, ListFolder, [](std::u16string_view path) {
        return Trusted(AsFileName(path), "exporter plug-in folder", "loaded from");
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
  ReportDuplicates();
  return loaded ? 1 : 2;
}

void ExporterModuleManager::ReportDuplicates() const {
  // Nothing to compare: no exporter is asked.
  if (m_modules.size() < 2) return;
  auto extensionOf = [](const ExporterModule& module) -> std::u16string {
    if (module.exporter == nullptr) return u"";
    try {
      const char16_t* extension = module.exporter->getExporterFileExtension();
      return extension != nullptr ? extension : u"";
    } catch (...) {
      return u"";
    }
  };
  std::vector<std::u16string> extensions;
  for (const ExporterModule& module : m_modules) extensions.push_back(extensionOf(module));
  // The first of a name or extension in load order is the one the selection finds.
  auto tell = [&](size_t used, size_t other, const char* what, const std::u16string& value) {
    const std::string usedPath = platform::Utf16ToUtf8(m_modules[used].path);
    ReportOnce("exporter plug-ins " + usedPath + " and " +
               platform::Utf16ToUtf8(m_modules[other].path) + " have the same " + what + " '" +
               platform::Utf16ToUtf8(value) + "': " + usedPath + " is used");
  };
  for (size_t later = 1; later < m_modules.size(); ++later) {
    for (size_t earlier = 0; earlier < later; ++earlier) {
      if (m_modules[earlier].name == m_modules[later].name) {
        tell(earlier, later, "module name", m_modules[later].name);
        break;
      }
    }
    if (extensions[later].empty()) continue;
    for (size_t earlier = 0; earlier < later; ++earlier) {
      if (m_modules[earlier].exporter != nullptr &&
          KvStringUtilities::Wcsicmp(extensions[earlier].c_str(), extensions[later].c_str()) == 0) {
        tell(earlier, later, "file extension", extensions[later]);
        break;
      }
    }
  }
}

ExporterModuleManager::LoadResult ExporterModuleManager::LoadPlugin(const KvFileName& path) {
  platform::FileIdentity identity;
  if (!platform::GetFileIdentity(path, &identity)) return kLoadFailed;
  if (m_tried.count(identity) != 0) return kTriedBefore;
  if (!Trusted(path, "exporter plug-in", "loaded")) return kLoadFailed;
  std::u16string resolved;
  std::string reason;
  if (!platform::ResolveLinks(path, &resolved)) return kLoadFailed;
  if (!platform::CheckLibraryFile(resolved, &reason)) {
    Refused(path, "exporter plug-in", "loaded", reason);
    return kLoadFailed;
  }
  // Whatever comes of it, the file is not loaded again: its statics ran, its GetModule was asked.
  m_tried.insert(identity);
  // Named first: a plug-in that ends the process while it loads, or in GetModule, is the last
  // one told.
  std::fprintf(stderr, "loading exporter plug-in %s\n", platform::Utf16ToUtf8(path).c_str());
  std::fflush(stderr);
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
