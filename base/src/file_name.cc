#include <kovrane/base/file_name.h>

#include <cstring>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/base/scoped_stack_buffer.h>
#include <kovrane/base/string_utilities.h>

namespace {

constexpr WChar kSep = u'\\';
using Traits = std::char_traits<WChar>;
using View = std::u16string_view;
using PathBuffer = ScopedStackBuffer<KvFileName::kMaxPath * sizeof(WChar)>;

bool IsSep(WChar c) { return c == u'\\' || c == u'/'; }

// White space as the C run-time's iswspace tells it under the current locale.
bool IsSpace(WChar c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return std::iswspace(static_cast<wint_t>(c)) != 0;
}

bool EqualsIgnoringCase(const WString& a, const WString& b) {
  return KvStringUtilities::Wcsicmp(a.c_str(), b.c_str()) == 0;
}

View Trimmed(View text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

View ViewOf(const WChar* text) { return text == nullptr ? View() : View(text); }

bool StartsWith(const WChar* text, size_t n, View prefix) {
  return n >= prefix.size() && Traits::compare(text, prefix.data(), prefix.size()) == 0;
}

// Components of a directory part: separators of either kind, empty components dropped, each
// trimmed of white space.
std::vector<WString> DirectoryComponents(WString directory) {
  for (WChar& c : directory) {
    if (c == u'/') c = kSep;
  }
  std::vector<WString> components;
  KvStringUtilities::Split(directory.c_str(), u"\\", nullptr, components);
  return components;
}

// Where the root of a normalised text ends, as the shell's root skipping finds it: a drive
// "X:\", a share "\\server\share\", the long-path forms "\\?\X:\" and "\\?\UNC\server\share\",
// a lone "\". A drive without its separator ("X:") is a root whose rest stays relative.
struct Root {
  size_t length = 0;
  bool relativeRest = false;
};

Root FindRoot(const WChar* t, size_t n) {
  auto componentEnd = [&](size_t i) {
    while (i < n && t[i] != kSep) ++i;
    return i;
  };
  auto shareEnd = [&](size_t i) {
    i = componentEnd(i);
    if (i < n) {
      i = componentEnd(i + 1);
      if (i < n) ++i;
    }
    return i;
  };
  if (StartsWith(t, n, u"\\\\?\\UNC\\")) return {shareEnd(8), false};
  if (n >= 4 && t[0] == kSep && t[1] == kSep && (t[2] == u'?' || t[2] == u'.') && t[3] == kSep) {
    if (n >= 6 && t[5] == u':') {
      if (n >= 7 && t[6] == kSep) return {7, false};
      return {6, true};
    }
    size_t i = componentEnd(4);
    if (i < n) ++i;
    return {i, false};
  }
  if (n >= 2 && t[0] == kSep && t[1] == kSep) return {shareEnd(2), false};
  if (n >= 2 && t[1] == u':') {
    if (n >= 3 && t[2] == kSep) return {3, false};
    return {2, true};
  }
  if (n >= 1 && t[0] == kSep) return {1, false};
  return {0, true};
}

// Resolves "." and ".." components of t[start, n) in place and returns the new end. A ".." takes
// the component before it away; with none before it, it stays in a relative text and is dropped
// after a root. A trailing separator stays.
size_t Canonicalize(WChar* t, size_t start, size_t n, bool relative) {
  const bool trailing = n > start && t[n - 1] == kSep;
  size_t w = start;
  size_t count = 0;
  auto lastIsDotDot = [&] {
    return w - start >= 2 && t[w - 1] == u'.' && t[w - 2] == u'.' &&
           (w - start == 2 || t[w - 3] == kSep);
  };
  size_t r = start;
  while (r < n) {
    size_t e = r;
    while (e < n && t[e] != kSep) ++e;
    const size_t len = e - r;
    const bool dot = len == 1 && t[r] == u'.';
    const bool dotDot = len == 2 && t[r] == u'.' && t[r + 1] == u'.';
    if (dot) {
      // dropped
    } else if (dotDot && count > 0 && !lastIsDotDot()) {
      size_t p = w;
      while (p > start && t[p - 1] != kSep) --p;
      w = p > start ? p - 1 : start;
      --count;
    } else if (dotDot && !relative) {
      // nothing above the root
    } else {
      if (count > 0) t[w++] = kSep;
      Traits::move(t + w, t + r, len);
      w += len;
      ++count;
    }
    r = e + 1;
  }
  if (trailing && count > 0) t[w++] = kSep;
  return w;
}

// Drops trailing white space and, unless it is to stay, one trailing separator (a lone
// separator stays), until neither is left.
size_t TrimEnd(const WChar* t, size_t start, size_t n, bool keepTrailingSeparator) {
  for (;;) {
    const size_t before = n;
    while (n > start && IsSpace(t[n - 1])) --n;
    if (!keepTrailingSeparator && n - start > 1 && t[n - 1] == kSep) --n;
    if (n == before) return n;
  }
}

// The text after the "file:" prefix rule of the setters: "file:///C:/x" gives "C:/x",
// "file:///x" gives "/x".
const WChar* SkipFilePrefix(const WChar* text) {
  const View v(text);
  if (!v.starts_with(u"file:///")) return text;
  if (v.size() > 9 && v[9] == u':') return text + 8;
  return text + 7;
}

// Splits a normalised text by the C run-time rules of path splitting. False when a part does not
// fit its capacity.
struct Parts {
  View device, directory, basename, extension;
};

bool SplitParts(View t, Parts& parts) {
  parts = Parts();
  if (t.size() >= 2 && t[1] == u':') {
    parts.device = t.substr(0, 2);
    t.remove_prefix(2);
  }
  size_t lastSep = View::npos;
  for (size_t i = t.size(); i-- > 0;) {
    if (IsSep(t[i])) {
      lastSep = i;
      break;
    }
  }
  if (lastSep != View::npos) {
    parts.directory = t.substr(0, lastSep + 1);
    t.remove_prefix(lastSep + 1);
  }
  const size_t dot = t.rfind(u'.');
  if (dot != View::npos) {
    parts.basename = t.substr(0, dot);
    parts.extension = t.substr(dot);
  } else {
    parts.basename = t;
  }
  if (parts.device.size() >= KvFileName::kMaxDevice ||
      parts.directory.size() >= KvFileName::kMaxDirectory ||
      parts.basename.size() >= KvFileName::kMaxBasename ||
      parts.extension.size() >= KvFileName::kMaxExtension) {
    parts = Parts();
    return false;
  }
  if (!parts.device.empty()) parts.device.remove_suffix(1);
  if (!parts.extension.empty()) parts.extension.remove_prefix(1);
  return true;
}

// True when normalising `t` (keeping a trailing separator) gives `t` back, checked
// conservatively: false also for forms that may be normal but need the full rules to tell (a
// leading dot or quote, a long path, "." components of a root).
bool IsNormalForm(View t) {
  const size_t n = t.size();
  if (n == 0 || n >= KvFileName::kLongPathThreshold) return false;
  if (t[0] == u'.' || t[0] == u'"' || IsSpace(t[0]) || IsSpace(t[n - 1])) return false;
  size_t start = 0;  // of the current component
  for (size_t i = 0; i <= n; ++i) {
    const WChar c = i < n ? t[i] : kSep;
    if (c == u'/') return false;
    if (c != kSep) continue;
    const size_t len = i - start;
    // An empty component is a leading separator (or pair) or the end after a trailing one.
    if (len == 0 && i > 1 && i < n) return false;
    if (len == 1 && t[start] == u'.') return false;
    if (len == 2 && t[start] == u'.' && t[start + 1] == u'.') return false;
    start = i + 1;
  }
  return true;
}

// The parts of a path, split from the path itself when it is in normal form, else from its
// normalised text. The parts point into the path or into this object.
struct SplitName {
  WString normal;
  Parts parts;

  explicit SplitName(const WChar* path) {
    const View text = ViewOf(path);
    if (IsNormalForm(text)) {
      SplitParts(text, parts);
      return;
    }
    if (text.empty() || KvFileName::FixPathName(normal, path, true) != KvFileNameStatus::Ok) {
      normal.clear();
    }
    SplitParts(normal, parts);
  }
  SplitName(const SplitName&) = delete;
  SplitName& operator=(const SplitName&) = delete;
};

struct ParsedName {
  WString device, directory, basename, extension;
};

ParsedName Parse(const WChar* path) {
  ParsedName result;
  KvFileName::ParseName(&result.device, &result.directory, &result.basename, &result.extension,
                        path);
  return result;
}

// The name of the device (when `withDevice`) and directory of `path`, as the member BuildName
// makes it of them; a composition in normal form is taken as it stands.
KvFileName DirectoryOf(const WChar* path, bool withDevice) {
  const SplitName split(path);
  const View dev = withDevice ? split.parts.device : View(), dir = split.parts.directory;
  KvFileName result;
  WString composed;
  composed.reserve(2 + dir.size() + 1);
  if (!dev.empty()) {
    composed += dev[0];
    composed += u':';
  }
  if (!dir.empty()) {
    composed += dir;
    if (!IsSep(dir.back())) composed += kSep;
  }
  if (composed.size() >= KvFileName::kMaxBuiltName) return result;
  if (IsNormalForm(composed)) {
    result.assign(std::move(composed));
  } else {
    result.SetName(composed.c_str());
  }
  return result;
}

const WChar* OrNull(const WString& s, bool wanted) { return wanted ? s.c_str() : nullptr; }

const WChar* Pick(const WString& first, const WString& second) {
  return first.empty() ? second.c_str() : first.c_str();
}

int HexValue(WChar c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// ---- Construction and normalisation

KvFileName::KvFileName(const char* text, KovraneCharEncoding encoding) {
  if (encoding == KovraneCharEncoding::Utf8)
    SetNameUtf8(text);
  else
    SetNameA(text);
}

KvFileName::KvFileName(const char* text, bool isUtf8)
    : KvFileName(text, isUtf8 ? KovraneCharEncoding::Utf8 : KovraneCharEncoding::Locale) {}

KvFileName::KvFileName(FileNameParts parts, const WChar* path) {
  const ParsedName p = Parse(path);
  BuildName(OrNull(p.device, parts & PartDevice), OrNull(p.directory, parts & PartDirectory),
            OrNull(p.basename, parts & PartBasename), OrNull(p.extension, parts & PartExtension));
}

KvFileName& KvFileName::SetName(const WChar* text) {
  if (text == nullptr || FixPathName(*this, SkipFilePrefix(text), true) != KvFileNameStatus::Ok) {
    clear();
  }
  return *this;
}

KvFileName& KvFileName::SetNameA(const char* text) {
  WString wide;
  KvStringUtilities::CurrentLocaleCharToWChar(wide, text != nullptr ? text : "");
  return SetName(wide.c_str());
}

KvFileName& KvFileName::SetNameUtf8(const char* text) {
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text != nullptr ? text : "");
  return SetName(wide.c_str());
}

KvFileNameStatus KvFileName::FixPathName(WString& out, const WChar* text,
                                         bool keepTrailingSeparator) {
  if (text == nullptr) return KvFileNameStatus::BadPath;
  if (const View t(text);
      IsNormalForm(t) && (keepTrailingSeparator || t.size() == 1 || t.back() != kSep)) {
    out.assign(t);  // already normal: nothing to do again
    return KvFileNameStatus::Ok;
  }
  const View s = Trimmed(View(text));
  const size_t n = s.size();
  if (n == 0) return KvFileNameStatus::BadPath;

  bool relative = true;
  if (s[0] != u'.' && (IsSep(s[0]) || (n >= 2 && s[1] == u':'))) relative = false;
  if (relative && n >= kMaxPath) return KvFileNameStatus::BadPath;

  // The long-path prefix: "\\?\" before a drive path, "\\?\UNC\" in place of the two leading
  // separators of a share path; a text already in a prefixed form keeps it.
  View prefix;
  size_t skip = 0;
  if (!relative && n >= kLongPathThreshold) {
    const bool twoSeparators = n >= 2 && IsSep(s[0]) && IsSep(s[1]);
    const bool prefixed = twoSeparators && n >= 4 && (s[2] == u'?' || s[2] == u'.') && IsSep(s[3]);
    if (twoSeparators && !prefixed) {
      prefix = u"\\\\?\\UNC\\";
      while (skip < n && IsSep(s[skip])) ++skip;
    } else if (!IsSep(s[0]) && s[1] == u':') {
      prefix = u"\\\\?\\";
    }
  }

  PathBuffer scratch;
  WChar* buf = static_cast<WChar*>(scratch.Allocate((prefix.size() + n + 1) * sizeof(WChar)));
  size_t len = 0;
  Traits::copy(buf, prefix.data(), prefix.size());
  len = prefix.size();

  // A quoted text keeps the separators right after its quote, also behind the prefix it got.
  const size_t body =
      n >= 4 && IsSep(s[0]) && IsSep(s[1]) && (s[2] == u'?' || s[2] == u'.') && IsSep(s[3]) ? 4 : 0;
  const bool quoted = n > body && s[body] == u'"';
  for (size_t i = skip; i < n; ++i) {
    const WChar c = s[i] == u'/' ? kSep : s[i];
    if (c == kSep && i + 1 < n && IsSep(s[i + 1]) && i != 0 &&
        !(quoted && (i == body + 1 || i == body + 2))) {
      continue;
    }
    buf[len++] = c;
  }
  len = TrimEnd(buf, 0, len, keepTrailingSeparator);

  // Trimming can bare a new dot component ("\.  \x\.." gives "\." once trimmed): canonicalise
  // until nothing changes.
  for (size_t before = len + 1; len < kMaxPath && len != before;) {
    before = len;
    const Root root = FindRoot(buf, len);
    if (root.length > 0) {
      len = Canonicalize(buf, root.length, len, root.relativeRest);
    } else {
      size_t run = 0;
      if (buf[0] == u'.') {
        while (run < len && (buf[run] == u'.' || buf[run] == kSep)) ++run;
        // The kept run ends at a component boundary.
        if (run < len) {
          while (run > 0 && buf[run - 1] != kSep) --run;
        }
      }
      len = Canonicalize(buf, run, len, true);
      if (len == 0) buf[len++] = u'.';
    }
    len = TrimEnd(buf, 0, len, keepTrailingSeparator);
    size_t start = 0;
    while (start < len && IsSpace(buf[start])) ++start;
    if (start > 0) {
      Traits::move(buf, buf + start, len - start);
      len -= start;
    }
  }
  if (len == 0) return KvFileNameStatus::BadPath;
  // Canonicalising a relative text can bare a drive ("a\..\C:\x" gives "C:\x"); a long one then
  // takes the prefix an absolute text of its length gets, so normalising it again changes nothing.
  if (relative && len >= kLongPathThreshold && buf[0] != u'.' && !IsSep(buf[0]) && buf[1] == u':') {
    out.assign(u"\\\\?\\");
    out.append(buf, len);
    return KvFileNameStatus::Ok;
  }
  out.assign(buf, len);
  return KvFileNameStatus::Ok;
}

// ---- Parts

void KvFileName::ParseName(WString* device, WString* directory, WString* basename,
                           WString* extension, const WChar* path) {
  if (path == nullptr || *path == 0) return;
  const SplitName split(path);
  const Parts& parts = split.parts;
  if (device != nullptr) device->assign(parts.device);
  if (directory != nullptr) directory->assign(parts.directory);
  if (basename != nullptr) basename->assign(parts.basename);
  if (extension != nullptr) extension->assign(parts.extension);
}

void KvFileName::ParseNameNoClear(WString* device, WString* directory, WString* basename,
                                  WString* extension, const WChar* path) {
  ParsedName p;
  ParseName(&p.device, &p.directory, &p.basename, &p.extension, path);
  if (device != nullptr && !p.device.empty()) *device = p.device;
  if (directory != nullptr && !p.directory.empty()) *directory = p.directory;
  if (basename != nullptr && !p.basename.empty()) *basename = p.basename;
  if (extension != nullptr && !p.extension.empty()) *extension = p.extension;
}

WString KvFileName::GetDevice() const { return GetDevice(c_str()); }
WString KvFileName::GetDevice(const WChar* path) { return WString(SplitName(path).parts.device); }
WString KvFileName::GetExtension() const { return GetExtension(c_str()); }
WString KvFileName::GetExtension(const WChar* path) {
  return WString(SplitName(path).parts.extension);
}
WString KvFileName::GetFileNameWithoutExtension() const {
  return GetFileNameWithoutExtension(c_str());
}
WString KvFileName::GetFileNameWithoutExtension(const WChar* path) {
  return WString(SplitName(path).parts.basename);
}

KvFileName KvFileName::GetDirectoryName() const { return DirectoryOf(c_str(), true); }

WString KvFileName::GetDirectoryName(const WChar* path) { return DirectoryOf(path, true); }

KvFileName KvFileName::GetDirectoryWithoutDevice() const { return DirectoryOf(c_str(), false); }

WString KvFileName::GetDirectoryWithoutDevice(const WChar* path) {
  return DirectoryOf(path, false);
}

WString KvFileName::GetFolderText(std::u16string_view path, bool keepSeparator) {
  const size_t last = path.find_last_of(u"\\/");
  if (last == std::u16string_view::npos) return WString();
  return WString(path.substr(0, keepSeparator ? last + 1 : last));
}

void KvFileName::BuildName(WString& out, const WChar* device, const WChar* directory,
                           const WChar* basename, const WChar* extension) {
  const View dev = ViewOf(device), dir = ViewOf(directory), base = ViewOf(basename),
             ext = ViewOf(extension);
  WString result;
  result.reserve(2 + dir.size() + 1 + base.size() + 1 + ext.size());
  if (!dev.empty()) {
    result += dev[0];
    result += u':';
  }
  if (!dir.empty()) {
    result += dir;
    if (!IsSep(dir.back())) result += kSep;
  }
  result += base;
  if (!ext.empty()) {
    if (ext[0] != u'.') result += u'.';
    result += ext;
  }
  if (result.size() >= kMaxBuiltName) result.clear();
  out = std::move(result);
}

KvFileName& KvFileName::BuildName(const WChar* device, const WChar* directory,
                                  const WChar* basename, const WChar* extension) {
  WString composed;
  BuildName(composed, device, directory, basename, extension);
  return SetName(composed.c_str());
}

bool KvFileName::BuildEntryName(KvFileName& out, const WChar* folder, const WChar* entryName) {
  out.clear();
  const View dir = ViewOf(folder), name = ViewOf(entryName);
  if (name.empty()) return false;
  KvFileName built;
  built.BuildName(nullptr, dir.empty() ? nullptr : folder, entryName, nullptr);
  // Normalising may tidy the folder, never the entry's own name.
  const View text(built);
  const bool named = dir.empty() ? text == name
                                 : text.size() > name.size() && text.ends_with(name) &&
                                       text[text.size() - name.size() - 1] == kSep;
  Parts parts;
  if (!named || !SplitParts(text, parts)) return false;
  out = std::move(built);
  return true;
}

KvFileName& KvFileName::OverrideNameParts(const WChar* path) {
  const ParsedName theirs = Parse(path);
  const ParsedName mine = Parse(c_str());
  return BuildName(Pick(theirs.device, mine.device), Pick(theirs.directory, mine.directory),
                   Pick(theirs.basename, mine.basename), Pick(theirs.extension, mine.extension));
}

KvFileName& KvFileName::SupplyDefaultNameParts(const WChar* path) {
  const ParsedName theirs = Parse(path);
  const ParsedName mine = Parse(c_str());
  return BuildName(Pick(mine.device, theirs.device), Pick(mine.directory, theirs.directory),
                   Pick(mine.basename, theirs.basename), Pick(mine.extension, theirs.extension));
}

// ---- Appending and small operations

KvFileName& KvFileName::AppendToPath(const WChar* component) {
  if (component == nullptr || *component == 0) return *this;
  WString copy = *this;
  if (!copy.empty() && copy.back() != kSep) copy += kSep;
  copy += component;
  return SetName(copy.c_str());
}

void KvFileName::AppendToPath(WString& path, const WChar* component) {
  if (component == nullptr || *component == 0) return;
  WString copy = path;
  if (!copy.empty() && copy.back() != kSep) copy += kSep;
  copy += component;
  FixPathName(path, copy.c_str(), true);
}

KvFileName& KvFileName::AppendExtension(const WChar* extension) {
  if (extension == nullptr || *extension == 0) return *this;
  WString copy = *this;
  if (copy.empty() || copy.back() != u'.') copy += u'.';
  copy += extension;
  return SetName(copy.c_str());
}

KvFileName& KvFileName::AppendSeparator() {
  AppendSeparator(*this);
  return *this;
}

void KvFileName::AppendSeparator(WString& path) {
  if (path.empty() || path.back() != kSep) path += kSep;
}

KvFileName KvFileName::Combine(std::initializer_list<const WChar*> components) const {
  KvFileName result = *this;
  for (const WChar* component : components) result.AppendToPath(component);
  return result;
}

KvFileName& KvFileName::PopDir() {
  size_t end = size();
  if (end > 0 && (*this)[end - 1] == kSep) --end;
  while (end > 0 && (*this)[end - 1] != kSep) --end;
  resize(end > 0 ? end - 1 : 0);
  return *this;
}

KvFileName& KvFileName::RemoveQuotes() {
  if (empty() || front() != u'"') return *this;
  erase(0, 1);
  if (!empty() && back() == u'"') pop_back();
  return *this;
}

bool KvFileName::IsAbsolutePath() const {
  if (empty()) return false;
  return front() == kSep || (size() > 2 && (*this)[1] == u':');
}

WString KvFileName::Abbreviate(uint64_t maxChars) const {
  if (size() <= maxChars || maxChars <= 4) return *this;
  const size_t room = static_cast<size_t>(maxChars - 4);
  WString result = u"...";
  for (size_t i = 1; i < size(); ++i) {
    if ((*this)[i] == kSep && size() - i <= room) {
      result.append(*this, i, WString::npos);
      return result;
    }
  }
  result.append(*this, size() - room, WString::npos);
  return result;
}

// ---- Relative paths

void KvFileName::FindRelativePath(WString& out, const WChar* target, const WChar* base) {
  WString baseDevice, baseDirectory;
  ParseName(&baseDevice, &baseDirectory, nullptr, nullptr, base);
  const ParsedName t = Parse(target);
  if (!EqualsIgnoringCase(baseDevice, t.device)) {
    out.assign(ViewOf(target));
    return;
  }
  const std::vector<WString> b = DirectoryComponents(baseDirectory);
  const std::vector<WString> c = DirectoryComponents(t.directory);
  size_t common = 0;
  while (common < b.size() && common < c.size() && EqualsIgnoringCase(b[common], c[common])) {
    ++common;
  }
  WString directory;
  for (size_t i = common; i < b.size(); ++i) directory += u"..\\";
  for (size_t i = common; i < c.size(); ++i) {
    directory += c[i];
    directory += kSep;
  }
  BuildName(out, nullptr, directory.c_str(), t.basename.c_str(), t.extension.c_str());
}

KovraneStatus KvFileName::ResolveRelativePath(WString& out, const WChar* relative,
                                              const WChar* base) {
  WString baseDevice, baseDirectory;
  ParseName(&baseDevice, &baseDirectory, nullptr, nullptr, base);
  const ParsedName r = Parse(relative);
  if (!r.device.empty()) {
    out.assign(ViewOf(relative));
    return KovraneStatus::SUCCESS;
  }
  std::vector<WString> stack = DirectoryComponents(baseDirectory);
  for (const WString& component : DirectoryComponents(r.directory)) {
    if (component == u".") continue;
    if (component == u"..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(component);
  }
  WString directory;
  if (!baseDirectory.empty() && IsSep(baseDirectory[0])) directory += kSep;
  for (const WString& component : stack) {
    directory += component;
    directory += kSep;
  }
  BuildName(out, baseDevice.c_str(), directory.c_str(), r.basename.c_str(), r.extension.c_str());
  return KovraneStatus::SUCCESS;
}

// ---- Conversions and URIs

char* KvFileName::GetNameA(char* buffer, uint64_t size) const {
  return KvStringUtilities::WCharToCurrentLocaleChar(buffer, c_str(), static_cast<size_t>(size));
}

Utf8String KvFileName::GetNameUtf8() const {
  Utf8String result;
  KvStringUtilities::WCharToUtf8(result, c_str());
  return result;
}

Utf8String KvFileName::GetUri() const {
  View text = *this;
  WString share;
  if (text.starts_with(u"\\\\?\\UNC\\")) {
    share = u"\\\\";
    share += text.substr(8);
    text = share;
  } else if (text.starts_with(u"\\\\?\\")) {
    text.remove_prefix(4);
  }
  Utf8String path;
  KvStringUtilities::WCharToUtf8(path, text.data(), text.size());
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  Utf8String uri = path.starts_with('/') ? "file://" : "file:///";
  uri += path;
  return uri;
}

WString KvStringUtilities::ParseFileURI(const WChar* uri, const WChar* /*second*/) {
  View rest = ViewOf(uri);
  if (rest.size() < 5 || KvStringUtilities::Wcsnicmp(rest.data(), u"file:", 5) != 0)
    return WString();
  rest.remove_prefix(5);
  WString encoded;
  if (rest.starts_with(u"//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find(u'/');
    const View host = rest.substr(0, slash);
    const View path = slash == View::npos ? View() : rest.substr(slash);
    if (!host.empty() && !EqualsIgnoringCase(WString(host), u"localhost")) {
      encoded = u"//";
      encoded += host;
    }
    encoded += path;
  } else {
    encoded.assign(rest);
  }
  // Percent escapes are UTF-8 bytes; an escaped zero stays as written, so that it cannot cut the
  // path short.
  Utf8String text;
  KvStringUtilities::WCharToUtf8(text, encoded.c_str(), encoded.size());
  Utf8String bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(static_cast<unsigned char>(text[i + 1]));
      const int low = HexValue(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0 && (high | low) != 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  WString path;
  KvStringUtilities::Utf8ToWChar(path, bytes.c_str(), bytes.size());
  // "/C:/x" names the drive path "C:/x".
  if (path.size() >= 3 && path[0] == u'/' && path[2] == u':') path.erase(0, 1);
  for (WChar& c : path) {
    if (c == u'/') c = kSep;
  }
  return path;
}
