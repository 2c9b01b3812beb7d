/*
 * Checks the binary layout of the exporter interface, the defaults of the base class and the
 * shared command output. Two tiny exporters supply the names and pass count, so what the tests see
 * is base behaviour. Most tests set up a non-default state first, then check that a call changes
 * or keeps it. CommmandOutput outlives each test, so its callback, total and progress carry over
 * to the next one unless they are put back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/platform/unicode.h>

namespace {

// The smallest exporter that can be created: it supplies the two names and inherits everything
// else from the base.
class PlainExporter : public PointCloudExporterBase {
 public:
  const char16_t* getExporter() override { return u"PlainExporter"; }
  const char16_t* getExporterFileExtension() override { return u"plx"; }
};

// Raises the limit that the inherited setPass checks, because setPass asks the virtual
// getNumExporterPasses.
class TwoPassExporter : public PlainExporter {
 public:
  int getNumExporterPasses() override { return 2; }
};

// The vtable slot of a virtual operation (Itanium C++ ABI: the member pointer holds 1 + the
// slot's byte offset), or -1 for a member pointer that is no virtual operation.
template <typename Member>
long SlotOf(Member member) {
  // A member pointer is two words in this ABI, the function or slot word and an adjustment of
  // this. A platform with another shape stops here at compile time instead of yielding meaningless
  // slots.
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t));
  uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // The low bit marks a virtual operation. With 8-byte pointers, slot 2 lies at offset 16 and is
  // held as 17, and (17 - 1) / 8 gives 2 again.
  return (raw[0] & 1) != 0 ? static_cast<long>((raw[0] - 1) / sizeof(void*)) : -1;
}

// The writer library calls plug-ins by slot: the destructor takes slots 0 and 1, then every
// operation keeps its number (reset is operation 2 in slot 2, ... getEPSGCode 34 in slot 34).
TEST(ExporterInterface, OperationsKeepTheirFixedSlots) {
  using E = IPointCloudExporter;
  // The order of this list is the expectation: the entry at index i must sit in slot i + 2. An
  // operation inserted or moved in the interface shifts the ones behind it and fails here.
  const std::vector<std::pair<const char*, long>> slots = {
      {"reset", SlotOf(&E::reset)},
      {"startStream", SlotOf(&E::startStream)},
      {"startStreamA", SlotOf(&E::startStreamA)},
      {"endStream", SlotOf(&E::endStream)},
      {"discardStream", SlotOf(&E::discardStream)},
      {"addGroup", SlotOf(&E::addGroup)},
      {"addGroupA", SlotOf(&E::addGroupA)},
      {"addCloud", SlotOf(&E::addCloud)},
      {"addCloudA", SlotOf(&E::addCloudA)},
      {"addPoint", SlotOf(&E::addPoint)},
      {"addNullPoint", SlotOf(&E::addNullPoint)},
      {"setNormalQuality", SlotOf(&E::setNormalQuality)},
      {"spatialFiltering", SlotOf(&E::spatialFiltering)},
      {"setMetaTag", SlotOf(&E::setMetaTag)},
      {"setMetaTagA", SlotOf(&E::setMetaTagA)},
      {"setUserMetaTag", SlotOf(&E::setUserMetaTag)},
      {"setUserMetaTagA", SlotOf(&E::setUserMetaTagA)},
      {"getErrorMessage", SlotOf(&E::getErrorMessage)},
      {"getLastErrorA", SlotOf(&E::getLastErrorA)},
      {"getLastError", SlotOf(&E::getLastError)},
      {"buildRMZFile", SlotOf(&E::buildRMZFile)},
      {"setCompressionTolerance", SlotOf(&E::setCompressionTolerance)},
      {"setProgressCallback", SlotOf(&E::setProgressCallback)},
      {"getProgressCallback", SlotOf(&E::getProgressCallback)},
      {"setLastError", SlotOf(&E::setLastError)},
      {"getOutputPath", SlotOf(&E::getOutputPath)},
      {"getExporter", SlotOf(&E::getExporter)},
      {"getExporterFileExtension", SlotOf(&E::getExporterFileExtension)},
      {"getNumExporterPasses", SlotOf(&E::getNumExporterPasses)},
      {"setPass", SlotOf(&E::setPass)},
      {"getPass", SlotOf(&E::getPass)},
      {"setEPSGCode", SlotOf(&E::setEPSGCode)},
      {"getEPSGCode", SlotOf(&E::getEPSGCode)},
  };
  for (size_t i = 0; i < slots.size(); ++i) {
    // For example, addPoint has index 9 and must be in slot 11.
    EXPECT_EQ(static_cast<long>(i) + 2, slots[i].second) << slots[i].first;
  }
}

TEST(ExporterBase, NewExporterIsInTheResetState) {
  PlainExporter e;
  EXPECT_EQ(0, e.getPass());
  EXPECT_EQ(-1, e.getEPSGCode());
  EXPECT_STREQ("", e.getLastErrorA());
  // Wrapped in a u16string because comparing the bare pointers would compare addresses, and
  // EXPECT_STREQ takes no char16_t text.
  EXPECT_EQ(std::u16string(), e.getLastError());
  EXPECT_EQ(std::u16string(), e.getErrorMessage());
  EXPECT_EQ(std::u16string(), e.getOutputPath());
  EXPECT_EQ(1, e.getNumExporterPasses());
  EXPECT_TRUE(e.isIdentityTransform());
  EXPECT_EQ(0u, e.getCloudFlags());
  // Holds even if an earlier test left a callback behind, since constructing the exporter clears
  // the shared one.
  EXPECT_EQ(nullptr, e.getProgressCallback());
}

TEST(ExporterBase, SetPassComparesAsUnsignedAgainstThePassCount) {
  struct Case {
    int passes;
    int pass;
    bool accepted;
    int after;  // getPass afterwards, starting from pass 1
  };
  // The count itself is a valid pass, so 2 of 2 is taken and 3 is not. The smallest int turns into
  // 2147483648 as unsigned, far above any count here.
  const Case cases[] = {
      {1, 1, true, 1},
      {1, 2, false, 1},
      {1, -1, false, 1},
      {1, 0, true, 0},
      {2, 2, true, 2},
      {2, 3, false, 1},
      {2, std::numeric_limits<int>::min(), false, 1},
  };
  for (const Case& c : cases) {
    PlainExporter one;
    TwoPassExporter two;
    // Both branches are references to the base, so e names one of the two objects and nothing is
    // copied.
    PointCloudExporterBase& e = c.passes == 1 ? static_cast<PointCloudExporterBase&>(one) : two;
    // Starting from 1 tells a refusal, which keeps 1, from a pass that was set to 0.
    ASSERT_TRUE(e.setPass(1));
    EXPECT_EQ(c.accepted, e.setPass(c.pass)) << c.passes << " passes, pass " << c.pass;
    EXPECT_EQ(c.after, e.getPass()) << c.passes << " passes, pass " << c.pass;
  }
}

TEST(ExporterBase, SetLastErrorStoresBothFormsOrEmptiesThem) {
  PlainExporter e;
  // The two bytes c3 a9 are the UTF-8 form of U+00E9: the narrow text keeps them as given, the
  // wide text holds one unit.
  EXPECT_EQ(5, e.setLastError(5, "Disk gone \xc3\xa9"));
  EXPECT_STREQ("Disk gone \xc3\xa9", e.getLastErrorA());
  EXPECT_EQ(std::u16string(u"Disk gone \u00e9"), e.getLastError());
  EXPECT_EQ(std::u16string(u"Disk gone \u00e9"), e.getErrorMessage());

  // Code 1 is success, so the text passed with it is dropped and the earlier failure is emptied.
  EXPECT_EQ(1, e.setLastError(1, "ignored"));
  EXPECT_STREQ("", e.getLastErrorA());
  EXPECT_EQ(std::u16string(), e.getLastError());

  EXPECT_EQ(2, e.setLastError(2, nullptr));
  EXPECT_STREQ("", e.getLastErrorA());
  // Any code other than 1 counts as a failure, negative ones included.
  EXPECT_EQ(-7, e.setLastError(-7, "negative"));
  EXPECT_STREQ("negative", e.getLastErrorA());
}

TEST(ExporterBase, LastErrorFollowsEveryCallOfALongSequence) {
  // Successes in a row, failures with and without a text, and each after the other.
  struct Step {
    int code;
    const char* text;
    const char* held;
  };
  // Each step starts from what the one before it left. The last and first steps are both
  // successes, so the wrap to the next round also tests a success after a success.
  const Step steps[] = {
      {1, "ignored", ""},
      {1, nullptr, ""},
      {2, "first", "first"},
      {2, "", ""},
      {1, "x", ""},
      {2, "second", "second"},
      {1, "y", ""},
      {1, "z", ""},
      {3, nullptr, ""},
      {2, "third", "third"},
      {2, "fourth", "fourth"},
      {1, nullptr, ""},
  };
  PlainExporter e;
  for (int round = 0; round < 1000; ++round) {
    for (const Step& step : steps) {
      // ASSERT rather than EXPECT, so a mismatch ends the test instead of repeating through a
      // thousand rounds.
      ASSERT_EQ(step.code, e.setLastError(step.code, step.text)) << round;
      ASSERT_STREQ(step.held, e.getLastErrorA()) << round << " " << step.held;
      ASSERT_EQ(platform::Utf8ToUtf16(step.held), e.getLastError()) << round << " " << step.held;
    }
  }
}

TEST(ExporterBase, InvalidUtf8InAFailureTextIsReplacedNotRaised) {
  PlainExporter e;
  // The bytes ff and fe never occur in valid UTF-8. The narrow form must still return them
  // untouched.
  EXPECT_EQ(2, e.setLastError(2, "bad \xff\xfe end"));
  EXPECT_STREQ("bad \xff\xfe end", e.getLastErrorA());
  const std::u16string wide = e.getLastError();
  EXPECT_EQ(0u, wide.find(u"bad "));
  // Asks for at least one replacement character and leaves open how many the two bytes produce.
  EXPECT_NE(std::u16string::npos, wide.find(u'\uFFFD'));
  // " end" is 4 units long, so it must close the text: decoding went on after the bad bytes.
  EXPECT_EQ(wide.size() - 4, wide.find(u" end"));
}

TEST(ExporterBase, EveryDefaultOperationSucceedsAndEmptiesTheLastError) {
  PlainExporter e;
  const double xyz[3] = {1, 2, 3};
  const uint8_t rgb[3] = {1, 2, 3};
  // The lambdas capture the exporter and the arrays by reference, so the list must not outlive
  // them. setPass and setEPSGCode are absent because they answer bool and leave the last error
  // alone.
  const std::vector<std::pair<const char*, std::function<int()>>> operations = {
      {"startStream", [&] { return e.startStream(u"C:\\out\\a.plx"); }},
      {"startStreamA", [&] { return e.startStreamA("C:\\out\\a.plx"); }},
      {"endStream", [&] { return e.endStream(); }},
      {"discardStream", [&] { return e.discardStream(); }},
      {"addGroup", [&] { return e.addGroup(1, u"Group"); }},
      {"addGroupA", [&] { return e.addGroupA(1, "Group"); }},
      {"addCloud", [&] { return e.addCloud(4, u"Scan", nullptr, 0, 0); }},
      {"addCloudA", [&] { return e.addCloudA(4, "Scan", nullptr, 0, 0); }},
      {"addPoint", [&] { return e.addPoint(xyz, rgb, -5, nullptr, 2); }},
      {"addNullPoint", [&] { return e.addNullPoint(); }},
      {"setNormalQuality", [&] { return e.setNormalQuality(0.5f); }},
      {"spatialFiltering", [&] { return e.spatialFiltering(0.1f, 1); }},
      {"setMetaTag", [&] { return e.setMetaTag(u"A", u"B"); }},
      {"setMetaTagA", [&] { return e.setMetaTagA("A", "B"); }},
      {"setUserMetaTag", [&] { return e.setUserMetaTag(u"A", u"B"); }},
      {"setUserMetaTagA", [&] { return e.setUserMetaTagA("A", "B"); }},
      {"buildRMZFile", [&] { return e.buildRMZFile(); }},
      {"setCompressionTolerance", [&] { return e.setCompressionTolerance(0.01f); }},
      {"setProgressCallback", [&] { return e.setProgressCallback(nullptr); }},
  };
  for (const auto& [name, operation] : operations) {
    // Plants a failure before each call; otherwise the empty text could be left over from the
    // previous operation.
    e.setLastError(2, "earlier failure");
    EXPECT_EQ(1, operation()) << name;
    EXPECT_STREQ("", e.getLastErrorA()) << name;
    EXPECT_EQ(std::u16string(), e.getLastError()) << name;
  }
}

TEST(ExporterBase, StartStreamStoresThePathAndResetKeepsIt) {
  PlainExporter e;
  EXPECT_EQ(1, e.startStream(u"C:\\out\\a.plx"));
  EXPECT_EQ(std::u16string(u"C:\\out\\a.plx"), e.getOutputPath());
  // From here each setting is moved off its reset value, so the checks after reset() cannot pass
  // by default.
  ASSERT_TRUE(e.setPass(1));
  e.setEPSGCode(4326);
  const double shift[16] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  e.setTransform(shift);
  e.setCloudFlags(12);
  e.setLastError(2, "earlier failure");
  e.reset();
  EXPECT_EQ(std::u16string(u"C:\\out\\a.plx"), e.getOutputPath());
  // reset() has no step of its own for the error. The texts are emptied by the setProgressCallback
  // call inside it, which ends in succeed().
  EXPECT_STREQ("", e.getLastErrorA());
  EXPECT_EQ(std::u16string(), e.getLastError());
  EXPECT_EQ(0, e.getPass());
  EXPECT_EQ(-1, e.getEPSGCode());
  EXPECT_TRUE(e.isIdentityTransform());
  EXPECT_EQ(0u, e.getCloudFlags());
  // A null path replaces the stored one with an empty path; it does not keep the old one.
  EXPECT_EQ(1, e.startStream(nullptr));
  EXPECT_EQ(std::u16string(), e.getOutputPath());
}

TEST(ExporterBase, TransformOfPoints) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> matrix;  // empty: null
    bool identity;
    double x, y, z;
  };
  // Matrices are stored row by row with the shift in the fourth column, so (1, 2, 3) moved by (10,
  // 20, 30) gives (11, 22, 33). The bottom row leaves the point alone but still makes the matrix
  // count as not identity, since that flag compares all 16 elements.
  const std::vector<Case> cases = {
      {"null", {}, true, 1, 2, 3},
      {"explicit identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, true, 1, 2, 3},
      {"translation", {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1}, false, 11, 22, 33},
      {"bottom row unused", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 7, 7, 7}, false, 1, 2, 3},
      {"swap x and y", {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false, 2, 1, 3},
  };
  for (const Case& c : cases) {
    PlainExporter e;
    e.setTransform(c.matrix.empty() ? nullptr : c.matrix.data());
    EXPECT_EQ(c.identity, e.isIdentityTransform()) << c.name;
    const double in[3] = {1, 2, 3};
    double out[3];
    e.transformPoint(in, out);
    // Exact comparison is fine here: the values are small integers, which a double holds without
    // rounding.
    EXPECT_EQ(c.x, out[0]) << c.name;
    EXPECT_EQ(c.y, out[1]) << c.name;
    EXPECT_EQ(c.z, out[2]) << c.name;
  }
  // NaN equals nothing, so a single one at any of the 16 positions must clear the identity flag.
  for (int i = 0; i < 16; ++i) {
    double matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    matrix[i] = nan;
    PlainExporter e;
    e.setTransform(matrix);
    EXPECT_FALSE(e.isIdentityTransform()) << "NaN at " << i;
    // Tested with isnan because an equality check would fail even for the right value.
    EXPECT_TRUE(std::isnan(e.getTransform()[i]));
  }
}

// The callback is handed just the fraction, so it leaves it in a global for the test to read. -1
// is a value none of the reports here produce.
float g_lastProgress = -1;
void RecordProgress(float fraction) { g_lastProgress = fraction; }

TEST(ExporterBase, ProgressCallbackLivesInTheSharedCommandOutput) {
  PlainExporter first;
  // Both exporters exist before the callback is set; constructing one afterwards would clear it.
  TwoPassExporter second;
  EXPECT_EQ(1, first.setProgressCallback(&RecordProgress));
  EXPECT_EQ(&RecordProgress, second.getProgressCallback());
  EXPECT_EQ(&RecordProgress, CommmandOutput::instance().callback());
  // Resetting one exporter takes the callback away from the other as well.
  second.reset();
  EXPECT_EQ(nullptr, first.getProgressCallback());
}

TEST(ExporterBase, CommandOutputCountsAndReports) {
  CommmandOutput& output = CommmandOutput::instance();
  // The starting total. setTotal(8) below changes it for the rest of the process, so this check
  // relies on running before any such change.
  EXPECT_EQ(100, output.total());
  output.setCallback(&RecordProgress);
  output.setTotal(8);
  output.setProgress(1);
  output.stepProgress();
  // The count is now 1 + 1 + 4 = 6, and the message that follows reports 6 / 8 = 0.75.
  output.addProgress(4);
  output.info("half way");  // 6 of 8
  EXPECT_FLOAT_EQ(0.75f, g_lastProgress);
  EXPECT_STREQ("half way", output.message());
  // Puts the count back to 0, so the warning reports 0 in place of 0.75.
  output.resetProgress();
  output.warning(std::string(600, 'w'));
  EXPECT_FLOAT_EQ(0.0f, g_lastProgress);
  // Of 600 characters 511 remain, the last byte of the buffer being kept for the terminating zero.
  EXPECT_EQ(std::string(511, 'w'), output.message());
  // The output outlives this test, so later messages must not go on calling RecordProgress.
  output.setCallback(nullptr);
}

TEST(ExporterBase, PublishNewExporterGivesTheSameRecordWithANewExporter) {
  ExporterModule record;
  ExporterModule* first = PublishNewExporter<PlainExporter>(record, u"PlainExporter");
  ASSERT_EQ(&record, first);
  // Saved now because the second call overwrites record.exporter without deleting the exporter it
  // held.
  IPointCloudExporter* firstExporter = record.exporter;
  ExporterModule* second = PublishNewExporter<PlainExporter>(record, u"PlainExporter");
  EXPECT_EQ(first, second);
  // Both exporters are alive at this point, so different addresses prove that a new one was made.
  EXPECT_NE(firstExporter, record.exporter);
  EXPECT_EQ(std::u16string(u"PlainExporter"), record.name);
  EXPECT_EQ(std::u16string(), record.path);
  // The caller owns both exporters. Deleting through the interface pointer works because its
  // destructor is virtual.
  delete firstExporter;
  delete record.exporter;
}

}  // namespace
