// The header-reading rules both web stacks share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvHttpR02/curl_setup/curl_setup.h"

namespace {

TEST(HeaderFields, SplitsAtTheFirstColonAndTrimsTheValue) {
  struct Case {
    std::string line;
    bool field;
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 5\r\n", true, "Content-Length", "5"},
      {"CONTENT-LENGTH:5\r\n", true, "CONTENT-LENGTH", "5"},
      {"Content-Range: \t  bytes 0-4/10 \r\n", true, "Content-Range", "bytes 0-4/10"},
      {"Location: http://h:81/x\r\n", true, "Location", "http://h:81/x"},
      {"X-Empty:\r\n", true, "X-Empty", ""},
      {"HTTP/1.1 200 OK: fine\r\n", false, "", ""},
      {"no colon here\r\n", false, "", ""},
      {"\r\n", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view name, value;
    EXPECT_EQ(kv_curl::SplitHeaderField(c.line, name, value), c.field) << c.line;
    // For a refused line only the result is checked; what name and value then hold is left open.
    if (!c.field) continue;
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
  EXPECT_TRUE(kv_curl::IsStatusLine("HTTP/1.1 100 Continue\r\n"));
  EXPECT_FALSE(kv_curl::IsStatusLine("Http-Thing: 1\r\n"));
}

// The last pair has equal lengths and differs only in its final letter, so comparing lengths or a
// prefix would not pass.
TEST(HeaderFields, NamesMatchWithoutRegardToCase) {
  EXPECT_TRUE(kv_curl::SameFieldName("content-LENGTH", "Content-Length"));
  EXPECT_FALSE(kv_curl::SameFieldName("Content-Lengths", "Content-Length"));
  EXPECT_FALSE(kv_curl::SameFieldName("Content-Lengti", "Content-Length"));
}

// Present and Conflicting are independent: "3" then "5" is both, while "abc" is conflicting
// without being present. UINT64_MAX is still accepted, and a number too large for 64 bits counts
// as malformed.
TEST(HeaderFields, ContentLengthOfOneAnswer) {
  struct Case {
    std::vector<std::string> fields;
    bool present;
    bool conflicting;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {{}, false, false, 0},
      {{"5"}, true, false, 5},
      {{"0"}, true, false, 0},
      {{"5", "5"}, true, false, 5},
      {{"5, 5"}, true, false, 5},
      {{"3", "5"}, true, true, 0},
      {{"5, 3"}, true, true, 0},
      {{"5,"}, true, true, 0},
      {{"abc"}, false, true, 0},
      {{"-1"}, false, true, 0},
      {{"+5"}, false, true, 0},
      {{"5x"}, false, true, 0},
      {{""}, false, true, 0},
      {{"99999999999999999999999"}, false, true, 0},
      {{"18446744073709551615"}, true, false, UINT64_MAX},
  };
  for (const Case& c : cases) {
    kv_curl::ContentLength length;
    std::string shown;
    for (const std::string& field : c.fields) {
      length.Add(field);
      shown += "[" + field + "]";
    }
    EXPECT_EQ(length.Present(), c.present) << shown;
    EXPECT_EQ(length.Conflicting(), c.conflicting) << shown;
    // The value is compared only when there is one agreed length; the 0 in the other rows is a
    // filler.
    if (c.present && !c.conflicting) {
      EXPECT_EQ(length.Value(), c.value) << shown;
    }
  }
  // A new answer starts afresh.
  kv_curl::ContentLength length;
  length.Add("3");
  length.Add("5");
  // 3 and 5 have already clashed here, so without the reset the 7 could not come out as a clean
  // single length.
  length.Reset();
  length.Add("7");
  EXPECT_FALSE(length.Conflicting());
  EXPECT_EQ(length.Value(), 7u);
}

}  // namespace
