/*
 * Gives names and paths their Windows meaning without touching the file system, apart from asking
 * the Env for the working folder. UpperUnit supplies the case folding for listing order and
 * pattern matching. MatchesFindPattern upper-cases the name, translates the pattern into DOS
 * wildcards and lets Matcher compare the two by recursion with remembered results. GetFullPathName
 * first turns its input into a rooted path, then splits it at the root and resolves "." and ".."
 * in the rest.
 */
#include <kovrane/platform/path_services.h>

#include <unicode/uchar.h>

#include <cerrno>
#include <vector>

#include <kovrane/platform/env.h>
#include "posix_env.h"

namespace platform {

char16_t internal::UpperUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  // A lone half of a surrogate pair has no case of its own, so both halves pass through unchanged.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  UChar32 upper = u_toupper(c);
  // The result must fit one unit, so lengths never change: U+00DF stays as it is and does not
  // become "SS".
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

bool LessInListingOrder(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t ua = internal::UpperUnit(a[i]);
    char16_t ub = internal::UpperUnit(b[i]);
    // Upper-casing moves letters below "_": "ab" comes before "a_" because 0x42 is less than 0x5F.
    if (ua != ub) return ua < ub;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Names that differ only in case still need a fixed order, so the raw units decide: "A" comes
  // before "a". Only identical names compare as equal.
  return a < b;
}

namespace {

// The pattern's characters after FindFirstFileExW's translation to the DOS wildcards.
constexpr char16_t kDosStar = 0xF001;  // "*" before "."
constexpr char16_t kDosQm = 0xF002;    // "?"
constexpr char16_t kDosDot = 0xF003;   // "." before "*", "?" or the end

std::u16string Translate(std::u16string_view pattern) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    // The end of the pattern reads as a null, which turns a final "." into kDosDot: "*." becomes
    // kDosStar and kDosDot.
    char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : u'\0';
    if (c == u'?') {
      out.push_back(kDosQm);
    } else if (c == u'*' && next == u'.') {
      out.push_back(kDosStar);
    } else if (c == u'.' && (next == u'*' || next == u'?' || next == u'\0')) {
      out.push_back(kDosDot);
    } else {
      out.push_back(internal::UpperUnit(c));
    }
  }
  return out;
}

// Tells whether the pattern from position p matches the name from position n. Both strings must
// already be upper-cased and translated. Each pair (p, n) is worked out once, so several stars
// cost no exponential time.
class Matcher {
 public:
  Matcher(std::u16string name, std::u16string pattern)
      : name_(std::move(name)),
        pattern_(std::move(pattern)),
        memo_((pattern_.size() + 1) * (name_.size() + 1), -1) {
    lastDot_ = name_.rfind(u'.');
  }

  bool Match(size_t p, size_t n) {
    // A row holds name length plus one cells: with a name of 3 units, (2, 1) is cell 2 * 4 + 1 =
    // 9. The reference survives the recursion because memo_ is never resized.
    signed char& m = memo_[p * (name_.size() + 1) + n];
    if (m < 0) m = Compute(p, n) ? 1 : 0;
    return m == 1;
  }

 private:
  bool Compute(size_t p, size_t n) {
    const size_t size = name_.size();
    if (p == pattern_.size()) return n == size;
    char16_t c = pattern_[p];
    switch (c) {
      case u'*':
        for (size_t k = n; k <= size; ++k)
          if (Match(p + 1, k)) return true;
        return false;
      case kDosStar: {
        // Stops at the last dot, so "*." matches "foo" but not "foo.txt": there the star can take
        // at most "foo", and "txt" is left over. Past the last dot, or without one, it may run to
        // the end.
        size_t limit = (lastDot_ == std::u16string::npos || lastDot_ < n) ? size : lastDot_;
        for (size_t k = n; k <= limit; ++k)
          if (Match(p + 1, k)) return true;
        return false;
      }
      case kDosQm:
        if (n < size && name_[n] != u'.' && Match(p + 1, n + 1)) return true;
        return (n == size || name_[n] == u'.') && Match(p + 1, n);
      case kDosDot:
        // Matches a real dot, or nothing at the end of the name, which is how a name without an
        // extension can match.
        if (n < size && name_[n] == u'.') return Match(p + 1, n + 1);
        return n == size && Match(p + 1, n);
      default:
        return n < size && name_[n] == c && Match(p + 1, n + 1);
    }
  }

  // Declared before memo_ because members are initialised in this order and memo_ takes its size
  // from both strings.
  std::u16string name_, pattern_;
  std::vector<signed char> memo_;
  size_t lastDot_;
};

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The root of a full path ("C:" or "\\server\share") and the rest after it.
void SplitRoot(std::u16string_view full, std::u16string* root, std::u16string* rest) {
  if (full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\') {
    size_t server = full.find(u'\\', 2);
    // For "\\server\share\x" the root ends at the third single separator, leaving "\x"; with no
    // share the whole path is the root.
    size_t share = server == std::u16string_view::npos ? server : full.find(u'\\', server + 1);
    size_t end = share == std::u16string_view::npos ? full.size() : share;
    *root = std::u16string(full.substr(0, end));
    *rest = std::u16string(full.substr(end));
  } else if (internal::HasDrive(full)) {
    *root = std::u16string(full.substr(0, 2));
    *rest = std::u16string(full.substr(2));
  } else {
    root->clear();
    *rest = std::u16string(full);
  }
}

}  // namespace

bool MatchesFindPattern(std::u16string_view name, std::u16string_view pattern) {
  // "*.*" matches names without a dot as well, so it is answered here together with "*".
  if (pattern == u"*" || pattern == u"*.*") return true;
  std::u16string upperName(name);
  for (auto& c : upperName) c = internal::UpperUnit(c);
  return Matcher(std::move(upperName), Translate(pattern)).Match(0, 0);
}

Status GetFullPathName(Env* env, std::u16string_view path, std::u16string* fullPath) {
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) {
    return Status(ErrorCause::kInvalidName, EINVAL);
  }
  std::u16string p(path);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  // A path with this prefix is taken literally: its "." and ".." parts stay as they are.
  if (p.starts_with(u"\\\\?\\")) {
    *fullPath = p;
    return Status();
  }

  std::u16string combined;
  if (p.starts_with(u"\\\\")) {
    combined = p;
  } else if (internal::HasDrive(p) && p.size() > 2 && p[2] == u'\\') {
    combined = p;
  } else {
    std::u16string cwd;
    if (Status s = env->GetWorkingFolder(&cwd); !s) return s;
    std::u16string cwdRoot, cwdRest;
    SplitRoot(cwd, &cwdRoot, &cwdRest);
    if (internal::HasDrive(p)) {
      // "C:x": relative to the working folder when that is on the same drive.
      const bool sameDrive = internal::HasDrive(cwdRoot) &&
                             internal::UpperUnit(cwdRoot[0]) == internal::UpperUnit(p[0]);
      // With the working folder "C:\w", "C:x" gives "C:\w\x", while "D:x" gives "D:\x" because no
      // folder is kept for other drives.
      combined = sameDrive ? (p.size() == 2 ? cwd : cwd + u"\\" + p.substr(2))
                           : std::u16string(p.substr(0, 2)) + u"\\" + p.substr(2);
    } else if (p[0] == u'\\') {
      combined = cwdRoot + p;
    } else {
      combined = cwd + u"\\" + p;
    }
  }

  std::u16string root, rest;
  SplitRoot(combined, &root, &rest);
  const bool trailing = !rest.empty() && IsSeparator(rest.back());
  std::vector<std::u16string> parts;
  size_t start = 0;
  // Empty parts are dropped, which also removes doubled separators left by the joins above. A ".."
  // at the root has nothing to remove and is ignored: "C:\..\a\.\b" becomes "C:\a\b".
  while (start <= rest.size()) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string part = rest.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::u16string out = root;
  for (const auto& part : parts) out += u"\\" + part;
  const bool share = root.starts_with(u"\\\\");
  // A bare drive needs its backslash, since "C:" alone would mean a working folder; a bare share
  // stands without one.
  if (trailing || (parts.empty() && !share)) out += u"\\";
  *fullPath = std::move(out);
  return Status();
}

}  // namespace platform
