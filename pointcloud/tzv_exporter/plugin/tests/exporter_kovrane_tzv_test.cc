// The TZV exporter driven directly: passes, attributes, point values, failures and the state it
// keeps or releases after each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <kovrane/platform/cpus.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "../../tests/failing_buffer_pool.h"
#include "exporter_peer.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"

extern char** environ;

using namespace halvorn_pointcloud_format_tzv;
namespace fs = std::filesystem;

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using Lines = std::vector<std::string>;

// The lines of a text.
Lines linesOf(const std::string& text) {
  Lines lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

const std::string kFailure = ExporterKovraneTZV::kFailureText;
using Peer = ExporterKovraneTZVPeer;

// A file system that fails the calls a test chooses: opening or making files for writing,
// writes, opening files for reading once a file whose name ends in `readFailsAfter` was opened
// for writing or moved into place, moving a file onto `renameTarget`, or syncing a folder.
class FailingFileSystem : public platform::EnvWrapper {
 public:
  FailingFileSystem() : EnvWrapper(platform::Env::Default()) {}

  std::optional<platform::Status> open, write, read, rename, syncFolder;
  std::u16string renameTarget;
  std::u16string readFailsAfter;

  platform::Status OpenFile(std::u16string_view path, platform::FileAccess access,
                            platform::FileDisposition disposition,
                            std::unique_ptr<platform::File>* result) override {
    if (platform::Status s = refusal(path, access); !s) return s;
    return wrapped(access, target()->OpenFile(path, access, disposition, result), result);
  }
  platform::Status OpenFileNoFollow(std::u16string_view path, platform::FileAccess access,
                                    platform::FileDisposition disposition,
                                    std::unique_ptr<platform::File>* result) override {
    if (platform::Status s = refusal(path, access); !s) return s;
    return wrapped(access, target()->OpenFileNoFollow(path, access, disposition, result), result);
  }
  platform::Status CreateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                                    std::unique_ptr<platform::File>* result,
                                    std::u16string* path) override {
    if (open) return *open;
    return wrapped(platform::FileAccess::kReadWrite,
                   target()->CreateUniqueFile(prefix, suffix, result, path), result);
  }
  platform::Status RenameOver(std::u16string_view from, std::u16string_view to) override {
    if (rename && to == renameTarget) return *rename;
    if (!readFailsAfter.empty() && to.ends_with(readFailsAfter)) readFailsAfter.clear();
    return target()->RenameOver(from, to);
  }
  platform::Status SyncFolder(std::u16string_view path) override {
    return syncFolder ? *syncFolder : target()->SyncFolder(path);
  }

 private:
  platform::Status refusal(std::u16string_view path, platform::FileAccess access) {
    if (access == platform::FileAccess::kRead && read && readFailsAfter.empty()) return *read;
    if (access != platform::FileAccess::kRead && open) return *open;
    if (access != platform::FileAccess::kRead && !readFailsAfter.empty() &&
        path.ends_with(readFailsAfter)) {
      readFailsAfter.clear();
    }
    return platform::Status();
  }
  platform::Status wrapped(platform::FileAccess access, platform::Status status,
                           std::unique_ptr<platform::File>* result) {
    if (status && access != platform::FileAccess::kRead && write) {
      *result = std::make_unique<FailingWrites>(std::move(*result), *write);
    }
    return status;
  }

 private:
  struct FailingWrites : platform::FileWrapper {
    FailingWrites(std::unique_ptr<platform::File> f, platform::Status s)
        : FileWrapper(std::move(f)), status(s) {}
    platform::Status Write(const void*, size_t) override { return status; }
    platform::Status status;
  };
};

class ExporterTest : public testing::Test {
 protected:
  std::u16string path(const std::string& name) const {
    return platform::FromHostPath((folder_ / name).string());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Every entry of the folder (and of its sub-folders) with its kind and a regular file's bytes,
  // reading no FIFO and following no link.
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> content;
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      const fs::file_status status = fs::symlink_status(entry.path());
      const std::string name = fs::relative(entry.path(), folder_).string();
      content[name] = std::to_string(static_cast<int>(status.type())) + ":" +
                      (fs::is_regular_file(status) ? test_support::ReadFile(entry.path()) : "");
    }
    return content;
  }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> content;
    for (const std::string& name : files()) content[name] = test_support::ReadFile(folder_ / name);
    return content;
  }
  std::string error() { return e_.getLastErrorA(); }
  int add(double x, double y, double z) { return add(e_, x, y, z); }
  int add(ExporterKovraneTZV& e, double x, double y, double z) {
    const double xyz[3] = {x, y, z};
    return e.addPoint(xyz, rgb_, 0, nullptr, 0);
  }
  // Pass 1 over clouds of these flags and one point (the estimate finds no size from it, so the
  // writer uses the cell size 0.3), then the start of pass 2.
  static int startPass2(ExporterKovraneTZV& e, std::initializer_list<uint32_t> cloudFlags,
                        const std::u16string& out) {
    e.setPass(1);
    e.startStream(out.c_str());
    for (uint32_t flags : cloudFlags) e.addCloud(flags, u"cloud", nullptr, 0, 0);
    const double xyz[3] = {1, 2, 3};
    const uint8_t rgb[3] = {1, 2, 3};
    e.addPoint(xyz, rgb, 0, nullptr, 0);
    e.endStream();
    e.setPass(2);
    return e.startStream(out.c_str());
  }
  int startPass2(std::initializer_list<uint32_t> cloudFlags, const std::u16string& out) {
    return startPass2(e_, cloudFlags, out);
  }

  test_support::TempFolder temp_{"tzv_exporter_"};
  fs::path folder_ = temp_.path();
  ExporterKovraneTZV e_;
  const uint8_t rgb_[3] = {1, 2, 3};
};

TEST_F(ExporterTest, ANewExporterAndItsPasses) {
  EXPECT_EQ(e_.getPass(), 0);
  EXPECT_EQ(e_.getEPSGCode(), -1);
  EXPECT_EQ(error(), "");
  EXPECT_EQ(std::u16string(e_.getLastError()), u"");
  EXPECT_EQ(e_.getNumExporterPasses(), 2);
  EXPECT_EQ(std::u16string(e_.getExporterFileExtension()), u"tzv");
  EXPECT_EQ(std::u16string(e_.getExporter()), u"PointCloudExporterKovraneTZV");
  const struct {
    int pass;
    bool accepted;
    int after;
  } cases[] = {{2, true, 2}, {3, false, 2}, {-1, false, 2}, {0, true, 0}, {1, true, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(e_.setPass(c.pass), c.accepted) << c.pass;
    EXPECT_EQ(e_.getPass(), c.after) << c.pass;
  }
}

TEST_F(ExporterTest, PassOneEndsWithTheCellSizeOrFails) {
  // No point: no estimate to ask.
  e_.setPass(1);
  EXPECT_EQ(e_.startStream(nullptr), 1);  // the path is not used in pass 1
  EXPECT_EQ(e_.endStream(), 2);
  EXPECT_EQ(error(), kFailure);
  // One location: the estimate finds no size; it stays, and pass 2 uses 0.3.
  EXPECT_EQ(add(-3.5, 7.25, 100), 2);  // the ended stream takes no more points
  ASSERT_EQ(e_.startStream(nullptr), 1);
  for (int k = 0; k < 50; ++k) ASSERT_EQ(add(-3.5, 7.25, 100), 1);
  EXPECT_EQ(e_.endStream(), 2);
  EXPECT_EQ(error(), kFailure);
  EXPECT_TRUE(Peer::hasEstimate(e_));
  e_.setPass(2);
  ASSERT_EQ(e_.startStream(path("a.tzv").c_str()), 1);
  ASSERT_EQ(add(1, 2, 3), 1);
  EXPECT_EQ(Peer::writer(e_)->getTileGrid()->getCellSize()->getX(), 0.3);

  // A line of points 1/128 apart gives 0.5; the estimate and its objects go.
  ExporterKovraneTZV line;
  line.setPass(1);
  line.startStream(u"");
  for (int k = 0; k < 1000; ++k) {
    const double xyz[3] = {k / 128.0, 0, 0};
    ASSERT_EQ(line.addPoint(xyz, rgb_, 0, nullptr, 0), 1);
  }
  EXPECT_EQ(line.endStream(), 1);
  EXPECT_EQ(Peer::estimatedCellSize(line), 0.5);
  EXPECT_FALSE(Peer::hasEstimate(line));
  line.setPass(2);
  ASSERT_EQ(line.startStream(path("b.tzv").c_str()), 1);
  const double xyz[3] = {0, 0, 0};
  ASSERT_EQ(line.addPoint(xyz, rgb_, 0, nullptr, 0), 1);
  EXPECT_EQ(Peer::writer(line)->getTileGrid()->getCellSize()->getZ(), 0.5);
}

TEST_F(ExporterTest, TheFlagsOfPassOneChooseTheAttributes) {
  const struct {
    std::vector<uint32_t> flags;
    std::vector<std::u16string> written;  // in the writer's order
    std::vector<int> positions;           // table positions that hold them
    std::vector<std::u16string> listed;   // the point's value list
  } cases[] = {
      {{4, 8}, {u"Color", u"Intensity"}, {0, 1}, {}},
      {{16}, {u"NormalX", u"NormalY", u"NormalZ"}, {3, 4, 5}, {u"NormalX", u"NormalY", u"NormalZ"}},
      {{32 | 1, 16 | 8},
       {u"Intensity", u"Classification", u"NormalX", u"NormalY", u"NormalZ"},
       {1, 2, 3, 4, 5},
       {u"Classification", u"NormalX", u"NormalY", u"NormalZ"}},
      {{0}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    ExporterKovraneTZV e;
    e.setPass(1);
    e.startStream(path("c.tzv").c_str());
    for (uint32_t flags : c.flags) e.addCloud(flags, u"", nullptr, 0, 0);
    ASSERT_EQ(add(e, 1, 2, 3), 1);
    e.endStream();
    e.setPass(2);
    ASSERT_EQ(e.startStream(path("c.tzv").c_str()), 1);
    AList<PointAttribute*>* written = Peer::writer(e)->getAttributes();
    ASSERT_EQ(written->size(), static_cast<int>(c.written.size()));
    for (size_t i = 0; i < c.written.size(); ++i) {
      PointAttribute* a = written->get(static_cast<int>(i));
      EXPECT_EQ(a->getName(), c.written[i]);
      EXPECT_EQ(a->getDescription(), u"__null__");
      EXPECT_EQ(Peer::tableAttribute(e, c.positions[i]), a);
    }
    AList<PointAttribute*>* listed = Peer::attributeList(e);
    ASSERT_EQ(listed->size(), static_cast<int>(c.listed.size()));
    for (int i = 0; i < listed->size(); ++i) {
      EXPECT_EQ(listed->get(i)->getName(), c.listed[static_cast<size_t>(i)]);
      EXPECT_EQ(listed->get(i)->getIndex(), i);
    }
    EXPECT_EQ(Peer::currentPoint(e)->getAttributeCount(), listed->size());
  }
  // Types and defaults.
  ASSERT_EQ(startPass2({4 | 8 | 16 | 32}, path("d.tzv")), 1);
  const int types[] = {8, 3, 2, 6, 6, 6};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Peer::tableAttribute(e_, i)->getType(), types[i]);
    EXPECT_EQ(Peer::tableAttribute(e_, i)->getDefaultValue()->getType(), types[i]);
  }
}

TEST_F(ExporterTest, PointsOfPassTwoCarryTheirValues) {
  ASSERT_EQ(startPass2({4 | 8 | 16 | 32}, path("p.tzv")), 1);
  e_.addCloud(4 | 8 | 16 | 32, u"", nullptr, 0, 0);
  const double xyz[3] = {1, 2, 3};
  const float normal[3] = {0.25f, -0.5f, 1};
  for (int16_t intensity : {-32768, 0, 32767}) {
    ASSERT_EQ(e_.addPoint(xyz, rgb_, intensity, normal, 7), 1);
  }
  // Without a normal the normal values stay; a cloud without colour and intensity gives 0.
  e_.addCloud(32, u"", nullptr, 0, 0);
  ASSERT_EQ(e_.addPoint(xyz, rgb_, 5, nullptr, 9), 1);
  // The cloud's transform moves the points: a translation by (10, 20, 30), into another block.
  const double move[16] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
  e_.addCloud(0, u"", move, 0, 0);
  ASSERT_EQ(e_.addPoint(xyz, rgb_, 0, nullptr, 0), 1);
  TZVWriter* writer = Peer::writer(e_);
  EXPECT_EQ(writer->getPointCount().value(), 5);
  const Bounds* bounds = writer->getBounds();
  EXPECT_EQ(bounds->getMinX(), 1);
  EXPECT_EQ(bounds->getMaxX(), 11);
  EXPECT_EQ(bounds->getMaxY(), 22);
  EXPECT_EQ(bounds->getMaxZ(), 33);

  // The records of the block of (1, 2, 3) in point order: after the 12 bytes of coordinates the
  // colour (3 bytes), the intensity (2), the classification (1) and the normal (3 x 4).
  const int length = writer->getRecordLength();
  ASSERT_EQ(length, 30);
  std::string records;
  for (OutputStreamBlock* block : writer->getBlockMap()->values()) {
    if (block->getPointCount().value() != 4) continue;
    BlockMemoryBuffer* buffer = block->getOutputStream();
    records.resize(static_cast<size_t>(buffer->getSize()));
    buffer->copyOut(0, reinterpret_cast<uint8_t*>(records.data()), records.size());
  }
  ASSERT_EQ(records.size(), 4u * length);
  const struct {
    int color, intensity, classification;
    float normal[3];
  } expected[] = {{0x010203, 0, 7, {0.25f, -0.5f, 1}},
                  {0x010203, 32768, 7, {0.25f, -0.5f, 1}},
                  {0x010203, 65535, 7, {0.25f, -0.5f, 1}},
                  {0, 0, 9, {0.25f, -0.5f, 1}}};
  for (size_t i = 0; i < 4; ++i) {
    const auto* r = reinterpret_cast<const uint8_t*>(records.data()) + i * length + 12;
    EXPECT_EQ(r[0] | r[1] << 8 | r[2] << 16, expected[i].color) << i;
    EXPECT_EQ(r[3] | r[4] << 8, expected[i].intensity) << i;
    EXPECT_EQ(r[5], expected[i].classification) << i;
    float n[3];
    std::memcpy(n, r + 6, sizeof n);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(n[a], expected[i].normal[a]) << i << ", " << a;
  }
}

TEST_F(ExporterTest, FailuresGiveTwoAndTheOneText) {
  e_.setPass(2);
  // Without a successful start there is no point to fill.
  EXPECT_EQ(add(1, 2, 3), 2);
  EXPECT_EQ(error(), kFailure);
  EXPECT_EQ(std::u16string(e_.getLastError()),
            u"Failed to create RMZ file. Check output file path is valid and accessible");
  for (const char16_t* bad : {static_cast<const char16_t*>(nullptr), u""}) {
    EXPECT_EQ(e_.setMetaTag(u"a", u"b"), 1);
    EXPECT_EQ(e_.startStream(bad), 2);
    EXPECT_EQ(error(), kFailure);
    EXPECT_EQ(Peer::writer(e_), nullptr);
    EXPECT_EQ(Peer::storage(e_), nullptr);
    EXPECT_EQ(add(1, 2, 3), 2);
  }
  // setMetaTagA leaves the text; setMetaTag empties it.
  EXPECT_EQ(e_.setMetaTagA("a", "b"), 1);
  EXPECT_EQ(error(), kFailure);
  EXPECT_EQ(e_.setMetaTag(u"a", u"b"), 1);
  EXPECT_EQ(error(), "");
  // A pass 2 that received no point has nothing to finish: 2, and no writer is kept.
  ASSERT_EQ(startPass2({4}, path("none.tzv")), 1);
  EXPECT_EQ(e_.endStream(), 2);
  EXPECT_EQ(error(), kFailure);
  EXPECT_EQ(Peer::writer(e_), nullptr);
  EXPECT_EQ(Peer::storage(e_), nullptr);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(e_.getPass(), 2);
  // A coordinate the writer refuses is a failure too, not an exception; a stream that took no
  // point but refused one fails at its end and releases the writer with its storage.
  ASSERT_EQ(e_.startStream(path("nan.tzv").c_str()), 1);
  EXPECT_EQ(add(std::nan(""), 0, 0), 2);
  EXPECT_EQ(error(), kFailure);
  EXPECT_EQ(e_.buildRMZFile(), 2);  // inside the open stream
  EXPECT_NE(Peer::storage(e_), nullptr);
  EXPECT_EQ(e_.endStream(), 2);
  EXPECT_EQ(Peer::storage(e_), nullptr);
  EXPECT_EQ(e_.buildRMZFile(), 1);
  EXPECT_TRUE(files().empty());
}

TEST_F(ExporterTest, EveryFailureWritesItsCauseAsOneLineOnStandardError) {
  const std::u16string out = path("out.tzv");
  const std::string folder =
      "'" + platform::Utf16ToUtf8(platform::FromHostPath(folder_.string())) + "'";
  const platform::Status diskFull(platform::ErrorCause::kDiskFull, 28);
  const platform::Status denied(platform::ErrorCause::kAccessDenied, 13);
  const platform::Status tooManyOpen(platform::ErrorCause::kOther, EMFILE);
  const platform::Status gone(platform::ErrorCause::kPathNotFound, ENOENT);
  const platform::Status ioError(platform::ErrorCause::kOther, EIO);
  const std::string outText = platform::Utf16ToUtf8(out);
  // Pass 1 (whose one point gives no cell size) and one point of pass 2 into `output`.
  auto onePoint = [&](const std::u16string& output) {
    return [this, output](ExporterKovraneTZV& e) {
      EXPECT_EQ(startPass2(e, {4}, output), 1);
      EXPECT_EQ(add(e, 1, 2, 3), 1);
    };
  };
  // The same with a block of 5000 points: more bytes than a block keeps in memory at the end, so
  // that it goes to its block file.
  auto aFullBlock = [&](const std::u16string& output) {
    return [this, output](ExporterKovraneTZV& e) {
      EXPECT_EQ(startPass2(e, {4}, output), 1);
      for (int k = 0; k < 5000; ++k) EXPECT_EQ(add(e, 1, 2, 3), 1);
    };
  };
  auto pass = [](int p, const std::u16string& output) {
    return [p, output](ExporterKovraneTZV& e) {
      e.setPass(p);
      e.startStream(output.c_str());
    };
  };
  auto endStream = [](ExporterKovraneTZV& e) { return e.endStream(); };
  const std::u16string missing = path("missing/out.tzv");
  const struct Case {
    const char* name;
    std::function<void(FailingFileSystem&)> failing;
    std::function<void(ExporterKovraneTZV&)> before;
    std::function<int(ExporterKovraneTZV&)> act;  // the failing call
    std::vector<std::string> told;                // parts of the line
    std::vector<std::string> notTold = {};
  } cases[] = {
      {"missing output folder",
       nullptr,
       onePoint(missing),
       endStream,
       {"Error when creating output stream to file '" + platform::Utf16ToUtf8(missing),
        ": the folder '" + platform::Utf16ToUtf8(path("missing")) + "' does not exist"}},
      {"folder that cannot be written",
       [&](FailingFileSystem& f) { f.open = denied; },
       aFullBlock(out),
       endStream,
       {"Error when creating output stream to file '" + platform::Utf16ToUtf8(out) + ".block.",
        ": the folder " + folder + " cannot be written"}},
      {"full disk",
       [&](FailingFileSystem& f) { f.write = diskFull; },
       aFullBlock(out),
       endStream,
       {": the disk is full (writing '" + platform::Utf16ToUtf8(out) + ".block.0.0.0')"}},
      {"file that cannot be moved into place",
       [&](FailingFileSystem& f) {
         f.rename = denied;
         f.renameTarget = out;
       },
       onePoint(out),
       endStream,
       {"Failed to rename temp container file '" + outText + ".temp' to '" + outText + "': '",
        ".temp' cannot be moved to '" + outText + "': access denied"}},
      {"folder that cannot be synced after the move",
       [&](FailingFileSystem& f) { f.syncFolder = ioError; },
       onePoint(out),
       endStream,
       {": The container file '" + outText + "' is in place, but its folder could not be synced",
        ": syncing the folder " + folder + " failed: other error (Input/output error)"},
       {"cannot be moved", "Failed to rename"}},
      {"too many open files",
       [&](FailingFileSystem& f) { f.read = tooManyOpen; },
       aFullBlock(out),
       endStream,
       {": Invalid length (-1) of block file '" + outText + ".block.0.0.0', pointcount 5000: '" +
        outText + ".block.0.0.0' cannot be opened: other error (Too many open files)"}},
      {"folder removed while the parts are assembled",
       [&](FailingFileSystem& f) {
         f.read = gone;
         f.readFailsAfter = u".temp";
       },
       onePoint(out),
       endStream,
       {": Cannot read from file '" + outText + ".", "' (negative file length): '" + outText + ".",
        "' cannot be opened: path not found (No such file or directory)"}},
      {"refused point, with its number",
       nullptr,
       onePoint(out),
       [&](ExporterKovraneTZV& e) { return add(e, 4, std::nan(""), 5); },
       {"Cannot add point 2 (4.000000,nan,5.000000) to '" + outText +
        "': a coordinate is not a finite number"}},
      {"refused point of pass 1, told as pass 2 tells it",
       nullptr,
       [&](ExporterKovraneTZV& e) {
         e.setPass(1);
         e.startStream(out.c_str());
         EXPECT_EQ(add(e, 1, 2, 3), 1);
       },
       [&](ExporterKovraneTZV& e) { return add(e, 4, std::nan(""), 5); },
       {"Cannot add point 2 (4.000000,nan,5.000000) to '" + outText +
        "': a coordinate is not a finite number"}},
      {"pass 1 without points", nullptr, pass(1, out), endStream, {": pass 1 received no point"}},
      {"pass 2 without points",
       nullptr,
       [&](ExporterKovraneTZV& e) { startPass2(e, {4}, out); },
       endStream,
       {": pass 2 received no point (none was given)"}},
      {"pass 2 of only null points",
       nullptr,
       [&](ExporterKovraneTZV& e) {
         startPass2(e, {4}, out);
         e.addNullPoint();
       },
       endStream,
       {": pass 2 received no point (each was given as a null point"}},
      {"pass 2 without pass 1",
       nullptr,
       [](ExporterKovraneTZV& e) { e.setPass(2); },
       [&](ExporterKovraneTZV& e) { return e.startStream(out.c_str()); },
       {": pass 2 of '" + outText +
        "' has no cell size: no pass 1 of this export received points"}},
      {"start while a stream is open",
       nullptr,
       pass(1, out),
       [&](ExporterKovraneTZV& e) { return e.startStream(out.c_str()); },
       {": the stream of '" + outText + "' is open: end it (ztioEndStream) or discard it"}},
      {"start with an 8-bit path",
       nullptr,
       [](ExporterKovraneTZV& e) { e.setPass(1); },
       [](ExporterKovraneTZV& e) { return e.startStreamA("C:\\out\\x.tzv"); },
       {": an 8-bit output path starts no stream of this exporter"}},
      {"point outside a stream",
       nullptr,
       [](ExporterKovraneTZV& e) { e.setPass(1); },
       [this](ExporterKovraneTZV& e) { return add(e, 1, 2, 3); },
       {": a point outside a started stream"}},
      {"null point outside a stream",
       nullptr,
       [](ExporterKovraneTZV& e) { e.setPass(2); },
       [](ExporterKovraneTZV& e) { return e.addNullPoint(); },
       {": a point outside a started stream"}},
      {"end without a stream",
       nullptr,
       [](ExporterKovraneTZV& e) { e.setPass(1); },
       endStream,
       {": no stream is open to end"}},
      {"build inside a stream",
       nullptr,
       onePoint(out),
       [](ExporterKovraneTZV& e) { return e.buildRMZFile(); },
       {": the stream of '" + outText +
        "' is open: end it (ztioEndStream) before the file is built"}},
      {"no output path",
       nullptr,
       [](ExporterKovraneTZV& e) { e.setPass(2); },
       [](ExporterKovraneTZV& e) { return e.startStream(u""); },
       {": no output path"}},
  };
  for (const Case& c : cases) {
    FailingFileSystem fileSystem;
    if (c.failing) c.failing(fileSystem);
    ExporterKovraneTZV e;
    Peer::setFileSystem(e, &fileSystem);
    c.before(e);
    testing::internal::CaptureStderr();
    const int code = c.act(e);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2) << c.name;
    EXPECT_EQ(std::string(e.getLastErrorA()), kFailure) << c.name;
    EXPECT_THAT(told, StartsWith("PointCloudExporterKovraneTZV: ")) << c.name;
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << c.name << ": " << told;
    EXPECT_EQ(told.back(), '\n') << c.name;
    for (const std::string& part : c.told) EXPECT_THAT(told, HasSubstr(part)) << c.name;
    for (const std::string& part : c.notTold) {
      EXPECT_THAT(told, testing::Not(HasSubstr(part))) << c.name;
    }
  }
}

TEST_F(ExporterTest, AFailedFinishReleasesTheWriterWithItsStorage) {
  // The output folder does not exist: the writer cannot make its files.
  const std::u16string out = path("missing/out.tzv");
  ASSERT_EQ(startPass2({4}, out), 1);
  ASSERT_EQ(add(1, 2, 3), 1);
  EXPECT_EQ(e_.endStream(), 2);
  EXPECT_EQ(error(), kFailure);
  EXPECT_EQ(Peer::writer(e_), nullptr);
  EXPECT_EQ(Peer::storage(e_), nullptr);
  EXPECT_EQ(Peer::currentPoint(e_), nullptr);
  // Points need a new start, which makes a new writer.
  EXPECT_EQ(add(1, 2, 3), 2);
  EXPECT_EQ(e_.startStream(path("next.tzv").c_str()), 1);
  ASSERT_NE(Peer::writer(e_), nullptr);
  EXPECT_EQ(Peer::writer(e_)->getOutputPath(), path("next.tzv"));
  // The open stream is not built; discarded, it goes with its writer and lock.
  EXPECT_EQ(e_.buildRMZFile(), 2);
  EXPECT_NE(Peer::writer(e_), nullptr);
  EXPECT_EQ(e_.discardStream(), 1);
  EXPECT_EQ(Peer::writer(e_), nullptr);
  EXPECT_EQ(Peer::storage(e_), nullptr);
  EXPECT_EQ(e_.buildRMZFile(), 1);
  EXPECT_TRUE(files().empty());
}

TEST_F(ExporterTest, PassZeroLeavesNoBlockFiles) {
  // Without setPass the points stream into the writer's block files; no file comes of it.
  ASSERT_EQ(e_.startStream(path("zero.tzv").c_str()), 1);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(add(k * 10.0, 0, 0), 1);
  // Spill them as the writer does every ten million points.
  for (OutputStreamBlock* block : Peer::writer(e_)->getBlockMap()->values()) block->flush();
  EXPECT_FALSE(files().empty());
  EXPECT_EQ(e_.endStream(), 1);
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(Peer::writer(e_), nullptr);
  EXPECT_EQ(e_.buildRMZFile(), 1);
}

// A line of points 1/128 apart, with every seventh point lifted, for a real estimate.
std::vector<std::array<double, 3>> lineOfPoints(int count) {
  std::vector<std::array<double, 3>> points;
  for (int k = 0; k < count; ++k) points.push_back({k / 128.0, (k % 7) * 0.25, 0.0});
  return points;
}

// Both passes over the points, the host going on past a refused point, as hosts do.
int exportPoints(ExporterKovraneTZV& e, const std::u16string& out,
                 const std::vector<std::array<double, 3>>& points) {
  const uint8_t rgb[3] = {1, 2, 3};
  for (int pass = 1; pass <= 2; ++pass) {
    e.setPass(pass);
    if (e.startStream(out.c_str()) != 1) return 2;
    e.addCloud(4, u"cloud", nullptr, 0, 0);
    for (const auto& p : points) e.addPoint(p.data(), rgb, 0, nullptr, 0);
    if (e.endStream() != 1) return 2;
  }
  return e.buildRMZFile();
}

// What the child `child` writes into the pipe end `readEnd` until it closes it, appended to
// *told; then its exit code (-1 when it died by a signal or cannot be waited for).
int childResult(pid_t child, int readEnd, std::string* told) {
  char buffer[256];
  ssize_t got;
  while ((got = ::read(readEnd, buffer, sizeof buffer)) > 0) told->append(buffer, got);
  ::close(readEnd);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The exit code of an export of 100 points into `out` in a child process that runs as the user
// 65534 when this one runs as root (-1 when the child could not be made or died); *told is what
// the child wrote on standard error.
int exportAsOtherUser(const std::u16string& out, std::string* told) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(pipeEnds[0]);
    ::dup2(pipeEnds[1], 2);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ExporterKovraneTZV e;
    ::_exit(exportPoints(e, out, lineOfPoints(100)));
  }
  ::close(pipeEnds[1]);
  return childResult(child, pipeEnds[0], told);
}

TEST_F(ExporterTest, PassOneRefusesAPointWithoutFiniteCoordinatesAsPassTwoDoes) {
  const std::vector<std::array<double, 3>> points = lineOfPoints(1000);
  ASSERT_EQ(exportPoints(e_, path("clean.tzv"), points), 1);
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::array<double, 3>& bad :
       {std::array<double, 3>{std::nan(""), 0, 0}, std::array<double, 3>{0, -inf, 0},
        std::array<double, 3>{0, 0, inf}}) {
    // The same point first, then in the middle: each pass refuses it with the same line.
    std::vector<std::array<double, 3>> spoiled = points;
    spoiled.insert(spoiled.begin(), bad);
    spoiled.insert(spoiled.begin() + 500, bad);
    ExporterKovraneTZV e;
    testing::internal::CaptureStderr();
    ASSERT_EQ(exportPoints(e, path("spoiled.tzv"), spoiled), 1);
    const std::string told = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(told.substr(at, end - at));
    }
    // Each pass names the points by their place in the stream, then tells how many it refused.
    ASSERT_EQ(lines.size(), 6u) << told;
    EXPECT_THAT(lines[0], StartsWith("PointCloudExporterKovraneTZV: Cannot add point 1 ("));
    EXPECT_THAT(lines[1], StartsWith("PointCloudExporterKovraneTZV: Cannot add point 501 ("));
    EXPECT_EQ(lines[2], "PointCloudExporterKovraneTZV: 2 of the 1002 points given to '" +
                            platform::Utf16ToUtf8(path("spoiled.tzv")) + "' were refused");
    EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), Lines(lines.begin(), lines.begin() + 3));
    // The refused points take no part in the estimate: the file is the one without them.
    EXPECT_EQ(test_support::ReadFile(folder_ / "spoiled.tzv"),
              test_support::ReadFile(folder_ / "clean.tzv"));
    fs::remove(folder_ / "spoiled.tzv");
  }
}

TEST_F(ExporterTest, ASecondExportOfANameFailsAtOnceAndTouchesNoneOfTheFirstsFiles) {
  const std::u16string out = path("out.tzv");
  const std::string outText = platform::Utf16ToUtf8(out);
  const std::vector<std::array<double, 3>> points = lineOfPoints(1000);
  ExporterKovraneTZV reference;
  ASSERT_EQ(exportPoints(reference, path("reference.tzv"), points), 1);

  // The first export is in pass 2, its block files written.
  const uint8_t rgb[3] = {1, 2, 3};
  e_.setPass(1);
  ASSERT_EQ(e_.startStream(out.c_str()), 1);
  e_.addCloud(4, u"cloud", nullptr, 0, 0);
  for (const auto& p : points) ASSERT_EQ(e_.addPoint(p.data(), rgb, 0, nullptr, 0), 1);
  ASSERT_EQ(e_.endStream(), 1);
  e_.setPass(2);
  ASSERT_EQ(e_.startStream(out.c_str()), 1);
  e_.addCloud(4, u"cloud", nullptr, 0, 0);
  for (const auto& p : points) ASSERT_EQ(e_.addPoint(p.data(), rgb, 0, nullptr, 0), 1);
  for (OutputStreamBlock* block : Peer::writer(e_)->getBlockMap()->values()) block->flush();
  const std::map<std::string, std::string> before = snapshot();
  EXPECT_TRUE(before.count("out.tzv.lock"));

  // The second fails at the start of each pass, and whatever its host goes on to call.
  ExporterKovraneTZV second;
  for (int pass = 1; pass <= 2; ++pass) {
    second.setPass(pass);
    testing::internal::CaptureStderr();
    EXPECT_EQ(second.startStream(out.c_str()), 2) << pass;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PointCloudExporterKovraneTZV: the file '" + outText +
                  "' is being written by another export (its lock file '" + outText +
                  ".lock' is held)\n");
    EXPECT_EQ(std::string(second.getLastErrorA()), kFailure);
    testing::internal::CaptureStderr();
    second.addPoint(points[0].data(), rgb, 0, nullptr, 0);
    second.endStream();
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(second.buildRMZFile(), 1);
  EXPECT_EQ(snapshot(), before);

  // The first ends as it would alone, and leaves only its file; the name is free again.
  ASSERT_EQ(e_.endStream(), 1);
  EXPECT_EQ(e_.buildRMZFile(), 1);
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(test_support::ReadFile(folder_ / "out.tzv"),
            test_support::ReadFile(folder_ / "reference.tzv"));
  EXPECT_EQ(exportPoints(second, out, points), 1);
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(ExporterTest, AnExportThatEndsWithoutAFileFreesTheName) {
  const std::u16string out = path("out.tzv");
  const std::vector<std::array<double, 3>> points = lineOfPoints(1000);
  const uint8_t rgb[3] = {1, 2, 3};
  // Ends of an export: a pass 1 that fails, a pass 2 that fails, a stream of pass 0, a discard
  // of pass 2 after a refused build, a discard between the passes, a destroyed exporter, a
  // reset.
  const std::vector<std::function<void(ExporterKovraneTZV&)>> ends = {
      [&](ExporterKovraneTZV& e) {
        e.setPass(1);
        e.startStream(out.c_str());
        EXPECT_EQ(e.endStream(), 2);
      },
      [&](ExporterKovraneTZV& e) {
        e.setPass(2);
        e.startStream(out.c_str());
        EXPECT_EQ(e.endStream(), 2);
      },
      [&](ExporterKovraneTZV& e) {
        e.startStream(out.c_str());
        e.addPoint(points[0].data(), rgb, 0, nullptr, 0);
        EXPECT_EQ(e.endStream(), 1);
      },
      [&](ExporterKovraneTZV& e) {
        EXPECT_EQ(startPass2(e, {4}, out), 1);
        e.addPoint(points[0].data(), rgb, 0, nullptr, 0);
        EXPECT_EQ(e.buildRMZFile(), 2);
        EXPECT_EQ(e.discardStream(), 1);
      },
      [&](ExporterKovraneTZV& e) {
        // Between the passes the export holds its lock; a discard gives it up.
        e.setPass(1);
        e.startStream(out.c_str());
        for (const auto& p : points) e.addPoint(p.data(), rgb, 0, nullptr, 0);
        EXPECT_EQ(e.endStream(), 1);
        EXPECT_EQ(e.discardStream(), 1);
      },
      [&](ExporterKovraneTZV&) {
        // An exporter destroyed in the middle of pass 2.
        ExporterKovraneTZV destroyed;
        EXPECT_EQ(startPass2(destroyed, {4}, out), 1);
        for (const auto& p : points) destroyed.addPoint(p.data(), rgb, 0, nullptr, 0);
        for (OutputStreamBlock* block : Peer::writer(destroyed)->getBlockMap()->values())
          block->flush();
      },
      [&](ExporterKovraneTZV& e) {
        e.setPass(1);
        e.startStream(out.c_str());
        e.reset();
      },
  };
  for (size_t i = 0; i < ends.size(); ++i) {
    ExporterKovraneTZV first;
    testing::internal::CaptureStderr();
    ends[i](first);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(files(), std::vector<std::string>{}) << i;
    ExporterKovraneTZV next;
    EXPECT_EQ(exportPoints(next, out, points), 1) << i;
    fs::remove(folder_ / "out.tzv");
  }
}

// A helper process exporting into `out`, stopped in pass 2 with its block files written. Its
// standard error is this process's.
class Holder {
 public:
  explicit Holder(const fs::path& out) {
    platform::ProcessOptions options;
    options.arguments = {platform::FromHostPath(KOVRANE_TZV_EXPORT_HOLDER),
                         platform::Utf8ToUtf16(out.string()), u"1000"};
    options.pipeStdin = options.pipeStdout = true;
    const platform::Status status = platform::Env::Default()->StartProcess(options, &process_);
    EXPECT_TRUE(status.ok()) << status.ToString();
  }
  // Its standard output up to the first line end, "writing" once it holds its block files.
  std::string firstLine() {
    std::string text;
    char buffer[64];
    size_t got = 0;
    while (text.find('\n') == std::string::npos &&
           process_->StdoutPipe()->Read(buffer, sizeof buffer, &got).ok() && got > 0) {
      text.append(buffer, got);
    }
    return text.substr(0, text.find('\n'));
  }
  // Lets it go on (its input ends); its exit code.
  std::optional<int32_t> finish() {
    process_->StdinPipe()->Close();
    EXPECT_EQ(process_->Wait(-1), platform::WaitResult::kExited);
    return process_->ExitCode();
  }
  platform::Process* process() { return process_.get(); }

 private:
  std::unique_ptr<platform::Process> process_;
};

TEST_F(ExporterTest, TwoProcessesExportingOneName) {
  const fs::path out = folder_ / "out.tzv";
  const std::string outText = platform::Utf16ToUtf8(platform::FromHostPath(out.string()));
  // The file one export makes alone.
  Holder alone(folder_ / "alone.tzv");
  ASSERT_EQ(alone.firstLine(), "writing");
  ASSERT_EQ(alone.finish(), 0);
  const std::string reference = test_support::ReadFile(folder_ / "alone.tzv");
  fs::remove(folder_ / "alone.tzv");

  Holder first(out);
  ASSERT_EQ(first.firstLine(), "writing");
  const std::map<std::string, std::string> before = snapshot();
  testing::internal::CaptureStderr();
  Holder second(out);
  EXPECT_EQ(second.firstLine(), "");
  EXPECT_EQ(second.finish(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PointCloudExporterKovraneTZV: the file '" + outText +
                "' is being written by another export (its lock file '" + outText +
                ".lock' is held)\n");
  EXPECT_EQ(snapshot(), before);
  ASSERT_EQ(first.finish(), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"out.tzv"});
  EXPECT_EQ(test_support::ReadFile(out), reference);

  // An export killed with -9 leaves its lock file and block files; the next one is not blocked
  // and leaves only its file.
  fs::remove(out);
  Holder killed(out);
  ASSERT_EQ(killed.firstLine(), "writing");
  ASSERT_TRUE(killed.process()->Kill().ok());
  EXPECT_EQ(killed.process()->Wait(-1), platform::WaitResult::kExited);
  EXPECT_TRUE(fs::exists(folder_ / "out.tzv.lock"));
  Holder next(out);
  ASSERT_EQ(next.firstLine(), "writing");
  ASSERT_EQ(next.finish(), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"out.tzv"});
  EXPECT_EQ(test_support::ReadFile(out), reference);
}

// What stands under "<output>.lock" that is no lock file refuses the export at the start of its
// first pass with the reason, and nothing of the output is made; the thing stays as it was.
TEST_F(ExporterTest, ALockFileNameThatLeadsToNoLockFileRefusesTheExport) {
  fs::create_directory(folder_ / "victim");
  test_support::WriteFile(folder_ / "victim" / "existing.txt", "kept");
  const std::vector<std::array<double, 3>> points = lineOfPoints(1000);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "it is a FIFO"},
      {"link to missing",
       [this](const fs::path& p) { fs::create_symlink(folder_ / "victim" / "created.txt", p); },
       "it is a symbolic link"},
      {"link to existing",
       [this](const fs::path& p) { fs::create_symlink(folder_ / "victim" / "existing.txt", p); },
       "it is a symbolic link"},
      {"file with content", [](const fs::path& p) { test_support::WriteFile(p, "data"); },
       "it is a file with content"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "s" + std::to_string(i++) + ".tzv";
    const std::u16string out = path(name);
    c.make(folder_ / (name + ".lock"));
    const std::map<std::string, std::string> before = entries();
    ExporterKovraneTZV e;
    testing::internal::CaptureStderr();
    EXPECT_EQ(exportPoints(e, out, points), 2);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(e.getLastErrorA()), kFailure);
    // The first pass is refused; the host's second try at pass 2 the same way.
    const std::string line = "PointCloudExporterKovraneTZV: the lock file '" +
                             platform::Utf16ToUtf8(out) + ".lock' cannot be used: " + c.reason +
                             "\n";
    EXPECT_EQ(told, line);
    e.setPass(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.startStream(out.c_str()), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(entries(), before);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "victim" / "created.txt")));
  EXPECT_EQ(test_support::ReadFile(folder_ / "victim" / "existing.txt"), "kept");
}

// In a folder that everyone may write, a lock file of mode 0000 planted by another user refuses
// the export (it cannot be opened) instead of switching the lock off. Root opens any file, so a
// process that runs as root tries it as another user.
TEST_F(ExporterTest, APlantedLockFileThatCannotBeOpenedRefusesTheExport) {
  const fs::path shared = folder_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  test_support::WriteFile(shared / "o.tzv.lock", "");
  fs::permissions(shared / "o.tzv.lock", fs::perms::none);
  fs::permissions(folder_, fs::perms::others_exec, fs::perm_options::add);
  const std::u16string out = platform::FromHostPath((shared / "o.tzv").string());
  std::string told;
  EXPECT_EQ(exportAsOtherUser(out, &told), 2);
  EXPECT_EQ(told, "PointCloudExporterKovraneTZV: the lock file '" + platform::Utf16ToUtf8(out) +
                      ".lock' cannot be used: it cannot be opened or locked: access denied "
                      "(Permission denied)\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(shared)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"o.tzv.lock"});
}

// Another user who may write the output folder (a group folder) puts links to the exporting
// user's private files at the names of the export's parts and of its output: the export makes
// its own files in their place, and leaves the private files as they were and its output as the
// file it made.
TEST_F(ExporterTest, LinksPlantedAtThePartNamesAreReplacedNotWrittenThrough) {
  const std::vector<std::array<double, 3>> points = lineOfPoints(1000);
  fs::create_directory(folder_ / "reference");
  ASSERT_EQ(exportPoints(e_, path("reference/out.tzv"), points), 1);
  const std::string reference = test_support::ReadFile(folder_ / "reference" / "out.tzv");
  fs::remove_all(folder_ / "reference");
  const fs::path vault = folder_ / "vault";
  fs::create_directory(vault);
  fs::permissions(vault, fs::perms::owner_all);
  std::vector<fs::path> secrets;
  for (const char* suffix :
       {"", ".temp", ".file", ".0.directory", ".0.geometry.data", ".1.tile.directory"}) {
    secrets.push_back(vault / ("secret" + std::to_string(secrets.size()) + ".kmx"));
    test_support::WriteFile(secrets.back(), "private");
    fs::permissions(secrets.back(), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(secrets.back(), folder_ / ("out.tzv" + std::string(suffix)));
  }
  ExporterKovraneTZV e;
  EXPECT_EQ(exportPoints(e, path("out.tzv"), points), 1);
  std::vector<std::string> names = files();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.tzv", "vault"}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_ / "out.tzv")));
  EXPECT_EQ(test_support::ReadFile(folder_ / "out.tzv"), reference);
  for (const fs::path& secret : secrets) {
    EXPECT_EQ(test_support::ReadFile(secret), "private") << secret;
  }
}

// In a folder that everyone may write (mode 1777) a part name held by another user refuses the
// export with its cause, and nothing that name leads to is changed. Root may replace anything,
// so the export runs as another user and root plants the name.
TEST_F(ExporterTest, InAStickyFolderAPartNameHeldByAnotherUserRefusesTheExport) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path shared = folder_ / "shared";
  const fs::path vault = folder_ / "vault";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory(vault);
  test_support::WriteFile(vault / "secret.kmx", "private");
  ASSERT_EQ(::chown(vault.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((vault / "secret.kmx").c_str(), 65534, 65534), 0);
  fs::permissions(vault, fs::perms::owner_all);
  fs::permissions(folder_, fs::perms::others_exec, fs::perm_options::add);
  std::vector<std::string> planted;
  for (const char* suffix : {"", ".temp", ".file", ".0.directory", ".0.geometry.definition",
                             ".0.geometry.data", ".0.tile.directory", ".0.block.directory"}) {
    planted.push_back("o.tzv" + std::string(suffix));
    fs::create_symlink(vault / "secret.kmx", shared / planted.back());
  }
  const std::u16string out = platform::FromHostPath((shared / "o.tzv").string());
  std::string told;
  EXPECT_EQ(exportAsOtherUser(out, &told), 2);
  EXPECT_THAT(told, HasSubstr("Error when creating output stream to file '" +
                              platform::Utf16ToUtf8(out) + ".0."));
  EXPECT_THAT(told, HasSubstr("' cannot be written"));
  EXPECT_EQ(test_support::ReadFile(vault / "secret.kmx"), "private");
  // The planted links stay; the parts made before the failure stay as the export's own files.
  for (const std::string& name : planted) EXPECT_TRUE(fs::is_symlink(shared / name)) << name;
  for (const auto& entry : fs::directory_iterator(shared)) {
    if (fs::is_symlink(entry.path())) continue;
    EXPECT_TRUE(fs::is_regular_file(entry.path())) << entry.path();
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::others_write, fs::perms::none);
    struct stat st;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << entry.path();
  }
}

// An export whose output is named "o.tzv.lock" replaces the lock file of a running export of
// "o.tzv": a third export of "o.tzv" is still refused, and neither end deletes the other's file.
TEST_F(ExporterTest, AFileThatReplacedTheLockFileIsNotDeletedAtTheEnd) {
  const fs::path out = folder_ / "o.tzv";
  const std::vector<std::array<double, 3>> points = lineOfPoints(1000);
  Holder first(out);
  ASSERT_EQ(first.firstLine(), "writing");
  ExporterKovraneTZV second;
  ASSERT_EQ(exportPoints(second, path("o.tzv.lock"), points), 1);
  const std::string secondFile = test_support::ReadFile(folder_ / "o.tzv.lock");
  ExporterKovraneTZV third;
  testing::internal::CaptureStderr();
  EXPECT_EQ(exportPoints(third, path("o.tzv"), points), 2);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("o.tzv.lock' cannot be used: it is a file with content"));
  ASSERT_EQ(first.finish(), 0);
  EXPECT_EQ(test_support::ReadFile(folder_ / "o.tzv.lock"), secondFile);
  std::vector<std::string> names = files();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"o.tzv", "o.tzv.lock"}));
}

// Several processes start an export of one name at once: one writes, every other is refused
// with the held line and touches nothing; then the name is free.
TEST_F(ExporterTest, SeveralProcessesRacingForOneName) {
  const fs::path out = folder_ / "out.tzv";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::internal::CaptureStderr();
    std::vector<std::unique_ptr<Holder>> holders;
    for (int k = 0; k < 5; ++k) holders.push_back(std::make_unique<Holder>(out));
    int writing = 0;
    std::vector<Holder*> writers;
    for (auto& holder : holders) {
      if (holder->firstLine() == "writing") {
        ++writing;
        writers.push_back(holder.get());
      }
    }
    EXPECT_EQ(writing, 1);
    for (auto& holder : holders) {
      if (std::find(writers.begin(), writers.end(), holder.get()) == writers.end()) {
        EXPECT_EQ(holder->finish(), 1);
      }
    }
    for (Holder* writer : writers) EXPECT_EQ(writer->finish(), 0);
    const std::string told = testing::internal::GetCapturedStderr();
    size_t refusals = 0;
    for (size_t at = told.find("is being written by another export"); at != std::string::npos;
         at = told.find("is being written by another export", at + 1)) {
      ++refusals;
    }
    EXPECT_EQ(refusals, 4u) << told;
    EXPECT_EQ(files(), std::vector<std::string>{"out.tzv"});
    fs::remove(out);
  }
}

// The holder program run to its end in a child allowed one process of its user (the user nobody
// where this runs as root), so that no thread can be started: its exit code, and its standard
// error in *told.
int RunHolderWithoutThreads(const fs::path& out, std::string* told) {
  // The leak check of a sanitizer build needs a thread of its own at exit.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("ASAN_OPTIONS=", 0) != 0) environment.push_back(*entry);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                        ":detect_leaks=0");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = KOVRANE_TZV_EXPORT_HOLDER;
  const std::string output = out.string();
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(output.c_str()),
                        const_cast<char*>("1000"), nullptr};
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int none = ::open("/dev/null", O_RDWR);
    ::dup2(none, 0);
    ::dup2(none, 1);
    ::dup2(pipeEnds[1], 2);
    ::close(pipeEnds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(4);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(5);
  }
  ::close(pipeEnds[1]);
  return childResult(child, pipeEnds[0], told);
}

// Under a limit that lets no thread start, an export runs on the caller alone, says so, and
// writes the file an export with every thread writes.
TEST_F(ExporterTest, AnExportUnderAProcessLimitRunsOnTheThreadsItHas) {
  Holder threaded(folder_ / "threaded.tzv");
  ASSERT_EQ(threaded.firstLine(), "writing");
  ASSERT_EQ(threaded.finish(), 0);
  fs::permissions(folder_, fs::perms::all);
  std::string told;
  ASSERT_EQ(RunHolderWithoutThreads(folder_ / "limited.tzv", &told), 0) << told;
  if (platform::UsableCpuCount() > 1) {
    EXPECT_THAT(told, HasSubstr("threads could not be started (Resource temporarily "
                                "unavailable); the work runs on 1\n"));
  }
  EXPECT_EQ(test_support::ReadFile(folder_ / "limited.tzv"),
            test_support::ReadFile(folder_ / "threaded.tzv"));
}

// A writer that lost points (its block buffers ran out of memory) ends the stream: its later
// points are refused without a line each, its end fails with the first cause again, no file nor
// block file is left, and the name is free for the next export.
TEST_F(ExporterTest, AWriterFailureRefusesTheRestOfTheStreamWithTheFirstCause) {
  const std::u16string out = path("out.tzv");
  for (int failAt : {2, 40}) {
    SCOPED_TRACE(failAt);
    ExporterKovraneTZV e;
    ASSERT_EQ(startPass2(e, {}, out), 1);
    e.addCloud(4, u"cloud", nullptr, 0, 0);
    Peer::writer(e)->setBlockBufferPool(std::make_unique<tzv_test::FailingBufferPool>(failAt));
    testing::internal::CaptureStderr();
    int refused = 0, firstRefused = -1;
    uint32_t state = 7;
    for (int i = 0; i < 400000; ++i) {
      state = state * 1664525u + 1013904223u;
      if (add(e, (state >> 8) % 20000 * 0.01, (state >> 3) % 20000 * 0.01, 0.0) == 2) {
        if (firstRefused < 0) firstRefused = i;
        ++refused;
      }
    }
    const std::string told = testing::internal::GetCapturedStderr();
    // The writer's thread fails while the caller goes on: the failure comes out of a later point
    // or, when it came with the last points, out of the end, which fails with it either way.
    if (firstRefused >= 0) {
      EXPECT_EQ(refused, 400000 - firstRefused);
      EXPECT_EQ(std::string(e.getLastErrorA()), kFailure);
    } else {
      EXPECT_EQ(told, "");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.endStream(), 2);
    const std::string atEnd = testing::internal::GetCapturedStderr();
    if (firstRefused >= 0) {
      EXPECT_EQ(atEnd, told);
    }
    EXPECT_THAT(atEnd, StartsWith("PointCloudExporterKovraneTZV: "));
    EXPECT_THAT(atEnd, HasSubstr("std::bad_alloc"));
    EXPECT_EQ(std::count(atEnd.begin(), atEnd.end(), '\n'), 1) << atEnd;
    EXPECT_EQ(e.buildRMZFile(), 1);
    EXPECT_EQ(files(), std::vector<std::string>{});
    ExporterKovraneTZV next;
    EXPECT_EQ(exportPoints(next, out, lineOfPoints(1000)), 1);
    fs::remove(folder_ / "out.tzv");
  }
}

// Refused points are named, the first ten of a stream, by their place in it; the end of the
// stream tells how many were refused, and fails, leaving no file, when at most one point was
// taken.
TEST_F(ExporterTest, RefusedPointsAreCountedAndAStreamLeftWithOnePointFails) {
  const std::u16string out = path("r.tzv");
  const std::string quotedOut = "'" + platform::Utf16ToUtf8(out) + "'";
  struct Case {
    int finite;  // points first, then `bad` points that overflowed to infinity
    int bad;
    int code;
    std::string end;  // the last line
  };
  const Case cases[] = {
      {1, 30, 2,
       "only 1 point could be taken: 30 of the 31 points given to " + quotedOut + " were refused"},
      {0, 3, 2,
       "only 0 points could be taken: 3 of the 3 points given to " + quotedOut + " were refused"},
      {500, 20, 1,
       "20 of the 520 points given to " + quotedOut +
           " were refused (the first 10 are named above)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    std::vector<std::array<double, 3>> points = lineOfPoints(c.finite);
    for (int k = 0; k < c.bad; ++k) points.push_back({1e308 * 10, 0, 0});
    ExporterKovraneTZV e;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(exportPoints(e, out, points), c.code);
    const std::string printed = testing::internal::GetCapturedStdout();
    const Lines told = linesOf(testing::internal::GetCapturedStderr());
    // Standard output holds the notice of a failed check for the first point the writer refused
    // (pass 2), not a line for each.
    EXPECT_EQ(printed, c.code == 1 ? "Calling wide2narrow method\n" : "");
    const int named = std::min(c.bad, 10);
    ASSERT_GE(told.size(), static_cast<size_t>(named) + 1);
    for (int k = 0; k < named; ++k) {
      EXPECT_THAT(told[static_cast<size_t>(k)],
                  StartsWith("PointCloudExporterKovraneTZV: Cannot add point " +
                             std::to_string(c.finite + k + 1) + " (inf,"));
    }
    EXPECT_EQ(told[static_cast<size_t>(named)], "PointCloudExporterKovraneTZV: " + c.end);
    if (c.code == 1) {
      EXPECT_EQ(files(), Lines{"r.tzv"});
    } else {
      EXPECT_EQ(told.size(), static_cast<size_t>(named) + 1);
      EXPECT_EQ(files(), Lines{});
    }
    fs::remove(folder_ / "r.tzv");
  }
}

// A discarded stream leaves nothing of the export: no block file, no lock file; what pass 1
// found stays for a new start of pass 2.
TEST_F(ExporterTest, ADiscardedStreamLeavesNoFile) {
  const std::vector<std::array<double, 3>> points = lineOfPoints(1000);
  const std::u16string out = path("d.tzv");
  const uint8_t rgb[3] = {1, 2, 3};
  e_.setPass(1);
  ASSERT_EQ(e_.startStream(out.c_str()), 1);
  e_.addCloud(4, u"cloud", nullptr, 0, 0);
  for (const auto& p : points) ASSERT_EQ(e_.addPoint(p.data(), rgb, 0, nullptr, 0), 1);
  ASSERT_EQ(e_.endStream(), 1);
  e_.setPass(2);
  ASSERT_EQ(e_.startStream(out.c_str()), 1);
  e_.addCloud(4, u"cloud", nullptr, 0, 0);
  for (const auto& p : points) ASSERT_EQ(e_.addPoint(p.data(), rgb, 0, nullptr, 0), 1);
  for (OutputStreamBlock* block : Peer::writer(e_)->getBlockMap()->values()) block->flush();
  EXPECT_GT(files().size(), 1u);  // the lock file and the block files
  EXPECT_EQ(e_.discardStream(), 1);
  EXPECT_EQ(files(), Lines{});
  EXPECT_EQ(add(1, 2, 3), 2);
  // The same export goes on from pass 2 and gives the file an export in one go gives.
  ASSERT_EQ(e_.startStream(out.c_str()), 1);
  e_.addCloud(4, u"cloud", nullptr, 0, 0);
  for (const auto& p : points) ASSERT_EQ(e_.addPoint(p.data(), rgb, 0, nullptr, 0), 1);
  ASSERT_EQ(e_.endStream(), 1);
  ExporterKovraneTZV reference;
  ASSERT_EQ(exportPoints(reference, path("ref.tzv"), points), 1);
  EXPECT_TRUE(test_support::ReadFile(folder_ / "d.tzv") ==
              test_support::ReadFile(folder_ / "ref.tzv"));
}

}  // namespace
