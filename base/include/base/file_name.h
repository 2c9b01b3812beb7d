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

#include <cstdint>
#include <initializer_list>

#include "base/strings.h"
#include "base/types.h"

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
  // The name built from the parts of `path` that `parts` selects (3: its folder, 12: its file name).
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

  // Composes the parts (any may be null) and sets the name from the composition, as the setters
  // do (an empty composition, or one longer than 1039 characters, leaves the name empty).
  KvFileName& BuildName(const WChar* device, const WChar* directory, const WChar* basename,
                        const WChar* extension);
  // Composes into `out` without normalising: device letter and ":", the directory followed by "\"
  // unless it ends with a separator, the base name, "." unless the extension begins with one and
  // the extension. Empty when the result does not fit 1040 characters with the terminator.
  static void BuildName(WString& out, const WChar* device, const WChar* directory,
                        const WChar* basename, const WChar* extension);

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
  // The Windows-form path of a "file:" URI, percent escapes decoded ("C:\a b\x.txt" for
  // "file:///C:/a%20b/x.txt", "\\srv\share\x" for "file:////srv/share/x" or "file://srv/share/x");
  // empty for null or empty text and for any other scheme. `second` is accepted and never read.
  static WString ParseFileURI(const WChar* uri, const WChar* second);
};
