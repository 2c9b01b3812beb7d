// ExporterKovraneTZV: the exporter of the plug-in "PointCloudExporterKovraneTZVR02.dll". It takes
// two passes over the same stream of clouds and points:
//   pass 1  every point goes to the tile-size estimate; endStream keeps the level-0 cell size;
//   pass 2  startStream makes the TZV writer over file storage (cell size from pass 1, 0.3 when it
//           gave none; CRS text = the EPSG code in decimal, empty below 0) and announces the
//           attributes the clouds of pass 1 carried; every point goes through the writer;
//           endStream has the writer build and assemble the file and, on success, resets the
//           exporter to its start state.
// A pass other than 1 and 2 (no setPass) streams like pass 2 but writes no file; its endStream
// deletes the block files the writer spilled. Every failure is code 2 with the one text
// kFailureText. Errors the writer, the estimate or the storage raise are caught here and become
// that failure too; after a pass 2 that failed, the writer is released together with its storage.
// The cause of every failure (a refused point with its number, a writer error, and for a file
// operation that failed: an output folder that does not exist or cannot be written, a full disk,
// a file that cannot be opened with the system's reason) goes to standard error as one line
// "PointCloudExporterKovraneTZV: <cause>". Pass 1 refuses a point without finite coordinates
// with the text of pass 2. A refused point leaves the stream as it was; any other failure of the
// writer or the estimate while it takes points (memory, an append or a flush that failed)
// refuses the stream's later points (code 2, no line) and fails its end with that first cause
// again, so that no file is made without the points it lost.
// From the start of a stream that names the output until the export ends, the exporter holds
// the lock of the lock file "<output>.lock" (deleted at the end): a second export of that name,
// in this process or another, fails at its start and touches none of the first's files. The
// kernel drops the lock of a process that dies; the lock file it leaves does not block. A name
// "<output>.lock" that leads to anything but an empty regular file (a folder, a link, a FIFO, a
// file with content or one that cannot be opened) refuses the export at its start as well, with
// the reason; the lock file is deleted at the end only while it is the one that was locked.
// Calls that cannot do what they name fail (code 2, one line): a start while a stream is open
// (end or discard it first), the start of pass 2 when no pass 1 of this export received points
// (there is no cell size for the writer), a start with an 8-bit path, points or null points
// outside a started stream (one line until the next start), an end without an open stream, a
// build while a stream is open. discardStream drops the open stream with everything the export
// made for it (the estimate, the writer with its block files, the lock and its file); the cell
// size and flags of an ended pass 1 stay for a new start of pass 2.
// Points are numbered by their place in the stream (null points included). Of the points a
// stream refuses, the first kNamedRefusals are told one line each; the end of such a stream
// tells how many it refused, and fails when at most one point was taken.
// One thread drives an exporter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/halvorn_system_storage/file_storage.h>
#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

namespace platform {
class Env;
class FileLock;
}  // namespace platform

namespace halvorn_pointcloud_format_tzv {

class ExporterKovraneTZVPeer;

class ExporterKovraneTZV final : public PointCloudExporterBase {
 public:
  static constexpr const char16_t* kModuleName = u"PointCloudExporterKovraneTZV";
  static constexpr const char16_t* kExtension = u"tzv";
  static constexpr const char* kFailureText =
      "Failed to create RMZ file. Check output file path is valid and accessible";
  // Positions in the attribute table.
  enum AttributePosition {
    kColor = 0,
    kIntensity = 1,
    kClassification = 2,
    kNormalX = 3,
    kNormalY = 4,
    kNormalZ = 5
  };
  // The cell size of the writer when pass 1 gave none.
  static constexpr double kDefaultCellSize = 0.3;
  // The tile-size estimate's base tile size.
  static constexpr double kBaseTileSize = 0.125;
  // Refused points of one stream that are told one line each.
  static constexpr int64_t kNamedRefusals = 10;

  // In the start state, both error texts empty.
  ExporterKovraneTZV();
  ~ExporterKovraneTZV() override;

  void reset() override;
  int startStream(const char16_t* path) override;
  // Starts nothing: 2.
  int startStreamA(const char* path) override;
  int endStream() override;
  int discardStream() override;
  int addCloud(uint32_t cloudFlags, const char16_t* name, const double* transform, int32_t value1,
               uint32_t value2) override;
  int addPoint(const double xyz[3], const uint8_t rgb[3], int16_t intensity, const float normal[3],
               uint8_t classification) override;
  int addNullPoint() override;
  // Returns 1 and changes nothing, the last error texts included.
  int setMetaTagA(const char* name, const char* value) override;
  // Releases the storage (and a writer still held with it); returns 1. 2 while a stream is open.
  int buildRMZFile() override;
  const char16_t* getExporter() override { return kModuleName; }
  const char16_t* getExporterFileExtension() override { return kExtension; }
  int getNumExporterPasses() override { return 2; }

  // The estimate or the writer, made when there is none (the writer is none for an empty path).
  TileSizeEstimate* getTileSizeEstimate();
  TZVWriter* getWriter();
  // A new writer over a new storage (both held); none for an empty output path.
  TZVWriter* createWriter();
  // Pass 2: the attributes of the pass-1 flags into the table, the writer and the point list,
  // and a new current point. 1, or 2 with the failure text when anything raised (the table, list
  // and point are then released).
  int prepareAttributes();
  // Stores the attribute (taking it) at the position, growing the table with empty entries; the
  // attribute held there before is deleted unless it is the same.
  void setAttribute(int position, PointAttribute* attribute);
  // Deletes every attribute of the table and empties it (a writer holding them goes first).
  void clearAttributes();
  // Each takes the object and deletes the one held before unless it is the same.
  void setAttributeList(AList<PointAttribute*>* list);
  void setCurrentPoint(CloudPoint* point);

 private:
  friend class ExporterKovraneTZVPeer;  // tests
  class CauseRecordingEnv;
  // Closes the storage's files before deleting it.
  struct StorageDeleter {
    void operator()(FileStorage* storage) const;
  };

  // Code 2 with the failure text; the cause goes to standard error.
  int fail(const std::string& cause);
  // Inside a catch block: the error in flight, with the failed file operation behind it when
  // the storage saw one.
  std::string raisedCause();
  // fail() with raisedCause().
  int failRaised();
  // fail() for a failure after which the stream cannot give its result (the writer lost points,
  // the estimate a point): the stream's later points are refused without a line, and its end
  // fails with this cause again.
  int failStream(const std::string& cause);
  // A point given outside a started stream: 2, told once until the next start.
  int refuseOutsideStream();
  // A point the stream refuses for `cause`: 2, told while fewer than kNamedRefusals were.
  int refusePoint(const std::string& cause);
  // Writes one line "PointCloudExporterKovraneTZV: <text>" on standard error.
  static void tell(const std::string& text);
  // At the end of a stream that refused points: the failure when at most one was taken (the
  // stream is then dropped), else 1 after a line with the count.
  int endRefusals();
  // Begins a stream of `path`.
  void openStream(std::u16string_view path);
  // Releases what a failed stream holds (the estimate, the writer with its block files, the
  // lock) and forgets its failure.
  void dropFailedStream();
  // endStream of a failed stream.
  int endFailedStream();
  // addPoint of pass 1, at the transformed position.
  int addToEstimate(const double p[3]);
  int startEstimate();
  int refuseNotFinite(const double p[3]);
  int endPass1();
  int endEstimate();
  int endPass2();
  // Takes the lock of `path`'s lock file unless held already, releasing a writer and a lock of
  // another name first. False, with the failure set, when another export holds it or the name
  // leads to what cannot be a lock file (a folder, a link, a FIFO, a file with content, one that
  // cannot be opened); true also when the lock file cannot be made in a missing or read-only
  // folder (the export then fails where it makes its own files).
  bool lockOutput(std::u16string_view path);
  void releaseOutputLock();
  // The table's attribute at the position when it has one.
  PointAttribute* attributeAt(int position) const;
  void addToWriter(int position, std::unique_ptr<PointAttribute> attribute);
  void appendToList(PointAttribute* attribute);
  // Where the table's attributes lie in the record values, which become zero.
  void placeRecordValues();
  // Deletes the writer and the storage (closing its files). With `discardBlocks`, the block
  // files of a begun writer are deleted first.
  void releaseWriter(bool discardBlocks);
  void releaseOwnObjects();

  // Declared so that each object goes before what it refers to: the point before its attribute
  // list, the writer before its storage and the attributes it was given, the storage before the
  // file system it works through.
  // The lock goes last, after every file of the export.
  std::unique_ptr<platform::FileLock> outputLock_;
  std::u16string lockedPath_;
  std::vector<std::unique_ptr<PointAttribute>> attributeTable_;
  // The file system under the storage; tests put a failing one in its place.
  platform::Env* hostEnv_;
  std::unique_ptr<CauseRecordingEnv> storageEnv_;
  std::unique_ptr<FileStorage, StorageDeleter> storage_;
  std::unique_ptr<TZVWriter> writer_;
  std::unique_ptr<TileSizeEstimate> estimate_;
  std::unique_ptr<AList<PointAttribute*>> attributeList_;
  // Made with the attributes: a stream whose start prepared them has one. The points' values go
  // to the writer as record bytes instead (recordValues_).
  std::unique_ptr<CloudPoint> currentPoint_;
  // The values of pass 2's current point as its record holds them (with room for a word past
  // them), and where each attribute of the table lies in them (-1 for none).
  std::vector<uint8_t> recordValues_;
  int valueAt_[kNormalZ + 1] = {-1, -1, -1, -1, -1, -1};
  // The path of pass 1's stream, for the texts of refused points.
  std::u16string pass1Path_;
  double estimatedCellSize_ = 0.0;
  uint32_t pass1Flags_ = 0;
  bool estimateStarted_ = false;
  bool writerStarted_ = false;
  // The cause of the failure that ended this stream's intake (see failStream); empty otherwise.
  std::string streamFailure_;
  // A stream is started and not yet ended or discarded; its path.
  bool streamOpen_ = false;
  std::u16string streamPath_;
  // Points given to the open stream (null points included), refused, and given as null points.
  int64_t givenPoints_ = 0;
  int64_t refusedPoints_ = 0;
  int64_t nullPoints_ = 0;
  // A point outside a stream was told since the last start.
  bool toldOutside_ = false;
  // A pass 1 of this export ended after receiving points: pass 2 has its cell size (0.3 when
  // the estimate found none).
  bool pass1SawPoints_ = false;
};

}  // namespace halvorn_pointcloud_format_tzv
