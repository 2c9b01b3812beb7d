// The reply text made from what the connector left in its name buffer.
#include <gtest/gtest.h>

#include <string>

#include "request_line.h"

namespace {

using affinity_host::FormatAffinityReply;

TEST(AffinityReplyTest, NameIsTheBufferTextUpToItsFirstZeroInUtf8) {
  struct Case {
    const char* what;
    int affinity;
    std::u16string buffer;
    std::string reply;
  } const cases[] = {
      {"plain", 3, u"Connector", "3\nConnector\n"},
      {"empty", 0, u"", "0\n\n"},
      {"negative affinity", -7, u"X", "-7\nX\n"},
      {"non-ASCII", 5, u"Pl\u00e4ne \u4e2d", "5\nPl\xC3\xA4ne \xE4\xB8\xAD\n"},
      {"text after the zero is not read", 1, std::u16string(u"ab\0cd", 5), "1\nab\n"},
      {"a line break would split the reply", 2, u"two\nlines\r", "2\ntwo lines \n"},
  };
  for (const Case& c : cases) {
    std::u16string buffer = c.buffer;
    buffer.resize(260, u'\0');
    EXPECT_EQ(FormatAffinityReply(c.affinity, buffer.data(), 260), c.reply) << c.what;
  }
}

TEST(AffinityReplyTest, FullBufferWithoutTerminatorGivesAll260Units) {
  std::u16string buffer(261, u'n');  // one unit past the capacity that must not be read
  buffer[260] = u'X';
  EXPECT_EQ(FormatAffinityReply(4, buffer.data(), 260), "4\n" + std::string(260, 'n') + "\n");
}

}  // namespace
