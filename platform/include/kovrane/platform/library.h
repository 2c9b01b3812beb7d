// Loading shared libraries, shaped like the Windows loader calls the system makes
// (LoadLibraryW, GetProcAddress, FreeLibrary, SetDllDirectoryW, GetModuleHandleW,
// GetModuleHandleExW by address, GetModuleFileNameW).
//
// Libraries are ELF shared objects that keep their Windows file names ("X.dll"). They are loaded
// with dlopen(RTLD_NOW | RTLD_LOCAL), so each keeps its symbols to itself as a DLL does. Paths
// are Windows-form UTF-16 text; file names handed back are in Windows form ("C:\opt\x.dll").
//
// A bare name (no folder) is looked for as Windows does it, minus the current folder: an
// already loaded library of that base name (ignoring case), the library search folder set with
// SetLibrarySearchFolder, the program's folder, then the host's default search. A file found in
// one of those folders is loaded only when it and every folder above it pass
// CheckLoadTrustFromRoot (load_trust.h), as others could otherwise have put it there; one that
// does not is passed over for the next place. A name without an extension gets ".dll"; a
// trailing "." means no extension. Libraries a library depends on are found by the host loader
// (the system's libraries carry RPATH $ORIGIN).
//
// All functions are thread-safe. A module handle is the loader's; null means no module.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string>
#include <string_view>
#include <vector>

namespace platform {

using ModuleHandle = void*;

// A library file that the search for a bare name passed over: its path in Windows form, and why
// (CheckLoadTrustFromRoot's reason).
struct PassedOverLibrary {
  std::u16string file;
  std::string reason;
};

// Loads the library `path` (or finds it, see above). The module handle, or null when it cannot
// be loaded (LastLibraryError tells why). Each successful load is matched by one FreeLibrary.
ModuleHandle LoadLibrary(std::u16string_view path);
// The address of the export `name` of `module` itself (not of a library it depends on), or null
// when it has none (or module is null).
void* GetProcAddress(ModuleHandle module, const char* name);
// As LoadLibrary, but a bare name is also looked for in the folder of the library that holds
// `addressInCaller` (the loading library), after the program's folder and before the host's
// default search; a null address, or one in no library file, adds no folder.
ModuleHandle LoadLibraryForCaller(std::u16string_view path, const void* addressInCaller);
// As LoadLibraryForCaller; *passedOver (may be null) receives the files that the search passed
// over, in search order, for the caller's warning lines (also when a later place loads).
ModuleHandle LoadLibraryForCaller(std::u16string_view path, const void* addressInCaller,
                                  std::vector<PassedOverLibrary>* passedOver);
// Whether the library file `path` can be mapped whole by the loader: opened without following a
// link at its name and without waiting on a FIFO (Env::OpenFileNoFollow), it must be a regular
// file holding an ELF shared object of this machine's class and byte order whose program
// headers, and every segment they map from the file, lie within its size. A file cut short would
// otherwise end the process with SIGBUS when the loader touches its missing pages. False, with
// the reason in *reason (may be null; "it is a FIFO", "it is cut short: its segments reach past
// its end"), when it cannot.
bool CheckLibraryFile(std::u16string_view path, std::string* reason);
// Releases one load of `module`. False for a null module or when the loader refuses.
bool FreeLibrary(ModuleHandle module);
// The loader's message for the last failure of LoadLibrary in this thread ("" when none).
std::string LastLibraryError();

// Makes `folder` the library search folder for bare names; an empty folder removes it. Returns
// false for a folder that cannot reach the host (an unmapped share).
bool SetLibrarySearchFolder(std::u16string_view folder);
// The library search folder in force, empty when none.
std::u16string GetLibrarySearchFolder();

// The module already loaded in the process under `name` (GetModuleHandleW): a bare name is
// compared with the base names of the loaded objects ignoring case (".dll" added as above), a
// name with a folder with their whole Windows-form file names ignoring case; an empty name gives
// the program itself. Null when none matches. The load count is not changed.
ModuleHandle GetModuleHandle(std::u16string_view name);
// The module containing the code or data at `address`, or null (load count unchanged).
ModuleHandle GetModuleFromAddress(const void* address);
// The file of `module` in Windows form; null gives the program's own file. Empty on failure.
std::u16string GetModuleFileName(ModuleHandle module);
// The program's own file (/proc/self/exe) in Windows form.
std::u16string GetProgramFile();

}  // namespace platform

KOVRANE_EXPORTS_END
