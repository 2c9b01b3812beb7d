// The C interface driven by a C program linked against the library (testing/ztio_c_program),
// run beside a copy of the library as its own process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kovrane/platform/unicode.h>
#include "program_runner.h"
#include "writer_scenario.h"

namespace {

using writer_scenario::Scenario;
using writer_scenario::TestExporter;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The lines of a text, without the writer's start lines.
Lines ResultLines(const std::string& text) {
  Lines lines;
  // Each line ends at its newline, so text after the last newline is dropped: "a\nb" gives just
  // "a".
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    if (line != "ztioStartStreamW initializeExporter...") lines.push_back(line);
  }
  return lines;
}

// The log without the plug-in's entry, the questions the library asks and the EPSG calls.
Lines StreamCalls(const Lines& log) {
  Lines calls;
  for (const std::string& line : log) {
    // rfind with position 0 tests the start of the line alone. The test is case-sensitive, so
    // GetModule is not caught by "get" and needs its own comparison.
    if (line.rfind("get", 0) != 0 && line != "GetModule" && line.rfind("setEPSGCode", 0) != 0)
      calls.push_back(line);
  }
  return calls;
}

TEST(ZtioCProgram, ATwoPassStreamThroughTheRecordingExporter) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "rec/Recording.dll");
  // The script sets no name or extension, so the recorder answers with its own, RecordingExporter
  // and kmx. Its second endStream gives 2 with an error text, which makes pass 1 end well and pass
  // 2 fail.
  s.WriteScript("rec/Recording.dll", "passes 2\nanswer endStream#2 2 Failed to write the file\n");
  const std::string probe = s.AddBeside(writer_scenario::ZtioCProbe()).string();
  // Each argument is one command, and all run in one process, so the exporter, the pass and the
  // last error carry over from one to the next.
  const program_runner::RunResult run =
      program_runner::RunProgram(probe, {"exporter",
                                         "byext:KMX",
                                         "setext:kmx",
                                         "passes",
                                         "pass:1",
                                         "start:C:\\out\\a.kmx",
                                         "group:1:Group",
                                         "cloud:12:Scan",
                                         "point:1.5,2,3",
                                         "null",
                                         "meta:Audit.ScanPaths=C:\\scans\\a.rmz",
                                         "end",
                                         "pass:2",
                                         "startA:C:\\out\\a.kmx",
                                         "end",
                                         "error",
                                         "errorW",
                                         "build",
                                         "error",
                                         "getpass",
                                         "setepsg:4326",
                                         "epsg",
                                         "wkt:junk",
                                         "extension"});
  // The program exits with 0 although one of its calls answers 2: the exit code tells that the
  // commands ran, and the printed answers tell how each went.
  ASSERT_EQ(0, run.exitCode) << run.err;
  // The wide start prints its line twice here, the 8-bit start not at all. The error text is still
  // there after the failed end, through both the 8-bit and the wide getter, and is empty once
  // build has succeeded. That is an empty string, not the (null) printed when there is no
  // exporter.
  EXPECT_EQ(
      "exporter -> (null)\n"
      "byext:KMX -> RecordingExporter\n"
      "setext:kmx -> RecordingExporter\n"
      "passes -> 2\n"
      "pass:1 -> true\n"
      "ztioStartStreamW initializeExporter...\n"
      "ztioStartStreamW initializeExporter...\n"
      "start:C:\\out\\a.kmx -> 1\n"
      "group:1:Group -> 1\n"
      "cloud:12:Scan -> 1\n"
      "point:1.5,2,3 -> 1\n"
      "null -> 1\n"
      "meta:Audit.ScanPaths=C:\\scans\\a.rmz -> 1\n"
      "end -> 1\n"
      "pass:2 -> true\n"
      "startA:C:\\out\\a.kmx -> 1\n"
      "end -> 2\n"
      "error -> Failed to write the file\n"
      "errorW -> Failed to write the file\n"
      "build -> 1\n"
      "error -> \n"
      "getpass -> 2\n"
      "setepsg:4326 -> true\n"
      "epsg -> 4326\n"
      "wkt:junk -> -1\n"
      "extension -> kmx\n",
      run.out);
  // The log shows what reached the plug-in: the 8-bit start arrives as startStreamA, not turned
  // into the wide call. The probe adds the colour, -5, null and 2 to the coordinates of the point
  // command itself.
  EXPECT_EQ((Lines{"setPass 1 -> true", "startStream \"C:\\out\\a.kmx\" -> 1",
                   "addGroup 1 \"Group\" -> 1", "addCloud 12 \"Scan\" null 0 0 -> 1",
                   "addPoint [1.5,2,3] [1,2,3] -5 null 2 -> 1", "addNullPoint -> 1",
                   "setMetaTagA \"Audit.ScanPaths\" \"C:\\scans\\a.rmz\" -> 1", "endStream -> 1",
                   "setPass 2 -> true", "startStreamA \"C:\\out\\a.kmx\" -> 1", "endStream -> 2",
                   "buildRMZFile -> 1"}),
            StreamCalls(s.Log("rec/Recording.dll")));
}

TEST(ZtioCProgram, WithoutPluginsTheCallsFailCleanly) {
  Scenario s;
  const std::string probe = s.AddBeside(writer_scenario::ZtioCProbe()).string();
  const program_runner::RunResult run = program_runner::RunProgram(
      probe, {"init", "start:C:\\out\\a.kmx", "point:1,2,3", "error", "errorW", "passes", "pass:1",
              "set:RecordingExporter", "setext:kmx", "select:RecordingExporter", "wkt:junk"});
  ASSERT_EQ(0, run.exitCode) << run.err;
  // With no plug-in at all the forwarders answer 2, not the 9 given when plug-ins are there but
  // the default is missing. The start line is printed once, since no exporter comes of it, and the
  // WKT call answers 0 instead of the -1 an exporter gives for junk.
  EXPECT_EQ(
      "init -> 2\n"
      "ztioStartStreamW initializeExporter...\n"
      "start:C:\\out\\a.kmx -> 2\n"
      "point:1,2,3 -> 2\n"
      "error -> (null)\n"
      "errorW -> (null)\n"
      "passes -> 0\n"
      "pass:1 -> false\n"
      "set:RecordingExporter -> 11\n"
      "setext:kmx -> (null)\n"
      "select:RecordingExporter -> 2\n"
      "wkt:junk -> 0\n",
      run.out);
}

// A C host that calls the TZV exporter out of order: every call that cannot do what it names
// answers 2 with its cause on standard error, and the export still comes out whole at the end.
TEST(ZtioCProgram, CallsThatCannotDoWhatTheyNameAnswerTwo) {
  Scenario s;
  s.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  fs::create_directories(s.Folder() / "out");
  // The path is kept as UTF-8 in its Windows form because the same string is passed as an argument
  // and then compared inside the printed answers and messages.
  const std::string out = platform::Utf16ToUtf8(Scenario::Win(s.Folder() / "out" / "a.tzv"));
  const std::string probe = s.AddBeside(writer_scenario::ZtioCProbe()).string();
  // The commands go through three stages: a pass 2 with no pass 1 before it, a pass 1 with calls
  // outside and inside its stream, and a pass 2 that completes the file.
  const program_runner::RunResult run = program_runner::RunProgram(
      probe, {"setext:tzv", "pass:2",       "start:" + out,  "pass:1",       "point:1,2,3",
              "null",       "end",          "startA:" + out, "start:" + out, "start:" + out,
              "build",      "cloud:4:Scan", "point:1,2,3",   "point:1,2,3",  "end",
              "pass:2",     "start:" + out, "point:1,2,3",   "build",        "end",
              "build"});
  ASSERT_EQ(0, run.exitCode) << run.err;
  // A refused call leaves the state as it was: after the second start and the early build answer
  // 2, the open stream still takes the cloud and both points. The end of pass 1 answers 2 as well,
  // yet it closes the stream, and since that pass received points the next pass 2 may start.
  EXPECT_EQ((Lines{"setext:tzv -> PointCloudExporterKovraneTZV",
                   "pass:2 -> true",
                   "start:" + out + " -> 2",  // no pass 1 gave a cell size
                   "pass:1 -> true",
                   "point:1,2,3 -> 2",
                   "null -> 2",
                   "end -> 2",                 // no stream
                   "startA:" + out + " -> 2",  // 8-bit start
                   "start:" + out + " -> 1",
                   "start:" + out + " -> 2",  // open already
                   "build -> 2",              // inside it
                   "cloud:4:Scan -> 1",
                   "point:1,2,3 -> 1",
                   "point:1,2,3 -> 1",
                   "end -> 2",  // one location: no cell size, pass 2 takes 0.3
                   "pass:2 -> true",
                   "start:" + out + " -> 1",
                   "point:1,2,3 -> 1",
                   "build -> 2",
                   "end -> 1",
                   "build -> 1"}),
            ResultLines(run.out));
  const Lines causes = ResultLines(run.err);
  const std::string tzv = "PointCloudExporterKovraneTZV: ";
  // Nine calls answer 2 but eight messages are expected: the null point follows a refused point
  // with no stream started in between, so it adds no line of its own.
  const Lines expected = {
      tzv + "pass 2 of '" + out +
          "' has no cell size: no pass 1 of this export received points (run "
          "pass 1 over the same points first)",
      tzv +
          "a point outside a started stream (more are refused without a line until a stream "
          "starts)",
      tzv + "no stream is open to end",
      tzv +
          "an 8-bit output path starts no stream of this exporter: start it with ztioStartStreamW",
      tzv + "the stream of '" + out +
          "' is open: end it (ztioEndStream) or discard it (ztioDiscardStream) "
          "before a stream is started",
      tzv + "the stream of '" + out + "' is open: end it (ztioEndStream) before the file is built",
      tzv + "the tile-size estimate found no cell size",
      tzv + "the stream of '" + out + "' is open: end it (ztioEndStream) before the file is built",
  };
  // Standard error may carry other lines too, so just those with the exporter's prefix are
  // compared, in the order they were written.
  Lines told;
  for (const std::string& line : causes) {
    if (line.rfind(tzv, 0) == 0) told.push_back(line);
  }
  EXPECT_EQ(expected, told) << run.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(s.Folder() / "out"))
    left.push_back(entry.path().filename().string());
  // The whole listing is compared, so a leftover lock or block file beside a.tzv fails the test.
  EXPECT_EQ(left, Lines{"a.tzv"});
}

// A C host that gives up an export discards it: no lock file, no block file stays.
TEST(ZtioCProgram, ADiscardedExportLeavesNoFile) {
  Scenario s;
  s.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  fs::create_directories(s.Folder() / "out");
  const std::string out = platform::Utf16ToUtf8(Scenario::Win(s.Folder() / "out" / "a.tzv"));
  const std::string probe = s.AddBeside(writer_scenario::ZtioCProbe()).string();
  std::vector<std::string> commands = {"setext:tzv", "pass:1", "start:" + out, "cloud:4:Scan"};
  // The 200 points lie 0.01 apart along x, from 0 to 1.99, so that pass 1 has distinct locations
  // to estimate a cell size from, unlike a stream that repeats one point.
  for (int k = 0; k < 200; ++k) commands.push_back("point:" + std::to_string(k * 0.01) + ",0,0");
  // The discard comes while pass 2 is open and holds a point. The point and the end after it must
  // be refused, which shows that the stream is gone.
  commands.insert(commands.end(), {"end", "pass:2", "start:" + out, "point:1,0,0", "discard",
                                   "point:1,0,0", "end"});
  const program_runner::RunResult run = program_runner::RunProgram(probe, commands);
  ASSERT_EQ(0, run.exitCode) << run.err;
  const Lines results = ResultLines(run.out);
  // The three last answers are reached by stepping back from the end, which is undefined on a
  // shorter list, so the test stops here if too few lines came back.
  ASSERT_GE(results.size(), 5u);
  EXPECT_EQ((Lines{"discard -> 1", "point:1,0,0 -> 2", "end -> 2"}),
            Lines(results.end() - 3, results.end()));
  // The distance to a default-constructed iterator, which marks the end, is the number of entries.
  // The folder itself was made by the test and has to exist, or the iterator would throw.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.Folder() / "out"), fs::directory_iterator()), 0);
}

}  // namespace
