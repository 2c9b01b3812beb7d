// Import batches of RMZFormatsR02 (namespace zt_formats): the scans to convert, the folders and
// patterns to search for more, the output name, the options that become group and cloud flags
// and exporter settings, the caller's progress and error sink, and the state of a running
// conversion (output names, progress, errors, the files written, cancel).
//
// Texts a batch stores (application name, output name, current names, the 32-bit formats folder)
// hold at most kMaxBatchText characters; a longer text is refused. Several members return
// pointers into buffers shared by the whole process that the next call of the same member
// overwrites. A batch is used from one thread; one conversion runs at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kovrane/base/strings.h>
#include <kovrane/rmz_formats/export.h>

namespace zt_formats {

// The longest text a batch stores, in UTF-16 units.
constexpr size_t kMaxBatchText = 511;

// Results of the import-batch functions and of error reports. Any other value is a code of the
// writer library or of its exporter, passed on unchanged.
enum Result : int32_t {
  ResultSuccess = 1,
  ResultFailure = 2,
  ResultStreamStartFailed = 3,
  ResultNoBatch = 5,
  ResultReadFailed = 6,
  ResultUnsupportedFormat = 10,
  ResultCannotOpenFile = 11,
  ResultCancelled = 12,
};

// Phases of a conversion, as progress and error reports name them.
enum ConvertPhase : int32_t {
  ConvertPhaseLoad = 1,   // loading or binding the point-cloud SDK
  ConvertPhaseRead = 2,   // reading scans
  ConvertPhaseWrite = 3,  // ending streams and building output files
};

// How scans become output files.
enum BatchMode : int32_t {
  BatchModePerScanByReader = 1,  // one output per scan, opened and built by the file-type handler
  BatchModePerScan = 2,          // one output per scan, opened and built by the driver
  BatchModeCombined = 3,         // all scans into one output
};

enum ColorBit : int32_t {
  ColorBit8 = 8,
  ColorBit16 = 16,
};

class ImportBatch;

// The caller's progress and error sink. The batch does not own it.
struct RMZ_FORMATS_EXPORT Feedback {
  virtual void progress(ImportBatch* batch, const WChar* fileName, int totalPercent,
                        int filePercent, int fileIndex, ConvertPhase phase) = 0;
  virtual void error(ImportBatch* batch, const WChar* fileName, Result result, int fileIndex,
                     ConvertPhase phase) = 0;

 protected:
  ~Feedback() = default;
};

// Called for every point read; it may change the values it is given. False sends the point on
// as a null point.
using PointsFilterCallback = bool (*)(double xyz[3], uint8_t rgb[3], int16_t& intensity,
                                      float* normal, uint8_t& classification);

// A Rows x Cols matrix in row-major order; a square one starts as the identity.
template <size_t Rows, size_t Cols, typename T>
struct RMZ_FORMATS_EXPORT matrix {
  matrix() {
    for (size_t r = 0; r < Rows; ++r)
      for (size_t c = 0; c < Cols; ++c) values[r * Cols + c] = (r == c) ? T(1) : T(0);
  }
  T& operator()(size_t row, size_t col) { return values[row * Cols + col]; }
  const T& operator()(size_t row, size_t col) const { return values[row * Cols + col]; }
  T* data() { return values; }
  const T* data() const { return values; }

  T values[Rows * Cols];
};

// One scan file of a batch.
class RMZ_FORMATS_EXPORT ScanInfo {
 public:
  ScanInfo() = default;
  ScanInfo(const ScanInfo& other) = default;
  ScanInfo& operator=(const ScanInfo& other) = default;

  const WChar* getFilename() const { return filename_.c_str(); }
  // A null name changes nothing.
  void setFilename(const WChar* name);
  void setFilename(const char* utf8Name);
  matrix<4, 4, double>* getMatrix() { return &transform_; }
  const matrix<4, 4, double>* getMatrix() const { return &transform_; }
  // Copies 16 values, row-major; null changes nothing.
  void setMatrix(const double* values);
  bool getIncluded() const { return included_; }
  void setIncluded(bool included) { included_ = included; }
  int32_t getEPSGCode() const { return epsgCode_; }
  void setEPSGCode(int32_t code) { epsgCode_ = code; }

  // File names compared UTF-16 unit by unit; a proper prefix sorts first.
  bool operator<(const ScanInfo& other) const { return filename_ < other.filename_; }

 private:
  WString filename_;
  matrix<4, 4, double> transform_;
  bool included_ = false;
  int32_t epsgCode_ = -1;
};

// Column layout of a generic text format; stored only.
struct RMZ_FORMATS_EXPORT GenericAsciiOpt {
  static constexpr int32_t kNotSet = 500;

  GenericAsciiOpt() { reset(); }
  GenericAsciiOpt(const GenericAsciiOpt& other) = default;
  GenericAsciiOpt& operator=(const GenericAsciiOpt& other) = default;

  void setXColumn(int32_t column) { xColumn = column; }
  void setYColumn(int32_t column) { yColumn = column; }
  void setZColumn(int32_t column) { zColumn = column; }
  // x, y, z in the columns column, column + 1, column + 2.
  void setXYZColumns(int32_t column);
  void setNormalXColumns(int32_t column);
  void setRGBColumns(int32_t column, float minimum, float maximum);
  void setIntensityColumn(int32_t column, float minimum, float maximum);
  void setClassificationColumn(int32_t column) { classificationColumn = column; }
  void reset();

  int32_t xColumn, yColumn, zColumn;
  int32_t normalXColumn, normalYColumn, normalZColumn;
  int32_t intensityColumn;
  int32_t redColumn, greenColumn, blueColumn;
  int32_t classificationColumn;
  int32_t spareColumns[5];
  float intensityMaximum, intensityMinimum;
  float colourMaximum, colourMinimum;
};

// Scanner-project options; stored only.
class RMZ_FORMATS_EXPORT RSPOpt {
 public:
  enum RSPDataSource : int32_t { RSPDataSourceDefault = 0 };
  enum RSPIntensitySource : int32_t { RSPIntensitySourceDefault = 0 };

  RSPOpt() = default;
  RSPOpt(const RSPOpt& other) = default;
  RSPOpt& operator=(const RSPOpt& other) = default;
  RSPOpt& operator=(RSPOpt&& other) = default;

  RSPDataSource getDataSource() const { return dataSource_; }
  void setDataSource(RSPDataSource source) { dataSource_ = source; }
  RSPIntensitySource getIntensitySource() const { return intensitySource_; }
  void setIntensitySource(RSPIntensitySource source) { intensitySource_ = source; }
  double getReflectanceScale() const { return reflectanceScale_; }
  void setReflectanceScale(double scale) { reflectanceScale_ = scale; }
  void reset() { *this = RSPOpt(); }

 private:
  RSPDataSource dataSource_ = RSPDataSourceDefault;
  RSPIntensitySource intensitySource_ = RSPIntensitySourceDefault;
  double reflectanceScale_ = 500.0;
};

// Records of the interface; the library gives their fields no meaning.
struct RMZ_FORMATS_EXPORT RmzCloud {
  int32_t value1 = 0;
  int32_t value2 = 0;
  uint8_t value3 = 0;
  uint8_t value4 = 0;
  uint8_t value5 = 0;
  int32_t value6 = 0;
};
struct RMZ_FORMATS_EXPORT RmzFile {
  int64_t value = 0;
};
struct RMZ_FORMATS_EXPORT RmzGroup {
  int64_t value1 = 0;
  int32_t value2 = 0;
  uint8_t value3 = 0;
  uint8_t value4 = 0;
};

class RMZ_FORMATS_EXPORT ImportBatch {
 public:
  explicit ImportBatch(const WChar* applicationName);
  ImportBatch(const ImportBatch& other);
  ImportBatch& operator=(const ImportBatch& other);
  virtual ~ImportBatch();

  // ---- Settings

  float getCompressionTolerance() const { return compressionTolerance_; }
  // Below 1e-6 is stored as 0; every call turns the automatic tolerance off.
  void setCompressionTolerance(float tolerance);
  bool useAutoCompressTolerance() const { return autoCompressTolerance_; }
  void useAutoCompressTolerance(bool on) { autoCompressTolerance_ = on; }
  float getSpatialFiltering() const { return spatialFiltering_; }
  void setSpatialFiltering(float spacing) { spatialFiltering_ = spacing; }
  bool getGenerateNormals() const { return generateNormals_; }
  void setGenerateNormals(bool on) { generateNormals_ = on; }
  bool getIncludeIntensity() const { return includeIntensity_; }
  void includeIntensity(bool on) { includeIntensity_ = on; }
  bool getIncludeRGB() const { return includeRGB_; }
  void includeRGB(bool on) { includeRGB_ = on; }
  bool getIncludeNormals() const { return includeNormals_; }
  void includeNormals(bool on) { includeNormals_ = on; }
  bool getIncludeClassification() const { return includeClassification_; }
  void includeClassification(bool on) { includeClassification_ = on; }
  bool getCombineClouds() const { return combineClouds_; }
  void setCombineClouds(bool on) { combineClouds_ = on; }
  bool getNormalizeIntensities() const { return normalizeIntensities_; }
  void setNormalizeIntensities(bool on) { normalizeIntensities_ = on; }
  // Search paths then also look into sub-folders (see extractFilePaths).
  void useRecursiveSearch(bool on) { recursiveSearch_ = on; }
  int32_t getMinimumScanToImport() const { return minimumScanToImport_; }
  void setMinimumScanToImport(int32_t value) { minimumScanToImport_ = value; }
  // Kept as the inverse: set stores 1/u (1.0 for u below 1e-8), get returns 1/stored (1.0 for a
  // stored value below 1e-8).
  double getUnitsPerMeter() const;
  void setUnitsPerMeter(double unitsPerMeter);
  ColorBit get8BitColour() const { return colourDepth_; }
  void set8BitColour(ColorBit depth) { colourDepth_ = depth; }
  BatchMode getBatchMode() const { return batchMode_; }
  void setBatchMode(BatchMode mode) { batchMode_ = mode; }
  // Points between two progress reports of a read; 0 is taken as 1.
  uint32_t _getFeedbackCount() const { return feedbackCount_; }
  void _setFeedbackCount(uint32_t count) { feedbackCount_ = count == 0 ? 1 : count; }
  void setFeedbackObject(Feedback* feedback) { feedback_ = feedback; }
  PointsFilterCallback getPointsFilterCallback() const { return pointsFilter_; }
  void setPointsFilterCallback(PointsFilterCallback callback) { pointsFilter_ = callback; }
  void removePointsFilterCallback() { pointsFilter_ = nullptr; }
  int getNumScans() const { return numScans_; }
  void setNumScans(int count) { numScans_ = count; }
  void incrementNumScans() { ++numScans_; }

  // The text setters below refuse (return false, keep the old text) a text longer than
  // kMaxBatchText; null is the empty text.
  const WChar* _getApplicationName() const { return applicationName_.c_str(); }
  bool _setApplicationName(const WChar* name);
  // A file, a folder or a name with "*" (see _getOutputFilename).
  const WChar* _getRawOutputFilename() const { return rawOutputName_.c_str(); }
  bool setOutputFilename(const WChar* name);
  bool setOutputFilename(const char* utf8Name);
  // The stored folder; when none is stored and a module "RmzFormats.dll" is loaded, its drive
  // followed by "Program Files (x86)\Kovrane\Vextrel32Ext\" is stored first. Null when empty.
  const WChar* get32BitRmzFormatsFolder();
  // Stores the folder with a "\" at its end; null, and a text that does not fit with that "\",
  // are ignored.
  void set32BitRmzFormatsFolder(const WChar* folder);
  GenericAsciiOpt& genericAsciiSettings() { return genericAscii_; }
  RSPOpt& RSPSettings() { return rspOptions_; }

  // ---- Import files

  // Appends an included scan with the identity transform and EPSG code -1 (or `epsgCode`); a null
  // name appends an empty one.
  void addImportFile(const WChar* name);
  void addImportFile(const char* utf8Name);
  void addImportFileWithEPSGCode(const WChar* name, int epsgCode);
  void removeImportFiles() { importFiles_.clear(); }
  int numImportFiles() const { return static_cast<int>(importFiles_.size()); }
  // Index-taking members give null, -1 or false outside the list, or do nothing.
  const WChar* getImportFilename(int index) const;
  int getImportFileEPSGCode(int index) const;
  bool getIncludeFile(int index) const;
  void setIncludeFile(int index, bool include);
  ScanInfo* _getScanInfo(unsigned int index);

  // ---- Exported files (the outputs written, in order)

  int numExportedFiles() const { return static_cast<int>(exportedFiles_.size()); }
  const WChar* getExportedFilenameW(int index) const;
  // The name in the system code page, in a buffer shared by the process.
  const char* getExportedFilenameA(int index) const;

  // ---- Search paths

  // A folder and a file pattern, such as C:\scans\*.rmz.
  void addSearchPath(const WChar* path);
  void addSearchPath(const char* utf8Path);
  // Expands the search paths into import files (once per batch), then removes duplicate file
  // names keeping the first, leaving the list sorted by name. Returns the number of import files.
  int extractFilePaths();

  // Writes a text report of the batch (UTF-8) to the file `fileName` (system code page); false
  // for a null name or when the file cannot be written.
  bool _write(const char* fileName, const WChar* header);

  // ---- Conversion state: internal
  //
  // The members from here to the private part are the conversion driver's: RMZFormatsR02.dll
  // calls them while it converts. Hosts do not call them: a host reads a batch through the
  // members above, follows a conversion through its Feedback and cancels it with
  // CancelBatchToRMZ.

  bool _getCancel() const { return cancel_; }
  void _setCancel(bool cancel) { cancel_ = cancel; }
  // The two current names: a text longer than kMaxBatchText leaves the name empty.
  const WChar* _getCurrentFilename() const { return currentFilename_.c_str(); }
  void _setCurrentFilename(const WChar* name);
  const WChar* _getCurrentOutputFilename() const { return currentOutputName_.c_str(); }
  void _setCurrentOutputFilename(const WChar* name);
  int _getCurrentFileIndex() const { return currentFileIndex_; }
  void _setCurrentFileIndex(int index) { currentFileIndex_ = index; }
  // The total progress at the start of the current file, in percent.
  int _getTotalProgressPercentage() const { return totalProgress_; }
  void _setTotalProgressPercentage(int percent) { totalProgress_ = percent; }
  int _getReadPhasePercentagePerFile() const { return readSharePerFile_; }
  void _setReadPhasePercentagePerFile(int percent) { readSharePerFile_ = percent; }

  // Clears the cancel flag, the number of scans, the total progress and the last reported total.
  bool _initializeConvert();
  // Read progress of the current file (0 to 100): the total reported never decreases.
  void _progress(int percent);
  // Write progress: the total is the total at file start plus the read share per file.
  void _progressWrite(int percent);
  void _progressDirect(const WChar* fileName, int totalPercent, int filePercent, int fileIndex);
  void _progressWriteDirect(const WChar* fileName, int totalPercent, int filePercent,
                            int fileIndex);
  // Reports `result` for the current file and index.
  void _error(Result result, ConvertPhase phase);
  void _addExportedFile(const WChar* name);

  // The output name for a source file (folder, star or plain form of the raw output name), in a
  // buffer shared by the process; null in the folder form when there is neither a base name nor
  // an index. The source counts except in batch mode 3, the index only in batch mode 1.
  const WChar* _getOutputFilename(const WChar* sourceName, int index);
  // The base name of `path` (no folder, no extension), in another shared buffer.
  const WChar* _getStrippedFilename(const WChar* path);
  // True when the raw output name has no "\", no ".", or its last "." before its last "\".
  bool _isOutputFileADirectory() const;

 private:
  void makeImportFilesUnique();
  void extractFilesFromPath(const WString& path);
  void report(const WChar* fileName, int totalPercent, int filePercent, int fileIndex,
              ConvertPhase phase);

  // Settings
  float compressionTolerance_ = 0.001f;
  bool autoCompressTolerance_ = false;
  float spatialFiltering_ = -1.0f;
  bool generateNormals_ = false;
  bool includeIntensity_ = true;
  bool includeRGB_ = true;
  bool includeNormals_ = true;
  bool includeClassification_ = false;
  bool combineClouds_ = false;
  bool normalizeIntensities_ = false;
  bool recursiveSearch_ = false;
  int32_t minimumScanToImport_ = 16;
  double inverseUnitsPerMeter_ = 1.0;
  ColorBit colourDepth_ = ColorBit16;
  BatchMode batchMode_ = BatchModeCombined;
  uint32_t feedbackCount_ = 50000;
  Feedback* feedback_ = nullptr;
  PointsFilterCallback pointsFilter_ = nullptr;
  int32_t numScans_ = 0;
  WString applicationName_;
  WString rawOutputName_;
  WString rmzFormats32Folder_;
  GenericAsciiOpt genericAscii_;
  RSPOpt rspOptions_;

  // Conversion state
  bool cancel_ = false;
  WString currentFilename_;
  WString currentOutputName_;
  int32_t currentFileIndex_ = 0;
  int32_t totalProgress_ = 0;
  int32_t lastReportedTotal_ = 0;
  int32_t readSharePerFile_ = 0;
  bool searchPathsExpanded_ = false;

  std::vector<ScanInfo> importFiles_;
  std::vector<WString> exportedFiles_;
  std::vector<WString> searchPaths_;
};

// Sets the batch's cancel flag (when the batch is not null); always ResultCancelled.
RMZ_FORMATS_EXPORT Result CancelBatchToRMZ(ImportBatch* batch);

}  // namespace zt_formats
