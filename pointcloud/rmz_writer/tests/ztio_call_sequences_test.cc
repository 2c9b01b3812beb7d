// Seeded random sequences of ztio calls, in any order and with odd arguments, through a copy of
// the writer library with the TZV plug-in and a recording plug-in as the default exporter. Every
// call must answer a code of the interface, never raise or crash (the sanitizer build checks
// every access), and whatever a sequence leaves behind once it discards its stream must be a
// whole TZV file or nothing: no lock file, no half file under an output name.
//
// KOVRANE_ZTIO_SEED and KOVRANE_ZTIO_SEQUENCES change the seed (20240601) and the number of
// sequences (100); a failure names the seed of its sequence and its calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/unicode.h>
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "writer_scenario.h"

namespace {

namespace fs = std::filesystem;
using writer_scenario::Scenario;

constexpr const char* kFailureText =
    "Failed to create RMZ file. Check output file path is valid and accessible";

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

void NoProgress(float) {}

class Sequences {
 public:
  Sequences() {
    s_.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
    s_.AddPlugin(writer_scenario::TestExporter("RecordingExporter.dll"), "Recording.dll");
    s_.WriteScript("Recording.dll", "name PointCloudExporterKovraneRMZ\nno-file\n");
    fs::create_directories(out());
    const std::u16string folder = Scenario::Win(out());
    paths_ = {folder + u"\\a.tzv",          folder + u"\\b.tzv",
              folder + u"\\missing\\c.tzv", u"",
              folder + u"\\d\xD800.tzv",    folder + u"\\" + std::u16string(33000, u'e') + u".tzv"};
  }

  fs::path out() const { return s_.Folder() / "out"; }

  // Runs one sequence; false (with the calls in *trace) when a promise was broken.
  bool Run(uint64_t seed, std::string* trace) {
    std::mt19937_64 rng(seed);
    const writer_scenario::Ztio& z = s_.Load();
    const int length = 1 + static_cast<int>(rng() % 40);
    for (int step = 0; step < length; ++step) {
      std::string call;
      const std::string broken = Step(z, rng, &call);
      *trace += call + "\n";
      if (!broken.empty()) {
        *trace += "  broken: " + broken + "\n";
        return false;
      }
    }
    // Given up, a stream of the TZV exporter leaves nothing but whole files.
    z.initializeModuleManager();
    z.ztioSetExporter(u"PointCloudExporterKovraneTZV");
    const int discarded = z.ztioDiscardStream();
    *trace += "ztioDiscardStream -> " + std::to_string(discarded) + "\n";
    for (const auto& entry : fs::recursive_directory_iterator(out())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".lock")) {
        *trace += "  broken: a lock file stays: " + name + "\n";
        return false;
      }
      if (!name.ends_with(".tzv")) continue;
      halvorn_system_storage::CppFS storage;
      std::unique_ptr<halvorn_pointcloud_format_tzv::TZVReader> reader(
          halvorn_pointcloud_format_tzv::TZVReader::open(&storage, Scenario::Win(entry.path()),
                                                         false));
      if (reader == nullptr || reader->getLevelCount() < 1 ||
          reader->getPointCount(0).value() < 1) {
        *trace += "  broken: no whole file under " + name + "\n";
        return false;
      }
      ++filesSeen_;
    }
    return true;
  }
  // Whole files found after the sequences so far (the sequences do reach the end of pass 2).
  int filesSeen() const { return filesSeen_; }

 private:
  // One random call; "" or what it broke. *call tells what was called and its answer.
  std::string Step(const writer_scenario::Ztio& z, std::mt19937_64& rng, std::string* call) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto code = [&](const std::string& name, int result) {
      *call = name + " -> " + std::to_string(result);
      const std::set<int> codes = {1, 2, 9, 10, 11};
      return codes.count(result) != 0 ? std::string() : "code " + std::to_string(result);
    };
    auto text16 = [&](const std::string& name, const char16_t* result) {
      *call = name + " -> " +
              (result != nullptr ? "\"" + platform::Utf16ToUtf8(result) + "\"" : "null");
      return std::string();
    };
    const char16_t* path = paths_[pick(paths_.size())].c_str();
    const std::string shownPath =
        std::to_string(std::char_traits<char16_t>::length(path)) + " units";
    switch (pick(26)) {
      case 24:
      case 25: {
        // One pass, or both and the build, as a host runs them; the random calls around it
        // decide what it meets.
        const int first = pick(2) == 0 ? 1 : 2;
        const int last = pick(2) == 0 ? 2 : first;
        std::string done;
        for (int pass = first; pass <= last; ++pass) {
          z.ztioSetPass(pass);
          const int results[] = {z.ztioStartStreamW(path),
                                 z.ztioAddCloudW(4, u"Cloud", nullptr, 0, 0), AddLine(z, 300),
                                 z.ztioEndStream()};
          for (int result : results) {
            if (const std::string broken = code("pass", result); !broken.empty()) return broken;
            done += " " + std::to_string(result);
          }
        }
        const int built = last == 2 ? z.ztioBuildRMZFile() : 1;
        *call = "passes " + std::to_string(first) + ".." + std::to_string(last) + " of " +
                shownPath + ":" + done + " build " + std::to_string(built);
        return code("build", built).empty() ? "" : "build";
      }
      case 0:
      case 1: {
        const int pass = static_cast<int>(pick(4));
        const bool result = z.ztioSetPass(pass);
        *call = "ztioSetPass " + std::to_string(pass) + " -> " + (result ? "true" : "false");
        return "";
      }
      case 2: {
        const char16_t* extensions[] = {u"tzv", u"TZV", u"kmx", u"plx", nullptr};
        return text16("ztioSetExporterByExtension",
                      z.ztioSetExporterByExtension(extensions[pick(5)]));
      }
      case 3: {
        const char16_t* names[] = {u"PointCloudExporterKovraneTZV", u"PointCloudExporterKovraneRMZ",
                                   u"None", u""};
        return code("ztioSetExporter", z.ztioSetExporter(names[pick(4)]));
      }
      case 4:
        return code("initializeExporter",
                    z.initializeExporter(pick(2) == 0 ? nullptr : u"PointCloudExporterKovraneTZV"));
      case 5:
      case 6:
        return code("ztioStartStreamW " + shownPath, z.ztioStartStreamW(path));
      case 7: {
        const std::string narrow = platform::Utf16ToUtf8(paths_[0]);
        return code("ztioStartStreamA",
                    z.ztioStartStreamA(pick(2) == 0 ? narrow.c_str() : nullptr));
      }
      case 8:
        return code("ztioAddGroupW", z.ztioAddGroupW(static_cast<uint32_t>(pick(8)), u"Group"));
      case 9: {
        const uint32_t flags[] = {0, 4, 8, 12, 16, 32, 60};
        static const double shift[16] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
        static const double broken[16] = {
            std::nan(""), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        const double* transforms[] = {nullptr, shift, broken};
        const uint32_t f = flags[pick(7)];
        return code("ztioAddCloudW " + std::to_string(f),
                    z.ztioAddCloudW(f, u"Cloud", transforms[pick(3)], 0, 0));
      }
      case 10:
      case 11:
      case 12: {
        // A run of points on a line, now and then one that no tile can hold.
        const int n = 1 + static_cast<int>(pick(40));
        const uint8_t rgb[3] = {1, 2, 3};
        const float normal[3] = {0, 0, 1};
        for (int k = 0; k < n; ++k) {
          double xyz[3] = {static_cast<double>(next_++ % 500) / 128.0, (k % 7) * 0.25, 0};
          const size_t odd = pick(40);
          if (odd == 0) xyz[0] = std::nan("");
          if (odd == 1) xyz[1] = std::numeric_limits<double>::infinity();
          if (odd == 2) xyz[2] = 1e300;
          const int result =
              z.ztioAddPoint(xyz, rgb, static_cast<int16_t>(k), pick(2) == 0 ? normal : nullptr,
                             static_cast<uint8_t>(k));
          if (const std::string broken = code("ztioAddPoint", result); !broken.empty())
            return broken;
        }
        *call = "ztioAddPoint x " + std::to_string(n);
        return "";
      }
      case 13:
        return code("ztioAddNullPoint", z.ztioAddNullPoint());
      case 14:
      case 15:
        return code("ztioEndStream", z.ztioEndStream());
      case 16:
        return code("ztioDiscardStream", z.ztioDiscardStream());
      case 17:
        return code("ztioBuildRMZFile", z.ztioBuildRMZFile());
      case 18: {
        const int epsg = pick(2) == 0 ? -1 : 4326;
        const bool result = z.ztioSetEPSGCode(epsg);
        *call = "ztioSetEPSGCode " + std::to_string(epsg) + " -> " + (result ? "true" : "false");
        return "";
      }
      case 19: {
        const char* error = z.ztioGetLastErrorA();
        *call = std::string("ztioGetLastErrorA -> ") + (error != nullptr ? error : "null");
        if (error != nullptr && *error != '\0' && std::string(error) != kFailureText)
          return "last error";
        return text16("ztioGetLastErrorW", z.ztioGetLastErrorW()).empty() ? std::string()
                                                                          : "last error";
      }
      case 20: {
        const int passes = z.ztioGetNumExporterPasses();
        const int pass = z.ztioGetPass();
        const char16_t* name = z.ztioGetExporter();
        *call = "passes " + std::to_string(passes) + ", pass " + std::to_string(pass) +
                ", exporter " + (name != nullptr ? platform::Utf16ToUtf8(name) : "null");
        return passes < 0 || passes > 2 || pass < 0 || pass > 2 ? "getters" : "";
      }
      case 21:
        return code("ztioSetMetaTagW", z.ztioSetMetaTagW(u"Audit.ScanPaths", path));
      case 22:
        return code("ztioSetProgressCallbackW",
                    z.ztioSetProgressCallbackW(pick(2) == 0 ? &NoProgress : nullptr));
      default:
        return code("ztioSetCompressionTolerance", z.ztioSetCompressionTolerance(0.001f)) +
               code("ztioSpatialFiltering", z.ztioSpatialFiltering(-1.0f, 1));
    }
  }

  // Points on a line 1/128 apart, each answered 1 or 2; the last answer.
  int AddLine(const writer_scenario::Ztio& z, int n) {
    const uint8_t rgb[3] = {1, 2, 3};
    int result = 1;
    for (int k = 0; k < n; ++k) {
      const double xyz[3] = {k / 128.0, (k % 7) * 0.25, 0};
      result = z.ztioAddPoint(xyz, rgb, 0, nullptr, 0);
      if (result != 1 && result != 2) return result;
    }
    return result;
  }

  Scenario s_;
  std::vector<std::u16string> paths_;
  uint64_t next_ = 0;
  int filesSeen_ = 0;
};

TEST(ZtioCallSequences, RandomSequencesKeepEveryPromise) {
  const uint64_t seed = Setting("KOVRANE_ZTIO_SEED", 20240601);
  const uint64_t count = Setting("KOVRANE_ZTIO_SEQUENCES", 100);
  Sequences sequences;
  testing::internal::CaptureStderr();  // the causes of the many refusals
  for (uint64_t i = 0; i < count; ++i) {
    std::string trace;
    const bool kept = sequences.Run(seed + i, &trace);
    if (!kept) {
      testing::internal::GetCapturedStderr();
      FAIL() << "sequence of seed " << seed + i << ":\n" << trace;
    }
  }
  testing::internal::GetCapturedStderr();
  if (count >= 100) {
    EXPECT_GT(sequences.filesSeen(), 0);
  }
}

}  // namespace
