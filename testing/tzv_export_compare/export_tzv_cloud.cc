// Exports one synthetic cloud into a TZV file through the ztio functions of the writer library of
// a given build, with the console log of its TZV plug-in switched on, so that two builds can be
// compared by their files and log lines (scripts/compare_tzv_output).
//
//   export_tzv_cloud <library folder> <cloud> <points> <output file> [--from <points file>]
//   export_tzv_cloud --record <cloud> <points> <points file>
//
// The library folder is a build's bin/ with "RMZWriterR02.dll", its libraries and the folder
// "PointCloudExporters"; the writer is loaded from a copy of them (writer_scenario.h). Clouds:
//   random      a square kilometre of terrain in random order (EPSG 2056)
//   sweep       100 x 100 m of terrain swept in rows (no EPSG code)
//   line        points along one sloping line, a centimetre apart
//   constant    every point at one place
//   geographic  the random terrain in longitude and latitude degrees (EPSG 4326)
//   strip       a corridor of 4 km by 4 m in random order (EPSG 2056)
//   strips8     eight corridors of 200 by 2 m far apart, in random order (EPSG 2056)
//   wide        a cube of 1 m holding nine points of ten, every tenth point strewn over
//               10000 by 10000 km around it, in random order (no EPSG code)
//   grid        a square kilometre of points on a grid (n x n of them, n the square root of the
//               count), row after row (no EPSG code)
//   scattered   the points of grid in a scattered order
// --record writes the cloud's points to a points file (".kpts": a header, then one 32-byte record
// per point) and exits; --from then reads each pass's points from that file instead of generating
// them, as a host that reads a scan file does, so that the generator's own cost stays out of a
// timed export. The file must hold the named cloud with the given number of points.
// Standard output carries the plug-in's log lines and one line per ztio step with its result;
// errors go to standard error. Exit code 0 when the file was built, 1 otherwise, 2 for bad
// arguments.
#include <elf.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <kovrane/platform/library.h>
#include "test_support/random_terrain.h"
#include "writer_scenario.h"

namespace {

constexpr const char* kPlugin = "PointCloudExporterKovraneTZVR02.dll";

// One cloud's points, generated anew for each pass.
class Cloud {
 public:
  Cloud(const std::string& kind, int64_t count)
      : kind_(kind),
        count_(count),
        random_(count),
        swept_(count),
        corridor_(kind == "strip" || kind == "strips8" ? count : 0, kind == "strips8" ? 8 : 1) {}

  bool next(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (kind_ == "random") return random_.next(xyz, rgb, intensity);
    if (kind_ == "wide") return nextWide(xyz, rgb, intensity);
    if (kind_ == "grid" || kind_ == "scattered") return nextOnGrid(xyz, rgb, intensity);
    if (kind_ == "sweep") return swept_.next(xyz, rgb, intensity);
    if (kind_ == "strip" || kind_ == "strips8") return corridor_.next(xyz, rgb, intensity);
    if (done_ == count_) return false;
    const int64_t i = done_++;
    if (kind_ == "line") {
      xyz[0] = 2600000.0 + static_cast<double>(i) * 0.01;
      xyz[1] = 1200000.0 + static_cast<double>(i) * 0.004;
      xyz[2] = 450.0 + static_cast<double>(i) * 0.001;
      test_support::colourOf(static_cast<int>(i / 100), 0, i, rgb, intensity);
      return true;
    }
    if (kind_ == "constant") {
      xyz[0] = 2600012.25;
      xyz[1] = 1200034.5;
      xyz[2] = 451.75;
      test_support::colourOf(200, 7, 9, rgb, intensity);
      return true;
    }
    // geographic
    --done_;
    if (!random_.next(xyz, rgb, intensity)) return false;
    ++done_;
    xyz[0] = 8.5 + (xyz[0] - 2600000.0) / 1000.0 * 0.0132;
    xyz[1] = 47.3 + (xyz[1] - 1200000.0) / 1000.0 * 0.009;
    return true;
  }

  // The EPSG code the host sets, -1 for none.
  int epsg() const {
    if (kind_ == "random" || kind_ == "strip" || kind_ == "strips8") return 2056;
    return kind_ == "geographic" ? 4326 : -1;
  }

  static bool known(const std::string& kind) {
    for (const char* k : {"random", "sweep", "line", "constant", "geographic", "strip", "strips8",
                          "wide", "grid", "scattered"}) {
      if (kind == k) return true;
    }
    return false;
  }

 private:
  uint64_t nextRandom() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  double unit() { return static_cast<double>(nextRandom() >> 11) * 0x1.0p-53; }

  bool nextWide(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (done_ == count_) return false;
    const int64_t i = done_++;
    const double spread = i % 10 == 9 ? 1e7 : 1.0;
    xyz[0] = 2600000.0 + (unit() - 0.5) * spread;
    xyz[1] = 1200000.0 + (unit() - 0.5) * spread;
    xyz[2] = 450.0 + unit();
    test_support::colourOf(static_cast<int>(i % 256), 3, i, rgb, intensity);
    return true;
  }

  bool nextOnGrid(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (side_ == 0) {
      while ((side_ + 1) * (side_ + 1) <= count_) ++side_;
      cells_ = side_ * side_;
    }
    if (done_ == cells_) return false;
    int64_t i = done_++;
    // Scattered: a step coprime with the number of cells visits each once.
    if (kind_ == "scattered") i = static_cast<int64_t>((static_cast<unsigned __int128>(i) * kStep) % static_cast<uint64_t>(cells_));
    const double spacing = 1000.0 / static_cast<double>(side_);
    xyz[0] = 2600000.0 + static_cast<double>(i % side_) * spacing;
    xyz[1] = 1200000.0 + static_cast<double>(i / side_) * spacing;
    xyz[2] = 450.0;
    test_support::colourOf(static_cast<int>(i % 256), 5, i, rgb, intensity);
    return true;
  }
  // A prime above every count used, so coprime with each.
  static constexpr uint64_t kStep = 2305843009213693951ULL;

  std::string kind_;
  int64_t count_;
  int64_t done_ = 0;
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
  int64_t side_ = 0;
  int64_t cells_ = 0;
  test_support::RandomTerrain random_;
  test_support::SweptTerrain swept_;
  test_support::CorridorTerrain corridor_;
};

// A recorded cloud: "KVPTS1\0\0", the cloud's name in 16 bytes, the point count (8 bytes), then per
// point x, y, z (doubles), red, green, blue, a zero byte, the intensity and two zero bytes.
struct PointRecord {
  double xyz[3];
  uint8_t rgb[3];
  uint8_t zero;
  int16_t intensity;
  uint8_t pad[2];
};
static_assert(sizeof(PointRecord) == 32);
constexpr char kRecordMagic[8] = {'K', 'V', 'P', 'T', 'S', '1', 0, 0};

struct RecordHeader {
  char magic[8];
  char cloud[16];
  int64_t count;
};
static_assert(sizeof(RecordHeader) == 32);

RecordHeader headerOf(const std::string& kind, int64_t count) {
  RecordHeader header{};
  std::memcpy(header.magic, kRecordMagic, sizeof header.magic);
  std::memcpy(header.cloud, kind.data(), std::min(kind.size(), sizeof header.cloud));
  header.count = count;
  return header;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int record(const std::string& kind, int64_t count, const char* path) {
  File file(std::fopen(path, "wb"));
  if (!file) throw std::runtime_error(std::string("cannot create ") + path);
  const RecordHeader header = headerOf(kind, count);
  std::vector<PointRecord> chunk;
  chunk.reserve(65536);
  bool ok = std::fwrite(&header, sizeof header, 1, file.get()) == 1;
  Cloud cloud(kind, count);
  for (bool more = true; ok && more;) {
    PointRecord r{};
    more = cloud.next(r.xyz, r.rgb, &r.intensity);
    if (more) chunk.push_back(r);
    if (!chunk.empty() && (!more || chunk.size() == chunk.capacity())) {
      ok = std::fwrite(chunk.data(), sizeof(PointRecord), chunk.size(), file.get()) == chunk.size();
      chunk.clear();
    }
  }
  if (!ok || std::fclose(file.release()) != 0)
    throw std::runtime_error(std::string("cannot write ") + path);
  return 0;
}

// The points of a recorded cloud, read in chunks for each pass.
class RecordedCloud {
 public:
  RecordedCloud(const std::string& path, const std::string& kind, int64_t count)
      : file_(std::fopen(path.c_str(), "rb")), left_(count) {
    if (!file_) throw std::runtime_error("cannot open " + path);
    RecordHeader header{};
    const RecordHeader expected = headerOf(kind, count);
    if (std::fread(&header, sizeof header, 1, file_.get()) != 1 ||
        std::memcmp(&header, &expected, sizeof header) != 0) {
      throw std::runtime_error(path + " does not hold the cloud " + kind + " of " +
                               std::to_string(count) + " points");
    }
    chunk_.resize(65536);
  }

  bool next(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (at_ == filled_) {
      if (left_ == 0) return false;
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(chunk_.size())));
      filled_ = std::fread(chunk_.data(), sizeof(PointRecord), want, file_.get());
      if (filled_ != want) throw std::runtime_error("a cut points file");
      left_ -= static_cast<int64_t>(filled_);
      at_ = 0;
    }
    const PointRecord& r = chunk_[at_++];
    std::memcpy(xyz, r.xyz, sizeof r.xyz);
    std::memcpy(rgb, r.rgb, sizeof r.rgb);
    *intensity = r.intensity;
    return true;
  }

 private:
  File file_;
  std::vector<PointRecord> chunk_;
  size_t filled_ = 0;
  size_t at_ = 0;
  int64_t left_;
};

// The value of symbol `name` in the symbol table of the ELF file `bytes`; throws when it has none.
uint64_t symbolValue(const std::vector<char>& bytes, const char* name) {
  auto at = [&](uint64_t offset, uint64_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset)
      throw std::runtime_error("a cut ELF file");
    return bytes.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr table;
    std::memcpy(&table, at(header.e_shoff + uint64_t(i) * header.e_shentsize, sizeof table),
                sizeof table);
    if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(Elf64_Sym)) continue;
    Elf64_Shdr strings;
    std::memcpy(&strings,
                at(header.e_shoff + uint64_t(table.sh_link) * header.e_shentsize, sizeof strings),
                sizeof strings);
    const char* names = at(strings.sh_offset, strings.sh_size);
    for (uint64_t s = 0; s < table.sh_size / sizeof(Elf64_Sym); ++s) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, at(table.sh_offset + s * sizeof symbol, sizeof symbol), sizeof symbol);
      if (symbol.st_name < strings.sh_size &&
          std::strncmp(names + symbol.st_name, name, strings.sh_size - symbol.st_name) == 0 &&
          symbol.st_value != 0) {
        return symbol.st_value;
      }
    }
  }
  throw std::runtime_error(std::string("no symbol ") + name + " (a stripped plug-in?)");
}

// Switches on the console log of the loaded plug-in. The setting is a static the plug-in keeps to
// itself: its place is found in the symbol table of the plug-in's file, relative to the export
// GetModule.
void switchOnPluginLog(const std::filesystem::path& pluginFile) {
  platform::ModuleHandle module = platform::GetModuleHandle(u"PointCloudExporterKovraneTZVR02.dll");
  if (module == nullptr) throw std::runtime_error("the plug-in is not loaded");
  char* getModule = static_cast<char*>(platform::GetProcAddress(module, "GetModule"));
  if (getModule == nullptr) throw std::runtime_error("the plug-in lacks GetModule");
  std::vector<char> bytes(std::filesystem::file_size(pluginFile));
  std::ifstream in(pluginFile, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error("cannot read the plug-in file");
  }
  const uint64_t base = reinterpret_cast<uint64_t>(getModule) - symbolValue(bytes, "GetModule");
  bool* logging = reinterpret_cast<bool*>(
      base + symbolValue(bytes, "_ZN22halvorn_system_runtime7Console7loggingE"));
  *logging = true;
}

int step(const char* what, int result) {
  std::printf("host: %s -> %d\n", what, result);
  std::fflush(stdout);
  return result;
}

template <typename Source>
int pass(const writer_scenario::Ztio& z, int number, const std::u16string& path, Source&& cloud) {
  z.ztioSetPass(number);
  if (step("startStream", z.ztioStartStream(path.c_str())) != 1) return 0;
  if (step("addCloud", z.ztioAddCloud(4 | 8, u"cloud", nullptr, 0, 0)) != 1) return 0;
  double xyz[3];
  uint8_t rgb[3];
  int16_t intensity;
  int64_t refused = 0;
  while (cloud.next(xyz, rgb, &intensity)) {
    if (z.ztioAddPoint(xyz, rgb, intensity, nullptr, 0) != 1) ++refused;
  }
  std::printf("host: pass %d refused %lld points\n", number, static_cast<long long>(refused));
  return step("endStream", z.ztioEndStream());
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 0;
  const bool recording = argc == 5 && std::strcmp(argv[1], "--record") == 0;
  const bool from = argc == 7 && std::strcmp(argv[5], "--from") == 0;
  if ((argc != 5 && !from) || !Cloud::known(argv[2]) ||
      std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), count).ec != std::errc() ||
      count < 1) {
    std::fprintf(stderr,
                 "usage: export_tzv_cloud <library folder> "
                 "random|sweep|line|constant|geographic|strip|strips8 <points> "
                 "<output file> [--from <points file>]\n"
                 "       export_tzv_cloud --record "
                 "random|sweep|line|constant|geographic|strip|strips8 <points> <points file>\n");
    return 2;
  }
  try {
    if (recording) return record(argv[2], count, argv[4]);
    const std::filesystem::path folder = argv[1];
    const std::string kind = argv[2];
    const std::u16string output =
        writer_scenario::Scenario::Win(std::filesystem::absolute(argv[4]));
    writer_scenario::Scenario scenario(folder);
    const std::filesystem::path plugin =
        scenario.AddPlugin(folder / "PointCloudExporters" / kPlugin, kPlugin);
    const writer_scenario::Ztio& z = scenario.Load();
    if (z.ztioSetExporterByExtension(u"tzv") == nullptr)
      throw std::runtime_error("no TZV exporter");
    switchOnPluginLog(plugin);
    Cloud probe(kind, count);
    if (probe.epsg() >= 0) step("setEPSGCode", z.ztioSetEPSGCode(probe.epsg()));
    // A pass 1 whose estimate finds no size fails; pass 2 then goes on with a default size.
    auto passOf = [&](int number) {
      if (from) return pass(z, number, output, RecordedCloud(argv[6], kind, count));
      return pass(z, number, output, Cloud(kind, count));
    };
    passOf(1);
    const bool written = passOf(2) == 1 && step("buildRMZFile", z.ztioBuildRMZFile()) == 1;
    std::fflush(stdout);
    if (!written) {
      std::fprintf(stderr, "export_tzv_cloud: no file built\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "export_tzv_cloud: %s\n", e.what());
    return 1;
  }
}
