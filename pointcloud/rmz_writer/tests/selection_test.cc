// Choosing the current exporter: the default module, by name, by extension, and the functions
// that only answer for a current exporter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovrane/platform/unicode.h>
#include "test_support/text.h"
#include "writer_scenario.h"

namespace {

using writer_scenario::Scenario;
using writer_scenario::TestExporter;
using Lines = std::vector<std::string>;

using test_support::U8;

// Two recording plug-ins: "First" (extension kmx, 2 passes) and "Second" (extension zfa).
class SelectionTest : public ::testing::Test {
 protected:
  // Both plug-ins are copies of one recording DLL, so the script beside each copy is what tells
  // them apart. The scripts are written before the library is loaded, and a test that needs other
  // answers replaces a script before its first Z().
  SelectionTest() {
    s_.AddPlugin(TestExporter("RecordingExporter.dll"), "First.dll");
    s_.WriteScript("First.dll", "name First\nextension kmx\npasses 2\n");
    s_.AddPlugin(TestExporter("RecordingExporter.dll"), "Second.dll");
    s_.WriteScript("Second.dll", "name Second\nextension zfa\n");
  }
  // The tests count on the same loaded library coming back each time: an exporter chosen in one
  // statement is still current in the next.
  const writer_scenario::Ztio& Z() { return s_.Load(); }

  Scenario s_;
  const double xyz_[3] = {1, 2, 3};
  const uint8_t rgb_[3] = {4, 5, 6};
};

TEST_F(SelectionTest, WithoutTheDefaultModuleForwardersGiveNineUntilAnExporterIsChosen) {
  // Neither script gives the name PointCloudExporterKovraneRMZ, so the search for the default
  // module ends in 9.
  EXPECT_EQ(9, Z().ztioAddPoint(xyz_, rgb_, 0, nullptr, 0));
  EXPECT_EQ(9, Z().initializeExporter(u""));
  EXPECT_EQ(nullptr, Z().ztioGetLastErrorW());
  EXPECT_EQ(9, Z().ztioStartStreamW(u"C:\\out\\a.zfa"));
  // A choice by extension needs no default module, so it succeeds after the forwarders have
  // failed.
  EXPECT_EQ("Second", U8(Z().ztioSetExporterByExtension(u"zfa")));
  EXPECT_EQ(1, Z().ztioAddPoint(xyz_, rgb_, 7, nullptr, 3));
  // The log holds just the call with 7 and 3. The earlier one, with 0 and 0, was refused before it
  // reached a plug-in.
  EXPECT_EQ(Lines{"addPoint [1,2,3] [4,5,6] 7 null 3 -> 1"}, s_.LogOf("Second.dll", "addPoint"));
  EXPECT_TRUE(s_.LogOf("First.dll", "addPoint").empty());
}

TEST_F(SelectionTest, TheDefaultModuleIsChosenByTheFirstSelectingCall) {
  // The default module is found by the name it answers, not by its file, which is still
  // Second.dll.
  s_.WriteScript("Second.dll", "name PointCloudExporterKovraneRMZ\nextension zfa\n");
  EXPECT_EQ(1, Z().ztioAddNullPoint());
  EXPECT_EQ("PointCloudExporterKovraneRMZ", U8(Z().ztioGetExporter()));
  EXPECT_EQ(Lines{"addNullPoint -> 1"}, s_.LogOf("Second.dll", "addNullPoint"));
}

TEST_F(SelectionTest, ARecordWithoutExporterGivesTen) {
  s_.WriteScript("Second.dll", "name PointCloudExporterKovraneRMZ\nno-exporter\n");
  // The name is found this time, but there is no exporter behind it: 10 instead of the 9 for a
  // missing default.
  EXPECT_EQ(10, Z().ztioAddNullPoint());
  EXPECT_EQ(10, Z().initializeExporter(nullptr));
  EXPECT_EQ(nullptr, Z().ztioGetLastErrorA());
  EXPECT_EQ(10, Z().ztioSetExporter(u"PointCloudExporterKovraneRMZ"));
  EXPECT_EQ(0, Z().ztioGetPass());
  // The failed calls above have already loaded the plug-ins, so First can be chosen without
  // initializeModuleManager.
  EXPECT_EQ(1, Z().ztioSetExporter(u"First"));
  EXPECT_EQ(1, Z().ztioAddNullPoint());
}

TEST_F(SelectionTest, SetExporterLoadsNothingAndClearsTheCurrentExporterBeforeItsLookUp) {
  EXPECT_EQ(11, Z().ztioSetExporter(u"First"));  // nothing loaded yet
  EXPECT_EQ(1, Z().initializeModuleManager());
  EXPECT_EQ(1, Z().ztioSetExporter(u"First"));
  EXPECT_EQ("First", U8(Z().ztioGetExporter()));

  // An empty or null name is refused with 2 before the current exporter is cleared, so First
  // stays. The unknown name further down gets past that check and leaves none current.
  EXPECT_EQ(2, Z().ztioSetExporter(u""));
  EXPECT_EQ(2, Z().ztioSetExporter(nullptr));
  EXPECT_EQ("First", U8(Z().ztioGetExporter()));

  EXPECT_EQ(
      1, Z().initializeExporter(u"Second"));  // an exporter is current: the name is not looked at
  EXPECT_EQ("First", U8(Z().ztioGetExporter()));

  EXPECT_EQ(11, Z().ztioSetExporter(u"first"));  // names match exactly
  EXPECT_EQ(nullptr, Z().ztioGetExporter());
  EXPECT_EQ(9, Z().ztioEndStream());  // the default module is tried again
}

TEST_F(SelectionTest, ByExtensionIgnoresCaseAndKeepsTheCurrentExporterWithoutAMatch) {
  // Nothing was loaded before this call: a look-up by extension loads the plug-ins itself, which
  // ztioSetExporter does not do.
  EXPECT_EQ("First", U8(Z().ztioGetExporterByExtension(u"KMX")));
  EXPECT_EQ(nullptr, Z().ztioGetExporter());  // looking up selects nothing
  EXPECT_EQ(nullptr, Z().ztioGetExporterByExtension(nullptr));
  EXPECT_EQ(nullptr, Z().ztioGetExporterByExtension(u"km"));
  EXPECT_EQ("Second", U8(Z().ztioSetExporterByExtension(u"Zfa")));
  EXPECT_EQ(nullptr, Z().ztioSetExporterByExtension(u"tzv"));
  EXPECT_EQ("Second", U8(Z().ztioGetExporter()));
  EXPECT_EQ("First", U8(Z().ztioSetExporterByExtension(u"kmx")));
  EXPECT_EQ(2, Z().ztioGetNumExporterPasses());
}

TEST_F(SelectionTest, TheFirstExporterWithTheExtensionAnswersEvenWithoutAName) {
  // The first two getExporter calls answer null and the third throws, so the order of the look-ups
  // below decides which of them meets the exception.
  s_.WriteScript("First.dll",
                 "name First\nextension kmx\nanswer getExporter 0\nthrow getExporter#3 no name\n");
  s_.WriteScript("Second.dll", "name Second\nextension KMX\n");
  EXPECT_EQ(nullptr, Z().ztioGetExporterByExtension(u"kmx"));
  EXPECT_EQ(nullptr, Z().ztioSetExporterByExtension(u"kmx"));
  // Had First become current, this call would have asked it for its name and added a fourth
  // getExporter line to the log.
  EXPECT_EQ(nullptr, Z().ztioGetExporter());
  EXPECT_EQ(nullptr, Z().ztioGetExporterByExtension(u"kmx"));  // raised: no name either
  EXPECT_EQ(
      (Lines{"getExporter -> null", "getExporter -> null", "getExporter -> throws \"no name\""}),
      s_.LogOf("First.dll", "getExporter"));
  // Second shares the extension: it was asked once, as it was loaded, for the line that says so.
  EXPECT_EQ(1u, s_.LogOf("Second.dll", "getExporterFileExtension").size());
}

TEST_F(SelectionTest, CurrentOnlyFunctionsAnswerWithoutLoadingWhenNoExporterIsCurrent) {
  EXPECT_EQ(0, Z().ztioGetNumExporterPasses());
  EXPECT_EQ(0, Z().ztioGetPass());
  EXPECT_EQ(0, Z().ztioGetEPSGCode());
  EXPECT_FALSE(Z().ztioSetPass(1));
  EXPECT_FALSE(Z().ztioSetEPSGCode(4326));
  EXPECT_EQ(nullptr, Z().ztioGetExporter());
  EXPECT_EQ(nullptr, Z().ztioGetExporterFileExtension());
  EXPECT_EQ(0, Z().ztioSetEPSGCodeFromWKT(u"GEOGCS[\"x\"]"));
  // Even loading would leave an entry in the log, so an empty log shows that none of the calls
  // above touched the plug-in.
  EXPECT_TRUE(s_.Log("First.dll").empty());  // no plug-in was loaded
  EXPECT_EQ(11, Z().ztioSetExporter(u"First"));

  EXPECT_EQ(1, Z().initializeModuleManager());
  EXPECT_EQ(1, Z().ztioSetExporter(u"First"));
  EXPECT_EQ(2, Z().ztioGetNumExporterPasses());
  EXPECT_TRUE(Z().ztioSetPass(2));
  // First has two passes, so 3 is refused and pass 2 stays set.
  EXPECT_FALSE(Z().ztioSetPass(3));
  EXPECT_EQ(2, Z().ztioGetPass());
  // A current exporter without a code answers -1, while 0 above meant that no exporter was
  // current.
  EXPECT_EQ(-1, Z().ztioGetEPSGCode());
  EXPECT_TRUE(Z().ztioSetEPSGCode(32633));
  EXPECT_EQ(32633, Z().ztioGetEPSGCode());
  EXPECT_EQ("kmx", U8(Z().ztioGetExporterFileExtension()));
}

}  // namespace
