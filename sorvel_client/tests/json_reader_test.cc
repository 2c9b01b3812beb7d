// The one-pass reader of the service's answers: what it takes as JSON (as the JSON library with
// the answers' settings takes it, strings that are no text refused besides), and what it keeps.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include <kovrane/SorvelClient/records.h>
#include "../src/json_reader.h"
#include "../src/json_text.h"

namespace {

using SorvelClient::JsonPick;
using SorvelClient::JsonRead;
using SorvelClient::ReadJson;

// Every member a record reads, as text.
std::string Describe(const SorvelClient::SorvelBase& base) {
  return base.GetId() + "|" + base.GetName() + "|" + base.GetType();
}
std::string Describe(const SorvelClient::Sorvel& r) {
  // The cast picks the base overload for the first three members. Without it the call would
  // resolve to this same function and recurse without end.
  std::string text = Describe(static_cast<const SorvelClient::SorvelBase&>(r));
  for (const Utf8String* member : {&r.GetDataset(), &r.GetGroup(), &r.GetDescription(),
                                   &r.GetRootDocument(), &r.GetClassification()})
    text += "|" + *member;
  // The two authoring flags stand side by side as digits: true gives "10", and a null that reads
  // as false gives "01".
  text += "|" + std::to_string(r.GetSize()) + "|" + std::to_string(r.GetAuthoring()) +
          std::to_string(r.IsAuthoringNull()) + "|" +
          SorvelClient::VisibilityToString(r.GetVisibility());
  for (const DateTime* time :
       {&r.GetModifiedTimestamp(), &r.GetLastAccessedTimestamp(), &r.GetCreatedTimestamp()})
    text += "|" + (time->IsValid() ? time->ToString() : Utf8String("-"));
  if (const SorvelClient::AcquisitionInfo* a = r.GetAcquisition()) {
    text += "|" + a->GetAcquirer() + "|" +
            (a->GetStart().IsValid() ? a->GetStart().ToString() : "-") + "|" +
            (a->GetEnd().IsValid() ? a->GetEnd().ToString() : "-");
  }
  if (const SorvelClient::GeoExtent* f = r.GetFootprint()) {
    for (double v : {f->GetLowerLeftLongitude(), f->GetLowerLeftLatitude(),
                     f->GetUpperRightLongitude(), f->GetUpperRightLatitude()})
      text += "|" + std::to_string(v);
  }
  return text;
}

// The JSON library's verdict with the settings the answers were read with before.
bool LibraryTakes(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  // Without this the library stops after the first value and would take "[1] [2]".
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // Nesting past the library's stack limit is thrown, not returned as false. The 5000 open
  // brackets in the table below end up here and count as refused.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// Each text is put to the library first and then to ReadJson, so a library whose verdict changes
// fails at the first check and the table cannot drift from it.
TEST(JsonReaderTest, TakesWhatTheJsonLibraryTakes) {
  // Numbers mark the edges of the types. 18446744073709551616 is 2^64, one past the largest
  // uint64_t, and is still taken as a double; 1e400 is beyond the largest double, about 1.8e308,
  // and is refused, while 1e-400 merely underflows and is taken. The last two cases put the
  // nesting limit somewhere between 999 and 5000 levels.
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"a":[1,2,{"b":null}],"c":"d"})", true},
      {" \t\r\n[true, false, null] \n", true},
      {"5", true},
      {R"("text")", true},
      {"[1,]", true},  // a trailing comma
      {R"({"a":1,})", true},
      {"\xEF\xBB\xBF[1]", true},  // a byte-order mark
      {"[01]", true},
      {"[-]", true},
      {"[1.]", true},
      {"[-.5]", true},
      {"[1.5e+3, 2E-2, -0]", true},
      {"[1e-400]", true},
      {"[+2, +.5, +1e3, +1.]", true},  // a plus: always a double
      {"[+]", false},
      {"[+-1]", false},
      {"[++1]", false},
      {"[+1e400]", false},
      {"[+Infinity]", false},
      {"[18446744073709551616]", true},
      {"[.5]", false},
      {"[1e]", false},
      {"[1e400]", false},
      {"[-1e400]", false},
      {"[,]", false},
      {"{,}", false},
      {"[1,,2]", false},
      {"[1 2]", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {"{1:2}", false},
      {"[tru]", false},
      {"[nul]", false},
      {"[Infinity]", false},
      {"['a']", false},
      {"[1] // note", false},
      {"[1] [2]", false},
      {"", false},
      {"   ", false},
      {"[", false},
      {R"({"a":1)", false},
      {R"(["a)", false},
      {R"(["\x"])", false},
      {R"(["\u00"])", false},
      {"[\"a\tb\"]", true},  // a raw tab in a string, as the library takes it
      {std::string(999, '[') + std::string(999, ']'), true},
      {std::string(5000, '[') + std::string(5000, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(LibraryTakes(c.text), c.taken);
    // The verdict must not depend on the pick. In "[1 2]" the scalar pick skips the elements,
    // while the last pick would keep them, and the fault has to be found on both paths.
    for (const JsonPick& pick :
         {JsonPick::Scalar(), JsonPick::Members({{"a", JsonPick::Scalar()}}),
          JsonPick::Elements(JsonPick::Elements(JsonPick::Scalar(), 9), 9)}) {
      Json::Value value;
      EXPECT_EQ(ReadJson(c.text, pick, value), c.taken ? JsonRead::Read : JsonRead::NotJson);
    }
  }
}

// Strings and member names that are no text: the library passes most of them, the records take
// none.
TEST(JsonReaderTest, RefusesStringsThatAreNoText) {
  // The texts cover lone or wrongly paired surrogates in escapes, then bad UTF-8: a broken
  // sequence, an encoded surrogate, an overlong form, a code point above U+10FFFF, a stray byte
  // and a cut-off sequence. NUL is refused too, escaped or raw; texts with a raw one are given
  // their length, since a plain literal would end at it.
  const std::string texts[] = {
      R"(["a\ud800"])",
      R"(["a\udc00"])",
      R"(["\ud800\u0041"])",
      "[\"a\xC3(\"]",
      "[\"a\xED\xA0\x80\"]",
      "[\"a\xC0\xAF\"]",
      "[\"\xF4\x90\x80\x80\"]",
      "[\"\xFF\"]",
      "[\"a\xE2\x82\"]",
      R"(["a\u0000b"])",
      std::string("[\"a\0b\"]", 7),
      std::string("[1]\0", 4),
      "{\"\xFF\":1}",
      R"({"\u0000":1})",
  };
  for (const std::string& text : texts) {
    // The first pick skips the strings in the arrays and the second keeps them, so a bad string is
    // refused even where its value is dropped.
    for (const JsonPick& pick : {JsonPick::Scalar(), JsonPick::Elements(JsonPick::Scalar(), 1)}) {
      Json::Value value;
      EXPECT_EQ(ReadJson(text, pick, value), JsonRead::NotJson) << text;
      EXPECT_TRUE(value.isNull());
    }
  }
  Json::Value value;
  ASSERT_EQ(ReadJson(R"(["d\u00e9\ud83d\ude00\n\"\\\/", "d)"
                     "\xC3\xA9\xF0\x9F\x98\x80\"]",
                     JsonPick::Elements(JsonPick::Scalar(), 2), value),
            JsonRead::Read);
  EXPECT_EQ(value[0].asString(), "d\xC3\xA9\xF0\x9F\x98\x80\n\"\\/");
  EXPECT_EQ(value[1].asString(), "d\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReaderTest, KeepsWhatThePickNamesWithTheLibrarysTypes) {
  const std::string text = R"({"n":[9223372036854775807, 9223372036854775808, -9223372036854775808,
      18446744073709551616, 1.5, 4, "4", true, null, [7], {"x":1}, +4], "s":"x", "s":"last",
      "drop":[0,0,{"deep":[1]}], "o":{"in":1,"out":2}, "o2":[1], "a":[{"k":1},{"k":2},{"k":3}]})";
  // The limit of 100 is above the 12 elements of "n", so all are kept, while the limit of 2 on "a"
  // cuts off its third. "drop" and the "out" of "o" are not named and must not appear.
  const JsonPick pick = JsonPick::Members({
      {"n", JsonPick::Elements(JsonPick::Scalar(), 100)},
      {"s", JsonPick::Scalar()},
      {"o", JsonPick::Members({{"in", JsonPick::Scalar()}})},
      {"o2", JsonPick::Members({{"in", JsonPick::Scalar()}})},
      {"a", JsonPick::Elements(JsonPick::Members({{"k", JsonPick::Scalar()}}), 2)},
  });
  Json::Value value;
  ASSERT_EQ(ReadJson(text, pick, value), JsonRead::Read);
  const Json::Value& n = value["n"];
  ASSERT_EQ(n.size(), 12u);
  // The type follows the range: 2^63-1 fits int64_t, 2^63 fits only uint64_t, -2^63 is the lowest
  // int64_t, and 2^64 fits neither and becomes a double.
  EXPECT_EQ(n[0].type(), Json::intValue);
  EXPECT_EQ(n[0].asInt64(), INT64_MAX);
  EXPECT_EQ(n[1].type(), Json::uintValue);
  EXPECT_EQ(n[1].asUInt64(), uint64_t{1} << 63);
  EXPECT_EQ(n[2].type(), Json::intValue);
  EXPECT_EQ(n[2].asInt64(), INT64_MIN);
  EXPECT_EQ(n[3].type(), Json::realValue);
  EXPECT_EQ(n[4].asDouble(), 1.5);
  EXPECT_EQ(n[5].type(), Json::intValue);
  EXPECT_EQ(n[6].type(), Json::stringValue);
  EXPECT_TRUE(n[7].asBool());
  EXPECT_TRUE(n[8].isNull());
  // An array or object where a scalar is picked is kept empty, of its kind.
  EXPECT_TRUE(n[9].isArray() && n[9].empty());
  EXPECT_TRUE(n[10].isObject() && n[10].empty());
  // The plus makes a double even of a whole number, while the 4 without it stays an integer.
  EXPECT_EQ(n[11].type(), Json::realValue);
  EXPECT_EQ(n[11].asDouble(), 4.0);
  EXPECT_EQ(value["s"].asString(), "last");  // a member named twice keeps its last value
  EXPECT_FALSE(value.isMember("drop"));
  EXPECT_EQ(value["o"].getMemberNames(), std::vector<std::string>{"in"});
  EXPECT_TRUE(value["o2"].isArray() && value["o2"].empty());  // not the picked kind
  ASSERT_EQ(value["a"].size(), 2u);
  EXPECT_EQ(value["a"][1]["k"].asInt(), 2);
}

TEST(JsonReaderTest, HandsEachElementOverAsItIsRead) {
  std::vector<int> taken;
  int starts = 0;
  const JsonPick pick = JsonPick::Members(
      {{"items", JsonPick::EachElement(
                     JsonPick::Members({{"k", JsonPick::Scalar()}}), [&] { ++starts; },
                     [&](Json::Value& element) { taken.push_back(element["k"].asInt()); })}});
  Json::Value value;
  ASSERT_EQ(ReadJson(R"({"items":[{"k":1,"x":[0,0]},{"k":2}],"other":[{"k":9}]})", pick, value),
            JsonRead::Read);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_EQ(starts, 1);
  // The elements went to the callback alone; the value keeps an empty array in their place, so a
  // long list need not be held whole.
  EXPECT_TRUE(value["items"].isArray() && value["items"].empty());
  // Named again, the member starts again; of another kind it hands over nothing.
  taken.clear();
  starts = 0;
  ASSERT_EQ(ReadJson(R"({"items":[{"k":1}],"items":"none"})", pick, value), JsonRead::Read);
  // The start callback runs for the string as well, which lets a caller drop what the first naming
  // gave. Here it only counts, so the 1 stays in taken.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(taken, std::vector<int>{1});
  // A document that fails after some elements fails whole.
  EXPECT_EQ(ReadJson(R"({"items":[{"k":1}]} x)", pick, value), JsonRead::NotJson);
  // The stray x comes after the list has been read, so a caller may hold elements by the time the
  // verdict falls, and must not rely on them before JsonRead::Read.
  EXPECT_TRUE(value.isNull());
}

// What the picks of the records keep reads as the whole text does: no member a record reads is
// left out.
TEST(JsonReaderTest, RecordPicksKeepEveryMemberTheRecordsRead) {
  const std::string texts[] = {
      R"({"Id": "s1", "Name": "Scan", "Type": "Cloud", "Dataset": "d", "Group": "g",
          "Description": "x", "RootDocument": "root.plx", "Size": "42", "Authoring": true,
          "Classification": "Terrain", "Visibility": "ENTERPRISE",
          "ModifiedTimestamp": "2021-03-04T05:06:07Z", "LastAccessedTimestamp": "2021-03-05T00:00:00Z",
          "CreatedTimestamp": "2021-03-06T00:00:00Z", "DataAcquirer": "crew",
          "DataAcquisitionStartDate": "2020-01-01T00:00:00Z",
          "DataAcquisitionEndDate": "2020-02-01T00:00:00Z", "Other": [1, {"Id": "no"}],
          "Footprint": {"Coordinates": [{"Longitude": 1, "Latitude": 2}, {},
                                        {"Longitude": 3.5, "Latitude": "4"}, {"Longitude": 9}]}})",
      R"({"Id": "s2", "Authoring": null, "Size": 7, "Footprint": {"Coordinates": [1, 2, 3]}})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 30));
    Json::Value whole;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &whole, nullptr));
    Json::Value full;
    ASSERT_EQ(ReadJson(text, SorvelClient::PropertiesPick(true), full), JsonRead::Read);
    // FromJson gives a null pointer without an "Id", so the dereference relies on both texts
    // having one.
    EXPECT_EQ(Describe(*SorvelClient::Sorvel::FromJson(full)),
              Describe(*SorvelClient::Sorvel::FromJson(whole)));
    Json::Value brief;
    ASSERT_EQ(ReadJson(text, SorvelClient::PropertiesPick(false), brief), JsonRead::Read);
    EXPECT_EQ(Describe(*SorvelClient::SorvelBase::FromJson(brief)),
              Describe(*SorvelClient::SorvelBase::FromJson(whole)));
    // Guards against a pick that passes by keeping everything.
    EXPECT_FALSE(full.isMember("Other"));
  }
}

}  // namespace
