#include "program_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A child that fills standard error before it writes anything on standard output, and the other
// way round: both pipes are read to the end whichever fills first.
TEST(RunProgramTest, ReadsBothPipesWhicheverFillsFirst) {
  struct Case {
    const char* script;
    size_t outSize;
    size_t errSize;
  };
  const Case cases[] = {
      {"head -c 300000 /dev/zero >&2; head -c 5 /dev/zero; exit 3", 5, 300000},
      {"head -c 300000 /dev/zero; head -c 5 /dev/zero >&2; exit 3", 300000, 5},
  };
  for (const Case& c : cases) {
    const program_runner::RunResult run = program_runner::RunProgram("/bin/sh", {"-c", c.script});
    EXPECT_EQ(3, run.exitCode) << c.script;
    EXPECT_EQ(std::string(c.outSize, '\0'), run.out) << c.script;
    EXPECT_EQ(std::string(c.errSize, '\0'), run.err) << c.script;
  }
}

}  // namespace
