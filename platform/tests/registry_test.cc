/*
 * Exercises registry-style calls that are answered from a .reg text file. Each test points
 * KOVRANE_REGISTRY_FILE at its own temporary file, writes a store there and opens keys from a
 * root, so the file must be in place before the open under test. Results are judged by return
 * code, by the data copied out and by two text reports, which separate a store that was refused or
 * malformed from one that does not exist. The variable belongs to the whole process; SetUp sets it
 * again for each test, so a test may change or unset it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/registry.h>
#include <kovrane/platform/unicode.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Two layers of escaping apply: four backslashes here are two in the file and one in the value
// read back. Keys stand out of order so that enumeration has to sort them. "Gone" is set and then
// deleted, and the value after the [-...\Removed] line must vanish with its key instead of landing
// in the key before it.
const char kStore[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; connectors\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges\\beta]\r\n"
    "\"BridgeLibraryPath\"=\"C:\\\\opt\\\\beta\\\\Beta.dll\"\r\n"
    "\"IsObrenicBased\"=\"True\"\r\n"
    "\"Quoted\"=\"say \\\"hi\\\"\"\r\n"
    "@=\"default\"\r\n"
    "\"Count\"=dword:0000002a\r\n"
    "\"Blob\"=hex:01,02,\\\r\n"
    "  03,ff\r\n"
    "\"Multi\"=hex(7):41,00,00,00,00,00\r\n"
    "\"Gone\"=\"x\"\r\n"
    "\"Gone\"=-\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges\\Alpha]\r\n"
    "\"BridgeLibraryPath\"=\"\"\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges\\_Under]\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges\\zeta]\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges\\Gamma\\Deep\\Deeper]\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges\\Removed]\r\n"
    "\"x\"=\"y\"\r\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges\\Removed]\r\n"
    "\"ignored\"=\"inside a removed key\"\r\n"
    "[HKEY_CURRENT_USER\\Software]\r\n"
    "[-HKEY_CURRENT_USER]\r\n";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test runs going on at the same time from sharing one store file.
    std::random_device rd;
    file_ = fs::temp_directory_path() / ("kv_registry_" + std::to_string(rd()) + ".reg");
    // A fatal failure here stops the test body from running, where it would otherwise read
    // whatever store the variable named before.
    ASSERT_TRUE(SetEnv("KOVRANE_REGISTRY_FILE", file_.string()));
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove(file_, ec);
  }
  void WriteStore(const std::string& bytes,
                  fs::perms perms = fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the mode changes. Binary mode keeps the line ends and the UTF-16 bytes exactly as given.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(file_, perms);
  }
  // The string value `name` of `key`, or the error code as text.
  static std::u16string Query(RegistryKey key, std::u16string_view name) {
    char16_t buffer[2048];
    // The size goes in and out in bytes, not characters: 4096 for this buffer.
    uint32_t bytes = sizeof buffer, type = 0;
    int32_t r = RegQueryValueEx(key, name, &type, buffer, &bytes);
    // Turning the code into text lets one comparison check either a value or a failure, such as
    // "error 2" for a value that is not there.
    if (r != 0) return u"error " + Utf8ToUtf16(std::to_string(r));
    EXPECT_EQ(type, kRegistryString);
    EXPECT_GE(bytes, 2u);
    // The byte count includes the closing null: "True" reports 10 bytes, and 10 / 2 - 1 leaves 4
    // characters. An empty string reports 2 and leaves none.
    return std::u16string(buffer, bytes / 2 - 1);
  }
  static std::vector<std::u16string> SubKeys(RegistryKey key) {
    std::vector<std::u16string> names;
    for (uint32_t i = 0;; ++i) {
      char16_t name[1024];
      // Set afresh on each pass, because the call replaces the buffer size with the length of the
      // name it found.
      uint32_t length = 1024;
      int32_t r = RegEnumKeyEx(key, i, name, &length);
      if (r == kRegistryNoMoreItems) break;
      EXPECT_EQ(r, 0);
      // Without this, an error that repeats at every index would keep the loop running for ever.
      if (r != 0) break;
      names.emplace_back(name, length);
    }
    return names;
  }

  fs::path file_;
};

TEST_F(RegistryTest, OpenEnumerateAndQuery) {
  WriteStore(kStore);
  RegistryKey bridges = 0;
  ASSERT_EQ(RegOpenKeyExA(kHkeyLocalMachine, "Software\\Kovrane\\TesmoBridges", &bridges), 0)
      << RegistryStoreError();
  EXPECT_EQ(RegistryStoreError(), "");
  // Sorted ordinally after upper-casing: "_" comes after the letters.
  EXPECT_EQ(SubKeys(bridges),
            (std::vector<std::u16string>{u"Alpha", u"beta", u"Gamma", u"zeta", u"_Under"}));

  RegistryKey beta = 0;
  // A path may start from an open key as well as from a root, and case is ignored in both.
  ASSERT_EQ(RegOpenKeyEx(bridges, u"BETA", &beta), 0);
  EXPECT_EQ(Query(beta, u"BridgeLibraryPath"), u"C:\\opt\\beta\\Beta.dll");
  EXPECT_EQ(Query(beta, u"bridgelibrarypath"), u"C:\\opt\\beta\\Beta.dll");
  EXPECT_EQ(Query(beta, u"IsObrenicBased"), u"True");
  EXPECT_EQ(Query(beta, u"Quoted"), u"say \"hi\"");
  // The empty name reads the key's default value, written as @ in the store.
  EXPECT_EQ(Query(beta, u""), u"default");
  EXPECT_EQ(Query(beta, u"AffinityLibraryPath"), u"error 2");
  EXPECT_EQ(Query(beta, u"Gone"), u"error 2");

  uint32_t type = 0, value = 0, bytes = sizeof value;
  ASSERT_EQ(RegQueryValueEx(beta, u"Count", &type, &value, &bytes), 0);
  EXPECT_EQ(type, kRegistryDword);
  EXPECT_EQ(value, 42u);
  uint8_t blob[8];
  // The variable still holds the size for the 4-byte number above, so it must be set to this
  // buffer's size.
  bytes = sizeof blob;
  ASSERT_EQ(RegQueryValueEx(beta, u"Blob", &type, blob, &bytes), 0);
  EXPECT_EQ(type, kRegistryBinary);
  // The call has cut bytes from 8 to the 4 really stored, two of them from the continued line of
  // the hex data.
  EXPECT_EQ(std::vector<uint8_t>(blob, blob + bytes), (std::vector<uint8_t>{1, 2, 3, 0xff}));
  // A null buffer asks for type and size alone. It succeeds although bytes comes in as 4, less
  // than the 6 reported.
  ASSERT_EQ(RegQueryValueEx(beta, u"Multi", &type, nullptr, &bytes), 0);
  EXPECT_EQ(type, kRegistryMultiString);
  EXPECT_EQ(bytes, 6u);

  // Too small a buffer: more data, with the size needed.
  char16_t small[4];
  bytes = sizeof small;
  EXPECT_EQ(RegQueryValueEx(beta, u"BridgeLibraryPath", nullptr, small, &bytes), kRegistryMoreData);
  // The path has 20 characters, so with its null it needs 21 * 2 = 42 bytes, against the 8
  // offered.
  EXPECT_EQ(bytes, (std::u16string(u"C:\\opt\\beta\\Beta.dll").size() + 1) * 2);
  char16_t name[8];
  uint32_t length = 5;  // "Alpha" needs 6 with its null
  EXPECT_EQ(RegEnumKeyEx(bridges, 0, name, &length), kRegistryMoreData);
  // Unlike a value query, the failed call does not report the 6 that would be enough, so a caller
  // has to pick a larger buffer itself.
  EXPECT_EQ(length, 5u);
  length = 6;
  EXPECT_EQ(RegEnumKeyEx(bridges, 0, name, &length), 0);
  // The length goes in counting the null and comes out without it: 6 in, 5 out.
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::u16string(name), u"Alpha");
  EXPECT_EQ(RegQueryValueEx(beta, u"IsObrenicBased", nullptr, small, nullptr),
            kRegistryInvalidParameter);

  RegistryKey alpha = 0;
  ASSERT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"SOFTWARE\\kovrane\\TesmoBridges\\alpha", &alpha), 0);
  // An empty value that exists reads as empty text, which differs from the "error 2" of a missing
  // one.
  EXPECT_EQ(Query(alpha, u"BridgeLibraryPath"), u"");
  EXPECT_TRUE(SubKeys(alpha).empty());

  // Keys named on the way exist; a removed key does not.
  RegistryKey key = 0;
  EXPECT_EQ(RegOpenKeyEx(bridges, u"Gamma\\Deep", &key), 0);
  EXPECT_EQ(SubKeys(key), std::vector<std::u16string>{u"Deeper"});
  EXPECT_EQ(RegCloseKey(key), 0);
  EXPECT_EQ(RegOpenKeyEx(bridges, u"Removed", &key), kRegistryFileNotFound);
  // The store creates this key and then deletes its whole root, which takes the subkeys along.
  EXPECT_EQ(RegOpenKeyEx(kHkeyCurrentUser, u"Software", &key), kRegistryFileNotFound);

  EXPECT_EQ(RegCloseKey(beta), 0);
  // No open succeeds between here and the checks below, so the old handle cannot have been given
  // out again. Closing, querying and opening through it must all fail.
  EXPECT_EQ(RegCloseKey(beta), kRegistryInvalidHandle);
  EXPECT_EQ(Query(beta, u"IsObrenicBased"), u"error 6");
  EXPECT_EQ(RegOpenKeyEx(beta, u"x", &key), kRegistryInvalidHandle);
  EXPECT_EQ(RegCloseKey(alpha), 0);
  EXPECT_EQ(RegCloseKey(bridges), 0);
  // A predefined root was never opened, yet closing it succeeds.
  EXPECT_EQ(RegCloseKey(kHkeyLocalMachine), 0);
}

TEST_F(RegistryTest, StoreOthersMayWriteIsRefused) {
  const std::string store = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n";
  RegistryKey key = 0;
  // The store text is well formed, so the refusal can only come from the extra write permission,
  // for the group or for others.
  for (auto extra : {fs::perms::group_write, fs::perms::others_write}) {
    WriteStore(store, fs::perms::owner_read | fs::perms::owner_write | extra);
    EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryAccessDenied);
    EXPECT_NE(RegistryStoreError().find(file_.string()), std::string::npos);
    EXPECT_NE(RegistryStoreError().find("refused"), std::string::npos);
  }
  WriteStore(store, fs::perms::owner_read | fs::perms::owner_write);
  const std::string chown = "chown 54321 '" + file_.string() + "' 2>/dev/null";
  // Changing the owner takes privileges, so the ownership check runs only where the command
  // succeeds.
  if (std::system(chown.c_str()) == 0) {
    EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryAccessDenied);
    EXPECT_NE(RegistryStoreError().find("another user"), std::string::npos);
    // Rewriting the file in place would keep its foreign owner; removing it makes the next write
    // create one owned by the test's user.
    fs::remove(file_);
  }
  WriteStore(store, fs::perms::owner_read);
  EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), 0);
  EXPECT_EQ(RegistryStoreError(), "");
  RegCloseKey(key);
}

TEST_F(RegistryTest, EncodingsAndMissingStore) {
  RegistryKey key = 0;
  // Nothing has been written yet, so the named file does not exist. A subkey is then not found,
  // while the empty path still opens the root itself, with no subkeys.
  EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryFileNotFound);
  ASSERT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"", &key), 0);
  EXPECT_TRUE(SubKeys(key).empty());
  RegCloseKey(key);

  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Caf\u00e9]\r\n"
      u"\"N\u00e4me\"=\"V\u00e4lue \u4e2d\"\r\n";
  // UTF-16LE with its byte-order mark, as regedit writes it.
  std::string utf16 = "\xFF\xFE";
  // Low byte first: U+4E2D is stored as 2D 4E.
  for (char16_t c : text) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  // UTF-16 with its mark, UTF-8 with a mark and plain UTF-8 must all read alike. The lookups use
  // capital accented letters, so ignoring case has to work beyond ASCII.
  for (const std::string& bytes : {utf16, "\xEF\xBB\xBF" + Utf16ToUtf8(text), Utf16ToUtf8(text)}) {
    WriteStore(bytes);
    ASSERT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"CAF\u00c9", &key), 0) << RegistryStoreError();
    EXPECT_EQ(Query(key, u"N\u00c4ME"), u"V\u00e4lue \u4e2d");
    RegCloseKey(key);
  }
}

TEST_F(RegistryTest, MissingStoreFileIsNamed) {
  RegistryKey key = 0;
  const std::string named = " (named by KOVRANE_REGISTRY_FILE) does not exist";
  struct Case {
    std::string file;
    std::string missing;
  };
  // The report gives the host form of the path: the drive is dropped and backslashes turn into
  // slashes.
  const Case cases[] = {
      {file_.string(), file_.string() + named},
      {file_.string() + "/below/x.reg", file_.string() + "/below/x.reg" + named},  // folder missing
      {"C:\\tmp\\no such.reg", "/tmp/no such.reg" + named},                        // the host form
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnv("KOVRANE_REGISTRY_FILE", c.file));
    EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryFileNotFound) << c.file;
    EXPECT_EQ(RegistryStoreMissing(), c.missing);
    EXPECT_EQ(RegistryStoreError(), "");
  }
  ASSERT_TRUE(SetEnv("KOVRANE_REGISTRY_FILE", file_.string()));
  // A store that is there, refused or read, is not missing.
  WriteStore("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n",
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryAccessDenied);
  EXPECT_EQ(RegistryStoreMissing(), "");
  // Removing the refused store shows that the report follows the latest root open and not an
  // earlier one.
  fs::remove(file_);
  EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryFileNotFound);
  EXPECT_EQ(RegistryStoreMissing(), file_.string() + named);
  WriteStore("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n");
  ASSERT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), 0);
  EXPECT_EQ(RegistryStoreMissing(), "");
  RegCloseKey(key);

  // The default path lies outside the test's control, so this part runs only on machines without
  // that file.
  if (!fs::exists("/etc/kovrane/registry.reg")) {
    ASSERT_TRUE(UnsetEnv("KOVRANE_REGISTRY_FILE"));
    EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryFileNotFound);
    EXPECT_EQ(
        RegistryStoreMissing(),
        "/etc/kovrane/registry.reg (the default; KOVRANE_REGISTRY_FILE is not set) does not exist");
  }
}

TEST_F(RegistryTest, BadStoresAreReported) {
  // Each store breaks one rule of the format; the last ends in the byte FF, which cannot occur in
  // UTF-8.
  const char* stores[] = {
      "[HKEY_LOCAL_MACHINE\\A]\n",
      "Windows Registry Editor Version 5.00\n\"v\"=\"before any key\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\A]\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"unterminated\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:xyz\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"ok\"\xff\n",
  };
  for (const char* store : stores) {
    WriteStore(store);
    RegistryKey key = 0;
    // Several of these stores declare key A before the bad line, yet the open fails: one error
    // rejects the whole store.
    EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &key), kRegistryBadStore) << store;
    EXPECT_NE(RegistryStoreError().find(file_.string()), std::string::npos) << store;
  }
}

TEST_F(RegistryTest, EachRootOpenReadsTheStoreAfresh) {
  WriteStore("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n");
  RegistryKey first = 0, second = 0, child = 0;
  ASSERT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A", &first), 0);
  WriteStore("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A\\B]\n\"v\"=\"2\"\n");
  ASSERT_EQ(RegOpenKeyEx(kHkeyLocalMachine, u"A\\B", &second), 0);
  EXPECT_EQ(Query(second, u"v"), u"2");
  // The key opened first keeps its own snapshot.
  EXPECT_EQ(Query(first, u"v"), u"1");
  // Opening below the first key also uses its snapshot, so B, which exists only in the newer file,
  // is not found.
  EXPECT_EQ(RegOpenKeyEx(first, u"B", &child), kRegistryFileNotFound);
  RegCloseKey(first);
  RegCloseKey(second);
}

}  // namespace
