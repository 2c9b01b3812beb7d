// Finding and loading exporter plug-ins: the folder beside the library, nested folders, files
// that are no plug-ins, the search order, places others may change, LoadLibrarySecureW.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/unicode.h"
#include "writer_scenario.h"

namespace {

namespace fs = std::filesystem;
using writer_scenario::Scenario;
using writer_scenario::TestExporter;
using Lines = std::vector<std::string>;

std::string U8(const char16_t* text) { return text != nullptr ? platform::Utf16ToUtf8(text) : "(null)"; }

TEST(PluginLoading, WithoutLoadablePluginsEverySelectingCallFailsAndTheFolderIsSearchedAgain) {
  Scenario s;
  const writer_scenario::Ztio& z = s.Load();
  const double xyz[3] = {1, 2, 3};
  const uint8_t rgb[3] = {0, 0, 0};
  EXPECT_EQ(2, z.initializeModuleManager());
  EXPECT_EQ(2, z.initializeExporter(nullptr));
  EXPECT_EQ(2, z.ztioAddPoint(xyz, rgb, 0, nullptr, 0));
  EXPECT_EQ(2, z.ztioEndStream());
  EXPECT_EQ(nullptr, z.ztioGetExporterByExtension(u"kmx"));
  EXPECT_EQ(nullptr, z.ztioSetExporterByExtension(u"kmx"));
  EXPECT_EQ(nullptr, z.ztioGetLastError());
  EXPECT_EQ(nullptr, z.ztioGetLastErrorA());

  // A folder with files that are no loadable plug-ins.
  s.AddFolder("empty");
  std::ofstream(s.ExportersFolder() / "notes.txt") << "not a plug-in";
  std::ofstream(s.ExportersFolder() / "junk.dll") << "not a library";
  s.AddPlugin(TestExporter("NoEntryExporter.dll"), "NoEntry.dll");
  s.AddPlugin(TestExporter("NullModuleExporter.dll"), "NullModule.dll");
  s.AddPlugin(TestExporter("LinkedNoEntryExporter.dll"), "LinkedNoEntry.dll");  // its library's own is none
  s.AddPlugin(TestExporter("libEntryDependency.so"), "libEntryDependency.so");
  EXPECT_EQ(2, z.initializeModuleManager());
  EXPECT_EQ(2, z.ztioAddNullPoint());

  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Recording.dll");
  EXPECT_EQ(1, z.initializeModuleManager());
  EXPECT_EQ(u"RecordingExporter", std::u16string(z.ztioGetExporterByExtension(u"kmx")));
  EXPECT_EQ(Lines{"GetModule"}, s.LogOf("Recording.dll", "GetModule"));
}

TEST(PluginLoading, NestedPluginsLoadAndBrokenOnesAreSkipped) {
  Scenario s;
  s.AddPlugin(TestExporter("NoEntryExporter.dll"), "A.dll");
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "one/two/Deep.dll");
  s.WriteScript("one/two/Deep.dll", "name NestedExporter\nextension zfa\n");
  s.AddPlugin(TestExporter("NullModuleExporter.dll"), "one/Null.dll");
  const writer_scenario::Ztio& z = s.Load();
  EXPECT_EQ(1, z.initializeModuleManager());
  EXPECT_EQ("NestedExporter", U8(z.ztioGetExporterByExtension(u"zfa")));
  EXPECT_EQ(1, z.ztioSetExporter(u"NestedExporter"));
  EXPECT_EQ(1, z.ztioAddNullPoint());
  EXPECT_EQ(Lines{"addNullPoint -> 1"}, s.LogOf("one/two/Deep.dll", "addNullPoint"));
}

TEST(PluginLoading, FilesAreLoadedDepthFirstInListingOrder) {
  // Listing order: ordinal after upper-casing, so A.dll, b.dll, the folder c (its x.dll, y.dll),
  // C.dll, c.dll, d.dll; the folder is searched before the entries after it.
  Scenario s;
  const char* const files[] = {"b.dll", "A.dll", "c/x.dll", "c/y.dll", "C.dll", "c.dll", "d.dll"};
  for (const char* file : files) {
    s.AddPlugin(TestExporter("RecordingExporter.dll"), file);
    const bool shared = std::string(file) == "c/y.dll" || std::string(file) == "c.dll";
    s.WriteScript(file, std::string("name ") + file + "\nextension " + (shared ? "kmx" : file) + "\n");
  }
  const writer_scenario::Ztio& z = s.Load();
  // The exporters are asked for their extension in load order until one matches.
  EXPECT_EQ("c/y.dll", U8(z.ztioGetExporterByExtension(u"KMX")));
  const std::set<std::string> asked = {"A.dll", "b.dll", "c/x.dll", "c/y.dll"};
  for (const char* file : files) {
    EXPECT_EQ(asked.count(file), s.LogOf(file, "getExporterFileExtension").size()) << file;
    EXPECT_EQ(Lines({"GetModule"}), s.LogOf(file, "GetModule")) << file;
  }
}

TEST(PluginLoading, AFolderReachedTwiceThroughALinkIsSearchedOnce) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "inner/Recording.dll");
  fs::create_directory_symlink(s.ExportersFolder(), s.ExportersFolder() / "inner" / "loop");
  const writer_scenario::Ztio& z = s.Load();
  EXPECT_EQ(1, z.initializeModuleManager());
  EXPECT_EQ(Lines{"GetModule"}, s.LogOf("inner/Recording.dll", "GetModule"));
}

// A folder nested too deep to be named is not searched, nor is anything in its place (such as
// the working folder, which an empty name would be); the plug-ins above it load.
TEST(PluginLoading, AFolderTooDeepToNameIsLeftOut) {
  Scenario s;
  std::string deep;
  for (int level = 0; level < 7; ++level) {
    deep += std::string(190, static_cast<char>('a' + level)) + "/";
  }
  fs::create_directories(s.ExportersFolder() / deep);
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Top.dll");
  const fs::path working = fs::current_path();
  const fs::path elsewhere = s.ExportersFolder().parent_path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::copy_file(TestExporter("RecordingExporter.dll"), elsewhere / "Stray.dll");
  fs::current_path(elsewhere);
  const writer_scenario::Ztio& z = s.Load();
  EXPECT_EQ(1, z.initializeModuleManager());
  fs::current_path(working);
  EXPECT_EQ(Lines{"GetModule"}, s.LogOf("Top.dll", "GetModule"));
  EXPECT_FALSE(fs::exists(elsewhere / "Stray.dll.log"));
}

TEST(PluginLoading, PlacesThatOthersMayChangeAreNotLoadedFrom) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Open.dll");
  s.WriteScript("Open.dll", "name OpenExporter\n");
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "shared/Inside.dll");
  s.WriteScript("shared/Inside.dll", "name InsideExporter\n");
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Kept.dll");
  fs::permissions(s.ExportersFolder() / "Open.dll", fs::perms::group_write, fs::perm_options::add);
  fs::permissions(s.ExportersFolder() / "shared", fs::perms::others_write, fs::perm_options::add);
  const writer_scenario::Ztio& z = s.Load();

  testing::internal::CaptureStderr();
  EXPECT_EQ(1, z.initializeModuleManager());
  EXPECT_EQ(11, z.ztioSetExporter(u"OpenExporter"));
  EXPECT_EQ(11, z.ztioSetExporter(u"InsideExporter"));
  EXPECT_EQ(1, z.ztioSetExporter(u"RecordingExporter"));
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string open = platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / "Open.dll"));
  const std::string shared = platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / "shared"));
  // Folders are judged while they are searched, files when they are loaded.
  EXPECT_EQ("exporter plug-in folder " + shared +
                " is not loaded from: its group or others may write to it (allow writing to its owner only)\n"
                "exporter plug-in " + open +
                " is not loaded: its group or others may write to it (allow writing to its owner only)\n",
            errors);
  EXPECT_TRUE(s.Log("Open.dll").empty());
  EXPECT_TRUE(s.Log("shared/Inside.dll").empty());
}

TEST(PluginLoading, AnExportersFolderThatOthersMayWriteIsRefusedOnceOnStandardError) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Recording.dll");
  fs::permissions(s.ExportersFolder(), fs::perms::group_write, fs::perm_options::add);
  const writer_scenario::Ztio& z = s.Load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(2, z.initializeModuleManager());
  EXPECT_EQ(2, z.ztioAddNullPoint());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ("exporter plug-in folder " + platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder())) +
                " is not loaded from: its group or others may write to it (allow writing to its owner only)\n",
            errors);

  fs::permissions(s.ExportersFolder(), fs::perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(1, z.initializeModuleManager());
}

TEST(PluginLoading, PluginsGoThroughLoadLibrarySecureWWhenThePlatformLibraryIsLoaded) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Recording.dll");
  s.AddPlugin(TestExporter("NoEntryExporter.dll"), "sub/NoEntry.dll");
  platform::ModuleHandle plx = platform::LoadLibrary(Scenario::Win(writer_scenario::PlxPlatformStandIn()));
  ASSERT_NE(nullptr, plx) << platform::LastLibraryError();
  auto count = reinterpret_cast<int (*)()>(platform::GetProcAddress(plx, "PlxTestSecureLoadCount"));
  auto last = reinterpret_cast<const char16_t* (*)()>(platform::GetProcAddress(plx, "PlxTestLastSecureLoad"));
  ASSERT_NE(nullptr, count);
  ASSERT_NE(nullptr, last);
  const writer_scenario::Ztio& z = s.Load();
  EXPECT_EQ(1, z.initializeModuleManager());
  EXPECT_EQ(2, count());
  EXPECT_EQ(Scenario::Win(s.ExportersFolder() / "sub" / "NoEntry.dll"), std::u16string(last()));
  EXPECT_EQ(Lines{"GetModule"}, s.LogOf("Recording.dll", "GetModule"));
}

}  // namespace
