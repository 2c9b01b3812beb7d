// A file-type handler for the driver tests. For each scan it reads, it announces one cloud named
// after the scan (cloud flags 4), reports progress 0, 50 and 100 and passes two points through
// the batch's filter, as the scan readers do; in batch mode 1 it also opens and ends the scan's
// output. A scan whose name is in failingScans fails its read; a cancel seen at a progress
// report is reported (12, phase 2) and fails the read. Projects are files of the handler's
// extension listed in `projects`, each filling the batch with its scans.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/writer_binding.h>

namespace rmz_formats_testing {

class TestHandler : public zt_formats::FileTypeHandler {
 public:
  TestHandler(const char16_t* extension, zt_formats::FormatID id = zt_formats::FormatIDXYZ,
              const char16_t* description = u"Test importer")
      : FileTypeHandler(description, extension), id_(id), extension_(extension) {}

  zt_formats::FormatID formatID() const override { return id_; }
  bool canHandle(const WChar* extension) const override {
    return extension != nullptr && extension_ == extension;
  }

  bool read(zt_formats::ImportBatch* batch, zt_formats::ScanInfo* scan) override {
    reads.push_back(scan->getFilename());
    const zt_formats::WriterFunctions& writer = zt_formats::BoundWriter();
    if (failingScans.count(scan->getFilename()) != 0) return false;
    const bool ownOutput = batch->getBatchMode() == zt_formats::BatchModePerScanByReader;
    batch->_progress(0);
    if (ownOutput && !startScanOutput(batch, scan)) return false;
    if (writer.ztioAddCloudW(4, scan->getFilename(), nullptr, 0, 0) != 1) return false;
    for (int i = 0; i < 2; ++i) {
      double xyz[3] = {double(i), 2.0, 3.0};
      uint8_t rgb[3] = {10, 20, 30};
      int16_t intensity = 100;
      uint8_t classification = 2;
      const zt_formats::PointsFilterCallback filter = getPointsFilterCallback();
      if (filter == nullptr || filter(xyz, rgb, intensity, nullptr, classification)) {
        writer.ztioAddPoint(xyz, rgb, intensity, nullptr, classification);
      } else {
        writer.ztioAddNullPoint();
      }
      batch->_progress(50 * (i + 1));
    }
    if (batch->_getCancel()) {
      batch->_error(zt_formats::ResultCancelled, zt_formats::ConvertPhaseRead);
      return false;
    }
    return !ownOutput || finishScanOutput(batch);
  }

  bool createBatchFromProject(zt_formats::ImportBatch* batch, const WChar* path) override {
    projectCalls.push_back(path);
    auto it = projects.find(path);
    if (it == projects.end()) return false;
    for (const auto& scan : it->second) batch->addImportFile(scan.c_str());
    return true;
  }

  std::set<std::u16string> failingScans;
  std::map<std::u16string, std::vector<std::u16string>> projects;
  std::vector<std::u16string> reads;
  std::vector<std::u16string> projectCalls;

 private:
  zt_formats::FormatID id_;
  std::u16string extension_;
};

}  // namespace rmz_formats_testing
