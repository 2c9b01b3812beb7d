/*
 * Checks that debug text reaches just the installed hook, that the narrow call decodes UTF-8 into
 * the same UTF-16 stream, and that installing a hook hands back the previous one.
 */
#include <kovrane/platform/debug_output.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string g_seen;

TEST(DebugOutputTest, GoesToTheHookOnly) {
  platform::OutputDebugString(u"nobody listens");  // no hook: dropped
  EXPECT_EQ(platform::SetDebugOutputHook([](std::u16string_view text) { g_seen += text; }),
            nullptr);
  platform::OutputDebugString(u"wide ");
  platform::OutputDebugStringA("caf\xc3\xa9");
  EXPECT_EQ(g_seen, u"wide caf\u00e9");
  EXPECT_NE(platform::SetDebugOutputHook(nullptr), nullptr);
  platform::OutputDebugString(u"dropped");
  EXPECT_EQ(g_seen, u"wide caf\u00e9");
}

}  // namespace
