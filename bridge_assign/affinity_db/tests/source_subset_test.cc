/*
 * Checks how a source subset record is built, turned into JSON text and read back, and how the
 * JSON helpers beneath it parse, write and compare values. Records come either from typed values
 * through Make or from raw JSON text, and the second way brings in odd or damaged members, which
 * the getters must answer with a default and sometimes a logged message. The record tests share
 * one recording provider, so its messages are cleared before each test and before each case of a
 * loop that counts them. The helper tests use no shared state; their main rule is that refused
 * text gives a null value and a reason, never an exception.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <kovrane/logging/logging_config.h>
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/affinity_db/source_subset.h"
#include "recording_provider.h"

namespace {

KvFileName Name(const char16_t* text) {
  KvFileName name;
  name.SetName(text);
  return name;
}

class SourceSubsetTest : public ::testing::Test {
 protected:
  static RecordingProvider* Provider() { return ActiveRecordingProvider(); }
  void SetUp() override { Provider()->messages.clear(); }
  std::vector<RecordedMessage>& Messages() { return Provider()->messages; }

  // Parent file, reference path and the closed flag are fixed, so records from here differ only in
  // root, model id, shift along x and parameters.
  static TesmoBridgeSourceSubset Make(const char16_t* root, const char* id, double tx,
                                      const char* params = "{\"a\":1}") {
    return TesmoBridgeSourceSubset(Name(root), id, Transform::From(tx, 0, 0),
                                   Name(u"C:\\P\\parent.plx"), {"ref1", "ref2"}, params, true);
  }
};

TEST_F(SourceSubsetTest, ConstructedRecordReadsBack) {
  TesmoBridgeSourceSubset s = Make(u"C:\\A\\x.plx", "7", 12.5);
  ASSERT_TRUE(s.IsValid());
  EXPECT_EQ(s.GetRoot(), Name(u"C:\\A\\x.plx"));
  EXPECT_EQ(s.GetSourceModelId(), "7");
  EXPECT_EQ(s.GetPath(), (std::vector<Utf8String>{"ref1", "ref2"}));
  EXPECT_EQ(s.GetBridgeParams()["a"].asInt(), 1);
  EXPECT_TRUE(s.GetTransform().IsEqual(Transform::From(12.5, 0, 0)));
  EXPECT_TRUE(s.IsClosed());
  EXPECT_EQ(s.GetParentFile(), Name(u"C:\\P\\parent.plx"));
  EXPECT_EQ(s.GetJson()["version"].asString(), "1.1.0.0");
  EXPECT_EQ(s.GetVersion(), KvVersion(1, 1, 0, 0));
  // The list of files is absent until AddFile has something to add to it.
  EXPECT_FALSE(s.GetJson().isMember("files"));

  // Through compact text and back, as stored in a table or the subsets file.
  TesmoBridgeSourceSubset back(
      TesmoBridgeJson::ParseJson(TesmoBridgeJson::ToCompactText(s.GetJson())));
  // Holds after a trip through text because doubles are written with enough digits to read back as
  // the same value.
  EXPECT_TRUE(back.HasSameRootAndTransform(s));
  EXPECT_EQ(back.GetPath(), s.GetPath());
  EXPECT_TRUE(Messages().empty());
}

// Bad parameters do not stop the record from being made; they are just read as null.
TEST_F(SourceSubsetTest, UnparsableParamsAreNull) {
  EXPECT_TRUE(Make(u"C:\\x.plx", "1", 0, "{not json").GetBridgeParams().isNull());
}

TEST_F(SourceSubsetTest, ReadersOfOddRecords) {
  struct Case {
    const char* json;
    KvVersion version;
    bool closed;
    const char* sourceModelId;
    bool logs;  // a corruption message from GetVersion or GetParentFile
  } cases[] = {
      {R"({"sourceModelId":"1","transform":[]})", KvVersion(1, 0, 0, 0), false, "1", false},
      {R"({"version":"2.5","closed":3,"sourceModelId":true})", KvVersion(2, 5, 0, 0), true, "true",
       false},
      {R"({"version":7,"closed":"","sourceModelId":5})", KvVersion(), false, "", true},
      {R"({"parentFile":[1],"closed":[0],"sourceModelId":null})", KvVersion(1, 0, 0, 0), true, "",
       true},
  };
  for (const Case& c : cases) {
    Messages().clear();
    TesmoBridgeSourceSubset s(TesmoBridgeJson::ParseJson(c.json));
    EXPECT_EQ(s.GetVersion(), c.version) << c.json;
    EXPECT_EQ(s.IsClosed(), c.closed) << c.json;
    EXPECT_EQ(s.GetSourceModelId(), c.sourceModelId) << c.json;
    EXPECT_TRUE(s.GetParentFile().empty()) << c.json;
    // The messages come from the getters called above, so this check has to follow them. It asks
    // whether something was logged, not how often.
    EXPECT_EQ(!Messages().empty(), c.logs) << c.json;
    for (const RecordedMessage& m : Messages()) {
      EXPECT_EQ(m.nameSpace, u"TesmoBridge");
      EXPECT_EQ(m.severity, NativeLogging::ERROR);
      EXPECT_NE(m.text.find(u"SourceSubset seems to be corrupt."), std::u16string::npos);
    }
  }
}

TEST_F(SourceSubsetTest, Validity) {
  EXPECT_FALSE(TesmoBridgeSourceSubset().IsValid());
  // An empty object is invalid but silent, just like a default record; only a value of the wrong
  // kind, such as the array below, is logged.
  EXPECT_FALSE(TesmoBridgeSourceSubset(Json::Value(Json::objectValue)).IsValid());
  EXPECT_TRUE(Messages().empty());

  EXPECT_FALSE(TesmoBridgeSourceSubset(TesmoBridgeJson::ParseJson("[1,2]")).IsValid());
  ASSERT_EQ(Messages().size(), 1u);
  // The message begins with the offending value in compact form.
  EXPECT_EQ(Messages()[0].text, u"[1,2] - invalid TesmoBridgeSourceSubset");
  EXPECT_EQ(Messages()[0].severity, NativeLogging::ERROR);

  TesmoBridgeSourceSubset noTransform(TesmoBridgeJson::ParseJson(R"({"sourceModelId":"1"})"));
  // A record without a transform answers no for a file instead of failing.
  EXPECT_FALSE(noTransform.IncludesFile(KvFileName()));
}

// The tolerance is the spacing of doubles at the larger of the two magnitudes, with 1 as the least
// magnitude. For 1000, which lies between 2^9 and 2^10, that is 2^(9-52) = 2^-43; 0.5 and 0.25 get
// the same 2^-52 as 1.0.
TEST_F(SourceSubsetTest, Tolerance) {
  EXPECT_EQ(GetTransformTolerance(0.5, 0.25), std::ldexp(1.0, -52));
  EXPECT_EQ(GetTransformTolerance(1000, 3), std::ldexp(1.0, -43));
  EXPECT_EQ(GetTransformTolerance(-3, 1000), std::ldexp(1.0, -43));
  EXPECT_EQ(GetTransformTolerance(1.0, 0), std::ldexp(1.0, -52));
}

TEST_F(SourceSubsetTest, SameRootAndTransform) {
  TesmoBridgeSourceSubset a = Make(u"C:\\A\\x.plx", "1", 1000.0);
  // One step between neighbouring doubles near 1000, equal to the tolerance there: a shift of one
  // step still matches and a shift of four does not.
  const double ulp = std::ldexp(1.0, -43);
  // The root's name is compared without regard to letter case.
  EXPECT_TRUE(a.HasSameRootAndTransform(Make(u"c:\\a\\X.PLX", "1", 1000.0 + ulp)));
  EXPECT_FALSE(a.HasSameRootAndTransform(Make(u"c:\\a\\X.PLX", "1", 1000.0 + 4 * ulp)));
  // Model ids are compared as text, so "01" is not "1" although the numbers are equal.
  EXPECT_FALSE(a.HasSameRootAndTransform(Make(u"C:\\A\\x.plx", "01", 1000.0)));
  EXPECT_FALSE(a.HasSameRootAndTransform(Make(u"C:\\A\\y.plx", "1", 1000.0)));
  EXPECT_FALSE(a.HasSameRootAndTransform(TesmoBridgeSourceSubset()));
}

TEST_F(SourceSubsetTest, Files) {
  TesmoBridgeSourceSubset s = Make(u"C:\\A\\x.plx", "1", 0);
  // This is the root in other letter case, so there is nothing to add and no list is started.
  s.AddFile(Name(u"c:\\a\\X.PLX"));
  EXPECT_FALSE(s.GetJson().isMember("files"));
  s.AddFile(Name(u"C:\\A\\ref.plx"));
  s.AddFile(Name(u"C:\\A\\ref.plx"));
  ASSERT_EQ(s.GetJson()["files"].size(), 2u);
  EXPECT_EQ(s.GetJson()["files"][1].asString(), "C:\\A\\ref.plx");
  // This is a set of names: the root and ref.plx, the latter once although it was added twice.
  EXPECT_EQ(s.GetAllFiles().size(), 2u);
  EXPECT_TRUE(s.IncludesFile(Name(u"C:\\A\\x.plx")));
  EXPECT_TRUE(s.IncludesFile(Name(u"C:\\A\\ref.plx")));
  // Unlike the root check in AddFile, this lookup does distinguish letter case, so callers have to
  // pass the name as it was recorded.
  EXPECT_FALSE(s.IncludesFile(Name(u"c:\\a\\X.PLX")));

  // Read back: the set is built from the root and the listed files.
  TesmoBridgeSourceSubset back(s.GetJson());
  EXPECT_EQ(back.GetAllFiles(), s.GetAllFiles());
}

TEST(AffinityJsonTest, CompactTextAndTransforms) {
  // A null value gives empty text, not the word null.
  EXPECT_EQ(TesmoBridgeJson::ToCompactText(Json::Value()), "");
  // Members come out sorted by name and without spaces, so equal values give equal text.
  EXPECT_EQ(
      TesmoBridgeJson::ToCompactText(TesmoBridgeJson::ParseJson(R"({ "b" : 1, "a" : [ 2 ] })")),
      R"({"a":[2],"b":1})");
  // The values are given row by row, with the shift in the fourth column: 0.1, 2 and -3.
  Transform t = Transform::FromRowValues(1, 0, 0, 0.1, 0, 1, 0, 2, 0, 0, 1, -3);
  // JSON has no NaN, so it is written as null and read back as 0.0; the trip is lossy for this
  // entry only.
  t.form3d[1][1] = std::nan("");
  Json::Value v;
  TesmoBridgeJson::PutTransform(v, t);
  // 0.1 is written with 17 significant digits, which is what makes the exact comparison of
  // form3d[0][3] below succeed.
  EXPECT_EQ(TesmoBridgeJson::ToCompactText(v),
            "[[1.0,0.0,0.0,0.10000000000000001],[0.0,null,0.0,2.0],[0.0,0.0,1.0,-3.0]]");
  Transform back = TesmoBridgeJson::TransformFromJson(v);
  EXPECT_EQ(back.form3d[1][1], 0.0);
  EXPECT_EQ(back.form3d[0][3], 0.1);
  // Entries missing from the text become 0 and are not taken from the identity, so the last
  // diagonal entry is 0 here and not 1.
  Transform partial = TesmoBridgeJson::TransformFromJson(TesmoBridgeJson::ParseJson("[[5]]"));
  EXPECT_EQ(partial.form3d[0][0], 5.0);
  EXPECT_EQ(partial.form3d[2][2], 0.0);
}

// Text nested deeper than the limit is refused with its reason, never thrown out of the parse:
// not at the limit's edge, not far beyond it, not in an object or inside a record.
TEST(AffinityJsonTest, DeepTextIsRefusedWithoutThrowing) {
  // Wraps a 1 in depth containers: nested(2, "[", "]") gives [[1]].
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return Utf8String(text);
  };
  using TesmoBridgeJson::JsonParseResult;
  const int limit = TesmoBridgeJson::kJsonDepthLimit;
  // The cases stay ten levels away from the limit on either side, so they do not pin down the
  // exact level at which refusal starts. The unclosed text is also malformed, but its depth is met
  // first and decides the result.
  struct Case {
    const char* name;
    Utf8String text;
    JsonParseResult expected;
  } cases[] = {
      {"arrays well within", nested(limit - 10, "[", "]"), JsonParseResult::kParsed},
      {"arrays just past", nested(limit + 10, "[", "]"), JsonParseResult::kTooDeep},
      {"arrays far past", nested(200000, "[", "]"), JsonParseResult::kTooDeep},
      {"objects far past", nested(50000, "{\"k\":", "}"), JsonParseResult::kTooDeep},
      {"unclosed and deep", Utf8String(std::string(100000, '[')), JsonParseResult::kTooDeep},
      {"no JSON", "{not json", JsonParseResult::kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as 7 so that the null check below proves that a refused parse resets the caller's
    // value.
    Json::Value value(7);
    std::string error;
    EXPECT_EQ(TesmoBridgeJson::ParseJson(c.text, value, &error), c.expected);
    if (c.expected == JsonParseResult::kParsed) {
      EXPECT_TRUE(value.isArray());
      EXPECT_TRUE(error.empty());
      continue;
    }
    EXPECT_TRUE(value.isNull());
    EXPECT_TRUE(TesmoBridgeJson::ParseJson(c.text).isNull());
    EXPECT_FALSE(error.empty());
    // The reason has to fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    if (c.expected == JsonParseResult::kTooDeep) {
      EXPECT_NE(error.find("nested deeper than " + std::to_string(limit) + " levels"),
                std::string::npos)
          << error;
    }
  }
  // Connector parameters as deep as that give a record with null parameters.
  TesmoBridgeSourceSubset subset(Name(u"C:\\x.plx"), "1", Transform::FromIdentity(), KvFileName(),
                                 {""}, nested(100000, "[", "]"), true);
  EXPECT_TRUE(subset.GetBridgeParams().isNull());
  // Null parameters do not make the record invalid.
  EXPECT_TRUE(subset.IsValid());
}

}  // namespace

// JSON text is UTF-8: text holding other bytes is refused as text that does not parse, so no
// writer ever puts out other text than was read. UTF-8 text reads back unchanged.
TEST(AffinityJsonTest, TextThatIsNotUtf8IsNoJson) {
  struct Case {
    const char* name;
    std::string text;
    const char* compact;  // null when refused
  } cases[] = {
      {"a lone byte ff", "\"\xff\"", nullptr},
      {"Latin-1 in a member name", "{\"\xe9t\xe9\":1}", nullptr},
      {"Latin-1 in a value", "{\"k\":\"caf\xe9\"}", nullptr},
      {"a sequence cut short at the end", "[\"\xc3\"]", nullptr},
      {"an overlong slash", "[\"\xc0\xaf\"]", nullptr},
      {"a surrogate half", "[\"\xed\xa0\x80\"]", nullptr},
      {"outside a string", "[1]\xff", nullptr},
      {"an escaped lone low surrogate", "{\"s\":\"\\ud16c\\udf0d\"}", nullptr},
      {"UTF-8 two and four bytes", "{\"k\":\"caf\xc3\xa9 \xf0\x9f\x8c\x8d\"}",
       "{\"k\":\"caf\\u00e9 \\ud83c\\udf0d\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value value(7);
    std::string error;
    const auto result = TesmoBridgeJson::ParseJson(Utf8String(c.text), value, &error);
    if (c.compact == nullptr) {
      EXPECT_EQ(result, TesmoBridgeJson::JsonParseResult::kNotJson);
      EXPECT_TRUE(value.isNull());
      // Two reasons are possible: bad bytes are reported as not UTF-8, while an escape made of
      // plain ASCII can only be found to be a lone surrogate.
      EXPECT_TRUE(error.find("not UTF-8") != std::string::npos ||
                  error.find("lone surrogate") != std::string::npos)
          << error;
      continue;
    }
    ASSERT_EQ(result, TesmoBridgeJson::JsonParseResult::kParsed) << error;
    EXPECT_TRUE(TesmoBridgeJson::IsUtf8Value(value));
    const Utf8String compact = TesmoBridgeJson::ToCompactText(value);
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(TesmoBridgeJson::ParseJson(compact), value);
  }
}

TEST(AffinityJsonTest, FirstDifferenceSaysWhereAndHow) {
  auto parsed = [](const char* text) { return TesmoBridgeJson::ParseJson(Utf8String(text)); };
  // Built by hand because ParseJson refuses such bytes; the same goes for badName.
  Json::Value latin(Json::objectValue);
  latin["k"] = "caf\xe9";
  Json::Value unsignedOne(Json::objectValue);
  // Equal in number to the parsed 1 but of another JSON type, which has to count as a difference.
  unsignedOne["k"] = Json::UInt(1);
  Json::Value badName(Json::objectValue);
  badName["\xe9"] = 1;
  // The place is a path of quoted member names joined by dots and of array indexes in brackets,
  // and it is left out when the difference is at the top. Bytes beyond ASCII are shown as \x
  // escapes, so two spellings of the same letter can be told apart. Only the first difference is
  // told: with members a, b against a, c, the answer names b and says nothing of c.
  struct Case {
    const char* name;
    Json::Value recorded, given;
    const char* difference;
  } cases[] = {
      {"equal", parsed(R"({"a":[1,{"b":null}]})"), parsed(R"({"a":[1,{"b":null}]})"), ""},
      {"text byte for byte", parsed(R"({"k":"caf\u00e9"})"), latin,
       R"(at "k": text "caf\xc3\xa9" against text "caf\xe9")"},
      {"integer and unsigned integer", parsed(R"({"k":1})"), unsignedOne,
       R"(at "k": integer 1 against unsigned integer 1)"},
      {"deep in arrays", parsed(R"([[0,[1,2]]])"), parsed(R"([[0,[1,3]]])"),
       "at [0][1][1]: integer 2 against integer 3"},
      {"a member only on one side", parsed(R"({"a":1,"b":2})"), parsed(R"({"a":1,"c":2})"),
       R"(member "b" only in the recorded value)"},
      {"a member name", parsed(R"({"a":1})"), badName, R"(member "a" only in the recorded value)"},
      {"arrays of other lengths", parsed("[1]"), parsed("[1,2]"),
       "an array of 1 element against an array of 2 elements"},
      {"null and an object", Json::Value(), latin, "null against an object of 1 member"},
      {"a nested member", parsed(R"({"a":{"b":"x\"y"}})"), parsed(R"({"a":{"b":"x"}})"),
       R"(at "a"."b": text "x\"y" against text "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TesmoBridgeJson::FirstDifference(c.recorded, c.given), c.difference);
  }
  EXPECT_FALSE(TesmoBridgeJson::IsUtf8Value(latin));
  // Member names are checked as well as text values.
  EXPECT_FALSE(TesmoBridgeJson::IsUtf8Value(badName));
  EXPECT_TRUE(TesmoBridgeJson::IsUtf8Value(unsignedOne));
}
