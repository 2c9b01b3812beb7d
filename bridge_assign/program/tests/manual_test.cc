// The manual pages the build writes from the tables of --help.
#include <gtest/gtest.h>

#include <cxxopts.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bridge_assign/program/exit_codes.h"
#include "bridge_assign/program/registry.h"

namespace {

// Reads a page as raw bytes, so the section searches see exactly the newlines the build wrote. A
// page that cannot be opened comes back as an empty string, and the checks on its text then fail
// in the test that asked for it.
std::string ReadPage(const std::string& name) {
  std::ifstream in(std::filesystem::path(KOVRANE_MANUAL_DIR) / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What groff says while it lays out the page with all its warnings on; empty when nothing.
std::string GroffWarnings(const std::string& name) {
  // The -z flag drops the laid-out page and 2>&1 sends the diagnostics into the pipe, so whatever
  // is read back is a complaint. The single quotes keep a folder with spaces in one argument.
  const std::string command = "groff -man -Tutf8 -ww -z '" +
                              (std::filesystem::path(KOVRANE_MANUAL_DIR) / name).string() +
                              "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string said;
  char buffer[256];
  // fgets hands over at most 255 characters at a time; a longer message arrives in pieces and is
  // joined here.
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
    said += buffer;
  return said;
}

}  // namespace

TEST(ManualTest, EachPageIsWholeRoff) {
  for (const char* page : {"TesmoBridgeAssign.1", "TesmoBridgeGetAffinityHost.1"}) {
    const std::string text = ReadPage(page);
    // The newline at the end of each heading makes the match cover the rest of its line.
    for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n",
                                ".SH \"EXIT STATUS\"\n", ".SH ENVIRONMENT\n", ".SH FILES\n"})
      EXPECT_NE(std::string::npos, text.find(section)) << page << ": " << section;
    // Skips only the layout check, since the headings of this page have been searched by now.
    if (std::system("groff -v > /dev/null 2>&1") != 0) continue;  // no groff to lay it out
    EXPECT_EQ("", GroffWarnings(page)) << page;
  }
}

TEST(ManualTest, TheAssignmentPageHasEveryOptionAndExitCode) {
  const std::string text = ReadPage("TesmoBridgeAssign.1");
  const cxxopts::Options options = TesmoBridgeRegistryBase::AssignCmdLineArgs::DefineOptions();
  for (const auto& option : options.group_help("").options) {
    std::string name;
    // The page writes each hyphen as an escaped one, so a long name such as input-file is searched
    // as \-\-input\-file.
    for (char c : "--" + option.l.front())
      name += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(std::string::npos,
              text.find(".B " + (option.s.empty() ? "" : "\\-" + option.s + ", ") + name))
        << name;
  }
  // The codes are searched from this heading on, so a bold number earlier in the page cannot stand
  // in for a missing exit code.
  const size_t exitStatus = text.find(".SH \"EXIT STATUS\"\n");
  ASSERT_NE(std::string::npos, exitStatus);
  for (const AssignExitCode& exit : kAssignExitCodes)
    EXPECT_NE(std::string::npos,
              text.find(".B " + std::to_string(ShellExitCode(exit.code)), exitStatus))
        << exit.name;
  EXPECT_NE(std::string::npos, text.find(".SH SIGNALS\n"));
}
