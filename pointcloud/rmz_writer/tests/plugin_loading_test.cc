// Finding and loading exporter plug-ins: the folder beside the library, nested folders, files
// that are no plug-ins, the search order, places others may change, LoadLibrarySecureW.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "program_runner.h"
#include "test_support/files.h"
#include "test_support/text.h"
#include "writer_scenario.h"

namespace {

namespace fs = std::filesystem;
using writer_scenario::Scenario;
using writer_scenario::TestExporter;
using Lines = std::vector<std::string>;

using test_support::U8;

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
  s.AddPlugin(TestExporter("LinkedNoEntryExporter.dll"),
              "LinkedNoEntry.dll");  // its library's own is none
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
    s.WriteScript(file,
                  std::string("name ") + file + "\nextension " + (shared ? "kmx" : file) + "\n");
  }
  const writer_scenario::Ztio& z = s.Load();
  // The exporters are asked for their extension in load order until one matches (each was
  // asked once more as they were loaded, for the check of shared extensions).
  EXPECT_EQ("c/y.dll", U8(z.ztioGetExporterByExtension(u"KMX")));
  const std::set<std::string> asked = {"A.dll", "b.dll", "c/x.dll", "c/y.dll"};
  for (const char* file : files) {
    EXPECT_EQ(asked.count(file) + 1, s.LogOf(file, "getExporterFileExtension").size()) << file;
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
  const std::string kept = platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / "Kept.dll"));
  // Folders are judged while they are searched, files when they are loaded.
  EXPECT_EQ(
      "exporter plug-in folder " + shared +
          " is not loaded from: its group or others may write to it (allow writing to its owner "
          "only)\n"
          "loading exporter plug-in " +
          kept +
          "\n"
          "exporter plug-in " +
          open +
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
                " is not loaded from: its group or others may write to it (allow writing to its "
                "owner only)\n",
            errors);

  fs::permissions(s.ExportersFolder(), fs::perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(1, z.initializeModuleManager());
}

TEST(PluginLoading, PluginsGoThroughLoadLibrarySecureWWhenThePlatformLibraryIsLoaded) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Recording.dll");
  s.AddPlugin(TestExporter("NoEntryExporter.dll"), "sub/NoEntry.dll");
  platform::ModuleHandle plx =
      platform::LoadLibrary(Scenario::Win(writer_scenario::PlxPlatformStandIn()));
  ASSERT_NE(nullptr, plx) << platform::LastLibraryError();
  auto count = reinterpret_cast<int (*)()>(platform::GetProcAddress(plx, "PlxTestSecureLoadCount"));
  auto last = reinterpret_cast<const char16_t* (*)()>(
      platform::GetProcAddress(plx, "PlxTestLastSecureLoad"));
  ASSERT_NE(nullptr, count);
  ASSERT_NE(nullptr, last);
  const writer_scenario::Ztio& z = s.Load();
  EXPECT_EQ(1, z.initializeModuleManager());
  EXPECT_EQ(2, count());
  EXPECT_EQ(Scenario::Win(s.ExportersFolder() / "sub" / "NoEntry.dll"), std::u16string(last()));
  EXPECT_EQ(Lines{"GetModule"}, s.LogOf("Recording.dll", "GetModule"));
}

// Files that would stop or end the host as they load are refused, each with its reason once:
// a plug-in cut short (the loader would touch pages past its end), a FIFO (opening it would
// wait), a file that is no library; the plug-ins beside them load.
TEST(PluginLoading, FilesThatAreNoWholeLibraryAreRefused) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Good.dll");
  const fs::path tzv = KOVRANE_TZV_PLUGIN;
  ASSERT_GT(fs::file_size(tzv), 65536u * 2);
  for (const auto& [name, size] :
       {std::pair<const char*, size_t>{"Cut4k.dll", 4096}, {"Cut64k.dll", 65536}}) {
    s.AddPlugin(tzv, name);
    fs::resize_file(s.ExportersFolder() / name, size);
  }
  ASSERT_EQ(::mkfifo((s.ExportersFolder() / "x.dll").c_str(), 0644), 0);
  test_support::WriteFile(s.ExportersFolder() / "junk.dll", "not a library");
  const writer_scenario::Ztio& z = s.Load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, z.initializeModuleManager());
  EXPECT_EQ(2, z.initializeModuleManager() + 1);  // loaded already: nothing is tried again
  const std::string errors = testing::internal::GetCapturedStderr();
  auto refused = [&](const char* name, const std::string& reason) {
    return "exporter plug-in " + platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / name)) +
           " is not loaded: " + reason + "\n";
  };
  EXPECT_EQ(refused("Cut4k.dll", "it is cut short: its segments reach past its end") +
                refused("Cut64k.dll", "it is cut short: its segments reach past its end") +
                "loading exporter plug-in " +
                platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / "Good.dll")) + "\n" +
                refused("junk.dll", "it is no ELF library") + refused("x.dll", "it is a FIFO"),
            errors);
  EXPECT_EQ(u"RecordingExporter", std::u16string(z.ztioGetExporterByExtension(u"kmx")));
}

// The output of a child until it ends, or until `until` is in its standard error (it is then
// ended; a plug-in that hangs as it loads is named before).
struct ChildRun {
  std::string out;
  std::string err;
  bool ended = false;  // on its own
};
ChildRun RunUntil(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& until) {
  platform::ProcessOptions options;
  options.arguments.push_back(platform::FromHostPath(program));
  for (const std::string& argument : arguments)
    options.arguments.push_back(platform::Utf8ToUtf16(argument));
  options.pipeStdout = options.pipeStderr = true;
  std::unique_ptr<platform::Process> process;
  ChildRun run;
  if (!platform::Env::Default()->StartProcess(options, &process).ok()) return run;
  std::thread out([&] { run.out = program_runner::ReadAll(process->StdoutPipe()); });
  char buffer[4096];
  size_t got = 0;
  bool killed = false;
  while (process->StderrPipe()->Read(buffer, sizeof buffer, &got).ok() && got > 0) {
    run.err.append(buffer, got);
    if (!killed && run.err.find(until) != std::string::npos) {
      // What it does next is the test's choice: a hang is ended after a while.
      if (process->Wait(3000) != platform::WaitResult::kExited) {
        process->Kill();
        killed = true;
      }
    }
  }
  out.join();
  process->Wait(-1);
  run.ended = !killed;
  return run;
}

// A plug-in that crashes, aborts, exits or hangs as it is loaded or in its GetModule takes its
// host with it, but the host's standard error names it last.
TEST(PluginLoading, APluginThatEndsTheHostAsItLoadsIsNamedLast) {
  for (const char* when : {"on-load", "getmodule"}) {
    for (const char* how : {"crash", "abort", "exit", "hang"}) {
      SCOPED_TRACE(std::string(when) + " " + how);
      Scenario s;
      s.AddPlugin(TestExporter("RecordingExporter.dll"), "A.dll");
      s.AddPlugin(TestExporter("RecordingExporter.dll"), "Bad.dll");
      s.WriteScript("Bad.dll", std::string(when) + " " + how + "\n");
      const std::string probe = s.AddBeside(writer_scenario::ZtioCProbe()).string();
      const std::string culprit =
          "loading exporter plug-in " +
          platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / "Bad.dll")) + "\n";
      const ChildRun run = RunUntil(probe, {"init"}, culprit);
      EXPECT_EQ(run.out.find("init -> "), std::string::npos) << run.out;
      const size_t named = run.err.rfind("loading exporter plug-in ");
      ASSERT_NE(named, std::string::npos) << run.err;
      EXPECT_EQ(run.err.substr(named, culprit.size()), culprit) << run.err;
      EXPECT_EQ(run.ended, std::string(how) != "hang");
    }
  }
}

// Each file is tried once in a process, however often the folder is searched again and however
// it is reached (a hard link names the same file).
TEST(PluginLoading, EachFileIsTriedOncePerProcess) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Null.dll");
  s.WriteScript("Null.dll", "no-record\n");
  fs::create_hard_link(s.ExportersFolder() / "Null.dll", s.ExportersFolder() / "Twin.dll");
  const writer_scenario::Ztio& z = s.Load();
  testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(2, z.initializeModuleManager());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines{"GetModule"}, s.Log("Null.dll"));
  EXPECT_EQ("loading exporter plug-in " +
                platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / "Null.dll")) + "\n",
            errors);
}

// Of two modules with one name, or with one extension (case ignored), the first loaded is used,
// and one line names both.
TEST(PluginLoading, TwoModulesOfOneNameOrExtensionAreTold) {
  Scenario s;
  const struct {
    const char* file;
    const char* script;
  } plugins[] = {{"A.dll", "name Shared\nextension kmx\n"},
                 {"B.dll", "name Shared\nextension zfa\n"},
                 {"C.dll", "name Other\nextension KMX\n"}};
  for (const auto& p : plugins) {
    s.AddPlugin(TestExporter("RecordingExporter.dll"), p.file);
    s.WriteScript(p.file, p.script);
  }
  const writer_scenario::Ztio& z = s.Load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, z.initializeModuleManager());
  const std::string errors = testing::internal::GetCapturedStderr();
  auto path = [&](const char* file) {
    return platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / file));
  };
  EXPECT_NE(errors.find("exporter plug-ins " + path("A.dll") + " and " + path("B.dll") +
                        " have the same module name 'Shared': " + path("A.dll") + " is used\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("exporter plug-ins " + path("A.dll") + " and " + path("C.dll") +
                        " have the same file extension 'KMX': " + path("A.dll") + " is used\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 5) << errors;  // three loads, two pairs
  EXPECT_EQ(1, z.ztioSetExporter(u"Shared"));
  EXPECT_EQ(u"kmx", std::u16string(z.ztioGetExporterFileExtension()));
}

// The folders above the plug-in folder count up to the root: one that others may write is
// refused unless it is sticky, as /tmp is.
TEST(PluginLoading, FoldersAboveThePluginFolderAreJudgedUpToTheRoot) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Recording.dll");
  const writer_scenario::Ztio& z = s.Load();
  fs::permissions(s.Folder(), fs::perms::all);
  testing::internal::CaptureStderr();
  EXPECT_EQ(2, z.initializeModuleManager());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      "exporter plug-in folder " + platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder())) +
          " is not loaded from: the folder " + platform::Utf16ToUtf8(Scenario::Win(s.Folder())) +
          " above it: its group or others may write to it (allow writing to its owner only)\n",
      errors);
  fs::permissions(s.Folder(), fs::perms::all | fs::perms::sticky_bit);
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, z.initializeModuleManager());
  testing::internal::GetCapturedStderr();
}

// A plug-in linked to a file in a folder that others may write is judged where it leads.
TEST(PluginLoading, APluginLinkedIntoAnOpenFolderIsRefused) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Kept.dll");
  const fs::path open = s.Folder() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  fs::copy_file(TestExporter("RecordingExporter.dll"), open / "Real.dll");
  fs::permissions(open / "Real.dll",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(open / "Real.dll", s.ExportersFolder() / "Linked.dll");
  const writer_scenario::Ztio& z = s.Load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, z.initializeModuleManager());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      errors.find(
          "exporter plug-in " +
          platform::Utf16ToUtf8(Scenario::Win(s.ExportersFolder() / "Linked.dll")) +
          " is not loaded: it leads to " + platform::Utf16ToUtf8(Scenario::Win(open / "Real.dll")) +
          ", and the folder " + platform::Utf16ToUtf8(Scenario::Win(open)) +
          " above it: its group or others may write to it (allow writing to its owner only)\n"),
      std::string::npos)
      << errors;
  EXPECT_FALSE(fs::exists(open / "Real.dll.log"));
}

// A plug-in whose path is too long for a file name is told, not passed over in silence.
TEST(PluginLoading, APluginPathTooLongForAFileNameIsTold) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "Top.dll");
  const size_t base = Scenario::Win(s.ExportersFolder()).size();
  std::string deep;
  while (base + deep.size() < 900) deep += std::string(150, 'd') + "/";
  fs::create_directories(s.ExportersFolder() / deep);
  const std::string name = std::string(1040 - base - deep.size() + 10, 'p') + ".dll";
  fs::copy_file(TestExporter("RecordingExporter.dll"), s.ExportersFolder() / deep / name);
  const std::u16string path = Scenario::Win(s.ExportersFolder() / deep / name);
  const writer_scenario::Ztio& z = s.Load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, z.initializeModuleManager());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("exporter plug-in file " + platform::Utf16ToUtf8(path) +
                        " is not loaded: its path has " + std::to_string(path.size()) +
                        " characters, more than the 1039 a file name holds\n"),
            std::string::npos)
      << errors;
}

}  // namespace
