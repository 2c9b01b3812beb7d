// The exit codes the operators' documentation lists are the program's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bridge_assign/program/exit_codes.h"

namespace {

// The codes of the first table after `heading` in `text`, with how often each is listed.
std::map<int, int> CodesOfTable(const std::string& text, const std::string& heading) {
  std::map<int, int> codes;
  const size_t at = text.find(heading);
  if (at == std::string::npos) return codes;
  std::istringstream lines(text.substr(at));
  bool inTable = false;
  int row = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    if (row++ < 2) continue;  // the header and its rule
    codes[std::stoi(line.substr(1))]++;
  }
  return codes;
}

TEST(ExitCodesTest, TheOperatorsTableListsEveryCodeOnce) {
  std::ifstream file(std::filesystem::path(KOVRANE_SOURCE_ROOT) / "docs" / "operators.md");
  ASSERT_TRUE(file);
  std::ostringstream text;
  text << file.rdbuf();

  std::map<int, int> expected;
  for (const AssignExitCode& exit : kAssignExitCodes) expected[exit.code] = 1;
  EXPECT_EQ(expected, CodesOfTable(text.str(), "Exit codes of `TesmoBridgeAssign.exe`"));
}

}  // namespace
