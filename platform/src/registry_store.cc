/*
 * Serves read-only registry calls from a ".reg" text file. Opening a key below a root key reads
 * and parses the file afresh into a tree of nodes, and the handle returned shares ownership of
 * that tree, so it goes on seeing the same snapshot whatever later happens to the file. Opening
 * below another handle walks that handle's tree without reading again. One mutex guards the handle
 * table and the last load's error and missing-file notes; the trees are not changed once parsed,
 * so lookups copy the table entry under the lock and then walk without it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/registry.h>
#include <kovrane/platform/unicode.h>
#include "posix_env.h"

namespace platform {

namespace {

// Converts unit by unit, so the length stays the same. Parsing and lookup must both build their
// map keys with this, or names would stop matching regardless of case.
std::u16string Upper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = internal::UpperUnit(c);
  return out;
}

struct Value {
  uint32_t type = kRegistryString;
  std::vector<uint8_t> data;
};

// The maps are keyed by the upper-cased name, while `name` keeps the spelling that first created
// the key, which is what RegEnumKeyEx returns.
struct Node {
  std::u16string name;
  std::map<std::u16string, std::unique_ptr<Node>> children;  // by upper-cased name
  std::map<std::u16string, Value> values;                    // by upper-cased name
};

struct Store {
  Node root;  // children: the hive names
};

// The names must be in upper case: EmptyStore uses them as map keys without converting them, and
// KnownRoot compares them with an upper-cased name.
const std::pair<RegistryKey, const char16_t*> kRoots[] = {
    {kHkeyClassesRoot, u"HKEY_CLASSES_ROOT"},     {kHkeyCurrentUser, u"HKEY_CURRENT_USER"},
    {kHkeyLocalMachine, u"HKEY_LOCAL_MACHINE"},   {kHkeyUsers, u"HKEY_USERS"},
    {kHkeyCurrentConfig, u"HKEY_CURRENT_CONFIG"},
};

// Null for a key that is not a root key; RegOpenKeyEx and RegCloseKey use that to tell root keys
// from handles in g_open.
const char16_t* RootName(RegistryKey key) {
  for (const auto& r : kRoots)
    if (r.first == key) return r.second;
  return nullptr;
}

// `node` points into `store`, so the two must be copied and kept together: the shared pointer is
// what keeps the node alive.
struct OpenKey {
  std::shared_ptr<const Store> store;
  const Node* node;
};

Mutex g_storeMutex;
std::unordered_map<RegistryKey, OpenKey> g_open KV_GUARDED_BY(g_storeMutex);
// Counts up from 4294967296, so a closed handle's number is not given out again and no handle is
// 0, the value RegOpenKeyEx leaves on failure.
RegistryKey g_next KV_GUARDED_BY(g_storeMutex) = RegistryKey(1) << 32;
// At most one of the next two is non-empty: a refused or malformed file sets the error, a file
// that cannot be opened sets the missing note, and a good load clears both.
std::string g_storeError KV_GUARDED_BY(g_storeMutex);
std::string g_storeMissing KV_GUARDED_BY(g_storeMutex);
std::set<std::string> g_reported KV_GUARDED_BY(g_storeMutex);

// Empty parts are dropped, so leading, trailing and doubled backslashes do not matter, and an
// empty path gives no parts, which makes RegOpenKeyEx open the parent itself.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// ---- Reading the ".reg" text

// A store with the root keys and nothing below them.
std::shared_ptr<Store> EmptyStore() {
  auto store = std::make_shared<Store>();
  for (const auto& r : kRoots) {
    auto node = std::make_unique<Node>();
    node->name = r.second;
    store->root.children[r.second] = std::move(node);
  }
  return store;
}

class Parser {
 public:
  Parser(std::u16string text, std::string path) : text_(std::move(text)), path_(std::move(path)) {}

  // The store, or null with *error set.
  std::shared_ptr<Store> Parse(std::string* error) {
    auto store = EmptyStore();
    std::vector<std::u16string> lines = Lines();
    size_t i = 0;
    while (i < lines.size() && Trim(lines[i]).empty()) ++i;
    if (i >= lines.size() || (Trim(lines[i]) != u"Windows Registry Editor Version 5.00" &&
                              Trim(lines[i]) != u"REGEDIT4")) {
      *error = Where(i) + "the first line is not \"Windows Registry Editor Version 5.00\"";
      return nullptr;
    }
    // Null until the first key line and again after a removal, since Remove may free the node it
    // pointed to.
    Node* current = nullptr;
    bool skipping = false;  // inside a "[-KEY]" section
    for (++i; i < lines.size(); ++i) {
      // Kept for the messages: joining continuation lines moves `i` on, and an error should name
      // the line where the value began.
      size_t lineNo = i;
      std::u16string line = Trim(lines[i]);
      // Continuation lines of hex values.
      while (!line.empty() && line.back() == u'\\' && line.find(u"=hex") != std::u16string::npos &&
             i + 1 < lines.size()) {
        // The backslash goes and the next line is joined without its indent, so "01,\" followed by
        // "  02" becomes "01,02".
        line.pop_back();
        line += Trim(lines[++i]);
      }
      // A semicolon starts a comment only at the start of a line; after a value it is part of the
      // text and makes the value malformed.
      if (line.empty() || line[0] == u';') continue;
      if (line[0] == u'[') {
        if (line.back() != u']') {
          *error = Where(lineNo) + "a key line must end with \"]\"";
          return nullptr;
        }
        std::u16string_view key(line);
        key = key.substr(1, key.size() - 2);
        bool remove = !key.empty() && key[0] == u'-';
        if (remove) key.remove_prefix(1);
        auto parts = SplitPath(key);
        // This check lets Make and Remove rely on the first part being one of the nodes EmptyStore
        // created.
        if (parts.empty() || !KnownRoot(parts[0])) {
          *error = Where(lineNo) + "unknown root key";
          return nullptr;
        }
        if (remove) {
          Remove(store->root, parts);
          current = nullptr;
          skipping = true;
        } else {
          current = Make(store->root, parts);
          skipping = false;
        }
        continue;
      }
      // Values under a removed key are passed over unparsed until the next key line, so even
      // malformed ones raise no error there.
      if (skipping) continue;
      if (current == nullptr) {
        *error = Where(lineNo) + "a value before the first key";
        return nullptr;
      }
      if (!ParseValue(line, current, error)) {
        *error = Where(lineNo) + *error;
        return nullptr;
      }
    }
    return store;
  }

 private:
  std::vector<std::u16string> Lines() const {
    std::vector<std::u16string> lines;
    size_t start = 0;
    while (start <= text_.size()) {
      size_t end = text_.find(u'\n', start);
      if (end == std::u16string::npos) end = text_.size();
      std::u16string line = text_.substr(start, end - start);
      if (!line.empty() && line.back() == u'\r') line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }

  static std::u16string Trim(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return std::u16string(s.substr(b, e - b));
  }

  std::string Where(size_t line) const {
    return "registry store " + path_ + ", line " + std::to_string(line + 1) + ": ";
  }

  static bool KnownRoot(const std::u16string& name) {
    const std::u16string upper = Upper(name);
    for (const auto& r : kRoots)
      if (upper == r.second) return true;
    return false;
  }

  // Walks down from the root and creates what is missing on the way. A key named again, in
  // whatever case, gets the same node, so its sections merge and the first spelling stays.
  static Node* Make(Node& root, const std::vector<std::u16string>& parts) {
    Node* node = &root;
    for (const auto& part : parts) {
      auto& child = node->children[Upper(part)];
      if (!child) {
        child = std::make_unique<Node>();
        child->name = part;
      }
      node = child.get();
    }
    return node;
  }

  static void Remove(Node& root, const std::vector<std::u16string>& parts) {
    if (parts.size() == 1) {  // a root key stays, emptied
      Node& hive = *root.children[Upper(parts[0])];
      hive.children.clear();
      hive.values.clear();
      return;
    }
    Node* node = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = node->children.find(Upper(parts[i]));
      // A missing ancestor means there is nothing to remove, which is not an error.
      if (it == node->children.end()) return;
      node = it->second.get();
    }
    // Erasing the node frees its whole subtree through the unique pointers.
    node->children.erase(Upper(parts.back()));
  }

  // A quoted string starting at s[*pos] (the opening quote); *pos moves past the closing one.
  static bool ReadQuoted(std::u16string_view s, size_t* pos, std::u16string* out) {
    out->clear();
    size_t i = *pos + 1;
    for (; i < s.size(); ++i) {
      char16_t c = s[i];
      // Only a doubled backslash and a backslash before a quote are escapes. Another backslash is
      // kept as it stands, so C:\new reads the same as C:\\new.
      if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
        out->push_back(s[++i]);
      } else if (c == u'"') {
        *pos = i + 1;
        return true;
      } else {
        out->push_back(c);
      }
    }
    // No closing quote: *pos is left unchanged and *out holds a partial text that the caller must
    // not use.
    return false;
  }

  static int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  // Applies one trimmed, non-empty value line to `node`. On failure *error gets only the reason;
  // Parse puts the file and line in front.
  static bool ParseValue(std::u16string_view line, Node* node, std::string* error) {
    std::u16string name;
    size_t pos = 0;
    // The @ form leaves `name` empty, so the value is stored under the empty key, where
    // RegQueryValueEx finds it when asked for an empty name.
    if (line[0] == u'@') {
      pos = 1;
    } else if (line[0] != u'"' || !ReadQuoted(line, &pos, &name)) {
      *error = "a value line must begin with a quoted name or @";
      return false;
    }
    while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
    if (pos >= line.size() || line[pos] != u'=') {
      *error = "\"=\" expected after the value name";
      return false;
    }
    ++pos;
    while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
    std::u16string_view rest = line.substr(pos);
    const std::u16string key = Upper(name);
    // A lone minus deletes a value set earlier in the file; deleting one that is absent is
    // accepted.
    if (rest == u"-") {
      node->values.erase(key);
      return true;
    }
    Value value;
    if (!rest.empty() && rest[0] == u'"') {
      std::u16string text;
      size_t p = 0;
      // The closing quote must be the last character, so text after the string is refused rather
      // than dropped.
      if (!ReadQuoted(rest, &p, &text) || p != rest.size()) {
        *error = "a string value must be one quoted text";
        return false;
      }
      // The terminator is part of the stored data and counts in the size a query reports: "ab"
      // takes 6 bytes.
      text.push_back(u'\0');
      value.type = kRegistryString;
      value.data.resize(text.size() * 2);
      std::memcpy(value.data.data(), text.data(), value.data.size());
    } else if (rest.starts_with(u"dword:")) {
      std::u16string_view digits = rest.substr(6);
      // Eight digits are the most that fit in 32 bits, so the sum below cannot overflow.
      if (digits.empty() || digits.size() > 8) {
        *error = "a dword value needs one to eight hexadecimal digits";
        return false;
      }
      uint32_t v = 0;
      for (char16_t c : digits) {
        int d = HexDigit(c);
        if (d < 0) {
          *error = "a dword value needs one to eight hexadecimal digits";
          return false;
        }
        v = v * 16 + static_cast<uint32_t>(d);
      }
      value.type = kRegistryDword;
      // Stored with the lowest byte first: dword:00000010 is 16 and becomes the bytes 10 00 00 00.
      value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    } else if (rest.starts_with(u"hex")) {
      size_t p = 3;
      value.type = kRegistryBinary;
      // The type in parentheses is hexadecimal too, so hex(10) gives type 16; plain hex stays
      // binary.
      if (p < rest.size() && rest[p] == u'(') {
        uint32_t t = 0;
        size_t close = rest.find(u')', p);
        if (close == std::u16string_view::npos || close == p + 1) {
          *error = "bad hex(type) value";
          return false;
        }
        for (size_t k = p + 1; k < close; ++k) {
          int d = HexDigit(rest[k]);
          if (d < 0) {
            *error = "bad hex(type) value";
            return false;
          }
          t = t * 16 + static_cast<uint32_t>(d);
        }
        value.type = t;
        p = close + 1;
      }
      if (p >= rest.size() || rest[p] != u':') {
        *error = "\":\" expected after hex";
        return false;
      }
      ++p;
      std::u16string_view bytes = rest.substr(p);
      size_t k = 0;
      while (k < bytes.size()) {
        while (k < bytes.size() && (bytes[k] == u' ' || bytes[k] == u'\t' || bytes[k] == u',')) ++k;
        // Reached by a trailing comma or by no bytes at all; "hex:" alone is a valid value of size
        // 0.
        if (k >= bytes.size()) break;
        int hi = HexDigit(bytes[k]);
        // A pair cut short gives -1 here and is refused: in "a,ff" the comma stands where the
        // second digit should be.
        int lo = k + 1 < bytes.size() ? HexDigit(bytes[k + 1]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "hex values are pairs of hexadecimal digits separated by commas";
          return false;
        }
        value.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
        k += 2;
      }
    } else {
      *error = "unknown kind of value";
      return false;
    }
    // A later line for the same name replaces the earlier value, type included.
    node->values[key] = std::move(value);
    return true;
  }

  std::u16string text_;
  std::string path_;
};

// The store file as named (by KOVRANE_REGISTRY_FILE or the default) and its host path.
struct StoreFile {
  std::string named;
  bool fromSetting = false;
  std::string path;  // empty when the name has no host form
};

// The environment is read on each call, so a changed setting counts from the next load. A setting
// that is present but empty is treated as not set.
StoreFile StorePath() {
  StoreFile file;
  auto setting = GetEnv("KOVRANE_REGISTRY_FILE");
  file.fromSetting = setting && !setting->empty();
  file.named = file.fromSetting ? *setting : "/etc/kovrane/registry.reg";
  file.path = ToHostPath(std::string_view(file.named));
  return file;
}

// What the note of RegistryStoreMissing says for a store file that open() refused with `error`.
std::string MissingNote(const StoreFile& file, int error) {
  std::string note = file.path.empty() ? file.named : file.path;
  note += file.fromSetting ? " (named by KOVRANE_REGISTRY_FILE)"
                           : " (the default; KOVRANE_REGISTRY_FILE is not set)";
  // The empty path is tested first because open() was not called for it, so `error` then says
  // nothing about this file.
  if (file.path.empty() || error == ENOENT || error == ENOTDIR) return note + " does not exist";
  return note + " cannot be opened: " + std::strerror(error);
}

// Takes g_storeMutex itself, so it is called without the lock. The note is updated on each call,
// but the same message is printed to standard error only once per process, however often the file
// is reopened.
void Report(const std::string& message) {
  MutexLock lock(g_storeMutex);
  g_storeError = message;
  g_storeMissing.clear();
  if (g_reported.insert(message).second) std::fprintf(stderr, "%s\n", message.c_str());
}

// Reads the store afresh. 0 with *store set, else the error code.
int32_t LoadStore(std::shared_ptr<const Store>* store) {
  const StoreFile file = StorePath();
  const std::string& path = file.path;
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Whatever made open() fail, a denied permission as well as an absent file, the load succeeds
  // with empty root keys; only RegistryStoreMissing tells the difference.
  if (fd < 0) {
    // No store: a registry with nothing below its root keys.
    std::string missing = MissingNote(file, errno);
    MutexLock lock(g_storeMutex);
    g_storeError.clear();
    g_storeMissing = std::move(missing);
    *store = EmptyStore();
    return kRegistrySuccess;
  }
  struct stat st;
  // Checks the open descriptor rather than the path, so the file examined here is the one read
  // below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Report("registry store " + path + " is not a regular file");
    return kRegistryBadStore;
  }
  if (const char* untrusted = internal::UntrustedReason(st)) {
    ::close(fd);
    Report("registry store " + path + " is refused: " + untrusted);
    return kRegistryAccessDenied;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      Report("registry store " + path + " cannot be read: " + std::strerror(e));
      return kRegistryBadStore;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  std::u16string text;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    // Each pair is joined low byte first, so 41 00 gives U+0041.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    }
  } else {
    std::string_view utf8(bytes);
    // The mark must go, because Trim strips only spaces and tabs and the first line would not
    // match the expected header.
    if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
    if (!IsValidUtf8(utf8)) {
      Report("registry store " + path + " is neither UTF-8 nor UTF-16LE with a byte-order mark");
      return kRegistryBadStore;
    }
    text = Utf8ToUtf16(utf8);
  }
  std::string error;
  auto parsed = Parser(std::move(text), path).Parse(&error);
  if (!parsed) {
    Report(error);
    return kRegistryBadStore;
  }
  {
    MutexLock lock(g_storeMutex);
    g_storeError.clear();
    g_storeMissing.clear();
  }
  *store = std::move(parsed);
  return kRegistrySuccess;
}

}  // namespace

int32_t RegOpenKeyEx(RegistryKey parent, std::u16string_view subKey, RegistryKey* result) {
  if (result == nullptr) return kRegistryInvalidParameter;
  *result = 0;
  OpenKey start;
  std::vector<std::u16string> parts = SplitPath(subKey);
  // For a root key the walk starts above the hives, with the root's name put in front of the path;
  // for a handle it starts at the handle's own node.
  if (const char16_t* root = RootName(parent)) {
    std::shared_ptr<const Store> store;
    if (int32_t error = LoadStore(&store); error != kRegistrySuccess) return error;
    start.store = store;
    start.node = &store->root;
    parts.insert(parts.begin(), root);
  } else {
    MutexLock lock(g_storeMutex);
    auto it = g_open.find(parent);
    if (it == g_open.end()) return kRegistryInvalidHandle;
    // The copy shares ownership of the tree, so the walk below stays valid without the lock even
    // if another thread closes the parent.
    start = it->second;
  }
  const Node* node = start.node;
  for (const auto& part : parts) {
    auto it = node->children.find(Upper(part));
    if (it == node->children.end()) return kRegistryFileNotFound;
    node = it->second.get();
  }
  MutexLock lock(g_storeMutex);
  RegistryKey handle = g_next++;
  // The new handle holds the tree on its own account, so the parent may be closed first.
  g_open[handle] = OpenKey{start.store, node};
  *result = handle;
  return kRegistrySuccess;
}

int32_t RegOpenKeyExA(RegistryKey parent, std::string_view subKey, RegistryKey* result) {
  return RegOpenKeyEx(parent, Utf8ToUtf16(subKey), result);
}

int32_t RegEnumKeyEx(RegistryKey key, uint32_t index, char16_t* name, uint32_t* nameLength) {
  if (name == nullptr || nameLength == nullptr) return kRegistryInvalidParameter;
  OpenKey open;
  {
    MutexLock lock(g_storeMutex);
    auto it = g_open.find(key);
    if (it == g_open.end()) return kRegistryInvalidHandle;
    open = it->second;
  }
  // The index follows the order of the upper-cased names. The tree behind a handle does not
  // change, so counting up from 0 until kRegistryNoMoreItems visits each child once.
  if (index >= open.node->children.size()) return kRegistryNoMoreItems;
  auto it = open.node->children.begin();
  std::advance(it, index);
  const std::u16string& childName = it->second->name;
  // On entry *nameLength counts the terminator, on return it does not: "Software" needs room for 9
  // units and reports 8. When the buffer is too small, *nameLength is left as it was.
  if (childName.size() + 1 > *nameLength) return kRegistryMoreData;
  std::copy(childName.begin(), childName.end(), name);
  name[childName.size()] = u'\0';
  *nameLength = static_cast<uint32_t>(childName.size());
  return kRegistrySuccess;
}

int32_t RegQueryValueEx(RegistryKey key, std::u16string_view valueName, uint32_t* type, void* data,
                        uint32_t* dataBytes) {
  if (dataBytes == nullptr && data != nullptr) return kRegistryInvalidParameter;
  OpenKey open;
  {
    MutexLock lock(g_storeMutex);
    auto it = g_open.find(key);
    if (it == g_open.end()) return kRegistryInvalidHandle;
    open = it->second;
  }
  auto it = open.node->values.find(Upper(valueName));
  if (it == open.node->values.end()) return kRegistryFileNotFound;
  const Value& value = it->second;
  // Set before the size checks, so the caller learns the type even when the answer is
  // kRegistryMoreData.
  if (type != nullptr) *type = value.type;
  const auto size = static_cast<uint32_t>(value.data.size());
  // With neither buffer nor size the call only tests that the value exists and gives its type.
  if (dataBytes == nullptr) return kRegistrySuccess;
  if (data == nullptr) {
    *dataBytes = size;
    return kRegistrySuccess;
  }
  // Nothing is copied in part: the caller gets the needed size and can call again with a larger
  // buffer.
  if (*dataBytes < size) {
    *dataBytes = size;
    return kRegistryMoreData;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (size > 0) std::memcpy(data, value.data.data(), size);
  *dataBytes = size;
  return kRegistrySuccess;
}

int32_t RegCloseKey(RegistryKey key) {
  // Root keys have no entry in g_open, so closing one succeeds and changes nothing.
  if (RootName(key) != nullptr) return kRegistrySuccess;
  MutexLock lock(g_storeMutex);
  // Closing the last handle on a tree frees it; closing a handle twice gives
  // kRegistryInvalidHandle.
  return g_open.erase(key) == 1 ? kRegistrySuccess : kRegistryInvalidHandle;
}

// Tells about the latest load, which happens only when a key is opened below a root key; empty
// before the first load and after one that succeeded.
std::string RegistryStoreError() {
  MutexLock lock(g_storeMutex);
  return g_storeError;
}

std::string RegistryStoreMissing() {
  MutexLock lock(g_storeMutex);
  return g_storeMissing;
}

}  // namespace platform
