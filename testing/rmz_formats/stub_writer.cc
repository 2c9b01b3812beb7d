// A stand-in "RMZWriterR02.dll" for the driver tests of RMZFormatsR02: it exports the 26 ztio
// functions that the import-batch library binds, records every call as one line of text and
// answers from a small script. Built three times (CMakeLists.txt): whole, without the required
// ztioSetPass, and without the three optional EPSG functions. The ztio functions are defined
// against the declarations of ztio.h, so a signature that drifts from them does not compile.
//
// A build that answers 1 writes a small file under the name of the last stream started, so that
// the driver finds its output on disk.
//
// It behaves as the writer does with one exporter plug-in loaded: no exporter is current until
// ztioSetExporterByExtension (or ztioSetExporter) selects it; until then the functions that
// select the default exporter answer 9 and the current-only functions 0, false or null.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_writer/ztio.h>
#include "test_support/call_log.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct State {
  test_support::CallLog log;
  std::map<std::string, int> results;  // scripted codes by function name
  bool exporterLoaded = true;
  std::u16string extension = u"tzv";
  std::u16string moduleName = u"PointCloudExporterStub";
  int passes = 2;
  bool current = false;
  int pass = 0;
  int epsg = -1;
  ztioProgressCallback progress = nullptr;
  std::u16string streamPath;  // of the last stream started
  bool writesFiles = true;
};

State& S() {
  static State state;
  return state;
}

std::string Text(const char16_t* text) {
  return text == nullptr ? "(null)" : platform::Utf16ToUtf8(text);
}

std::string Number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

void Log(const std::string& call) { S().log.Add(call); }

bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The code of a function that selects the default exporter when none is current.
int Selecting(const char* function) {
  if (!S().current) return 9;
  auto it = S().results.find(function);
  return it == S().results.end() ? 1 : it->second;
}

}  // namespace

// ---- Test controls

STUB_EXPORT void stubWriterSetExporter(int passes, const char* extension) {
  S().exporterLoaded = extension != nullptr;
  S().extension = extension != nullptr ? platform::Utf8ToUtf16(extension) : u"";
  S().passes = passes;
}
STUB_EXPORT void stubWriterSetResult(const char* function, int code) {
  S().results[function] = code;
}
STUB_EXPORT const char* stubWriterLog() { return S().log.CText(); }
STUB_EXPORT void stubWriterClearLog() { S().log.Clear(); }
STUB_EXPORT void stubWriterSetWritesFiles(int writes) { S().writesFiles = writes != 0; }
STUB_EXPORT void stubWriterReportProgress(float fraction) {
  if (S().progress != nullptr) S().progress(fraction);
}

// ---- The ztio functions (exported as ztio.h declares them)

extern "C" int ztioSetExporter(const char16_t* name) {
  Log("ztioSetExporter(" + Text(name) + ")");
  if (name == nullptr || name[0] == u'\0') return 2;
  S().current = false;
  if (!S().exporterLoaded || S().moduleName != name) return 11;
  S().current = true;
  return 1;
}
extern "C" const char16_t* ztioGetExporterByExtension(const char16_t* extension) {
  Log("ztioGetExporterByExtension(" + Text(extension) + ")");
  const std::u16string_view wanted = extension != nullptr ? extension : u"";
  return S().exporterLoaded && EqualIgnoringAsciiCase(wanted, S().extension)
             ? S().moduleName.c_str()
             : nullptr;
}
extern "C" const char16_t* ztioSetExporterByExtension(const char16_t* extension) {
  Log("ztioSetExporterByExtension(" + Text(extension) + ")");
  const std::u16string_view wanted = extension != nullptr ? extension : u"";
  if (!S().exporterLoaded || !EqualIgnoringAsciiCase(wanted, S().extension)) return nullptr;
  S().current = true;
  return S().moduleName.c_str();
}
extern "C" const char16_t* ztioGetExporter() {
  Log("ztioGetExporter()");
  return S().current ? S().moduleName.c_str() : nullptr;
}
extern "C" const char16_t* ztioGetExporterFileExtension() {
  return S().current ? S().extension.c_str() : nullptr;
}
extern "C" int ztioGetNumExporterPasses() {
  Log("ztioGetNumExporterPasses()");
  return S().current ? S().passes : 0;
}
#ifndef STUB_WRITER_WITHOUT_SET_PASS
extern "C" bool ztioSetPass(int pass) {
  Log("ztioSetPass(" + std::to_string(pass) + ")");
  if (!S().current || static_cast<uint32_t>(pass) > static_cast<uint32_t>(S().passes)) return false;
  S().pass = pass;
  return true;
}
#endif
extern "C" int ztioGetPass() { return S().current ? S().pass : 0; }
#ifndef STUB_WRITER_WITHOUT_EPSG
extern "C" bool ztioSetEPSGCode(int code) {
  Log("ztioSetEPSGCode(" + std::to_string(code) + ")");
  if (!S().current) return false;
  S().epsg = code;
  return true;
}
extern "C" int ztioGetEPSGCode() { return S().current ? S().epsg : 0; }
extern "C" int ztioSetEPSGCodeFromWKT(const char16_t* wkt) {
  Log("ztioSetEPSGCodeFromWKT(" + Text(wkt) + ")");
  return 0;
}
#endif
extern "C" int ztioStartStreamW(const char16_t* path) {
  Log("ztioStartStreamW(" + Text(path) + ")");
  const int code = Selecting("ztioStartStreamW");
  if (code == 1) S().streamPath = path != nullptr ? path : u"";
  return code;
}
extern "C" int ztioEndStream() {
  Log("ztioEndStream()");
  return Selecting("ztioEndStream");
}
extern "C" int ztioDiscardStream() {
  Log("ztioDiscardStream()");
  return Selecting("ztioDiscardStream");
}
extern "C" int ztioAddGroupW(uint32_t flags, const char16_t* name) {
  Log("ztioAddGroupW(" + std::to_string(flags) + "," + Text(name) + ")");
  return Selecting("ztioAddGroupW");
}
extern "C" int ztioAddCloudW(uint32_t flags, const char16_t* name, const double* transform, int32_t,
                             uint32_t) {
  Log("ztioAddCloudW(" + std::to_string(flags) + "," + Text(name) +
      (transform != nullptr ? ",transform" : "") + ")");
  return Selecting("ztioAddCloudW");
}
extern "C" int ztioAddPoint(const double* xyz, const uint8_t* rgb, int16_t intensity,
                            const float* normal, uint8_t classification) {
  Log("ztioAddPoint(" + Number(xyz[0]) + "," + Number(xyz[1]) + "," + Number(xyz[2]) + "," +
      std::to_string(rgb[0]) + "," + std::to_string(intensity) + "," +
      std::to_string(classification) + (normal != nullptr ? ",normal" : "") + ")");
  return Selecting("ztioAddPoint");
}
extern "C" int ztioAddNullPoint() {
  Log("ztioAddNullPoint()");
  return Selecting("ztioAddNullPoint");
}
extern "C" int ztioSetCompressionTolerance(float tolerance) {
  Log("ztioSetCompressionTolerance(" + Number(tolerance) + ")");
  return Selecting("ztioSetCompressionTolerance");
}
extern "C" int ztioSetNormalQuality(float quality) {
  Log("ztioSetNormalQuality(" + Number(quality) + ")");
  return Selecting("ztioSetNormalQuality");
}
// A build that answers 1 leaves a new file under the last stream's name, as the writer's
// exporters do (unless told not to).
extern "C" int ztioBuildRMZFile() {
  Log("ztioBuildRMZFile()");
  const int code = Selecting("ztioBuildRMZFile");
  if (code == 1 && S().writesFiles && !S().streamPath.empty()) {
    const std::string path = platform::ToHostPath(std::u16string_view(S().streamPath));
    if (std::FILE* file = std::fopen((path + ".part").c_str(), "wb")) {
      std::fputs("stub\n", file);
      std::fclose(file);
      std::rename((path + ".part").c_str(), path.c_str());
    }
  }
  return code;
}
extern "C" int ztioSetProgressCallbackW(ztioProgressCallback callback) {
  Log(std::string("ztioSetProgressCallbackW(") + (callback != nullptr ? "callback" : "(null)") +
      ")");
  S().progress = callback;
  return Selecting("ztioSetProgressCallbackW");
}
extern "C" const char16_t* ztioGetLastErrorW() { return S().current ? u"" : nullptr; }
extern "C" int ztioSpatialFiltering(float spacing, uint32_t mode) {
  Log("ztioSpatialFiltering(" + Number(spacing) + "," + std::to_string(mode) + ")");
  return Selecting("ztioSpatialFiltering");
}
extern "C" int ztioSetUserMetaTagW(const char16_t* name, const char16_t* value) {
  Log("ztioSetUserMetaTagW(" + Text(name) + "," + Text(value) + ")");
  return Selecting("ztioSetUserMetaTagW");
}
extern "C" int ztioSetMetaTagW(const char16_t* name, const char16_t* value) {
  Log("ztioSetMetaTagW(" + Text(name) + "," + Text(value) + ")");
  return Selecting("ztioSetMetaTagW");
}
