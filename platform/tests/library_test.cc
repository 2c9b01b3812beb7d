/*
 * Loads real copies of one shared library by full path, bare name and relative path, and checks
 * which copy is reached. The tests place copies under chosen names in chosen folders, then compare
 * module handles and file names. For bare names the places come in this order: the search folder,
 * the program's folder, then the folder of the calling library. Loaded modules and the search
 * folder outlive a single test, so what one test leaves behind the next one sees. The last test
 * needs no loading: it gives whole, shortened and special files to the check of a library file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <kovrane/platform/env.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using AnswerFn = int (*)();
using AddressFn = const void* (*)();

// The build passes the library's host path in a macro. It is turned into Windows form because the
// load calls take that form and GetModuleFileName returns it, so the two can be compared directly.
std::u16string LibraryPath() { return platform::FromHostPath(KOVRANE_TEST_LIBRARY); }

TEST(LibraryTest, LoadByPathAndLookUpExports) {
  // GetModuleHandle finds modules that are loaded and loads none itself, so this holds only while
  // no earlier test has left the library loaded.
  EXPECT_EQ(platform::GetModuleHandle(u"KovraneTestLib.dll"), nullptr);
  platform::ModuleHandle module = platform::LoadLibrary(LibraryPath());
  ASSERT_NE(module, nullptr) << platform::LastLibraryError();
  auto answer =
      reinterpret_cast<AnswerFn>(platform::GetProcAddress(module, "KovraneTestLib_Answer"));
  // An assertion that ends the test, because the next line calls through the pointer and a null
  // one would bring down the whole test program.
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(platform::GetProcAddress(module, "NoSuchExport"), nullptr);
  // A null module finds no export, even one the library has. GetModuleFileName differs: it takes
  // null to mean the program, as the next test checks.
  EXPECT_EQ(platform::GetProcAddress(nullptr, "KovraneTestLib_Answer"), nullptr);

  // Already loaded: by base name ignoring case, with or without the extension, or by full path.
  EXPECT_EQ(platform::GetModuleHandle(u"kovranetestlib.DLL"), module);
  EXPECT_EQ(platform::GetModuleHandle(u"KOVRANETESTLIB"), module);
  std::u16string upperPath = LibraryPath();
  // Raises ASCII letters only, by the fixed distance of 32 between the cases: u'k' is 107 and
  // becomes 75, u'K'. Separators, digits and other letters stay as they are, so the path differs
  // in ASCII case alone.
  for (auto& c : upperPath) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
  EXPECT_EQ(platform::GetModuleHandle(upperPath), module);
  // One letter short of the real name: the whole base name has to match, not just its beginning.
  EXPECT_EQ(platform::GetModuleHandle(u"KovraneTestLi.dll"), nullptr);

  // File names in Windows form, from the handle and from an address inside.
  EXPECT_EQ(platform::GetModuleFileName(module), LibraryPath());
  auto address =
      reinterpret_cast<AddressFn>(platform::GetProcAddress(module, "KovraneTestLib_Address"));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(platform::GetModuleFromAddress(address()), module);
  EXPECT_EQ(platform::GetModuleFileName(platform::GetModuleFromAddress(address())), LibraryPath());

  // A bare name that is loaded already gives the same module.
  platform::ModuleHandle again = platform::LoadLibrary(u"kovranetestlib.dll");
  EXPECT_EQ(again, module);
  // Two loads gave the same handle, so two frees are needed. A later test expects GetModuleHandle
  // not to find this library, and a load without its free would break that.
  EXPECT_TRUE(platform::FreeLibrary(again));
  EXPECT_TRUE(platform::FreeLibrary(module));
  EXPECT_FALSE(platform::FreeLibrary(nullptr));
}

TEST(LibraryTest, ProgramItself) {
  const std::u16string program = platform::GetProgramFile();
  // The kernel's own link to the running executable serves as an independent source for the
  // expected path; canonical follows it to the full path of the file.
  EXPECT_EQ(program, platform::FromHostPath(fs::canonical("/proc/self/exe").string()));
  // Ties the test to the name of the executable: renaming the program means changing this line and
  // the lookup by name below.
  EXPECT_TRUE(program.ends_with(u"\\platform_tests"));
  EXPECT_EQ(platform::GetModuleFileName(nullptr), program);
  platform::ModuleHandle self = platform::GetModuleHandle(u"");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(platform::GetModuleFileName(self), program);
  // Static, so that the variable lies in the program's own image; the address of an ordinary local
  // would point into the stack, which belongs to no module.
  static int local = 0;
  EXPECT_EQ(platform::GetModuleFromAddress(&local), self);
  // The program file has no extension. As in the Windows call of this name, the dot at the end
  // says so and keeps .dll from being added.
  EXPECT_EQ(platform::GetModuleHandle(u"PLATFORM_TESTS."), self);
  EXPECT_EQ(platform::GetModuleFromAddress(nullptr), nullptr);
}

TEST(LibraryTest, BareNamesUseTheSearchFolderNotTheCurrentFolder) {
  test_support::TempFolder temp("kv_lib_");
  const fs::path& folder = temp.path();
  fs::copy_file(KOVRANE_TEST_LIBRARY, folder / "KvSearchCopy.dll");
  std::u16string before;
  ASSERT_TRUE(platform::Env::Default()->GetWorkingFolder(&before));
  // The working folder now holds KvSearchCopy.dll, so the failing load below proves that a bare
  // name is not looked for there.
  ASSERT_TRUE(platform::Env::Default()->SetWorkingFolder(platform::FromHostPath(folder.string())));

  EXPECT_EQ(platform::LoadLibrary(u"KvSearchCopy.dll"), nullptr);
  EXPECT_FALSE(platform::LastLibraryError().empty());

  ASSERT_TRUE(platform::SetLibrarySearchFolder(platform::FromHostPath(folder.string()) + u"\\"));
  EXPECT_EQ(platform::GetLibrarySearchFolder(), platform::FromHostPath(folder.string()));
  platform::ModuleHandle module = platform::LoadLibrary(u"KvSearchCopy");
  ASSERT_NE(module, nullptr) << platform::LastLibraryError();
  // The failed load above left an error text; a load that succeeds clears it.
  EXPECT_TRUE(platform::LastLibraryError().empty());
  EXPECT_EQ(platform::GetModuleFileName(module),
            platform::FromHostPath((folder / "KvSearchCopy.dll").string()));
  // A relative path is taken from the working folder; the file name stays full.
  platform::ModuleHandle relative = platform::LoadLibrary(u".\\KvSearchCopy.dll");
  EXPECT_EQ(relative, module);
  // Gives back only what the relative load took. The first load still holds the module, so the
  // lookup by name below has to find it.
  EXPECT_TRUE(platform::FreeLibrary(relative));
  // A copy under another name is a module of its own.
  EXPECT_EQ(platform::GetModuleHandle(u"kvsearchcopy.dll"), module);
  EXPECT_EQ(platform::GetModuleHandle(u"KovraneTestLib.dll"), nullptr);

  // The program's folder comes next.
  platform::ModuleHandle besideProgram = platform::LoadLibrary(u"KovraneTestLib.dll");
  ASSERT_NE(besideProgram, nullptr) << platform::LastLibraryError();
  EXPECT_NE(besideProgram, module);
  EXPECT_EQ(platform::GetModuleFileName(besideProgram), LibraryPath());

  ASSERT_TRUE(platform::SetLibrarySearchFolder(u""));
  EXPECT_EQ(platform::GetLibrarySearchFolder(), u"");
  // A share on a server is refused as a search folder, and the caller learns it from the result.
  EXPECT_FALSE(platform::SetLibrarySearchFolder(u"\\\\server\\share"));
  EXPECT_EQ(platform::LoadLibrary(u"C:\\no\\such.dll"), nullptr);
  EXPECT_EQ(platform::LoadLibrary(u""), nullptr);

  // Put back so that later tests do not start in this test's temporary folder.
  ASSERT_TRUE(platform::Env::Default()->SetWorkingFolder(before));
}

TEST(LibraryTest, BareNamesFromALibraryAlsoSearchItsFolder) {
  test_support::TempFolder temp("kv_lib_");
  const fs::path& folder = temp.path();
  fs::copy_file(KOVRANE_TEST_LIBRARY, folder / "KvCaller.dll");
  fs::copy_file(KOVRANE_TEST_LIBRARY, folder / "KvBesideCaller.dll");
  std::u16string before;
  ASSERT_TRUE(platform::Env::Default()->GetWorkingFolder(&before));
  ASSERT_TRUE(platform::Env::Default()->SetWorkingFolder(platform::FromHostPath(folder.string())));

  platform::ModuleHandle caller =
      platform::LoadLibrary(platform::FromHostPath((folder / "KvCaller.dll").string()));
  ASSERT_NE(caller, nullptr) << platform::LastLibraryError();
  auto address =
      reinterpret_cast<AddressFn>(platform::GetProcAddress(caller, "KovraneTestLib_Address"));
  ASSERT_NE(address, nullptr);

  // Not from the program, nor from the working folder; but from the caller's folder.
  EXPECT_EQ(platform::LoadLibrary(u"KvBesideCaller.dll"), nullptr);
  EXPECT_EQ(platform::LoadLibraryForCaller(u"KvBesideCaller.dll", nullptr), nullptr);
  // The address lies inside KvCaller.dll and tells the load which library is asking, hence whose
  // folder to search. With a null caller the same name failed just above, so the address alone
  // makes the difference.
  platform::ModuleHandle beside = platform::LoadLibraryForCaller(u"KvBesideCaller.dll", address());
  ASSERT_NE(beside, nullptr) << platform::LastLibraryError();
  EXPECT_EQ(platform::GetModuleFileName(beside),
            platform::FromHostPath((folder / "KvBesideCaller.dll").string()));
  // The program's folder comes first.
  fs::copy_file(KOVRANE_TEST_LIBRARY, folder / "KovraneTestLib.dll");
  // The name now exists both beside the caller and beside the program; the file name checked below
  // shows which one wins.
  platform::ModuleHandle besideProgram =
      platform::LoadLibraryForCaller(u"KovraneTestLib.dll", address());
  ASSERT_NE(besideProgram, nullptr);
  EXPECT_EQ(platform::GetModuleFileName(besideProgram), LibraryPath());

  ASSERT_TRUE(platform::Env::Default()->SetWorkingFolder(before));
}

// A file that others could have put in a folder of the search is passed over for the next
// place, with its reason; once only its owner may write the folder, it loads.
TEST(LibraryTest, BareNamesPassOverFilesThatOthersCouldHavePutThere) {
  test_support::TempFolder temp("kv_lib_");
  const fs::path open = temp.path() / "open";
  fs::create_directory(open);
  // Mode 775: the write bit of the group is the one thing that counts against this folder.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::copy_file(KOVRANE_TEST_LIBRARY, open / "KovraneTestLib.dll");
  // The two names test different ends: KovraneTestLib.dll also lies beside the program, so the
  // search can go on to it, while KvOnlyOpen.dll has no second place and its load must fail.
  fs::copy_file(KOVRANE_TEST_LIBRARY, open / "KvOnlyOpen.dll");
  const std::string folderReason = "the folder " +
                                   platform::Utf16ToUtf8(platform::FromHostPath(open.string())) +
                                   " above it: its group or others may write to it";
  ASSERT_TRUE(platform::SetLibrarySearchFolder(platform::FromHostPath(open.string())));

  // The program's folder is the next place.
  std::vector<platform::PassedOverLibrary> passed;
  platform::ModuleHandle next = platform::LoadLibraryForCaller(u"KovraneTestLib", nullptr, &passed);
  ASSERT_NE(next, nullptr) << platform::LastLibraryError();
  EXPECT_EQ(platform::GetModuleFileName(next), LibraryPath());
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].file, platform::FromHostPath((open / "KovraneTestLib.dll").string()));
  // Searching backwards from position 0 can match only at position 0, so this asks whether the
  // reason starts with the expected text; whatever follows it is left open.
  EXPECT_EQ(passed[0].reason.rfind(folderReason, 0), 0u) << passed[0].reason;

  // No later place holds it: the load fails, and its error names the file passed over.
  EXPECT_EQ(platform::LoadLibrary(u"KvOnlyOpen.dll"), nullptr);
  EXPECT_NE(platform::LastLibraryError().find((open / "KvOnlyOpen.dll").string() +
                                              " was passed over: " + folderReason),
            std::string::npos)
      << platform::LastLibraryError();

  // A file of another user in a folder only its owner writes.
  if (::geteuid() == 0) {
    // Takes 775 down to 755, so that the folder is no longer a reason and only the file's owner
    // remains as one.
    fs::permissions(open, fs::perms::group_write, fs::perm_options::remove);
    ASSERT_EQ(::chown((open / "KvOnlyOpen.dll").c_str(), 65534, 65534), 0);
    // Emptied so that the single entry expected below can come from this load only.
    passed.clear();
    EXPECT_EQ(platform::LoadLibraryForCaller(u"KvOnlyOpen.dll", nullptr, &passed), nullptr);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].reason,
              "it belongs to another user (it must belong to root or to this user)");
    ASSERT_EQ(::chown((open / "KvOnlyOpen.dll").c_str(), 0, 0), 0);
  } else {
    // Both branches must end with the folder at 755 and the file owned by this user, since the
    // load below depends on both.
    fs::permissions(open, fs::perms::group_write, fs::perm_options::remove);
  }
  platform::ModuleHandle trusted = platform::LoadLibrary(u"KvOnlyOpen.dll");
  ASSERT_NE(trusted, nullptr) << platform::LastLibraryError();
  EXPECT_EQ(platform::GetModuleFileName(trusted),
            platform::FromHostPath((open / "KvOnlyOpen.dll").string()));
  ASSERT_TRUE(platform::SetLibrarySearchFolder(u""));
}

// Only a whole shared library of this machine passes the check: a file cut short would end the
// process with SIGBUS when the loader touches what is missing, a FIFO would stop it.
TEST(LibraryTest, OnlyAWholeLibraryFilePassesTheCheck) {
  test_support::TempFolder folder("library_file_");
  const fs::path root = folder.path();
  const uint64_t size = fs::file_size(KOVRANE_TEST_LIBRARY);
  // Keeps the first length bytes of a copy. Each length fails at another step: half the file still
  // has its headers but not all its segments, 100 bytes hold the ELF header (64 bytes in a 64-bit
  // file) but not the program headers, and 10 bytes hold neither.
  auto cut = [&](const char* name, uint64_t length) {
    fs::copy_file(KOVRANE_TEST_LIBRARY, root / name);
    fs::resize_file(root / name, length);
  };
  fs::copy_file(KOVRANE_TEST_LIBRARY, root / "whole.dll");
  cut("half.dll", size / 2);
  cut("headers.dll", 100);
  cut("stub.dll", 10);
  { std::ofstream(root / "text.dll") << "no library"; }
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a check that
  // did so would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "fifo.dll").c_str(), 0644), 0);
  fs::create_directory(root / "folder.dll");
  // The target is the copy that passes, so the refusal can only be due to the link itself.
  fs::create_symlink(root / "whole.dll", root / "link.dll");
  struct Case {
    const char* name;
    bool passes;
    std::string reason;
  };
  const Case cases[] = {
      {"whole.dll", true, ""},
      {"half.dll", false, "it is cut short: its segments reach past its end"},
      {"headers.dll", false, "it is cut short: its program headers reach past its end"},
      {"stub.dll", false, "it is no ELF library"},
      {"text.dll", false, "it is no ELF library"},
      {"fifo.dll", false, "it is a FIFO"},
      {"folder.dll", false, "it is a folder"},
      {"link.dll", false, "it is a symbolic link"},
      {"none.dll", false, "it cannot be opened: not found (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(c.passes, platform::CheckLibraryFile(platform::FromHostPath((root / c.name).string()),
                                                   &reason));
    // Compared in full, so a change of wording has to be made in the table too. A file that passes
    // leaves the reason empty.
    EXPECT_EQ(c.reason, reason);
  }
}

}  // namespace
