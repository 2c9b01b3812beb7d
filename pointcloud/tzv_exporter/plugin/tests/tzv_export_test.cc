// The TZV plug-in from outside: its entry, its place beside the writer library, and whole
// two-pass exports through the ztio functions of "RMZWriterR02.dll", read back with the TZV
// reader.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "writer_scenario.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_storage::CppFS;
using writer_scenario::Scenario;
namespace fs = std::filesystem;

namespace {

const std::string kFailureMessage =
    "Failed to create RMZ file. Check output file path is valid and accessible";
const char* kPluginName = "PointCloudExporterKovraneTZVR02.dll";

struct Point {
  double xyz[3];
  uint8_t rgb[3];
  int16_t intensity;
  float normal[3];
  uint8_t classification;
};

struct Cloud {
  uint32_t flags;
  std::vector<Point> points;
};

TEST(TzvPluginTest, GetModulePublishesANewExporterInOneRecord) {
  void* plugin = platform::LoadLibrary(Scenario::Win(KOVRANE_TZV_PLUGIN));
  ASSERT_NE(plugin, nullptr) << platform::LastLibraryError();
  auto getModule =
      reinterpret_cast<GetModuleFunction>(platform::GetProcAddress(plugin, "GetModule"));
  ASSERT_NE(getModule, nullptr);
  ExporterModule* first = getModule();
  ASSERT_NE(first, nullptr);
  IPointCloudExporter* firstExporter = first->exporter;
  ExporterModule* second = getModule();
  EXPECT_EQ(second, first);
  EXPECT_NE(second->exporter, firstExporter);
  EXPECT_EQ(second->name, u"PointCloudExporterKovraneTZV");
  EXPECT_EQ(second->path, u"");
  EXPECT_EQ(std::u16string(firstExporter->getExporterFileExtension()), u"tzv");
  // The plug-in never deletes the exporters it made; the first is no longer referenced.
  delete firstExporter;
  // The build puts the plug-in where the writer library looks.
  EXPECT_TRUE(fs::exists(fs::path(KOVRANE_SCENARIO_WRITER).parent_path() / "PointCloudExporters" /
                         kPluginName));
}

class TzvExportTest : public testing::Test {
 protected:
  TzvExportTest() {
    s_.AddPlugin(KOVRANE_TZV_PLUGIN, kPluginName);
    fs::create_directories(out());
  }
  const writer_scenario::Ztio& Z() { return s_.Load(); }
  fs::path out() const { return s_.Folder() / "out"; }
  std::u16string file(const std::string& name) const { return Scenario::Win(out() / name); }
  std::string error() { return Z().ztioGetLastErrorA() ? Z().ztioGetLastErrorA() : "(null)"; }

  // One pass over the clouds; the codes of every call are checked but endStream's.
  int pass(int p, const std::u16string& path, const std::vector<Cloud>& clouds) {
    EXPECT_TRUE(Z().ztioSetPass(p));
    EXPECT_EQ(Z().ztioStartStream(path.c_str()), 1) << error();
    for (const Cloud& cloud : clouds) {
      EXPECT_EQ(Z().ztioAddCloud(cloud.flags, u"cloud", nullptr, 0, 0), 1);
      for (const Point& q : cloud.points) {
        EXPECT_EQ(Z().ztioAddPoint(q.xyz, q.rgb, q.intensity, q.normal, q.classification), 1)
            << error();
      }
    }
    return Z().ztioEndStream();
  }
  // Both passes and the build; then the exporter is back in its start state.
  void exportFile(const std::u16string& path, int epsg, const std::vector<Cloud>& clouds) {
    ASSERT_EQ(std::u16string(Z().ztioSetExporterByExtension(u"tzv")),
              u"PointCloudExporterKovraneTZV");
    EXPECT_EQ(Z().ztioGetNumExporterPasses(), 2);
    EXPECT_TRUE(Z().ztioSetEPSGCode(epsg));
    // An estimate that finds no size fails pass 1; pass 2 then uses 0.3.
    ASSERT_EQ(pass(1, path, clouds), estimate(clouds) == 0.0 ? 2 : 1) << error();
    ASSERT_EQ(pass(2, path, clouds), 1) << error();
    EXPECT_EQ(Z().ztioGetPass(), 0);
    EXPECT_EQ(Z().ztioGetEPSGCode(), -1);
    EXPECT_EQ(Z().ztioBuildRMZFile(), 1);
  }

  std::unique_ptr<TZVReader> open(const std::u16string& path) {
    return std::unique_ptr<TZVReader>(TZVReader::open(&storage_, path, false));
  }
  // Runs a read once while a loader collects and once after it has loaded.
  template <typename Read>
  auto twoPhase(TZVReader* reader, Read read) {
    ContentLoader loader(&storage_, reader->getFileName());
    read(&loader);
    loader.load();
    return read(&loader);
  }
  // Every tile of the level, each with the reader's answer for it.
  void forEveryTile(TZVReader* reader, int level, const std::function<void(TileIndex*)>& use) {
    for (BlockIndex* block : reader->getBlocks(level)->elements()) {
      std::unique_ptr<AList<TileIndex*>> list(
          twoPhase(reader, [&](ContentLoader* l) { return reader->readTiles(block, l); }));
      for (TileIndex* tile : list->elements()) {
        std::unique_ptr<TileIndex> owned(tile);
        use(tile);
      }
    }
  }
  // Every point of the level as a batch of geometry, colour and intensity.
  void forEveryPoint(TZVReader* reader, int level,
                     const std::function<void(double, double, double, int, int)>& use) {
    forEveryTile(reader, level, [&](TileIndex* tile) {
      std::unique_ptr<PointData> data(twoPhase(
          reader, [&](ContentLoader* l) { return reader->readTile(tile, 1 | 2 | 4, nullptr, l); }));
      for (int i = 0; i < data->getPointCount(); ++i) {
        use(data->getX(i), data->getY(i), data->getZ(i),
            (data->getRed(i) << 16) | (data->getGreen(i) << 8) | data->getBlue(i),
            data->getIntensity(i));
      }
    });
  }
  // The cell size the estimate gives for these clouds.
  static double estimate(const std::vector<Cloud>& clouds) {
    TileSizeEstimate e(1.0, 1.0, 1.0, 0.125);
    e.begin(nullptr);
    CloudPoint p;
    for (const Cloud& cloud : clouds) {
      for (const Point& q : cloud.points) {
        p.setX(q.xyz[0]);
        p.setY(q.xyz[1]);
        p.setZ(q.xyz[2]);
        e.addPoint(&p);
      }
    }
    return e.end(nullptr);
  }
  static double expectedCellSize(const std::vector<Cloud>& clouds) {
    const double size = estimate(clouds);
    return size > 0.0 ? size : 0.3;
  }
  static double cellSizeOf(TZVReader* reader) {
    std::unique_ptr<Coordinate> size(reader->getProperty(u"metricCellSize"));
    return size->getX();
  }
  std::vector<std::string> outputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  Scenario s_;
  CppFS storage_;
};

TEST_F(TzvExportTest, ALineWithoutAttributes) {
  Cloud line{0, {}};
  for (int k = 0; k < 1000; ++k)
    line.points.push_back({{k / 100.0, 5, -2}, {9, 9, 9}, 0, {0, 0, 1}, 3});
  exportFile(file("line.tzv"), -5, {line});  // below 0: no CRS
  EXPECT_EQ(outputFiles(), std::vector<std::string>{"line.tzv"});
  std::unique_ptr<TZVReader> reader = open(file("line.tzv"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(cellSizeOf(reader.get()), expectedCellSize({line}));
  EXPECT_EQ(reader->getCRS(), u"");
  std::unique_ptr<AList<PointAttribute*>> attributes(reader->getAttributes());
  EXPECT_EQ(attributes->size(), 0);
  // Each point keeps its own cell at level 0; level 1 thins below 1000 and is the last.
  ASSERT_EQ(reader->getLevelCount(), 2);
  EXPECT_EQ(reader->getPointCount(0).value(), 1000);
  EXPECT_GT(reader->getPointCount(1).value(), 0);
  EXPECT_LT(reader->getPointCount(1).value(), 1000);
  std::map<int, int> seen;
  forEveryPoint(reader.get(), 0, [&](double x, double y, double z, int, int) {
    ++seen[static_cast<int>(std::lround(x * 100))];
    EXPECT_NEAR(y, 5, 1e-3);
    EXPECT_NEAR(z, -2, 1e-3);
  });
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.begin()->first, 0);
  EXPECT_EQ(seen.rbegin()->first, 999);
}

TEST_F(TzvExportTest, APlaneOfColoursAndIntensities) {
  Cloud plane{IPointCloudExporter::CloudFlagRGB | IPointCloudExporter::CloudFlagIntensity, {}};
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 100; ++j) {
      plane.points.push_back(
          {{i * 0.05, j * 0.05, 1.0},
           {static_cast<uint8_t>(i), static_cast<uint8_t>(j), static_cast<uint8_t>(i + j)},
           static_cast<int16_t>(i * 100 - 32768),
           {0, 0, 0},
           0});
    }
  }
  exportFile(file("plane.tzv"), 2056, {plane});
  std::unique_ptr<TZVReader> reader = open(file("plane.tzv"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->getCRS(), u"2056");
  EXPECT_EQ(cellSizeOf(reader.get()), expectedCellSize({plane}));
  std::unique_ptr<AList<PointAttribute*>> attributes(reader->getAttributes());
  ASSERT_EQ(attributes->size(), 2);
  EXPECT_EQ(attributes->get(0)->getName(), u"Color");
  EXPECT_EQ(attributes->get(0)->getType(), 8);
  EXPECT_EQ(attributes->get(1)->getName(), u"Intensity");
  EXPECT_EQ(attributes->get(1)->getType(), 3);
  EXPECT_EQ(attributes->get(1)->getDescription(), u"__null__");
  // Ranges: every colour counts; an intensity stored as 0 (the default) does not.
  EXPECT_EQ(reader->getMinValue(attributes->get(0))->getColor(), 0x000000);
  EXPECT_EQ(reader->getMaxValue(attributes->get(0))->getColor(), 0x6363C6);
  EXPECT_EQ(reader->getMinValue(attributes->get(1))->getInt2(), 100);
  EXPECT_EQ(reader->getMaxValue(attributes->get(1))->getInt2(), 9900);
  EXPECT_EQ(reader->getPointCount(0).value(), 10000);
  EXPECT_GE(reader->getLevelCount(), 2);
  int64_t total = 0;
  for (int level = 0; level < reader->getLevelCount(); ++level)
    total += reader->getPointCount(level).value();
  // Every point read back carries the colour and intensity of its place.
  int64_t read = 0;
  for (int level = 0; level < reader->getLevelCount(); ++level) {
    forEveryPoint(reader.get(), level, [&](double x, double y, double, int rgb, int intensity) {
      const int i = rgb >> 16;
      const int j = (rgb >> 8) & 0xFF;
      EXPECT_EQ(rgb & 0xFF, i + j) << level;
      EXPECT_EQ(intensity, i * 100) << level;
      // Coarser levels store their coordinates in 8 bits: only level 0 places each point exactly.
      if (level == 0) {
        EXPECT_NEAR(x, i * 0.05, 1e-3);
        EXPECT_NEAR(y, j * 0.05, 1e-3);
      }
      ++read;
    });
  }
  EXPECT_EQ(read, total);
  EXPECT_LT(reader->getPointCount(reader->getLevelCount() - 1).value(), 1000);
}

TEST_F(TzvExportTest, AGeographicCloudWithClassesAndNormals) {
  const uint32_t flags = IPointCloudExporter::CloudFlagIntensity |
                         IPointCloudExporter::CloudFlagClassification |
                         IPointCloudExporter::CloudFlagNormals;
  Cloud geo{flags, {}};
  for (int k = 0; k < 3000; ++k) {
    const double lon = 7.44 + (k % 60) * 2e-5;
    const double lat = 46.95 + (k / 60) * 2e-5;
    geo.points.push_back({{lon, lat, 540.0 + k % 7},
                          {0, 0, 0},
                          static_cast<int16_t>(k % 3),
                          {0.0f, 0.5f, static_cast<float>(k % 2)},
                          static_cast<uint8_t>(2 + k % 5)});
  }
  // Degrees are far finer than the estimate's tiles: it finds no size, and the writer uses 0.3.
  EXPECT_EQ(estimate({geo}), 0.0);
  exportFile(file("geo.tzv"), 4326, {geo});
  std::unique_ptr<TZVReader> reader = open(file("geo.tzv"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->getCRS(), u"4326");
  EXPECT_EQ(cellSizeOf(reader.get()), expectedCellSize({geo}));
  std::unique_ptr<AList<PointAttribute*>> attributes(reader->getAttributes());
  const std::vector<std::pair<std::u16string, int>> expected = {
      {u"Intensity", 3}, {u"Classification", 2}, {u"NormalX", 6}, {u"NormalY", 6}, {u"NormalZ", 6}};
  ASSERT_EQ(attributes->size(), static_cast<int>(expected.size()));
  for (int a = 0; a < attributes->size(); ++a) {
    EXPECT_EQ(attributes->get(a)->getName(), expected[static_cast<size_t>(a)].first);
    EXPECT_EQ(attributes->get(a)->getType(), expected[static_cast<size_t>(a)].second);
  }
  EXPECT_EQ(reader->getMinValue(attributes->get(1))->getInt1(), 2);
  EXPECT_EQ(reader->getMaxValue(attributes->get(1))->getInt1(), 6);
  // 0.0 is the normals' default: only 0.5 and 1.0 take part.
  EXPECT_EQ(reader->getMinValue(attributes->get(3))->getFloat4(), 0.5f);
  EXPECT_EQ(reader->getMinValue(attributes->get(4))->getFloat4(), 1.0f);
  EXPECT_EQ(reader->getMinValue(attributes->get(2))->getFloat4(), 0.0f);
  EXPECT_EQ(reader->getMinValue(attributes->get(0))->getInt2(), 32768);
  EXPECT_EQ(reader->getMaxValue(attributes->get(0))->getInt2(), 32770);
  EXPECT_GT(reader->getPointCount(0).value(), 0);
  EXPECT_LE(reader->getPointCount(0).value(), 3000);
  // The values of every point of level 0 with all its attributes.
  ReadRequest everything;
  int64_t read = 0;
  forEveryTile(reader.get(), 0, [&](TileIndex* tile) {
    std::unique_ptr<AList<CloudPoint*>> points(twoPhase(
        reader.get(), [&](ContentLoader* l) { return reader->readPoints(tile, &everything, l); }));
    for (CloudPoint* p : points->elements()) {
      std::unique_ptr<CloudPoint> point(p);
      EXPECT_NEAR(p->getX(), 7.4406, 0.001);
      EXPECT_NEAR(p->getY(), 46.9505, 0.001);
      EXPECT_GE(p->getIntensity(), 32768);
      EXPECT_LE(p->getIntensity(), 32770);
      const int classification = p->getAttributeValue(1)->getInt1();
      EXPECT_GE(classification, 2);
      EXPECT_LE(classification, 6);
      EXPECT_EQ(p->getAttributeValue(3)->getFloat4(), 0.5f);
      ++read;
    }
  });
  EXPECT_EQ(read, reader->getPointCount(0).value());
}

TEST_F(TzvExportTest, AnUnwritableFolderGivesTwoAndTheFailureText) {
  // A line and a square a centimetre apart in one block of more bytes than a block keeps in
  // memory at the end: its block file is the first file the export makes.
  Cloud cloud{IPointCloudExporter::CloudFlagRGB, {}};
  for (int k = 0; k < 1000; ++k)
    cloud.points.push_back({{k / 100.0, 0, 0}, {1, 2, 3}, 0, {0, 0, 0}, 0});
  for (int k = 0; k < 5000; ++k)
    cloud.points.push_back({{0, (k % 71) / 100.0, (k / 71) / 100.0}, {1, 2, 3}, 0, {0, 0, 0}, 0});
  ASSERT_EQ(std::u16string(Z().ztioSetExporterByExtension(u"tzv")),
            u"PointCloudExporterKovraneTZV");
  const std::u16string path = file("missing/cloud.tzv");
  ASSERT_EQ(pass(1, path, {cloud}), 1) << error();
  testing::internal::CaptureStderr();
  EXPECT_EQ(pass(2, path, {cloud}), 2);
  // The cause is told on standard error, the code and text stay as they are.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PointCloudExporterKovraneTZV: Error when creating output stream to file '" +
                platform::Utf16ToUtf8(path) + ".block.0.0.0': the folder '" +
                platform::Utf16ToUtf8(file("missing")) + "' does not exist\n");
  EXPECT_EQ(error(), kFailureMessage);
  EXPECT_EQ(Z().ztioGetPass(), 2);
  EXPECT_EQ(Z().ztioBuildRMZFile(), 1);
  // The next conversion starts afresh and succeeds.
  exportFile(file("cloud.tzv"), 2056, {cloud});
  std::unique_ptr<TZVReader> reader = open(file("cloud.tzv"));
  ASSERT_NE(reader, nullptr);
  // The line and the square share their first point.
  EXPECT_EQ(reader->getPointCount(0).value(), 5999);
}

// The plug-in shares the process's platform layer: a drive mapped by the host names the same
// folder inside the plug-in.
TEST_F(TzvExportTest, ADriveMappedByTheHostReachesThePlugin) {
  ASSERT_TRUE(platform::SetDriveMapping(u'Q', out().string()));
  Cloud line{0, {}};
  for (int k = 0; k < 1000; ++k)
    line.points.push_back({{k / 100.0, 1, 1}, {0, 0, 0}, 0, {0, 0, 0}, 0});
  exportFile(u"Q:\\mapped.tzv", -1, {line});
  EXPECT_EQ(outputFiles(), std::vector<std::string>{"mapped.tzv"});
}

}  // namespace
