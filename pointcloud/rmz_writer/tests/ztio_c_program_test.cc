// The C interface driven by a C program linked against the library (testing/ztio_c_program),
// run beside a copy of the library as its own process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.h"
#include "writer_scenario.h"

namespace {

using writer_scenario::Scenario;
using writer_scenario::TestExporter;
using Lines = std::vector<std::string>;

// The log without the plug-in's entry, the questions the library asks and the EPSG calls.
Lines StreamCalls(const Lines& log) {
  Lines calls;
  for (const std::string& line : log) {
    if (line.rfind("get", 0) != 0 && line != "GetModule" && line.rfind("setEPSGCode", 0) != 0) calls.push_back(line);
  }
  return calls;
}

TEST(ZtioCProgram, ATwoPassStreamThroughTheRecordingExporter) {
  Scenario s;
  s.AddPlugin(TestExporter("RecordingExporter.dll"), "rec/Recording.dll");
  s.WriteScript("rec/Recording.dll", "passes 2\nanswer endStream#2 2 Failed to write the file\n");
  const std::string probe = s.AddBeside(writer_scenario::ZtioCProbe()).string();
  const program_runner::RunResult run = program_runner::RunProgram(
      probe, {"exporter", "byext:KMX", "setext:kmx", "passes", "pass:1", "start:C:\\out\\a.kmx",
              "group:1:Group", "cloud:12:Scan", "point:1.5,2,3", "null", "meta:Audit.ScanPaths=C:\\scans\\a.rmz",
              "end", "pass:2", "startA:C:\\out\\a.kmx", "end", "error", "errorW", "build", "error", "getpass",
              "setepsg:4326", "epsg", "wkt:junk", "extension"});
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ("exporter -> (null)\n"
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
  EXPECT_EQ((Lines{"setPass 1 -> true", "startStream \"C:\\out\\a.kmx\" -> 1", "addGroup 1 \"Group\" -> 1",
                   "addCloud 12 \"Scan\" null 0 0 -> 1", "addPoint [1.5,2,3] [1,2,3] -5 null 2 -> 1",
                   "addNullPoint -> 1", "setMetaTagA \"Audit.ScanPaths\" \"C:\\scans\\a.rmz\" -> 1",
                   "endStream -> 1", "setPass 2 -> true", "startStreamA \"C:\\out\\a.kmx\" -> 1",
                   "endStream -> 2", "buildRMZFile -> 1"}),
            StreamCalls(s.Log("rec/Recording.dll")));
}

TEST(ZtioCProgram, WithoutPluginsTheCallsFailCleanly) {
  Scenario s;
  const std::string probe = s.AddBeside(writer_scenario::ZtioCProbe()).string();
  const program_runner::RunResult run = program_runner::RunProgram(
      probe, {"init", "start:C:\\out\\a.kmx", "point:1,2,3", "error", "errorW", "passes", "pass:1",
              "set:RecordingExporter", "setext:kmx", "select:RecordingExporter", "wkt:junk"});
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ("init -> 2\n"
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

}  // namespace
