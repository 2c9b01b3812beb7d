// The base library's names are reachable through its namespace, qualified or by a using-directive,
// without clashing with the global declarations.
#include <gtest/gtest.h>

#include <kovrane/base/allocator.h>
#include <kovrane/base/date_time.h>
#include <kovrane/base/file_system.h>
#include <kovrane/base/string_utilities.h>

using namespace KovraneR0200;

namespace {

TEST(LibraryNamespaceTest, QualifiedNames) {
  // A space is encoded as %20, not as a plus sign, although decoding also accepts the plus sign.
  EXPECT_EQ(KovraneR0200::KvStringUtilities::UriEncode("a b"), "a%20b");
  KovraneR0200::KvFileName name;
  // Forward slashes become backslashes and the doubled one collapses to one.
  name.SetName(u"C:/a//b");
  EXPECT_EQ(name, u"C:\\a\\b");
  EXPECT_EQ(KovraneR0200::DateTime(2000, 1, 1).GetDayOfWeek(), KovraneR0200::DateTime::Saturday);
  void* block = KovraneR0200::kovraneAllocator_new(8);
  // The size given back is the size that was asked for.
  KovraneR0200::kovraneAllocator_delete(block, 8);
  EXPECT_EQ(KovraneR0200::KvFileName::CheckAccess(u"C:\\no\\such\\kv_file",
                                                  KovraneR0200::KvFileNameAccess::Exists),
            KovraneR0200::KvFileNameStatus::NotFound);
}

TEST(LibraryNamespaceTest, UnqualifiedNamesUnderTheUsingDirective) {
  // An unqualified name that also meant a different global entity would be ambiguous here, so this
  // test does part of its work by compiling.
  WString cwd;
  EXPECT_EQ(Desktop::FileSystem::GetCwd(cwd), KvFileNameStatus::Ok);
  KvFileName name;
  name.SetName(cwd.c_str());
  EXPECT_TRUE(KvFileSystem::IsDirectory(name));
  EXPECT_EQ(KvStringUtilities::UriDecode("a+b"), "a b");
}

}  // namespace
