/*
 * Loads shared objects and looks up symbols and modules through the dl* functions, behind an
 * interface with UTF-16 Windows-style names. Both load entry points end in Load, which sends a
 * name with a path straight to dlopen and takes a bare name through the loaded objects, then a
 * list of folders, then the host's own search. A candidate found in those folders must first pass
 * CheckLoadTrustFromRoot. A ModuleHandle is the dlopen handle itself, so its link map leads back
 * to the file name. Error text is kept per thread, while the search folder is shared under
 * g_libraryMutex.
 */
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "posix_env.h"

namespace platform {

namespace {

Mutex g_libraryMutex;
std::string g_searchFolder KV_GUARDED_BY(g_libraryMutex);  // host form, empty when none
// Load clears this before it starts, so it is empty after a successful load; symbol lookups leave
// it alone.
thread_local std::string t_lastError;

// RTLD_NOW makes an unresolved symbol fail the load itself instead of a later call, and RTLD_LOCAL
// keeps the library's symbols from satisfying references in libraries loaded afterwards.
constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL;

std::string ProgramHostPath() {
  std::vector<char> buffer(512);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long path without reporting an error, so a result that fills the buffer may
    // be incomplete and is read again at twice the size: 512, then 1024.
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

bool IsBareName(std::u16string_view name) {
  return name.find_first_of(u"\\/:") == std::u16string_view::npos;
}

// The name with ".dll" added when its base name has no extension; a trailing "." is dropped.
std::u16string WithDefaultExtension(std::u16string_view name) {
  std::u16string out(name);
  // Dots count only after the last separator: "a.b\foo" becomes "a.b\foo.dll", while "foo.so"
  // stays as it is.
  size_t baseStart = out.find_last_of(u"\\/:");
  baseStart = baseStart == std::u16string::npos ? 0 : baseStart + 1;
  if (!out.empty() && out.back() == u'.') {
    out.pop_back();
  } else if (out.find(u'.', baseStart) == std::u16string::npos) {
    out += u".dll";
  }
  return out;
}

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (internal::UpperUnit(a[i]) != internal::UpperUnit(b[i])) return false;
  }
  return true;
}

std::string BaseName(const std::string& host) {
  auto slash = host.rfind('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

std::string HostFolderOf(const std::string& host) {
  auto slash = host.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

// The host file names of every loaded object, the program first.
std::vector<std::string> LoadedObjects() {
  std::vector<std::string> names;
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<std::string>*>(data);
        out->emplace_back(info->dlpi_name != nullptr ? info->dlpi_name : "");
        return 0;
      },
      &names);
  return names;
}

// A handle for an object already loaded, without changing its load count.
ModuleHandle HandleOfLoaded(const std::string& hostName) {
  // RTLD_NOLOAD still adds a reference, which the dlclose below gives back. The handle therefore
  // lasts only while someone else keeps the object loaded, and passing it to FreeLibrary would
  // drop a reference the caller does not own.
  void* handle = hostName.empty() ? ::dlopen(nullptr, RTLD_LAZY)
                                  : ::dlopen(hostName.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle;
}

// The host file name of a loaded object matching `name` (see GetModuleHandle), or nullopt.
std::optional<std::string> FindLoaded(std::u16string_view name) {
  const bool bare = IsBareName(name);
  const std::u16string wanted = WithDefaultExtension(name);
  const std::string program = ProgramHostPath();
  for (const auto& object : LoadedObjects()) {
    // The program is listed under an empty name, so its real path is compared, yet the empty name
    // is what gets returned and callers must handle it.
    const std::string& path = object.empty() ? program : object;
    if (path.empty() || path[0] != '/') continue;  // the vDSO and the like
    std::u16string candidate = bare ? Utf8ToUtf16(BaseName(path)) : FromHostPath(path);
    if (EqualIgnoringCase(candidate, wanted)) return object;
  }
  return std::nullopt;
}

bool FileExists(const std::string& host) { return ::access(host.c_str(), F_OK) == 0; }

void* Open(const std::string& host) {
  ::dlerror();
  void* handle = ::dlopen(host.c_str(), kLoadFlags);
  if (handle == nullptr) {
    // The text belongs to the dl library and may change with its next call, so it is copied at
    // once.
    const char* error = ::dlerror();
    t_lastError = error != nullptr ? error : "cannot load " + host;
  }
  return handle;
}

// LoadLibrary, with `callerFolder` (host form, may be empty) searched for a bare name after the
// program's folder; files passed over go to *passedOver (may be null).
ModuleHandle Load(std::u16string_view path, const std::string& callerFolder,
                  std::vector<PassedOverLibrary>* passedOver) {
  t_lastError.clear();
  // An embedded null would cut the name short once it is passed on as a C string.
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) {
    t_lastError = "invalid library name";
    return nullptr;
  }
  const std::u16string name = WithDefaultExtension(path);
  if (!IsBareName(name)) {
    std::string host = ToHostPath(name);
    if (host.empty()) {
      t_lastError = "the path names nothing on this host";
      return nullptr;
    }
    // Without a slash dlopen would search its default folders: "C:foo.dll" arrives here as
    // "foo.dll" and needs the working folder in front.
    if (host[0] != '/') {
      // Relative to the working folder, made absolute so the module's file name is full.
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd != nullptr) {
        host = std::string(cwd) + (std::string_view(cwd) == "/" ? "" : "/") + host;
        std::free(cwd);
      }
    }
    return Open(host);
  }

  // Opening the loaded object again under its own name adds a reference, so each load can be
  // matched by one FreeLibrary.
  if (auto loaded = FindLoaded(name)) {
    return Open(loaded->empty() ? ProgramHostPath() : *loaded);
  }
  const std::string hostName = Utf16ToUtf8(name);
  std::string searchFolder;
  {
    // Copied out so the lock is not held during dlopen, which runs library constructors that may
    // call these functions again.
    MutexLock lock(g_libraryMutex);
    searchFolder = g_searchFolder;
  }
  std::vector<std::string> folders;
  // The order of these pushes is the search order: the configured folder, the program's folder,
  // then the caller's.
  if (!searchFolder.empty()) folders.push_back(searchFolder);
  std::string program = ProgramHostPath();
  if (!program.empty()) folders.push_back(HostFolderOf(program));
  if (!callerFolder.empty()) folders.push_back(callerFolder);
  std::string passed;
  for (const auto& folder : folders) {
    std::string candidate = (folder == "/" ? "" : folder) + "/" + hostName;
    if (!FileExists(candidate)) continue;
    std::string reason;
    const std::u16string file = FromHostPath(candidate);
    // A refused candidate does not end the search; its reason is kept for the error text, which
    // shows it only if the last attempt fails too.
    if (CheckLoadTrustFromRoot(file, &reason) == LoadTrust::kTrusted) return Open(candidate);
    passed += "; " + candidate + " was passed over: " + reason;
    if (passedOver != nullptr) passedOver->push_back({file, reason});
  }
  // The host's default search (a bare name never means the current folder there).
  ModuleHandle module = Open(hostName);
  if (module == nullptr) t_lastError += passed;
  return module;
}

}  // namespace

ModuleHandle LoadLibrary(std::u16string_view path) { return Load(path, std::string(), nullptr); }

ModuleHandle LoadLibraryForCaller(std::u16string_view path, const void* addressInCaller) {
  return LoadLibraryForCaller(path, addressInCaller, nullptr);
}

ModuleHandle LoadLibraryForCaller(std::u16string_view path, const void* addressInCaller,
                                  std::vector<PassedOverLibrary>* passedOver) {
  std::string callerFolder;
  Dl_info info;
  // dladdr may report the program by the name it was started with, perhaps a relative one. The
  // caller's folder then stays empty, and the program's folder is searched anyway.
  if (addressInCaller != nullptr && ::dladdr(addressInCaller, &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    callerFolder = HostFolderOf(info.dli_fname);
  }
  return Load(path, callerFolder, passedOver);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  ::dlerror();
  void* address = ::dlsym(module, name);
  if (address == nullptr) return nullptr;
  // dlsym also searches the libraries the module depends on; only the module's own exports count.
  struct link_map* own = nullptr;
  struct link_map* holder = nullptr;
  Dl_info info;
  // Each loaded object has its own link map, so comparing the pointers tells whether this module
  // defines the address. Asking a plugin for "malloc" finds the one in libc and yields null.
  if (::dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr ||
      ::dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
      holder != own) {
    return nullptr;
  }
  return address;
}

bool FreeLibrary(ModuleHandle module) {
  if (module == nullptr) return false;
  return ::dlclose(module) == 0;
}

std::string LastLibraryError() { return t_lastError; }

bool SetLibrarySearchFolder(std::u16string_view folder) {
  std::string host;
  if (!folder.empty()) {
    if (folder.find(u'\0') != std::u16string_view::npos) return false;
    // The conversion comes before the lock, and a folder that cannot be converted leaves the
    // previous setting in place.
    host = ToHostPath(folder);
    if (host.empty()) return false;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
  }
  MutexLock lock(g_libraryMutex);
  g_searchFolder = host;
  return true;
}

std::u16string GetLibrarySearchFolder() {
  // FromHostPath takes the mappings lock while this one is held, so code that holds the mappings
  // lock must not call in here.
  MutexLock lock(g_libraryMutex);
  return g_searchFolder.empty() ? std::u16string() : FromHostPath(g_searchFolder);
}

ModuleHandle GetModuleHandle(std::u16string_view name) {
  if (name.empty()) return HandleOfLoaded("");
  auto loaded = FindLoaded(name);
  if (!loaded) return nullptr;
  return HandleOfLoaded(*loaded);
}

ModuleHandle GetModuleFromAddress(const void* address) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (address == nullptr ||
      ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return nullptr;
  }
  if (map->l_name == nullptr || map->l_name[0] == '\0') return HandleOfLoaded("");
  return HandleOfLoaded(map->l_name);
}

std::u16string GetModuleFileName(ModuleHandle module) {
  if (module == nullptr) return GetProgramFile();
  struct link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  if (map->l_name == nullptr || map->l_name[0] == '\0') return GetProgramFile();
  return FromHostPath(map->l_name);
}

std::u16string GetProgramFile() {
  std::string host = ProgramHostPath();
  return host.empty() ? std::u16string() : FromHostPath(host);
}

}  // namespace platform
