// The contract between exporter plug-ins and the writer library "RMZWriterR02.dll".
//
// An exporter plug-in is a shared library whose one export `GetModule` returns the plug-in's
// ExporterModule record: its module name, an empty path, and a new exporter object created by
// that call. The writer library keeps a copy of the record (with the path set to the plug-in
// file) and drives the exporter only through the virtual operations of IPointCloudExporter, by
// their position in the table: the order of the operations below is fixed and must not change.
// The record's strings cross the library boundary as std::u16string, so a plug-in and the writer
// library are built with the same standard library.
//
// Operations return 1 on success and 2 on failure (a plug-in may pass other codes; the writer
// passes every code on unchanged). Success empties the last error texts; a failure stores its
// text as UTF-8 (getLastErrorA) and UTF-16 (getLastError). Texts are returned as pointers into
// the exporter's own strings, valid until the next operation that changes them.
//
// PointCloudExporterBase gives every operation its default; it lives in the static library
// kovrane_exporter_interface, which each plug-in links (hidden, so that every plug-in has its own
// CommmandOutput). An exporter object is driven by one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include <kovrane/zt/ustring.h>

class IPointCloudExporter;

// The record a plug-in's GetModule returns. The plug-in leaves `path` empty; the loading library
// sets the normalised full path of the plug-in file in its own copy.
struct ExporterModule {
  std::u16string name;
  std::u16string path;
  IPointCloudExporter* exporter = nullptr;
};

// The plug-in entry, exported under the plain name "GetModule".
using GetModuleFunction = ExporterModule* (*)();
inline constexpr const char* kGetModuleEntryName = "GetModule";

// Marks the plug-in's entry so that it stays visible in a library built with hidden visibility.
#define EXPORTER_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

// The progress callback of the host: the fraction done, from 0 to 1.
using ExporterProgressCallback = void (*)(float);

// The root of the exporter classes: flags, codes and the virtual destructor.
class IPointCloudExporterTypes {
 public:
  virtual ~IPointCloudExporterTypes() = default;

  // Results of the operations.
  static constexpr int kSuccess = 1;
  static constexpr int kFailure = 2;
  // The text that goes with code 1; it empties both last error texts.
  static constexpr const char* kNoError = "No Error";

  // Flags of addCloud; other bits are carried but have no effect.
  enum CloudFlags : uint32_t {
    CloudFlagRGB = 4,              // points carry RGB colour
    CloudFlagIntensity = 8,        // points carry intensity
    CloudFlagNormals = 16,         // points carry a normal
    CloudFlagClassification = 32,  // points carry a classification
  };

  // Flags of addGroup that the system's callers pass; the exporter gives them their meaning.
  enum GroupFlags : uint32_t {
    GroupFlagCombineClouds = 1,
    GroupFlagGenerateNormals = 2,
    GroupFlagNormalizeIntensities = 4,
  };
};

// The exporter interface: 34 virtual operations in this order (the destructor is the first).
class IPointCloudExporter : public IPointCloudExporterTypes {
 public:
  ~IPointCloudExporter() override = default;  // 1
  // Back to the start state.
  virtual void reset() = 0;  // 2
  // Opens the output stream of the current pass at `path`. The path comes as the host gave it
  // to ztioStartStream (or as an import batch made it from its output name): in the system's
  // Windows form ("C:\out\scan.tzv", which on Linux names /out/scan.tzv) or as a POSIX path
  // ("/out/scan.tzv"). platform::ToHostPath (platform/paths.h, in KovraneR02.dll) gives the
  // operating system's path for either; the runtime's file storage takes either as it is.
  virtual int startStream(const char16_t* path) = 0;               // 3
  virtual int startStreamA(const char* path) = 0;                  // 4
  virtual int endStream() = 0;                                     // 5
  virtual int discardStream() = 0;                                 // 6
  virtual int addGroup(uint32_t flags, const char16_t* name) = 0;  // 7
  virtual int addGroupA(uint32_t flags, const char* name) = 0;     // 8
  // `transform`: 16 doubles, a 4 x 4 matrix in row-major order, or null for the identity. The
  // two trailing integers are carried and have no meaning for the system's exporters.
  virtual int addCloud(uint32_t cloudFlags, const char16_t* name, const double* transform,
                       int32_t value1, uint32_t value2) = 0;  // 9
  virtual int addCloudA(uint32_t cloudFlags, const char* name, const double* transform,
                        int32_t value1, uint32_t value2) = 0;  // 10
  // `normal` may be null.
  virtual int addPoint(const double xyz[3], const uint8_t rgb[3], int16_t intensity,
                       const float normal[3], uint8_t classification) = 0;      // 11
  virtual int addNullPoint() = 0;                                               // 12
  virtual int setNormalQuality(float quality) = 0;                              // 13
  virtual int spatialFiltering(float spacing, uint32_t mode) = 0;               // 14
  virtual int setMetaTag(const char16_t* name, const char16_t* value) = 0;      // 15
  virtual int setMetaTagA(const char* name, const char* value) = 0;             // 16
  virtual int setUserMetaTag(const char16_t* name, const char16_t* value) = 0;  // 17
  virtual int setUserMetaTagA(const char* name, const char* value) = 0;         // 18
  virtual const char16_t* getErrorMessage() = 0;                                // 19
  virtual const char* getLastErrorA() = 0;                                      // 20
  virtual const char16_t* getLastError() = 0;                                   // 21
  virtual int buildRMZFile() = 0;                                               // 22
  virtual int setCompressionTolerance(float tolerance) = 0;                     // 23
  virtual int setProgressCallback(ExporterProgressCallback callback) = 0;       // 24
  virtual ExporterProgressCallback getProgressCallback() = 0;                   // 25
  // Stores the last error of `code` (see PointCloudExporterBase) and returns the code.
  virtual int setLastError(int code, const char* text) = 0;  // 26
  virtual const char16_t* getOutputPath() = 0;               // 27
  // The module name of the exporter.
  virtual const char16_t* getExporter() = 0;  // 28
  // The extension of the files it writes, without the dot.
  virtual const char16_t* getExporterFileExtension() = 0;  // 29
  virtual int getNumExporterPasses() = 0;                  // 30
  // Passes count from 1.
  virtual bool setPass(int pass) = 0;  // 31
  virtual int getPass() = 0;           // 32
  // -1 means no coordinate reference system.
  virtual bool setEPSGCode(int code) = 0;  // 33
  virtual int getEPSGCode() = 0;           // 34
};

// The defaults. "Default" below means: setLastError(1, "No Error"), whose result is returned.
class PointCloudExporterBase : public IPointCloudExporter {
 public:
  // In the reset state, with both last error texts empty.
  PointCloudExporterBase();
  ~PointCloudExporterBase() override;
  PointCloudExporterBase(const PointCloudExporterBase&) = delete;
  PointCloudExporterBase& operator=(const PointCloudExporterBase&) = delete;

  // Pass 0, the four settings to their start values, cloud flags 0, no progress callback (both
  // error texts empty), the identity transform, EPSG code -1. The output path stays.
  void reset() override;
  // Stores the path (null counts as empty); default.
  int startStream(const char16_t* path) override;
  int startStreamA(const char* path) override;
  int endStream() override;
  int discardStream() override;
  int addGroup(uint32_t flags, const char16_t* name) override;
  int addGroupA(uint32_t flags, const char* name) override;
  int addCloud(uint32_t cloudFlags, const char16_t* name, const double* transform, int32_t value1,
               uint32_t value2) override;
  int addCloudA(uint32_t cloudFlags, const char* name, const double* transform, int32_t value1,
                uint32_t value2) override;
  int addPoint(const double xyz[3], const uint8_t rgb[3], int16_t intensity, const float normal[3],
               uint8_t classification) override;
  int addNullPoint() override;
  int setNormalQuality(float quality) override;
  int spatialFiltering(float spacing, uint32_t mode) override;
  int setMetaTag(const char16_t* name, const char16_t* value) override;
  int setMetaTagA(const char* name, const char* value) override;
  int setUserMetaTag(const char16_t* name, const char16_t* value) override;
  int setUserMetaTagA(const char* name, const char* value) override;
  // getLastError().
  const char16_t* getErrorMessage() override;
  const char* getLastErrorA() override;
  const char16_t* getLastError() override;
  int buildRMZFile() override;
  int setCompressionTolerance(float tolerance) override;
  // Stores the callback in the plug-in's CommmandOutput; default.
  int setProgressCallback(ExporterProgressCallback callback) override;
  ExporterProgressCallback getProgressCallback() override;
  // Code 1 empties both texts (the given text is ignored); any other code stores a copy of
  // `text` (null counts as empty) and its UTF-16 form, in which every invalid UTF-8 sequence
  // becomes U+FFFD. Never throws. Returns the code. Inline for the calls made on every point,
  // which find both texts empty.
  int setLastError(int code, const char* text) override {
    if (code == kSuccess && !m_errorHeld) return code;
    return storeLastError(code, text);
  }
  const char16_t* getOutputPath() override;
  // One pass.
  int getNumExporterPasses() override;
  // False when `pass`, compared as unsigned 32-bit, is greater than getNumExporterPasses (the
  // pass then stays); else stores it and returns true.
  bool setPass(int pass) override;
  int getPass() override { return m_pass; }
  bool setEPSGCode(int code) override;
  int getEPSGCode() override;

  // The transform of the current cloud: null gives the identity; else the 16 values are copied.
  // The identity flag holds exactly when every value equals the identity's (a NaN clears it).
  void setTransform(const double* matrix);
  const double* getTransform() const { return m_transform; }
  bool isIdentityTransform() const { return m_identityTransform; }
  // `out` = the transformed `xyz` (the bottom row of the matrix is not used), or `xyz` unchanged
  // when the identity flag holds. `out` may be `xyz`.
  void transformPoint(const double xyz[3], double out[3]) const {
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    if (m_identityTransform) {
      out[0] = x;
      out[1] = y;
      out[2] = z;
      return;
    }
    const double* m = m_transform;
    out[0] = ((m[0] * x + m[1] * y) + m[2] * z) + m[3];
    out[1] = ((m[4] * x + m[5] * y) + m[6] * z) + m[7];
    out[2] = ((m[8] * x + m[9] * y) + m[10] * z) + m[11];
  }
  uint32_t getCloudFlags() const { return m_cloudFlags; }
  void setCloudFlags(uint32_t flags) { m_cloudFlags = flags; }

 protected:
  // setLastError(1, "No Error").
  int succeed() { return setLastError(kSuccess, kNoError); }

 private:
  // setLastError past its inline check.
  int storeLastError(int code, const char* text);

  std::u16string m_outputPath;
  zt::UString m_lastErrorA;  // 8-bit (UTF-8) holder
  zt::UString m_lastError;   // wide (UTF-16) holder
  // Either text is not empty.
  bool m_errorHeld = false;
  // Written only by construction and reset; nothing reads them.
  float m_setting0 = 0.0011f;
  float m_setting1 = 1.0f;
  float m_setting2 = -1.0f;
  uint32_t m_setting3 = 1;
  uint32_t m_cloudFlags = 0;
  int32_t m_pass = 0;
  int32_t m_epsgCode = -1;
  double m_transform[16];
  bool m_identityTransform = true;
};

namespace ztapp {

// A receiver of command output and progress; every operation does nothing here.
class CmdOutput {
 public:
  virtual ~CmdOutput() = default;              // 1
  virtual void start() {}                      // 2
  virtual void stop() {}                       // 3
  virtual void info(const std::string&) {}     // 4
  virtual void warning(const std::string&) {}  // 5
  virtual void error(const std::string&) {}    // 6
  virtual void status(const std::string&) {}   // 7
  virtual void setTotal(int32_t) {}            // 8
  virtual void resetProgress() {}              // 9
  virtual void addProgress(int32_t) {}         // 10
  virtual void stepProgress() {}               // 11
  virtual void setProgress(int32_t) {}         // 12
  virtual void reportProgress() {}             // 13
  virtual void pause() {}                      // 14
  virtual void resume() {}                     // 15
  virtual void flush() {}                      // 16
};

}  // namespace ztapp

// The plug-in's one command-output object, which holds the host's progress callback. The
// exporters of the system store the callback but report no progress through it.
class CommmandOutput : public ztapp::CmdOutput {
 public:
  static constexpr size_t kMessageSize = 512;  // including the terminator

  // The plug-in's instance.
  static CommmandOutput& instance();

  // Each copies at most 511 characters of the text into the message, then reportProgress.
  void info(const std::string& text) override;
  void warning(const std::string& text) override;
  void error(const std::string& text) override;
  void status(const std::string& text) override;
  void setTotal(int32_t total) override { m_total = total; }
  void resetProgress() override { m_current = 0; }
  void addProgress(int32_t n) override { m_current = wrappingAdd(m_current, n); }
  void stepProgress() override { m_current = wrappingAdd(m_current, 1); }
  void setProgress(int32_t n) override { m_current = n; }
  // Calls the callback, when one is set, with current / total as floats.
  void reportProgress() override;

  const char* message() const { return m_message; }
  int32_t total() const { return m_total; }
  int32_t current() const { return m_current; }
  ExporterProgressCallback callback() const { return m_callback; }
  void setCallback(ExporterProgressCallback callback) { m_callback = callback; }

 private:
  static int32_t wrappingAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
  void setMessage(const std::string& text);

  char m_message[kMessageSize] = {};
  int32_t m_total = 100;
  int32_t m_current = 0;
  ExporterProgressCallback m_callback = nullptr;
};

// The body of a plug-in's GetModule: creates a new Exporter, puts it and `name` into the
// plug-in's one `record` (the path stays as it is) and returns the record. Earlier exporters stay
// alive, unreferenced. Null, and the record unchanged, when no exporter could be made. Never
// throws.
//
//   EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() {
//     static ExporterModule record;
//     return PublishNewExporter<MyExporter>(record, u"MyExporter");
//   }
template <typename Exporter>
ExporterModule* PublishNewExporter(ExporterModule& record, const char16_t* name) noexcept {
  try {
    Exporter* exporter = new (std::nothrow) Exporter();
    if (exporter == nullptr) return nullptr;
    record.name = name;
    record.exporter = exporter;
    return &record;
  } catch (...) {
    return nullptr;
  }
}
