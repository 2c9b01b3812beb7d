/*
 * Loads a small helper library through KvGetProcAddress, by full path and by bare name, calls its
 * export, and checks what setting the search path does to PATH and to the search folder. Paths
 * start in host form and are turned into Windows form before they are handed over. The working
 * folder, PATH and the search folder belong to the whole process and are not restored, so the
 * bare-name test depends on no search folder being set when it starts.
 */
#include <kovrane/base/library_loading.h>

#include <gtest/gtest.h>

#include <string>

#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>

namespace {

// The helper library's folder, host and Windows form.
std::string HostFolder() {
  const std::string file = KOVRANE_LOADABLE_LIBRARY;
  // Cuts at the last slash: "/a/b/x.dll" gives "/a/b", without a trailing slash.
  return file.substr(0, file.rfind('/'));
}

KvFileName WindowsName(const std::string& hostPath) {
  KvFileName name;
  name.SetName(platform::FromHostPath(hostPath).c_str());
  return name;
}

using ValueFn = int (*)();

TEST(LibraryLoadingTest, LoadsByPathAndLooksExportsUp) {
  void* module = KvGetProcAddress::LoadLibraryA(WindowsName(KOVRANE_LOADABLE_LIBRARY));
  ASSERT_NE(module, nullptr);
  auto value =
      reinterpret_cast<ValueFn>(KvGetProcAddress::GetProcAddress(module, "KovraneLoadable_Value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 7);
  EXPECT_EQ(KvGetProcAddress::GetProcAddress(module, "NotExported"), nullptr);
  // The name is one that exists, so only the null module can be the reason for the null result.
  EXPECT_EQ(KvGetProcAddress::GetProcAddress(nullptr, "KovraneLoadable_Value"), nullptr);
  KvGetProcAddress::UnloadLibrary(module);

  EXPECT_EQ(KvGetProcAddress::LoadLibraryA(WindowsName(HostFolder() + "/missing.dll")), nullptr);
  EXPECT_EQ(KvGetProcAddress::LoadLibraryA(KvFileName()), nullptr);
}

TEST(LibraryLoadingTest, BareNamesAreFoundThroughTheSearchFolderNeverTheCurrentFolder) {
  const KvFileName bare("KovraneLoadableTest.dll", true);
  // The library lies in the current folder now, so the failed load below proves that this folder
  // is not searched.
  ASSERT_TRUE(platform::Env::Default()->SetWorkingFolder(WindowsName(HostFolder())).ok());
  EXPECT_EQ(KvGetProcAddress::LoadLibraryA(bare), nullptr);

  KvGetProcAddress::SetLibrarySearchPath(WindowsName(HostFolder()));
  void* module = KvGetProcAddress::LoadLibraryA(bare);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(KvGetProcAddress::GetProcAddress(module, "KovraneLoadable_Value"), nullptr);
}

TEST(LibraryLoadingTest, SearchPathGoesInFrontOfPathEveryTime) {
  const std::string host = HostFolder();
  const KvFileName folder = WindowsName(host);
  // With PATH unset the result must be the folder alone. A leftover ":" would add an empty entry,
  // which POSIX systems read as the current folder.
  ASSERT_TRUE(platform::UnsetEnv("PATH"));
  KvGetProcAddress::SetLibrarySearchPath(folder);
  EXPECT_EQ(platform::GetEnv("PATH"), host);
  EXPECT_EQ(platform::GetLibrarySearchFolder(), folder);
  KvGetProcAddress::SetLibrarySearchPath(folder);
  // The folder is put in front again even though it is already there; duplicates are kept.
  EXPECT_EQ(platform::GetEnv("PATH"), host + ":" + host);

  ASSERT_TRUE(platform::SetEnv("PATH", "/usr/bin:/bin"));
  KvGetProcAddress::SetLibrarySearchPath(folder);
  EXPECT_EQ(platform::GetEnv("PATH"), host + ":/usr/bin:/bin");

  // An empty name removes the search folder and adds no empty entry to PATH.
  KvGetProcAddress::SetLibrarySearchPath(KvFileName());
  EXPECT_EQ(platform::GetLibrarySearchFolder(), u"");
  EXPECT_EQ(platform::GetEnv("PATH"), host + ":/usr/bin:/bin");
}

}  // namespace
