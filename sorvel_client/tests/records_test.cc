/*
 * Checks the records in both directions: reading JSON properties into Sorvel, SorvelBase,
 * AcquisitionInfo and GeoExtent, and writing SorvelCreate and SorvelPatch bodies. The reading
 * tests go from text through Parse to a FromJson, which gives a null pointer where essential
 * members are missing, while other unreadable members fall back to empty or default values. The
 * number readers are also tested on their own, under a German locale too. The body tests compare
 * whole JSON texts, so a change in member order or number format shows as a failure.
 */
#include <kovrane/SorvelClient/records.h>
#include "test_support/locale.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <clocale>
#include <limits>
#include <memory>
#include <sstream>

namespace {

using namespace SorvelClient;

// The check is EXPECT_TRUE because ASSERT_TRUE needs a function returning void; after a failure
// the test goes on with whatever value was read.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << text << ": " << errors;
  return value;
}

TEST(SorvelRecordTest, NoIdGivesNoRecord) {
  // An explicit null counts as no "Id". The array and the bare string need a check of their kind
  // first, since looking up a member by name in them throws in the JSON library.
  for (const char* properties : {R"({"Name":"n","Type":"t","Size":3,"Visibility":"PUBLIC"})",
                                 R"({"Id":null})", R"([1,2])", R"("Id")", "null"}) {
    EXPECT_FALSE(Sorvel::FromJson(Parse(properties))) << properties;
    EXPECT_FALSE(SorvelBase::FromJson(Parse(properties))) << properties;
  }
}

TEST(SorvelRecordTest, ReadsEveryMember) {
  const RefCountedPtr<Sorvel> record = Sorvel::FromJson(Parse(R"({
    "Id": "s1", "Name": "Scan", "Type": "Cloud", "Dataset": "d", "Group": "g", "Description": "x",
    "RootDocument": "root.plx", "Size": "42", "Authoring": true, "Classification": "Terrain",
    "Visibility": "ENTERPRISE", "ModifiedTimestamp": "2021-03-04T05:06:07Z",
    "LastAccessedTimestamp": "2021-03-05T00:00:00Z", "CreatedTimestamp": "bad",
    "DataAcquirer": "crew", "DataAcquisitionStartDate": "2020-01-01T00:00:00Z",
    "Footprint": {"Coordinates": [{"Longitude": 1, "Latitude": 2}, {}, {"Longitude": 3.5, "Latitude": "4"}]}
  })"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetId(), "s1");
  EXPECT_EQ(record->GetName(), "Scan");
  EXPECT_EQ(record->GetType(), "Cloud");
  EXPECT_EQ(record->GetDataset(), "d");
  EXPECT_EQ(record->GetGroup(), "g");
  EXPECT_EQ(record->GetDescription(), "x");
  EXPECT_EQ(record->GetRootDocument(), "root.plx");
  EXPECT_EQ(record->GetSize(), 42u);
  EXPECT_TRUE(record->GetAuthoring());
  EXPECT_FALSE(record->IsAuthoringNull());
  EXPECT_EQ(record->GetClassification(), "Terrain");
  EXPECT_EQ(record->GetVisibility(), SorvelVisibility::ENTERPRISE);
  EXPECT_EQ(record->GetModifiedTimestamp().ToString(), "2021-03-04T05:06:07.000Z");
  EXPECT_TRUE(record->GetLastAccessedTimestamp().IsValid());
  EXPECT_FALSE(record->GetCreatedTimestamp().IsValid());
  ASSERT_NE(record->GetAcquisition(), nullptr);
  EXPECT_EQ(record->GetAcquisition()->GetAcquirer(), "crew");
  EXPECT_TRUE(record->GetAcquisition()->GetStart().IsValid());
  EXPECT_FALSE(record->GetAcquisition()->GetEnd().IsValid());
  ASSERT_NE(record->GetFootprint(), nullptr);
  // The corners come from the first and the third point; the second is empty here and is not
  // needed.
  EXPECT_EQ(record->GetFootprint()->GetLowerLeftLongitude(), 1);
  EXPECT_EQ(record->GetFootprint()->GetLowerLeftLatitude(), 2);
  EXPECT_EQ(record->GetFootprint()->GetUpperRightLongitude(), 3.5);
  EXPECT_EQ(record->GetFootprint()->GetUpperRightLatitude(), 4);

  const RefCountedPtr<SorvelBase> brief =
      SorvelBase::FromJson(Parse(R"({"Id": true, "Name": 5, "Type": "t"})"));
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->GetId(), "true");  // a boolean's text
  EXPECT_EQ(brief->GetName(), "");    // a number has none
  EXPECT_EQ(brief->GetType(), "t");
}

TEST(SorvelRecordTest, MembersOfTheWrongTypeReadAsMissing) {
  // Only "Id" is usable here. The other members are null or of the wrong kind and leave their
  // defaults: size 0, authoring false, visibility PERMISSION, an invalid timestamp. With both the
  // acquirer and the start date null there is no acquisition object at all.
  const RefCountedPtr<Sorvel> record = Sorvel::FromJson(Parse(R"({
    "Id": "s", "Name": {"a": 1}, "Size": [1], "Authoring": "yes", "Visibility": 1,
    "ModifiedTimestamp": 20210304, "DataAcquirer": null, "DataAcquisitionStartDate": null,
    "Footprint": {"Coordinates": {"0": 1}}
  })"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetName(), "");
  EXPECT_EQ(record->GetSize(), 0u);
  EXPECT_FALSE(record->GetAuthoring());
  EXPECT_EQ(record->GetVisibility(), SorvelVisibility::PERMISSION);
  EXPECT_FALSE(record->GetModifiedTimestamp().IsValid());
  EXPECT_EQ(record->GetAcquisition(), nullptr);
  EXPECT_EQ(record->GetFootprint(), nullptr);
  for (const char* footprint : {R"("x")", R"({"Coordinates": ["a", "b", "c"]})", R"([])"})
    EXPECT_FALSE(GeoExtent::FromJson(Parse(footprint))) << footprint;
}

// A timestamp far longer than any date-time is invalid, and the record reads on.
TEST(SorvelRecordTest, AnOverlongTimestampIsInvalid) {
  // The record holds both sides of the limit: a fraction of 30000 digits makes the timestamp
  // invalid, while one of 200 digits is read and cut to milliseconds, .111.
  const std::string fraction(30000, '1');
  const RefCountedPtr<Sorvel> record = Sorvel::FromJson(Parse(
      R"({"Id": "s", "Name": "n", "ModifiedTimestamp": "2021-03-04T05:06:07.)" + fraction +
      R"(Z", "CreatedTimestamp": "2021-03-04T05:06:07.)" + fraction.substr(0, 200) + R"(Z"})"));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->GetModifiedTimestamp().IsValid());
  EXPECT_EQ(record->GetCreatedTimestamp().ToString(), "2021-03-04T05:06:07.111Z");
  EXPECT_EQ(record->GetName(), "n");
}

TEST(SorvelRecordTest, Visibility) {
  // Matching is case-sensitive: "Public" is unknown and reads as PERMISSION, the same as a missing
  // member.
  const std::pair<const char*, SorvelVisibility> cases[] = {
      {R"({"Id":"a","Visibility":"PUBLIC"})", SorvelVisibility::PUBLIC},
      {R"({"Id":"a","Visibility":"ENTERPRISE"})", SorvelVisibility::ENTERPRISE},
      {R"({"Id":"a","Visibility":"PERMISSION"})", SorvelVisibility::PERMISSION},
      {R"({"Id":"a","Visibility":"PRIVATE"})", SorvelVisibility::PRIVATE},
      {R"({"Id":"a","Visibility":"Public"})", SorvelVisibility::PERMISSION},
      {R"({"Id":"a"})", SorvelVisibility::PERMISSION},
  };
  for (const auto& [properties, visibility] : cases)
    EXPECT_EQ(Sorvel::FromJson(Parse(properties))->GetVisibility(), visibility) << properties;
  EXPECT_EQ(VisibilityToString(static_cast<SorvelVisibility>(4)), "");
  EXPECT_EQ(VisibilityToString(static_cast<SorvelVisibility>(-1)), "");
}

TEST(SorvelRecordTest, FootprintsFromNumbersAndNumericTextReadAlike) {
  // The third form shows how text is read: leading space is skipped, and reading stops at the
  // first character that cannot continue the number, so "4xyz" gives 4.
  const char* forms[] = {
      R"({"Coordinates":[{"Longitude":1,"Latitude":2},{},{"Longitude":3,"Latitude":4}]})",
      R"({"Coordinates":[{"Longitude":1.0,"Latitude":2.0},{},{"Longitude":3.0,"Latitude":4.0}]})",
      R"({"Coordinates":[{"Longitude":"1","Latitude":" 2.0"},{},{"Longitude":"3e0","Latitude":"4xyz"}]})",
  };
  for (const char* form : forms) {
    const std::unique_ptr<GeoExtent> extent = GeoExtent::FromJson(Parse(form));
    ASSERT_TRUE(extent) << form;
    EXPECT_EQ(extent->GetLowerLeftLongitude(), 1);
    EXPECT_EQ(extent->GetLowerLeftLatitude(), 2);
    EXPECT_EQ(extent->GetUpperRightLongitude(), 3);
    EXPECT_EQ(extent->GetUpperRightLatitude(), 4);
  }
  // In turn: no third point, a word for a coordinate, a value too large for a double, and
  // coordinates that are null or missing. One bad coordinate drops the whole extent.
  const char* unreadable[] = {
      R"({"Coordinates":[{"Longitude":1,"Latitude":2},{}]})",
      R"({"Coordinates":[{"Longitude":1,"Latitude":2},{},{"Longitude":"east","Latitude":4}]})",
      R"({"Coordinates":[{"Longitude":1,"Latitude":2},{},{"Longitude":"1e999","Latitude":4}]})",
      R"({"Coordinates":null})",
      R"({})",
  };
  for (const char* form : unreadable) EXPECT_FALSE(GeoExtent::FromJson(Parse(form))) << form;
}

TEST(SorvelRecordTest, NumberReaders) {
  // Text is read as far as it is a number, so " +7 items" gives 7. The number 4.5 is refused for
  // its fraction, and the text of 2^64 for being one past the range. A negative wraps modulo 2^64:
  // -1 gives 2^64-1 and "-2" gives 2^64-2. 1e3 is whole and in range, so it gives 1000.
  const std::pair<const char*, std::optional<uint64_t>> sizes[] = {
      {"42", 42},
      {R"("42")", 42},
      {R"(" +7 items")", 7},
      {"4.5", std::nullopt},
      {R"("abc")", std::nullopt},
      {"5000000000", 5000000000ull},
      {"18446744073709551615", 18446744073709551615ull},
      {R"("18446744073709551616")", std::nullopt},
      {"1e3", 1000},
      {"1e300", std::nullopt},
      {"-1", std::numeric_limits<uint64_t>::max()},
      {R"("-2")", std::numeric_limits<uint64_t>::max() - 1},
      {"true", 1},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [text, expected] : sizes) EXPECT_EQ(JsonToUInt64(Parse(text)), expected) << text;

  // Hexadecimal text is read as well; in "0x" no digit follows, so only the 0 counts. An overflow
  // gives no value and not infinity. A boolean gives none here, though JsonToUInt64 reads true as
  // 1.
  const std::pair<const char*, std::optional<double>> doubles[] = {
      {"3", 3.0},
      {"-2.25", -2.25},
      {R"(" -2e3")", -2000.0},
      {R"("1.5east")", 1.5},
      {R"("0x10")", 16.0},
      {R"("0x")", 0.0},
      {R"(".5")", 0.5},
      {R"("+-1")", std::nullopt},
      {R"("east")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("1e999")", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [text, expected] : doubles)
    EXPECT_EQ(JsonToDouble(Parse(text)), expected) << text;
}

TEST(SorvelRecordTest, NumbersIgnoreTheProcessLocale) {
  // German writes the decimal point as a comma. A reader that followed the locale would take "1.5"
  // as 1 and "1,5" as 1.5; the expected results are the reverse, as in the C locale.
  ASSERT_TRUE(test_support::SetSetupLocale(LC_ALL, "de_DE.UTF-8"));
  EXPECT_EQ(JsonToDouble(Parse(R"("1.5")")), 1.5);
  EXPECT_EQ(JsonToDouble(Parse(R"("1,5")")), 1.0);
  SorvelCreate create;
  create.footprint = std::make_unique<GeoExtent>(1.25, 2, 3, 4);
  EXPECT_NE(create.ToJson().find(R"("Longitude":"1.250000")"), std::string::npos)
      << create.ToJson();
  // The locale belongs to the whole process, so it is set back for the tests that follow. The
  // checks after the switch are EXPECTs, since a failing ASSERT would return before this line.
  std::setlocale(LC_ALL, "C");
}

TEST(SorvelRecordTest, AcquisitionChecks) {
  const DateTime utc = DateTime::FromString("2020-01-01T00:00:00Z");
  const DateTime later = DateTime::FromString("2020-06-01T00:00:00Z");
  const DateTime unzoned = DateTime::FromString("2020-01-01T00:00:00");
  const DateTime future = DateTime::FromString("2999-01-01T00:00:00Z");
  const DateTime none;
  const struct {
    DateTime start, end;
    const char* message;  // null: passes
  } cases[] = {
      {none, none, nullptr},
      {utc, later, nullptr},
      {utc, none, nullptr},
      {none, later, "Acquisition: must provide StartDateTime if EndDateTime is given."},
      {unzoned, later, "Acquisition: StartDateTime must be UTC."},
      {utc, unzoned, "Acquisition: EndDateTime must be UTC."},
      {future, none, "Acquisition: StartDateTime cannot be greater than current time."},
      {later, utc, "Acquisition: StartDateTime cannot be greater than EndDateTime."},
  };
  for (const auto& c : cases) {
    // The preset text shows that Validate writes the message only when it fails.
    Utf8String message = "unchanged";
    const bool valid = AcquisitionInfo(c.start, c.end, "").Validate(message);
    EXPECT_EQ(valid, c.message == nullptr) << c.start.ToString() << " " << c.end.ToString();
    EXPECT_EQ(message, c.message != nullptr ? c.message : "unchanged");
  }

  // Only the acquirer: two invalid dates, and it passes.
  const std::unique_ptr<AcquisitionInfo> crew =
      AcquisitionInfo::FromJson(Parse(R"({"DataAcquirer":"crew"})"));
  ASSERT_TRUE(crew);
  EXPECT_FALSE(crew->GetStart().IsValid());
  EXPECT_FALSE(crew->GetEnd().IsValid());
  Utf8String message;
  EXPECT_TRUE(crew->Validate(message));
  // An end date alone makes no acquisition.
  EXPECT_FALSE(
      AcquisitionInfo::FromJson(Parse(R"({"DataAcquisitionEndDate":"2020-01-01T00:00:00Z"})")));
  // A start without "Z" is not UTC.
  const std::unique_ptr<AcquisitionInfo> local =
      AcquisitionInfo::FromJson(Parse(R"({"DataAcquisitionStartDate":"2020-01-01T00:00:00"})"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->GetStart().GetKind(), DateTime::Unzoned);
  EXPECT_FALSE(local->Validate(message));
  EXPECT_EQ(message, "Acquisition: StartDateTime must be UTC.");
}

TEST(SorvelRecordTest, ClassificationsAreExact) {
  for (const char* valid : {"Undefined", "Imagery", "Model", "Pinned", "Terrain"})
    EXPECT_TRUE(IsValidClassification(valid)) << valid;
  for (const char* invalid : {"imagery", "", "Terrain ", "Other"})
    EXPECT_FALSE(IsValidClassification(invalid)) << invalid;
}

TEST(SorvelBodyTest, CreateWithOnlyTheAlwaysWrittenMembers) {
  // Four members are written even when unset, the others only when set. The expected text lists
  // members in alphabetical order at each level, so a new member has to be placed by its name.
  SorvelCreate create;
  EXPECT_EQ(
      create.ToJson(),
      R"({"instance":{"className":"Sorvel","properties":{"Classification":"","Name":"","Type":"",)"
      R"("Visibility":"PERMISSION"},"schemaName":"K7RB"}})");
  create.visibility = static_cast<SorvelVisibility>(9);
  EXPECT_NE(create.ToJson().find(R"("Visibility":"")"), std::string::npos);
}

TEST(SorvelBodyTest, CreateWithEveryMember) {
  SorvelCreate create;
  create.id = "s\"1";
  create.name = "Sc\xc3\xa4n";
  create.repository = "r1";  // the request's path, not the body
  create.dataset = "d";
  create.group = "g";
  create.description = "line\nbreak";
  create.rootDocument = "root.plx";
  create.classification = "Model";
  create.type = "Cloud";
  create.visibility = SorvelVisibility::PRIVATE;
  // Both fields matter: the body of an untouched SorvelCreate has no "Authoring", and clearing
  // authoringIsNull is what makes even a false value appear.
  create.authoring = false;
  create.authoringIsNull = false;
  // The end date is invalid, so its member is left out and not written empty.
  create.acquisition = std::make_unique<AcquisitionInfo>(
      DateTime::FromString("2020-01-01T00:00:00Z"), DateTime(), "crew");
  create.footprint = std::make_unique<GeoExtent>(1, 2, 3, 4);
  EXPECT_EQ(
      create.ToJson(),
      R"({"instance":{"className":"Sorvel","properties":{"Authoring":false,"Classification":"Model",)"
      R"("DataAcquirer":"crew","DataAcquisitionStartDate":"2020-01-01T00:00:00.000Z","Dataset":"d",)"
      R"("Description":"line\nbreak","Footprint":{"Coordinates":[)"
      R"({"Latitude":"2.000000","Longitude":"1.000000"},{"Latitude":"2.000000","Longitude":"3.000000"},)"
      R"({"Latitude":"4.000000","Longitude":"3.000000"},{"Latitude":"4.000000","Longitude":"1.000000"},)"
      R"({"Latitude":"2.000000","Longitude":"1.000000"}]},"Group":"g","Id":"s\"1","Name":"Sc)"
      "\xc3\xa4"
      R"(n","RootDocument":"root.plx","Type":"Cloud","Visibility":"PRIVATE"},"schemaName":"K7RB"}})");
}

TEST(SorvelBodyTest, PatchWritesExactlyTheNonNullFields) {
  SorvelPatch patch;
  EXPECT_EQ(
      patch.ToJson("id1"),
      R"({"instance":{"className":"Sorvel","instanceId":"id1","properties":{},"schemaName":"K7RB"}})");
  // An empty text that was set is written, and so differs from a field that was not touched, which
  // is left out.
  patch.name.SetValue("");
  patch.visibility.SetValue(SorvelVisibility::PUBLIC);
  patch.authoring.SetValue(true);
  // The acquisition object exists but holds no valid date and no acquirer, so it adds no member.
  patch.acquisition = std::make_unique<AcquisitionInfo>(DateTime(), DateTime(), "");
  EXPECT_EQ(
      patch.ToJson("id1"),
      R"({"instance":{"className":"Sorvel","instanceId":"id1","properties":{"Authoring":true,)"
      R"("Name":"","Visibility":"PUBLIC"},"schemaName":"K7RB"}})");
}

TEST(SorvelBodyTest, ExtentClosesTheRectangle) {
  // The arguments are the lower left longitude and latitude, then the upper right ones. The ring
  // runs (1,2), (3,2), (3,4), (1,4) and ends on its first point, hence five points for four
  // corners.
  const Json::Value footprint = GeoExtent(1, 2, 3, 4).ToJson();
  const Json::Value& points = footprint["Coordinates"];
  ASSERT_EQ(points.size(), 5u);
  const char* longitudes[] = {"1.000000", "3.000000", "3.000000", "1.000000", "1.000000"};
  const char* latitudes[] = {"2.000000", "2.000000", "4.000000", "4.000000", "2.000000"};
  for (Json::ArrayIndex i = 0; i < 5; ++i) {
    EXPECT_EQ(points[i]["Longitude"].asString(), longitudes[i]);
    EXPECT_EQ(points[i]["Latitude"].asString(), latitudes[i]);
  }
  // An extent shrunk to a point is valid. The two others fail on one axis each: longitude 3 above
  // 1, then latitude 4 above 2.
  EXPECT_TRUE(GeoExtent(1, 2, 1, 2).IsValid());
  EXPECT_FALSE(GeoExtent(3, 2, 1, 4).IsValid());
  EXPECT_FALSE(GeoExtent(1, 4, 3, 2).IsValid());
}

}  // namespace
