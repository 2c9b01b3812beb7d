// KmxExporter.dll: an exporter plug-in for outputs with the extension "kmx". It writes one line
// "x y z" per point (transformed by the cloud's transform) and nothing else.
#include <cstdio>
#include <string>

#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/platform/paths.h>

namespace {

constexpr const char16_t* kName = u"KmxExporter";

class KmxExporter : public PointCloudExporterBase {
 public:
  ~KmxExporter() override { closeFile(); }

  // The path comes in the system's Windows form or as a POSIX path: ToHostPath gives the file.
  int startStream(const char16_t* path) override {
    PointCloudExporterBase::startStream(path);
    closeFile();
    const std::string file =
        platform::ToHostPath(std::u16string_view(path != nullptr ? path : u""));
    m_file = std::fopen(file.c_str(), "w");
    if (m_file == nullptr) return setLastError(kFailure, ("cannot create '" + file + "'").c_str());
    return succeed();
  }
  int addCloud(uint32_t flags, const char16_t* name, const double* transform, int32_t value1,
               uint32_t value2) override {
    setTransform(transform);
    return PointCloudExporterBase::addCloud(flags, name, transform, value1, value2);
  }
  int addPoint(const double xyz[3], const uint8_t*, int16_t, const float*, uint8_t) override {
    if (m_file == nullptr) return setLastError(kFailure, "no stream");
    double at[3];
    transformPoint(xyz, at);
    std::fprintf(m_file, "%.3f %.3f %.3f\n", at[0], at[1], at[2]);
    return kSuccess;
  }
  int endStream() override {
    const bool written = m_file != nullptr && std::fclose(m_file) == 0;
    m_file = nullptr;
    return written ? succeed() : setLastError(kFailure, "the file could not be written");
  }
  const char16_t* getExporter() override { return kName; }
  const char16_t* getExporterFileExtension() override { return u"kmx"; }

 private:
  void closeFile() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
  }

  std::FILE* m_file = nullptr;
};

}  // namespace

EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() {
  static ExporterModule record;
  return PublishNewExporter<KmxExporter>(record, kName);
}
