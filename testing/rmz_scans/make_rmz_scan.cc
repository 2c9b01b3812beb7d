// make_rmz_scan: writes an RMZ scan file whose points a rule generates (a line, a plane, a box of
// random points), for the demo and for trying the reader by hand. Exit code 0 written (or --help
// printed the usage), 1 the file could not be written, 2 bad arguments (the usage goes to
// standard error).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include <kovrane/platform/paths.h>
#include "rmz_scans_testing/scan_files.h"

namespace {

// Printed by both --help and Usage. The defaults it quotes for --flags and --columns are set in
// main, so change them together.
constexpr char kUsage[] =
    "usage: make_rmz_scan FILE line|plane|random COUNT [options]\n"
    "       make_rmz_scan --help\n"
    "  --flags N             1 intensity + 2 RGB + 16 classification (default 19)\n"
    "  --origin X,Y,Z        coordinate base added to every point (default 0,0,0)\n"
    "  line:   --start X,Y,Z --step X,Y,Z (defaults 0,0,0 and 1,0,0)\n"
    "  plane:  --corner X,Y,Z --column-step X,Y,Z --row-step X,Y,Z --columns N\n"
    "          (defaults 0,0,0, 1,0,0, 0,1,0 and 1000)\n"
    "  random: --seed N --low X,Y,Z --high X,Y,Z (defaults 0, 0,0,0 and 1,1,1)\n";

// Succeeds only if the number fills the whole text: for a count, "1e3" stops at the "e" and fails.
// Empty text, a leading space or "+", and a value out of range for T fail too.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// Takes exactly three numbers: in "1,2,3,4" the third part is all that remains, "3,4", which
// ParseNumber rejects. On failure, the parts before the bad one are already stored in `xyz`.
bool ParseXyz(std::string_view text, double xyz[3]) {
  for (int k = 0; k < 3; ++k) {
    const size_t comma = k < 2 ? text.find(',') : text.size();
    if (comma == text.npos || !ParseNumber(text.substr(0, comma), &xyz[k])) return false;
    // The last part has no comma after it, so skipping one more character there would run past the
    // end of the text.
    text.remove_prefix(k < 2 ? comma + 1 : comma);
  }
  return true;
}

// Returns the exit code for bad arguments, so that main can report and leave in one statement.
int Usage(const char* problem) {
  std::fprintf(stderr, "make_rmz_scan: %s\n%s", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the argument count, which would otherwise reject a lone --help.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 4) return Usage("too few arguments");
  const std::string_view kind = argv[2];
  uint32_t count = 0;
  if (!ParseNumber(std::string_view(argv[3]), &count)) return Usage("bad point count");

  rmz_scan::Scan scan;
  scan.flags = 19;
  scan.count = count;
  if (kind == "line") {
    scan.content = rmz_scan::Content::kLine;
  } else if (kind == "plane") {
    scan.content = rmz_scan::Content::kPlane;
    // Set before the options are read, so that --columns can replace it.
    scan.plane.columns = 1000;
  } else if (kind == "random") {
    scan.content = rmz_scan::Content::kRandom;
  } else {
    return Usage("unknown kind of scan");
  }

  // Options come in name and value pairs. One meant for another kind is still parsed and stored,
  // but does not change `content`; when an option is repeated, the last value wins.
  for (int i = 4; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return Usage("option without a value");
    const std::string_view value = argv[i + 1];
    bool ok = false;
    if (option == "--flags") {
      ok = ParseNumber(value, &scan.flags);
    } else if (option == "--origin") {
      ok = ParseXyz(value, scan.origin);
    } else if (option == "--start") {
      ok = ParseXyz(value, scan.line.start);
    } else if (option == "--step") {
      ok = ParseXyz(value, scan.line.step);
    } else if (option == "--corner") {
      ok = ParseXyz(value, scan.plane.corner);
    } else if (option == "--column-step") {
      ok = ParseXyz(value, scan.plane.columnStep);
    } else if (option == "--row-step") {
      ok = ParseXyz(value, scan.plane.rowStep);
    } else if (option == "--columns") {
      ok = ParseNumber(value, &scan.plane.columns);
    } else if (option == "--seed") {
      ok = ParseNumber(value, &scan.random.seed);
    } else if (option == "--low") {
      ok = ParseXyz(value, scan.random.low);
    } else if (option == "--high") {
      ok = ParseXyz(value, scan.random.high);
    } else {
      return Usage("unknown option");
    }
    if (!ok) return Usage("bad option value");
  }
  // Checked once all options are in, because WriteScanFile requires a valid scan. An empty string
  // means that no problem was found.
  if (const std::string why = rmz_scan::Check(scan); !why.empty()) return Usage(why.c_str());

  if (!rmz_scans_testing::WriteScanFile(platform::FromHostPath(argv[1]), scan)) {
    std::fprintf(stderr, "make_rmz_scan: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
