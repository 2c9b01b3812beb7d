// Forwarding to the current exporter: arguments and results unchanged, one function behind the
// names that are one, exceptions turned into code 2 with their text, the EPSG code from WKT and
// the two lines of ztioStartStreamW.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/unicode.h>
#include "test_support/text.h"
#include "writer_scenario.h"

namespace {

using writer_scenario::Scenario;
using writer_scenario::TestExporter;
using Lines = std::vector<std::string>;

using test_support::U8;

// Does nothing, as the tests need only a callback address that is not null; the log tells "set"
// from "null".
void Progress(float) {}

class ForwardingTest : public ::testing::Test {
 protected:
  // The plug-in takes the default module's name, so any selecting call picks it without naming it.
  // `script` adds the answers and exceptions of one test.
  void Install(const std::string& script) {
    s_.AddPlugin(TestExporter("RecordingExporter.dll"), "Recording.dll");
    s_.WriteScript("Recording.dll", "name PointCloudExporterKovraneRMZ\n" + script);
  }
  const writer_scenario::Ztio& Z() { return s_.Load(); }
  // The log without the lines of loading and selection.
  Lines Calls() {
    // GetModule is logged as the plug-in loads. Dropping it lets a test compare just the exporter
    // operations, whichever call triggered the loading.
    Lines lines;
    for (const std::string& line : s_.Log("Recording.dll")) {
      if (line != "GetModule") lines.push_back(line);
    }
    return lines;
  }

  Scenario s_;
};

struct Call {
  // The exporter operation as the script names it, not the ztio name: both ztioStartStream and
  // ztioStartStreamW reach "startStream".
  const char* operation;
  std::function<int(const writer_scenario::Ztio&)> call;
  const char* logged;  // the log line without " -> <result>"
};

// One row for each call under test, with both names of an aliased function. The arrays are static
// because the lambdas capture nothing and run after this function has returned.
std::vector<Call> IntCalls() {
  static const double xyz[3] = {1.5, -2, 3};
  static const uint8_t rgb[3] = {10, 20, 30};
  static const float normal[3] = {0, 0.5f, 1};
  static const double shift[16] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
  using Z = const writer_scenario::Ztio&;
  // The values are picked to show a swapped, narrowed or converted argument: -32768 and 255 are
  // the ends of their types, "\xc3\xa9" must arrive as the same two bytes, and null pointers must
  // stay null.
  return {
      {"startStream", [](Z z) { return z.ztioStartStream(u"C:\\out\\a.kmx"); },
       "startStream \"C:\\out\\a.kmx\""},
      {"startStream", [](Z z) { return z.ztioStartStreamW(u"C:\\out\\b.kmx"); },
       "startStream \"C:\\out\\b.kmx\""},
      {"startStreamA", [](Z z) { return z.ztioStartStreamA("C:\\out\\\xc3\xa9.kmx"); },
       "startStreamA \"C:\\out\\\xc3\xa9.kmx\""},
      {"endStream", [](Z z) { return z.ztioEndStream(); }, "endStream"},
      {"discardStream", [](Z z) { return z.ztioDiscardStream(); }, "discardStream"},
      {"addGroup", [](Z z) { return z.ztioAddGroup(1, u"Group"); }, "addGroup 1 \"Group\""},
      {"addGroup", [](Z z) { return z.ztioAddGroupW(7, u"Point Cloud"); },
       "addGroup 7 \"Point Cloud\""},
      {"addGroupA", [](Z z) { return z.ztioAddGroupA(2, "G"); }, "addGroupA 2 \"G\""},
      {"addCloud", [](Z z) { return z.ztioAddCloud(12, u"Scan", shift, -3, 9); },
       "addCloud 12 \"Scan\" [1,0,0,10,0,1,0,20,0,0,1,30,0,0,0,1] -3 9"},
      {"addCloud", [](Z z) { return z.ztioAddCloudW(4, u"S", nullptr, 0, 0); },
       "addCloud 4 \"S\" null 0 0"},
      {"addCloudA", [](Z z) { return z.ztioAddCloudA(8, "S", nullptr, 1, 2); },
       "addCloudA 8 \"S\" null 1 2"},
      {"addPoint", [](Z z) { return z.ztioAddPoint(xyz, rgb, -32768, normal, 255); },
       "addPoint [1.5,-2,3] [10,20,30] -32768 [0,0.5,1] 255"},
      {"addNullPoint", [](Z z) { return z.ztioAddNullPoint(); }, "addNullPoint"},
      {"setNormalQuality", [](Z z) { return z.ztioSetNormalQuality(0.25f); },
       "setNormalQuality 0.25"},
      {"spatialFiltering", [](Z z) { return z.ztioSpatialFiltering(-1.0f, 1); },
       "spatialFiltering -1 1"},
      {"setMetaTag", [](Z z) { return z.ztioSetMetaTag(u"Audit.CreatorApp", u"Probe"); },
       "setMetaTag \"Audit.CreatorApp\" \"Probe\""},
      {"setMetaTag", [](Z z) { return z.ztioSetMetaTagW(u"A", u"B"); }, "setMetaTag \"A\" \"B\""},
      {"setMetaTagA", [](Z z) { return z.ztioSetMetaTagA("A", "B"); }, "setMetaTagA \"A\" \"B\""},
      {"setUserMetaTag", [](Z z) { return z.ztioSetUserMetaTag(u"U", u"V"); },
       "setUserMetaTag \"U\" \"V\""},
      {"setUserMetaTag", [](Z z) { return z.ztioSetUserMetaTagW(u"U", nullptr); },
       "setUserMetaTag \"U\" null"},
      {"setUserMetaTagA", [](Z z) { return z.ztioSetUserMetaTagA("U", "V"); },
       "setUserMetaTagA \"U\" \"V\""},
      {"buildRMZFile", [](Z z) { return z.ztioBuildRMZFile(); }, "buildRMZFile"},
      {"setCompressionTolerance", [](Z z) { return z.ztioSetCompressionTolerance(0.001f); },
       "setCompressionTolerance 0.001"},
      {"setProgressCallback", [](Z z) { return z.ztioSetProgressCallback(&Progress); },
       "setProgressCallback set"},
      {"setProgressCallback", [](Z z) { return z.ztioSetProgressCallbackA(nullptr); },
       "setProgressCallback null"},
      {"setProgressCallback", [](Z z) { return z.ztioSetProgressCallbackW(&Progress); },
       "setProgressCallback set"},
  };
}

TEST_F(ForwardingTest, EveryForwarderPassesItsArgumentsAndTheExportersCodeThrough) {
  std::string script;
  // The answer 7 is none of the codes ztio.cc makes itself (-1, 0, 1, 2, 9, 10, 11), so it can
  // only have come from the exporter.
  for (const Call& c : IntCalls())
    script += std::string("answer ") + c.operation + " 7 code seven\n";
  Install(script);
  for (const Call& c : IntCalls()) {
    // ASSERT rather than EXPECT, so that a wrong code stops the test at the first row that fails.
    ASSERT_EQ(7, c.call(Z())) << c.logged;
    EXPECT_STREQ("code seven", Z().ztioGetLastErrorA()) << c.logged;
    EXPECT_EQ("code seven", U8(Z().ztioGetLastError())) << c.logged;
    // Each round logs three lines: the call, getLastErrorA and getLastError. The call is therefore
    // third from the end; another logged question in this loop would shift the index.
    EXPECT_EQ(std::string(c.logged) + " -> 7", Calls().end()[-3]) << c.logged;
  }
}

TEST_F(ForwardingTest, TheBaseDefaultsGiveOneAndEmptyErrors) {
  // Without "answer" lines the exporter falls back to its defaults, code 1 and an empty error
  // text.
  Install("");
  for (const Call& c : IntCalls()) {
    EXPECT_EQ(1, c.call(Z())) << c.logged;
    EXPECT_STREQ("", Z().ztioGetLastErrorA()) << c.logged;
  }
  // The 26 rows give 52 lines, so no forwarder calls the exporter twice or asks it for anything on
  // the side.
  EXPECT_EQ(IntCalls().size() * 2, Calls().size());  // each call and its ztioGetLastErrorA
}

TEST_F(ForwardingTest, NamesThatAreOneFunctionHaveOneAddress) {
  // No plug-in is installed, since comparing addresses needs only the loaded library.
  const writer_scenario::Ztio& z = Z();
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioStartStream),
            reinterpret_cast<void*>(z.ztioStartStreamW));
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioAddGroup), reinterpret_cast<void*>(z.ztioAddGroupW));
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioAddCloud), reinterpret_cast<void*>(z.ztioAddCloudW));
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioSetMetaTag), reinterpret_cast<void*>(z.ztioSetMetaTagW));
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioSetUserMetaTag),
            reinterpret_cast<void*>(z.ztioSetUserMetaTagW));
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioGetLastError),
            reinterpret_cast<void*>(z.ztioGetLastErrorW));
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioSetProgressCallback),
            reinterpret_cast<void*>(z.ztioSetProgressCallbackW));
  EXPECT_EQ(reinterpret_cast<void*>(z.ztioSetProgressCallbackA),
            reinterpret_cast<void*>(z.ztioSetProgressCallbackW));
  // The A variant takes narrow text and calls another operation, so it has to be a function of its
  // own.
  EXPECT_NE(reinterpret_cast<void*>(z.ztioStartStreamA),
            reinterpret_cast<void*>(z.ztioStartStreamW));
  // Nothing but the ztio functions is exported.
  EXPECT_EQ(nullptr,
            platform::GetProcAddress(
                z.module, "_ZN10rmz_writer21ExporterModuleManager10InitializeERK10KvFileName"));
}

TEST_F(ForwardingTest, AnExceptionOfTheExporterBecomesCodeTwoWithItsText) {
  // The number after "#" picks the call that raises: getLastErrorA answers the first time and
  // raises the second time.
  Install(
      "throw addPoint disk full\nthrow getPass#1 no pass\nthrow getLastErrorA#2 no text\n"
      "throw getExporterFileExtension#1 no extension\n");
  const double xyz[3] = {1, 2, 3};
  const uint8_t rgb[3] = {0, 0, 0};
  // The exception in the extension question counts as no match. This search selects nothing, so
  // the default exporter becomes current only with the ztioAddPoint call below.
  EXPECT_EQ(nullptr, Z().ztioGetExporterByExtension(u"kmx"));  // the only exporter raised
  EXPECT_EQ(2, Z().ztioAddPoint(xyz, rgb, 0, nullptr, 0));
  EXPECT_STREQ("disk full", Z().ztioGetLastErrorA());
  // ztioGetPass has no error code to give: the exception shows as 0, the same answer as without an
  // exporter.
  EXPECT_EQ(0, Z().ztioGetPass());
  // Second call of getLastErrorA, the one that raises: null comes back, and "no text" replaces the
  // last error, which the wide variant then reads.
  EXPECT_EQ(nullptr, Z().ztioGetLastErrorA());
  EXPECT_EQ("no text", U8(Z().ztioGetLastErrorW()));
  // The whole log is compared, so the order counts too: each exception is followed at once by one
  // setLastError with code 2 and its text.
  EXPECT_EQ((Lines{"getExporterFileExtension -> throws \"no extension\"",
                   "setLastError 2 \"no extension\" -> 2",
                   "addPoint [1,2,3] [0,0,0] 0 null 0 -> throws \"disk full\"",
                   "setLastError 2 \"disk full\" -> 2", "getLastErrorA -> \"disk full\"",
                   "getPass -> throws \"no pass\"", "setLastError 2 \"no pass\" -> 2",
                   "getLastErrorA -> throws \"no text\"", "setLastError 2 \"no text\" -> 2",
                   "getLastError -> \"no text\""}),
            Calls());
}

TEST_F(ForwardingTest, EpsgCodeFromWellKnownText) {
  Install("");
  // Selection has to come first, because ztioSetEPSGCodeFromWKT selects nothing itself and would
  // answer 0.
  EXPECT_EQ(1, Z().initializeExporter(nullptr));
  EXPECT_EQ(-1, Z().ztioSetEPSGCodeFromWKT(u"no coordinate system"));
  EXPECT_EQ(-1, Z().ztioSetEPSGCodeFromWKT(nullptr));
  // This -1 is the exporter's own answer, as the log below shows; the two failed texts before it
  // have set nothing.
  EXPECT_EQ(-1, Z().ztioGetEPSGCode());
  const char16_t* wgs84 =
      u"GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
      u"PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";
  // The code comes from the outermost AUTHORITY entry of the text, and the next line shows that
  // the exporter has received it.
  EXPECT_EQ(4326, Z().ztioSetEPSGCodeFromWKT(wgs84));
  EXPECT_EQ(4326, Z().ztioGetEPSGCode());
  // Three lines for five EPSG calls: the two texts that gave -1 never reached the exporter.
  EXPECT_EQ((Lines{"getEPSGCode -> -1", "setEPSGCode 4326 -> true", "getEPSGCode -> 4326"}),
            Calls());
}

TEST_F(ForwardingTest, StartStreamWritesItsLineBeforeAndAfterASuccessfulSelection) {
  const std::string line = "ztioStartStreamW initializeExporter...\n";
  testing::internal::CaptureStdout();
  // Selection fails with 2 after the first line was written, so the second line is missing.
  EXPECT_EQ(2, Z().ztioStartStreamW(u"C:\\out\\a.kmx"));  // no plug-in yet
  EXPECT_EQ(line, testing::internal::GetCapturedStdout());

  // Installed after the library was loaded and a search had failed; the next call searches the
  // folder again and finds it.
  Install("answer startStream 3 no room\n");
  testing::internal::CaptureStdout();
  // The short name writes the W text as well, since both are one function. The 3 is the exporter's
  // own code, so both lines precede startStream's failure.
  EXPECT_EQ(3, Z().ztioStartStream(u"C:\\out\\a.kmx"));
  EXPECT_EQ(line + line, testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  // The script sets an answer for startStream only, so startStreamA gives the default 1, and
  // nothing is written to standard output.
  EXPECT_EQ(1, Z().ztioStartStreamA("C:\\out\\a.kmx"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
