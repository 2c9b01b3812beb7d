// Writes the manual pages of TesmoBridgeAssign.exe and TesmoBridgeGetAffinityHost.exe from the
// tables their --help prints: write_manual <TesmoBridgeAssign.1|TesmoBridgeGetAffinityHost.1>
// <output file>. Run by the build.
#include <cxxopts.hpp>

#include <fstream>
#include <iostream>
#include <string>

#include <kovrane/kovrane_version.h>
#include "bridge_assign/program/exit_codes.h"
#include "bridge_assign/program/help_sections.h"
#include "bridge_assign/program/registry.h"
#include "host_help.h"

namespace {

// Text set in roff: backslashes and minus signs escaped, a leading dot or quote kept from
// starting a request.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash starts every roff escape, so a literal one is written as \e. A plain minus may
    // be set as a hyphen, so "--help" becomes "\-\-help" and prints with signs that can be copied
    // into a shell.
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // roff takes a dot or quote for a request only at the start of a line. The zero-width \& moves
  // it off that place, so ".txt" becomes "\&.txt" and still prints as ".txt".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// The name goes into the .TH line unescaped, so it has to be one plain word. The date argument
// stays empty, which leaves the page depending on the tables and the version alone.
std::string Header(const char* name, const char* summary) {
  std::string upper(name);
  // std::toupper is undefined for negative values other than EOF, which a signed char can hold;
  // hence the detour over unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ".TH " + upper + " 1 \"\" \"Kovrane " KOVRANE_VERSION "\" \"User Commands\"\n.SH NAME\n" +
         Roff(name) + ".exe \\- " + Roff(summary) + "\n";
}

// Text as the argument of a request: its double quotes are no argument quotes.
std::string RoffArgument(const std::string& text) {
  std::string out;
  // Quotes are replaced after Roff has run. The other way round, Roff would escape the backslash
  // of \(dq and the page would show the escape itself.
  for (char c : Roff(text)) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return out;
}

// .TP takes the next line as the tag and what follows as its indented text, so term and text must
// stay on separate lines.
std::string Entry(const std::string& term, const std::string& text) {
  return ".TP\n.B " + RoffArgument(term) + "\n" + Roff(text) + "\n";
}

// N is deduced, so the tables have to be real arrays and not pointers. The title is set as it
// comes: one of two words brings its own quotes, as HostManual does for "EXIT STATUS".
template <size_t N>
std::string Section(const char* title, const HelpEntry (&entries)[N]) {
  std::string out = std::string(".SH ") + title + "\n";
  for (const HelpEntry& entry : entries) out += Entry(entry.term, entry.text);
  return out;
}

std::string AssignManual() {
  std::string out = Header("TesmoBridgeAssign",
                           "assign the documents of a staging folder to the installed connectors");
  // Between .nf and .fi roff keeps the line breaks, so the forms do not run together into one
  // paragraph.
  out += ".SH SYNOPSIS\n.nf\n";
  for (const char* form :
       {"--server-repository name --fwk-staging-dir folder --fwk-search-in-staging-dir "
        "[option...]",
        "--server-repository name --fwk-input document [option...]", "--help | --version"})
    out += ".B TesmoBridgeAssign.exe\n" + Roff(form) + "\n";
  out += ".fi\n";
  cxxopts::Options options = TesmoBridgeRegistryBase::AssignCmdLineArgs::DefineOptions();
  out += ".SH DESCRIPTION\n" +
         Roff(std::string(options.program()) +
              " creates an SQL database where bridge "
              "Assignments are stored.") +
         "\n.PP\n" +
         Roff(
             "It finds the installed connectors in the registry file, asks each of them, in a "
             "host process of its own (TesmoBridgeGetAffinityHost.exe), how well it takes each "
             "document, records the connector assigned to each document in the registry "
             "database and writes the bridge lists beside it. Every value follows its option; "
             "an options file (--options-file) holds one more argument per line.") +
         "\n";
  out += ".SH OPTIONS\n";
  // The empty name is the group of options added without a group name, which is how DefineOptions
  // adds them. A new option there reaches the page without a change here.
  for (const cxxopts::HelpOptionDetails& option : options.group_help("").options) {
    std::string names = option.s.empty() ? "" : "-" + option.s + ", ";
    names += "--" + option.l.front();
    // A switch takes no following value, so its argument text is dropped: "-x,
    // --fwk-search-in-staging-dir" stands alone, while "-o, --options-file <Optional>" keeps it.
    if (!option.is_boolean && !option.arg_help.empty()) names += " " + option.arg_help;
    out += Entry(names, option.desc);
  }
  for (const HelpEntry& entry : kAssignOtherOptions) out += Entry(entry.term, entry.text);
  out += ".SH \"EXIT STATUS\"\n";
  for (const AssignExitCode& exit : kAssignExitCodes) {
    // A negative code is listed by the value a shell sees, with the program's own number in
    // brackets after it.
    const std::string code = std::to_string(ShellExitCode(exit.code));
    out +=
        Entry(exit.code < 0 ? code + " (" + std::to_string(exit.code) + ")" : code, exit.meaning);
  }
  out += Section("ENVIRONMENT", kAssignSettings) + Section("FILES", kAssignFiles) +
         Section("SIGNALS", kAssignSignals);
  out += ".SH \"SEE ALSO\"\n.BR TesmoBridgeGetAffinityHost (1)\n";
  return out;
}

std::string HostManual() {
  std::string out =
      Header("TesmoBridgeGetAffinityHost", "run one connector library for TesmoBridgeAssign.exe");
  out += ".SH SYNOPSIS\n.nf\n";
  // The usage table serves twice: its terms alone make the synopsis, then terms and texts together
  // the description.
  for (const HelpEntry& form : kHostUsage) out += ".B " + RoffArgument(form.term) + "\n";
  out += ".fi\n.SH DESCRIPTION\n" + Roff(kHostDescription) + "\n";
  for (const HelpEntry& form : kHostUsage) out += Entry(form.term, form.text);
  out += Section("\"EXIT STATUS\"", kHostExitCodes) + Section("ENVIRONMENT", kHostSettings) +
         Section("FILES", kHostFiles);
  out += ".SH \"SEE ALSO\"\n.BR TesmoBridgeAssign (1)\n";
  return out;
}

}  // namespace

// The page text is complete before the output file is opened, so a wrong page name leaves an
// existing file untouched.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_manual <TesmoBridgeAssign.1|TesmoBridgeGetAffinityHost.1> <file>\n";
    return 2;
  }
  const std::string page = argv[1];
  std::string text;
  if (page == "TesmoBridgeAssign.1") {
    text = AssignManual();
  } else if (page == "TesmoBridgeGetAffinityHost.1") {
    text = HostManual();
  } else {
    std::cerr << "write_manual: no manual page " << page << "\n";
    return 2;
  }
  // Binary mode keeps the line ends as "\n" on Windows too.
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer. Tested after it, the stream state covers a failed open, write and
  // flush in one place.
  out.close();
  if (!out) {
    std::cerr << "write_manual: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
