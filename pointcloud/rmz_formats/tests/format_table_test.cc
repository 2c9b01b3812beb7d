/*
 * Checks the table that describes each point cloud format, its parameters, and the run-time list
 * of file type handlers. The free functions are asked first, by format id and then by parameter id
 * or position, and the table object behind them is asked directly afterwards. Expected rows and
 * ExpectParameter carry most of the parameter checks, so a change to a default or a range shows up
 * as one failing row. Later tests build parameters and a format by hand to pin the range and
 * ownership rules. The handler test works on process-wide state and needs a list that is still
 * empty when it starts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/format_table.h>
#include "rmz_formats_testing/test_handler.h"

namespace {

using namespace zt_formats;

// The last column counts the eight common parameters plus the format's own ones: RXP has 8 and
// none of its own, RSP has 8 + 4 = 12, and the generic text format has 8 + 10 = 18. Adding a
// parameter to a format means changing its count here and its row in OwnParameters.
TEST(FormatTableTest, FormatsNamesAndFlags) {
  struct Case {
    FormatID id;
    const char* name;
    const char* extension;
    bool first, second, exposable;
    int parameters;
  };
  const Case cases[] = {
      {FormatIDRMZ, "Vextrel RMZ", "rmz", false, true, true, 10},
      {FormatIDRSP, "Riegl RSP", "rsp", true, true, true, 12},
      {FormatID3DD, "Riegl 3DD", "3dd", false, true, true, 10},
      {FormatIDRDB, "Riegl RDB", "rdb", false, false, false, 9},
      {FormatIDRXP, "Riegl RXP", "rxp", false, true, true, 8},
      {FormatIDBIN, "Terrascan BIN", "bin", false, true, true, 9},
      {FormatIDLAS, "LAS", "las", false, true, true, 11},
      {FormatIDFWS, "Faro FWS", "fws", false, true, true, 10},
      {FormatIDFLS, "Faro FLS", "fls", false, true, true, 10},
      {FormatIDCL3, "Topcon CL3", "cl3", false, true, true, 9},
      {FormatIDPTS, "Leica PTS", "pts", false, true, true, 10},
      {FormatIDPTX, "Leica PTX", "ptx", false, true, true, 10},
      {FormatIDPTG, "Leica PTG", "ptg", false, true, true, 9},
      {FormatIDXYZ, "Generic text", "xyz", false, true, true, 18},
      {FormatIDUnused15, "", "", false, false, false, 0},
      {FormatIDE57, "ASTM E57", "e57", false, true, true, 11},
      {FormatIDZFS, "Z+F ZFS", "zfs", false, true, true, 10},
      {FormatIDLAZ, "LAZ", "laz", false, true, true, 11},
      {FormatIDUnused19, "", "", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The outputs start as "x" and true, so the unused entries, which expect empty texts and false
    // flags, pass only if GetFormatInfo really writes them.
    char name[1024] = "x";
    char extension[4] = "x";
    bool first = true, second = true;
    ASSERT_TRUE(GetFormatInfo(c.id, name, extension, &first, &second));
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(extension, c.extension);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(GetFormatExposable(c.id), c.exposable);
    EXPECT_EQ(GetNumSupportedFormatParameters(c.id), c.parameters);
    // Both flag pointers are optional; a caller that wants only the texts passes null.
    EXPECT_TRUE(GetFormatInfo(c.id, name, extension, nullptr, nullptr));
  }
  // These ids lie just outside the table on both sides. Ids 15 and 19 are unused but still inside
  // it, so they succeed above with empty texts, while these fail and leave the caller's buffer
  // untouched.
  for (int id : {-1, 0, 20, 21}) {
    char name[1024] = "kept";
    EXPECT_FALSE(GetFormatInfo(static_cast<FormatID>(id), name, nullptr, nullptr, nullptr));
    EXPECT_STREQ(name, "kept");
    EXPECT_FALSE(GetFormatExposable(static_cast<FormatID>(id)));
    EXPECT_EQ(GetNumSupportedFormatParameters(static_cast<FormatID>(id)), 0);
    // The two lookups count differently: GetFormatParameter takes a parameter id, which starts at
    // 1, and GetSupportedFormatParameter takes a position, which starts at 0.
    EXPECT_EQ(GetFormatParameter(static_cast<FormatID>(id), 1), nullptr);
    EXPECT_EQ(GetSupportedFormatParameter(static_cast<FormatID>(id), 0), nullptr);
  }
}

// A parameter as the interface reports it: type, groups and, through the overload of its type,
// value and range.
struct Expected {
  ParamID id;
  ParamType type;
  // Doubles hold each bool, float and 32-bit integer exactly, so one record serves all types and
  // the comparison can be exact.
  double value, minimum, maximum;
  ParamGroup group1, group2;
};

// Asks all four overloads of getValueInfo and demands that only the one matching the type answers,
// then compares the three numbers it gave. The fatal check on null leaves only this helper, so the
// calling test goes on with its next parameter.
void ExpectParameter(const FormatParameterI* p, const Expected& e) {
  ASSERT_NE(p, nullptr) << e.id;
  SCOPED_TRACE(e.id);
  EXPECT_EQ(p->getID(), e.id);
  EXPECT_EQ(p->getType(), e.type);
  EXPECT_EQ(p->getGroup1(), e.group1);
  EXPECT_EQ(p->getGroup2(), e.group2);
  bool b[3];
  double d[3];
  float f[3];
  int32_t i[3];
  EXPECT_EQ(p->getValueInfo(b[0], b[1], b[2]), e.type == ParamTypeBool);
  EXPECT_EQ(p->getValueInfo(d[0], d[1], d[2]), e.type == ParamTypeDouble);
  EXPECT_EQ(p->getValueInfo(f[0], f[1], f[2]), e.type == ParamTypeFloat);
  // The int-valued own parameters (second number 5 and up) answer no overload.
  const bool longForm = e.type == ParamTypeInteger && e.id == 1;
  EXPECT_EQ(p->getValueInfo(i[0], i[1], i[2]), longForm);
  double got[3] = {};
  switch (e.type) {
    case ParamTypeBool:
      for (int k = 0; k < 3; ++k) got[k] = b[k];
      break;
    case ParamTypeDouble:
      for (int k = 0; k < 3; ++k) got[k] = d[k];
      break;
    case ParamTypeFloat:
      for (int k = 0; k < 3; ++k) got[k] = f[k];
      break;
    case ParamTypeInteger:
      // Only parameter 1 reports integers through an overload. For the other integer parameters
      // nothing was filled in, so the function returns before the comparison below.
      if (longForm)
        for (int k = 0; k < 3; ++k) got[k] = i[k];
      else
        return;
  }
  EXPECT_EQ(got[0], e.value);
  EXPECT_EQ(got[1], e.minimum);
  EXPECT_EQ(got[2], e.maximum);
}

// The minimum of parameter 3 is a float widened to double, about 0.00100000005. Writing plain
// 0.001 here would fail the exact comparison.
const Expected kCommon[] = {
    {1, ParamTypeInteger, -1, -1, 1000000000, 1, 0},
    {2, ParamTypeBool, 1, 0, 1, 1, 0},
    {3, ParamTypeDouble, 1.0, double(0.001f), 1000.0, 2, 0},
    {4, ParamTypeFloat, 0.001f, 0.00001f, 1.0f, 4, 0},
    {5, ParamTypeBool, 0, 0, 1, 2, 0},
    {6, ParamTypeFloat, 0.000001f, -1.0f, 100000.0f, 2, 0},
    {7, ParamTypeBool, 1, 0, 1, 3, 0},
    {11, ParamTypeBool, 0, 0, 1, 4, 0},
};

TEST(FormatTableTest, CommonParametersOfEveryFormat) {
  for (int id = 1; id <= 18; ++id) {
    // Id 15 is an unused slot without parameters; 19, the other one, is already outside the loop.
    if (id == 15) continue;
    SCOPED_TRACE(id);
    for (const Expected& e : kCommon) {
      Expected expected = e;
      // These three formats start parameter 4 at 0.01 instead of 0.001. The row is copied before
      // the change because kCommon is shared by all formats.
      if (e.id == 4 && (id == FormatIDBIN || id == FormatIDLAS || id == FormatIDLAZ)) {
        expected.value = 0.01f;
      }
      ExpectParameter(GetFormatParameter(static_cast<FormatID>(id), e.id), expected);
    }
  }
}

// Looks up each listed parameter by id. An extra parameter would go unnoticed here, but it would
// break the counts in FormatsNamesAndFlags.
TEST(FormatTableTest, OwnParameters) {
  struct Case {
    FormatID format;
    std::vector<Expected> own;
  };
  const Expected b8 = {8, ParamTypeBool, 1, 0, 1, 3, 0};
  const Expected b9 = {9, ParamTypeBool, 1, 0, 1, 3, 0};
  // Parameter 9 is on by default for RMZ and E57 but off for PTS, hence the second record with the
  // same id.
  const Expected b9off = {9, ParamTypeBool, 0, 0, 1, 3, 0};
  const Expected b10 = {10, ParamTypeBool, 0, 0, 1, 4, 0};
  const Expected b23 = {23, ParamTypeBool, 1, 0, 1, 3, 0};
  const Expected b25 = {25, ParamTypeBool, 0, 0, 1, 3, 0};
  // For these ids ExpectParameter compares only id, type and groups. The value and range are
  // written down for the reader, since no overload reports them.
  auto integer = [](ParamID id, double maximum) {
    return Expected{id, ParamTypeInteger, 0, 0, maximum, 5, 0};
  };
  // These belong to two groups, 5 and 1, unlike the other parameters in this file, whose second
  // group is 0.
  auto colour = [](ParamID id, double value) {
    return Expected{id, ParamTypeFloat, value, 0, 255, 5, 1};
  };
  const Case cases[] = {
      {FormatIDRMZ, {b8, b9}},
      {FormatIDE57, {b8, b9, b10}},
      {FormatIDZFS, {b8, b10}},
      {FormatIDRSP, {b8, integer(20, 2), integer(21, 2), {22, ParamTypeFloat, 500, 1, 1000, 5, 0}}},
      {FormatIDRDB, {b8}},
      {FormatID3DD, {b8, b10}},
      {FormatIDBIN, {b8}},
      {FormatIDLAS, {b8, b23, b25}},
      {FormatIDLAZ, {b8, b23, b25}},
      {FormatIDFWS, {b8, b10}},
      {FormatIDFLS, {b8, b10}},
      {FormatIDCL3, {b8}},
      {FormatIDPTS, {b8, b9off}},
      {FormatIDPTX, {b8, b10}},
      {FormatIDPTG, {b8}},
      {FormatIDXYZ,
       {b8, integer(12, 100), integer(13, 100), colour(14, 0), colour(15, 255), integer(16, 100),
        colour(17, 0), colour(18, 255), integer(19, 100), b23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    for (const Expected& e : c.own) ExpectParameter(GetFormatParameter(c.format, e.id), e);
  }
}

// Positions follow ascending ids and skip the gaps: RSP has no 9 or 10, so position 7 is id 8,
// position 8 is id 11 and position 9 is id 20. Position 12 is one past the end and gives id 0.
TEST(FormatTableTest, ParametersInIdOrder) {
  std::vector<ParamID> ids;
  for (int n = 0; n <= 12; ++n) ids.push_back(GetSupportedFormatParameterID(FormatIDRSP, n));
  EXPECT_EQ(ids, (std::vector<ParamID>{1, 2, 3, 4, 5, 6, 7, 8, 11, 20, 21, 22, 0}));
  // Both lookups must return the same object, not merely equal ones.
  EXPECT_EQ(GetSupportedFormatParameter(FormatIDRSP, 9), GetFormatParameter(FormatIDRSP, 20));
  EXPECT_EQ(GetSupportedFormatParameter(FormatIDRSP, -1), nullptr);
  EXPECT_EQ(GetSupportedFormatParameterID(FormatIDRSP, -1), 0);
  // Id 24 falls in a gap between ids in use, 26 lies past the last one, and 0 and -3 lie before
  // the first.
  for (ParamID id : {0, 24, 26, -3}) EXPECT_EQ(GetFormatParameter(FormatIDXYZ, id), nullptr) << id;
  EXPECT_EQ(GetFormatParameter(FormatIDRXP, 8), nullptr);
  // The parameter must exist, as the result is dereferenced at once. The check is a non-fatal one
  // because the fatal macros cannot be used in a function that returns a value.
  auto floatValue = [](FormatID format, ParamID id) {
    float value = 0, minimum, maximum;
    EXPECT_TRUE(GetFormatParameter(format, id)->getValueInfo(value, minimum, maximum));
    return value;
  };
  EXPECT_FLOAT_EQ(floatValue(FormatIDBIN, 4), 0.01f);
  EXPECT_FLOAT_EQ(floatValue(FormatIDRXP, 4), 0.001f);
}

TEST(FormatTableTest, TableInterface) {
  FormatCapabilitiesManager& table = FormatCapabilitiesManager::Instance();
  EXPECT_EQ(table.getFirstConstant(), 0);
  EXPECT_EQ(table.getSecondConstant(), 7);
  EXPECT_FALSE(table.isValidFormatID(FormatIDNone));
  // Valid means that the id has a slot in the table, not that the format can be used: 19 passes
  // although it is unused, and 20 is the first id past the end.
  EXPECT_TRUE(table.isValidFormatID(FormatIDUnused19));
  EXPECT_FALSE(table.isValidFormatID(FormatIDUnused20));
  EXPECT_EQ(table.getFormat(FormatIDUnused20), nullptr);
  const FormatCapabilitiesI* rmz = table.getFormat(FormatIDRMZ);
  ASSERT_NE(rmz, nullptr);
  EXPECT_EQ(rmz->getFormatID(), FormatIDRMZ);
  EXPECT_STREQ(rmz->getName(), "Vextrel RMZ");
  // RMZ has ten parameters at positions 0 to 9, so 10 is the first position without one, and the
  // last holds the highest id, 11.
  EXPECT_EQ(rmz->getParameterAt(10), nullptr);
  EXPECT_EQ(rmz->getParameterAt(9)->getID(), 11);
  // An unused slot still gives an object, so callers cannot rely on null to detect it; its own id
  // is FormatIDNone.
  EXPECT_EQ(table.getFormat(FormatIDUnused15)->getFormatID(), FormatIDNone);
}

TEST(FormatTableTest, ParameterValuesOutsideTheirRangeAreNotReported) {
  // The arguments are id, value, minimum, maximum and the two groups. Here the minimum 2 exceeds
  // the maximum 1, the next value 5 is above 1, and the third value -2 is below -1.
  FormatParameter<double> inverted(3, 1.0, 2.0, 1.0, 1, 0);
  FormatParameter<float> outside(4, 5.0f, 0.0f, 1.0f, 1, 0);
  FormatParameter<long> below(1, -2, -1, 10, 1, 0);
  // The value 1 does lie within 0 to 5. It is refused because the int form answers no overload,
  // whereas the long form above fails only for its range.
  FormatParameter<int> plain(12, 1, 0, 5, 5, 0);
  double d[3];
  float f[3];
  int32_t i[3];
  EXPECT_FALSE(inverted.getValueInfo(d[0], d[1], d[2]));
  EXPECT_FALSE(outside.getValueInfo(f[0], f[1], f[2]));
  EXPECT_FALSE(below.getValueInfo(i[0], i[1], i[2]));
  EXPECT_FALSE(plain.getValueInfo(i[0], i[1], i[2]));
  EXPECT_EQ(plain.getType(), ParamTypeInteger);
  FormatParameterI base;
  EXPECT_EQ(base.getType(), 0);
  EXPECT_EQ(base.getID(), 0);
  EXPECT_FALSE(base.getValueInfo(d[0], d[1], d[2]));
  // Both integer forms are 32-bit.
  static_assert(sizeof(FormatParameter<long>::Value) == 4 &&
                sizeof(FormatParameter<int>::Value) == 4);
}

TEST(FormatTableTest, ReplacedParametersAreFreed) {
  // Under the address sanitizer a leak here fails the test; the count shows the replacement.
  FormatCapabilities format;
  // The format takes over each object it is given, so this test deletes none of them.
  EXPECT_TRUE(format.addParameter(new FormatParameter<bool>(8, true, false, true, 3, 0)));
  // The same id replaces the first object and still counts as success; the count stays 1 and the
  // value read back below is the second one's false.
  EXPECT_TRUE(format.addParameter(new FormatParameter<bool>(8, false, false, true, 3, 0)));
  // Ids end at 25. A refused object must be freed by the call too, as nobody else holds it.
  EXPECT_FALSE(format.addParameter(new FormatParameter<bool>(26, false, false, true, 3, 0)));
  EXPECT_FALSE(format.addParameter(nullptr));
  EXPECT_EQ(format.getNumParameters(), 1);
  bool v, lo, hi;
  ASSERT_TRUE(format.getParameter(8)->getValueInfo(v, lo, hi));
  EXPECT_FALSE(v);
}

TEST(FormatTableTest, RegisteredHandlers) {
  // The handler list belongs to the process. A test that registers a handler earlier in the same
  // run would break this count.
  EXPECT_EQ(NumSupportedFormats(), 0);
  char extension[4] = "x";
  char description[1025] = "x";
  // On failure FormatInfo empties both buffers, unlike GetFormatInfo, which leaves them as they
  // were.
  EXPECT_FALSE(FormatInfo(0, extension, description));
  EXPECT_STREQ(extension, "");
  EXPECT_STREQ(description, "");
  EXPECT_EQ(GetFormatID(0), FormatIDNone);

  const std::u16string longDescription(1100, u'd');
  rmz_formats_testing::TestHandler rmz(u"rmz", FormatIDRMZ, u"RMZ caf\u00e9 importer");
  // The extension has four characters and the description 1100, so both exceed what FormatInfo can
  // return: 3 and 1024 characters plus the terminator.
  rmz_formats_testing::TestHandler text(u"xyzw", FormatIDXYZ, longDescription.c_str());
  RegisterFileTypeHandler(&rmz);
  RegisterFileTypeHandler(&text);
  // A null handler is ignored, so the count below is 2. Indices follow the order of registration.
  RegisterFileTypeHandler(nullptr);
  EXPECT_EQ(NumSupportedFormats(), 2);
  EXPECT_EQ(GetNumSupportedFormats(), 2);
  EXPECT_EQ(GetFormatID(0), FormatIDRMZ);
  EXPECT_EQ(GetFormatID(1), FormatIDXYZ);
  EXPECT_EQ(GetFormatID(2), FormatIDNone);
  EXPECT_EQ(GetFileTypeHandler(1), &text);
  EXPECT_EQ(GetFileTypeHandler(-1), nullptr);
  EXPECT_EQ(FindFileTypeHandler(u"rmz"), &rmz);
  EXPECT_EQ(FindFileTypeHandler(u"plx"), nullptr);
  EXPECT_EQ(FindFileTypeHandler(nullptr), nullptr);

  ASSERT_TRUE(FormatInfo(0, extension, description));
  EXPECT_STREQ(extension, "rmz");
  EXPECT_STREQ(description, "RMZ caf\xc3\xa9 importer");
  ASSERT_TRUE(FormatInfo(1, extension, description));
  EXPECT_STREQ(extension, "xyz");
  // Each 'd' takes one byte in UTF-8, so the cut text fills the 1025-byte buffer exactly,
  // terminator included.
  EXPECT_EQ(std::strlen(description), 1024u);
  WChar wideExtension[4];
  WChar wideDescription[1025];
  ASSERT_TRUE(FormatInfo(1, wideExtension, wideDescription));
  EXPECT_EQ(std::u16string(wideExtension), u"xyz");
  EXPECT_EQ(std::u16string(wideDescription), longDescription.substr(0, 1024));
  EXPECT_FALSE(FormatInfo(2, wideExtension, wideDescription));
  EXPECT_EQ(wideExtension[0], u'\0');
  EXPECT_EQ(wideDescription[0], u'\0');
}

}  // namespace
