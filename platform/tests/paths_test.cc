/*
 * Checks the translation between Windows paths and host paths in both directions, along with the
 * drive and share mappings that steer it and the test for host names that can be carried over. The
 * mappings are state shared by the whole process, so a mapping set in one test reaches the tests
 * that run after it.
 */
#include <kovrane/platform/paths.h>

#include <gtest/gtest.h>

namespace {

struct ToHostCase {
  std::u16string windows;
  std::string host;
};

TEST(PathsTest, ToHostPath) {
  // Without a mapping, each drive letter leads to the host root. A share has no host folder then,
  // and the result is empty.
  const ToHostCase cases[] = {
      {u"C:\\tmp\\x", "/tmp/x"},
      {u"c:\\", "/"},
      {u"C:", "/"},
      {u"D:\\a\\b.txt", "/a/b.txt"},
      {u"\\tmp\\x", "/tmp/x"},
      {u"\\\\?\\C:\\very\\long", "/very/long"},
      {u"relative\\name.txt", "relative/name.txt"},
      {u"C:/mixed\\seps", "/mixed/seps"},
      {u"/tmp/x", "/tmp/x"},
      {u"\\\\server\\share\\x", ""},
      {u"\\\\?\\UNC\\server\\share\\x", ""},
      {u"C:\\caf\u00e9", "/caf\xc3\xa9"},
      {u"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ToHostPath(c.windows), c.host);
  }
  EXPECT_EQ(platform::ToHostPath(std::string_view("C:\\tmp\\y")), "/tmp/y");
}

TEST(PathsTest, FromHostPath) {
  EXPECT_EQ(platform::FromHostPath("/tmp/x"), u"C:\\tmp\\x");
  EXPECT_EQ(platform::FromHostPath("/"), u"C:\\");
  EXPECT_EQ(platform::FromHostPath("rel/a"), u"rel\\a");
  EXPECT_EQ(platform::FromHostPath("/caf\xc3\xa9"), u"C:\\caf\u00e9");
}

TEST(PathsTest, DriveAndShareMappings) {
  ASSERT_TRUE(platform::SetDriveMapping(u'e', "/srv/e/"));
  EXPECT_EQ(platform::ToHostPath(u"E:\\data\\f"), "/srv/e/data/f");
  EXPECT_EQ(platform::ToHostPath(u"E:\\"), "/srv/e/");
  EXPECT_EQ(platform::FromHostPath("/srv/e/data/f"), u"E:\\data\\f");
  EXPECT_EQ(platform::FromHostPath("/srv/e"), u"E:\\");
  // The mapped folder must match as a whole path component: /srv/ex merely begins with the same
  // letters, so it stays on C:.
  EXPECT_EQ(platform::FromHostPath("/srv/ex"), u"C:\\srv\\ex");
  // An empty folder takes the mapping away, and E: leads to the host root again.
  ASSERT_TRUE(platform::SetDriveMapping(u'E', ""));
  EXPECT_EQ(platform::ToHostPath(u"E:\\data"), "/data");
  EXPECT_FALSE(platform::SetDriveMapping(u'1', "/x"));

  // Stays in force after this test; ToHostPath, which runs earlier, expects the same share to be
  // unmapped.
  ASSERT_TRUE(platform::SetShareMapping(u"Server\\Share", "/srv/share"));
  EXPECT_EQ(platform::ToHostPath(u"\\\\SERVER\\share\\a\\b"), "/srv/share/a/b");
  EXPECT_EQ(platform::ToHostPath(u"\\\\?\\UNC\\server\\share\\a"), "/srv/share/a");
  EXPECT_EQ(platform::ToHostPath(u"\\\\server\\other\\a"), "");
  EXPECT_FALSE(platform::SetShareMapping(u"noshare", "/x"));
}

TEST(PathsTest, CarriableNames) {
  EXPECT_TRUE(platform::IsCarriableHostName("plain name.txt"));
  EXPECT_TRUE(platform::IsCarriableHostName("caf\xc3\xa9"));
  // Not valid UTF-8, so it has no UTF-16 form.
  EXPECT_FALSE(platform::IsCarriableHostName("bad\xff"));
  // A backslash would turn into a separator on the Windows side.
  EXPECT_FALSE(platform::IsCarriableHostName("a\\b"));
  EXPECT_FALSE(platform::IsCarriableHostName("a\nb"));
  EXPECT_FALSE(platform::IsCarriableHostName("a\"b"));
}

}  // namespace
