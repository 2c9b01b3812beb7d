// The Windows registry, read from a file-backed store of our own.
//
// The store is a text file in the format of Windows ".reg" exports:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Kovrane\TesmoBridges\Example]
//   "BridgeLibraryPath"="C:\\opt\\example\\ExampleBridge.dll"
//   "Count"=dword:00000002
//
// String values take the escapes \\ and \"; dword:, hex: and hex(n): values, "[-KEY]" and
// "Name"=- deletions, ";" comments and "\" continuation lines are read as regedit reads them.
// The file is read as UTF-8 (a UTF-8 byte-order mark is skipped) or, after its byte-order mark,
// as UTF-16LE as regedit writes it. It lives at the path of the setting KOVRANE_REGISTRY_FILE,
// default "/etc/kovrane/registry.reg", and is read afresh each time a key is opened under a root
// key; keys opened below an open key see the same snapshot. As HKLM is writable by
// administrators only, a store that its group or others may write to, or that belongs to a user
// other than root and this process's user, is refused (access denied, with the reason in
// RegistryStoreError and once on standard error).
//
// The functions are shaped like the Windows calls (RegOpenKeyExW/A, RegEnumKeyExW,
// RegQueryValueExW, RegCloseKey) and return Windows error codes. Key and value names match
// ignoring case; sub-keys enumerate in the order Windows gives (ordinal after upper-casing each
// UTF-16 unit). The store is read only. All functions are thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// A key handle: one of the root keys below, or a key opened with RegOpenKeyEx.
using RegistryKey = uintptr_t;

inline constexpr RegistryKey kHkeyClassesRoot = 0x80000000;
inline constexpr RegistryKey kHkeyCurrentUser = 0x80000001;
inline constexpr RegistryKey kHkeyLocalMachine = 0x80000002;
inline constexpr RegistryKey kHkeyUsers = 0x80000003;
inline constexpr RegistryKey kHkeyCurrentConfig = 0x80000005;

// Windows error codes the registry functions return.
inline constexpr int32_t kRegistrySuccess = 0;
inline constexpr int32_t kRegistryFileNotFound = 2;  // no such key or value
inline constexpr int32_t kRegistryAccessDenied = 5;  // the store may be written by others
inline constexpr int32_t kRegistryInvalidHandle = 6;
inline constexpr int32_t kRegistryInvalidParameter = 87;
inline constexpr int32_t kRegistryMoreData = 234;  // the buffer is too small
inline constexpr int32_t kRegistryNoMoreItems = 259;
inline constexpr int32_t kRegistryBadStore = 1009;  // the store file cannot be read as ".reg"

// Value types.
inline constexpr uint32_t kRegistryString = 1;        // REG_SZ
inline constexpr uint32_t kRegistryExpandString = 2;  // REG_EXPAND_SZ
inline constexpr uint32_t kRegistryBinary = 3;        // REG_BINARY
inline constexpr uint32_t kRegistryDword = 4;         // REG_DWORD
inline constexpr uint32_t kRegistryMultiString = 7;   // REG_MULTI_SZ
inline constexpr uint32_t kRegistryQword = 11;        // REG_QWORD

// Opens the key `subKey` (backslash-separated, may be empty) below `parent`. 0 with *result set;
// 2 when it does not exist (a missing store file holds no keys below the root keys); 5 for a store
// others may write; 1009 for a store that cannot be read; 6 for a bad parent handle.
int32_t RegOpenKeyEx(RegistryKey parent, std::u16string_view subKey, RegistryKey* result);
// The same with the name as 8-bit text (UTF-8), as the "A" form.
int32_t RegOpenKeyExA(RegistryKey parent, std::string_view subKey, RegistryKey* result);

// The name of sub-key number `index` of `key`. On entry *nameLength is the room in `name` in
// characters, the terminating null included; on success the name is stored with a null and
// *nameLength is its length without it. 0 on success, 259 past the last sub-key, 234 when the
// room is too small (*nameLength unchanged), 6 for a bad handle.
int32_t RegEnumKeyEx(RegistryKey key, uint32_t index, char16_t* name, uint32_t* nameLength);

// Reads the value `valueName` of `key` (empty: the default value "@"). *type (may be null)
// receives its type. A string's data is UTF-16 with a terminating null. With `data` null,
// *dataBytes receives the size needed. 0 on success with *dataBytes the size stored; 234 when
// *dataBytes is too small (it then holds the size needed); 2 when there is no such value; 6 for
// a bad handle; 87 when dataBytes is null.
int32_t RegQueryValueEx(RegistryKey key, std::u16string_view valueName, uint32_t* type, void* data,
                        uint32_t* dataBytes);

// Closes a key opened with RegOpenKeyEx. 0, or 6 for a handle that is not open (root keys
// included: closing them is harmless and also gives 0).
int32_t RegCloseKey(RegistryKey key);

// Why the store was last refused or could not be read, "" when it was read without trouble.
std::string RegistryStoreError();

// Which store file the last read of the store tried when it found none, and why, e.g.
// "/etc/kovrane/registry.reg (the default; KOVRANE_REGISTRY_FILE is not set) does not exist" or
// "<path> (named by KOVRANE_REGISTRY_FILE) cannot be opened: <system error text>"; "" when the
// file was there (read, refused or bad: see RegistryStoreError).
std::string RegistryStoreMissing();

}  // namespace platform

KOVRANE_EXPORTS_END
