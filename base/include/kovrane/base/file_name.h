// KvFileName: a wide string that holds a Windows path in one normal form.
//
// Normal form (what FixPathName produces): backslashes only; no run of separators except a leading
// pair (a share "\\server\share") and up to two separators right after a leading double quote;
// for texts shorter than 260 characters no "." or ".." component after the root (a leading run of
// them in a relative text stays); an absolute drive path of 248 characters or more carries the
// long-path prefix "\\?\", a share path of that length "\\?\UNC\"; a trailing separator only when
// the caller asked for it; no white space at either end.
//
// Every setter below leaves the text in normal form; a text that normalisation refuses leaves the
// name empty. Text assigned through the WString members stays exactly as assigned. Ordering and
// equality are those of WString (code-unit order, case-sensitive). A KvFileName is a plain value:
// share one between threads only under the caller's lock.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

// Result of the file-name and file-system operations: 0 is success.
enum class KvFileNameStatus : uint32_t {
  Ok = 0,
  BadPath = 1,          // null, empty, too long or uncanonicalisable path
  PathExists = 2,       // the folder to create exists already
  CreateFailed = 3,     // making a folder, the temporary-folder name or a temporary file failed
  NotFound = 4,         // the file or folder does not exist or its attributes cannot be read
  DeleteFailed = 5,     // a delete failed
  AccessDenied = 6,     // access denied or sharing violation
  RemoveDirFailed = 7,  // an emptied folder cannot be removed
  OtherError = 0x8000,  // any other failure
};

// The access to test, as the C run-time access test takes it.
enum class KvFileNameAccess : uint32_t {
  Exists = 0,
  Write = 2,
  Read = 4,
  ReadWrite = 6,
};

class KvFileName : public WString {
 public:
  // Bit flags naming the parts of a path.
  enum FileNameParts : uint32_t {
    PartDevice = 1,
    PartDirectory = 2,
    PartBasename = 4,
    PartExtension = 8,
    PartDeviceAndDirectory = 3,
    PartBasenameAndExtension = 12,
  };

  // Lengths: relative paths must be shorter than kMaxPath; only texts shorter than it are
  // canonicalised; absolute paths from kLongPathThreshold on get the long-path prefix.
  static constexpr size_t kMaxPath = 260;
  static constexpr size_t kLongPathThreshold = 248;
  // Part capacities when splitting and building, each including the terminator.
  static constexpr size_t kMaxDevice = 260;
  static constexpr size_t kMaxDirectory = 1040;
  static constexpr size_t kMaxBasename = 260;
  static constexpr size_t kMaxExtension = 260;
  static constexpr size_t kMaxBuiltName = 1040;

  KvFileName() = default;
  // SetNameUtf8 when encoding is Utf8 (or isUtf8), else SetNameA.
  KvFileName(const char* text, KovraneCharEncoding encoding);
  KvFileName(const char* text, bool isUtf8);
  // The name built from the parts of `path` that `parts` selects (3: its folder, 12: its file
  // name).
  KvFileName(FileNameParts parts, const WChar* path);

  // Setters: a "file:///" prefix is dropped (see SetName), then the text is normalised keeping a
  // trailing separator. A null wide text, and any text that normalisation refuses (empty, white
  // space only, relative of 260 characters or more), leave the name empty. Return the name.
  KvFileName& SetName(const WChar* text);
  // Text in the system code page.
  KvFileName& SetNameA(const char* text);
  KvFileName& SetNameUtf8(const char* text);

  // The normalisation. Ok with `out` in normal form; BadPath (out untouched) for a null, empty or
  // white-space text or a relative text of 260 characters or more. Makes no heap allocation of its
  // own for texts shorter than 260 characters (out grows only when its capacity is too small).
  static KvFileNameStatus FixPathName(WString& out, const WChar* text, bool keepTrailingSeparator);

  // ---- Parts

  // Splits the normalised `path` into device (drive letter without its colon), directory (up to
  // and including the last separator), base name and extension (without its dot). Any output may
  // be null. A null or empty path touches no output; a part that does not fit its capacity, or a
  // path that cannot be normalised, empties all four.
  static void ParseName(WString* device, WString* directory, WString* basename, WString* extension,
                        const WChar* path);
  // The same, but an output whose part is empty keeps its previous content.
  static void ParseNameNoClear(WString* device, WString* directory, WString* basename,
                               WString* extension, const WChar* path);

  WString GetDevice() const;
  static WString GetDevice(const WChar* path);
  WString GetExtension() const;
  static WString GetExtension(const WChar* path);
  WString GetFileNameWithoutExtension() const;
  static WString GetFileNameWithoutExtension(const WChar* path);
  // Device and directory, ending with a separator ("C:\a\" for "C:\a\b.txt"); empty when the path
  // has neither.
  KvFileName GetDirectoryName() const;
  static WString GetDirectoryName(const WChar* path);
  // The directory alone ("\a\").
  KvFileName GetDirectoryWithoutDevice() const;
  static WString GetDirectoryWithoutDevice(const WChar* path);
  // The folder of `path` by its text alone, whatever its length (GetDirectoryName empties a
  // directory too long for its part): everything before the last separator, with it when
  // `keepSeparator` ("C:\a\" or "C:\a" for "C:\a\b.txt"); empty when there is no separator.
  static WString GetFolderText(std::u16string_view path, bool keepSeparator);

  // Composes the parts (any may be null) and sets the name from the composition, as the setters
  // do (an empty composition, or one longer than 1039 characters, leaves the name empty).
  KvFileName& BuildName(const WChar* device, const WChar* directory, const WChar* basename,
                        const WChar* extension);
  // Composes into `out` without normalising: device letter and ":", the directory followed by "\"
  // unless it ends with a separator, the base name, "." unless the extension begins with one and
  // the extension. Empty when the result does not fit 1040 characters with the terminator.
  static void BuildName(WString& out, const WChar* device, const WChar* directory,
                        const WChar* basename, const WChar* extension);
  // The path of the entry `entryName` of `folder` as a folder walk names it: the member
  // BuildName of the folder and the entry's name. True when that path fits the parts of a file
  // name and ends with one separator and the entry's name as it stands; false, with `out`
  // empty, when it is too long for them (the composition needs kMaxBuiltName characters or more,
  // or a part does not fit) or normalising would make it name something else (a name that ends
  // in white space).
  static bool BuildEntryName(KvFileName& out, const WChar* folder, const WChar* entryName);

  // Each part from `path` when it has it, else the name's own; then rebuilt.
  KvFileName& OverrideNameParts(const WChar* path);
  // Each part of the name when it has it, else the one of `path`; then rebuilt.
  KvFileName& SupplyDefaultNameParts(const WChar* path);

  // ---- Appending and small operations

  // Appends "\" (unless the text ends with one) and the component, then normalises. A null or
  // empty component changes nothing. The member form leaves the name empty when normalisation
  // refuses the result; the static form leaves `path` unchanged then.
  KvFileName& AppendToPath(const WChar* component);
  static void AppendToPath(WString& path, const WChar* component);
  // Appends "." (unless the text ends with one) and the extension, given without its dot.
  KvFileName& AppendExtension(const WChar* extension);
  // Appends "\" unless the text ends with one (an empty name becomes "\"). No normalisation.
  KvFileName& AppendSeparator();
  static void AppendSeparator(WString& path);
  // A copy of the name with each component appended in turn by AppendToPath.
  KvFileName Combine(std::initializer_list<const WChar*> components) const;

  // Drops the last component and the separator before it ("C:\a\b" and "C:\a\b\" give "C:\a",
  // "C:\a" gives "C:", a name without a separator but at its start becomes empty).
  KvFileName& PopDir();
  // Removes a leading double quote and then a trailing one.
  KvFileName& RemoveQuotes();
  // True when the name begins with "\" or has more than two characters and ":" second.
  bool IsAbsolutePath() const;
  // A form of at most maxChars - 1 characters for display: "..." and the longest tail that begins
  // at a separator, else "..." and the last maxChars - 4 characters. The whole name when it is
  // short enough or maxChars is 4 or less.
  WString Abbreviate(uint64_t maxChars) const;

  // ---- Relative paths

  // `out` is `target` relative to the folder `base` ("..\c\f.txt" for base "C:\a\b\" and target
  // "C:\a\c\f.txt"); `target` unchanged when the devices differ. Names compare ignoring case.
  static void FindRelativePath(WString& out, const WChar* target, const WChar* base);
  // `out` is `relative` resolved against the folder `base`; `relative` unchanged when it has a
  // device of its own. Always SUCCESS.
  static KovraneStatus ResolveRelativePath(WString& out, const WChar* relative, const WChar* base);

  // ---- Conversions

  // The name in the system code page into `buffer` (size bytes, terminated, cut at a character
  // boundary when too long). Returns the buffer.
  char* GetNameA(char* buffer, uint64_t size) const;
  char* GetNameA(char* buffer) const { return GetNameA(buffer, kMaxPath); }
  Utf8String GetNameUtf8() const;
  // "file:///C:/a b/x.txt" for "C:\a b\x.txt", "file:////srv/share/x" for "\\srv\share\x";
  // "file:///" for an empty name. Nothing is percent-encoded.
  Utf8String GetUri() const;
  // KvStringUtilities::ParseFileURI (string_utilities.h) is the inverse.

  // ---- File-system operations (file_system.cc). Paths are Windows-form, normalised with
  // FixPathName; sharing violations of Windows are not emulated. Any thread may call them; the
  // only shared state is the cache of slow network servers of DoesPathExist, which has its own
  // lock.
  // A share path ("\\server\share\...") whose server failed slowly (over 5 s) within the last
  // 20 minutes is answered false at once.
  static bool DoesPathExist(const WChar* path);
  static bool IsDirectory(const WChar* path);  // links followed
  static bool IsDirectory(const KvFileName& name) { return IsDirectory(name.c_str()); }
  static bool IsFileReadOnly(const WChar* path);
  static bool IsFileReadOnly(const KvFileName& name) { return IsFileReadOnly(name.c_str()); }
  static bool IsSymbolicLink(const WChar* path);
  static bool IsSymbolicLink(const KvFileName& name) { return IsSymbolicLink(name.c_str()); }
  // Ok, NotFound, or AccessDenied when the access is not granted.
  static KvFileNameStatus CheckAccess(const WChar* path, KvFileNameAccess mode);
  static KvFileNameStatus CheckAccess(const KvFileName& name, KvFileNameAccess mode) {
    return CheckAccess(name.c_str(), mode);
  }

  static KvFileNameStatus SetFileReadOnly(const WChar* path, bool readOnly);
  static KvFileNameStatus SetFileReadOnly(const KvFileName& name, bool readOnly) {
    return SetFileReadOnly(name.c_str(), readOnly);
  }
  // The size of the file (of a link's final target); NotFound, or OtherError for a broken link.
  static KvFileNameStatus GetFileSize(uint64_t& size, const WChar* path);
  static KvFileNameStatus GetFileSize(uint64_t& size, const KvFileName& name) {
    return GetFileSize(size, name.c_str());
  }
  // Creation (status change on Linux), access and write times; any output may be null.
  static KvFileNameStatus GetFileTime(int64_t* created, int64_t* accessed, int64_t* written,
                                      const WChar* path);
  static KvFileNameStatus GetFileTime(int64_t* created, int64_t* accessed, int64_t* written,
                                      const KvFileName& name) {
    return GetFileTime(created, accessed, written, name.c_str());
  }
  // Sets the access and write times; a null pointer leaves that time. NotFound when the file
  // cannot be opened for writing.
  static KvFileNameStatus SetFileTime(const WChar* path, const int64_t* accessed,
                                      const int64_t* written);
  static KvFileNameStatus SetFileTime(const KvFileName& name, const int64_t* accessed,
                                      const int64_t* written) {
    return SetFileTime(name.c_str(), accessed, written);
  }

  // Copies a file; the copy is never read-only. AccessDenied, NotFound or OtherError.
  static KvFileNameStatus KvCopyFile(const WChar* from, const WChar* to, bool failIfExists);
  static KvFileNameStatus KvCopyFile(const KvFileName& from, const KvFileName& to,
                                     bool failIfExists) {
    return KvCopyFile(from.c_str(), to.c_str(), failIfExists);
  }
  // Moves a file or folder, never replacing the target; tries retries + 1 times, one second
  // apart. OtherError when every attempt failed.
  static KvFileNameStatus KvMoveFile(const WChar* from, const WChar* to, int retries);
  static KvFileNameStatus KvMoveFile(const KvFileName& from, const KvFileName& to, int retries) {
    return KvMoveFile(from.c_str(), to.c_str(), retries);
  }
  // Deletes a file, read-only ones too. NotFound, or DeleteFailed (attributes restored).
  static KvFileNameStatus KvDeleteFile(const WChar* path);
  static KvFileNameStatus KvDeleteFile(const KvFileName& name) {
    return KvDeleteFile(name.c_str());
  }
  // Makes the folder and every missing parent. PathExists when something of that name exists,
  // CreateFailed when a level cannot be made.
  static KvFileNameStatus CreateNewDirectory(const WChar* path);
  // Deletes everything in the folder (links inside are removed, never followed). NotFound when
  // it does not exist; the first failing entry's status otherwise.
  static KvFileNameStatus EmptyDirectory(const WChar* path);
  // EmptyDirectory, then removes the folder (RemoveDirFailed when that fails).
  static KvFileNameStatus EmptyAndRemoveDirectory(const WChar* path);
  // Copies the files of `from` into the new folder `to` (PathExists when it exists), sub-folders
  // too when `recurse`.
  static KvFileNameStatus CloneDirectory(const WChar* from, const WChar* to, bool recurse);
  // The full path of `path` over the working folder (not normalised); OtherError with `out` =
  // path when it cannot be made.
  static KvFileNameStatus KvGetFullPathName(WString& out, const WChar* path);
  // Replaces the name by its full path on success.
  static KvFileNameStatus KvGetFullPathName(KvFileName& name);
  // The final target of the link chain from `path`: SUCCESS when at least one link was read. A
  // relative target counts from the link's own folder.
  static KovraneStatus GetTargetOfSymbolicLink(KvFileName& target, const WChar* path);
  // The target of the link `path`; with followChain, the end of the chain.
  static KovraneStatus GetTargetOfSymbolicLink(KvFileName& target, const WChar* path,
                                               bool followChain);

  // The operations reach the host through platform::Env::Current() and read time and wait on
  // KvClock::Get().

  // Member twins: the same operations on the name's own text.
  bool IsDirectory() const { return IsDirectory(c_str()); }
  bool IsFileReadOnly() const { return IsFileReadOnly(c_str()); }
  bool IsSymbolicLink() const { return IsSymbolicLink(c_str()); }
  KvFileNameStatus CheckAccess(KvFileNameAccess mode) const { return CheckAccess(c_str(), mode); }
  KvFileNameStatus SetFileReadOnly(bool readOnly) const {
    return SetFileReadOnly(c_str(), readOnly);
  }
  KvFileNameStatus GetFileSize(uint64_t& size) const { return GetFileSize(size, c_str()); }
  KvFileNameStatus GetFileTime(int64_t* created, int64_t* accessed, int64_t* written) const {
    return GetFileTime(created, accessed, written, c_str());
  }
  KvFileNameStatus SetFileTime(const int64_t* accessed, const int64_t* written) const {
    return SetFileTime(c_str(), accessed, written);
  }
  KvFileNameStatus KvDeleteFile() const { return KvDeleteFile(c_str()); }
  KvFileNameStatus KvGetFullPathName() { return KvGetFullPathName(*this); }
};

namespace KovraneR0200 {
using ::KvFileName;
using ::KvFileNameAccess;
using ::KvFileNameStatus;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
