// PatternStorage: a FileStorage for very large files of repeating content. It keeps no bytes
// beyond the first `period` of each file and its length: every later byte written must repeat
// the pattern (byte q equals byte q % period), reads return the pattern repeated, and a write
// that breaks the pattern marks the file broken. Every call that changes a file adds a line to
// `calls` ("create <name>", "append <name>", "delete <name>").
#pragma once

#include <map>
#include <string>
#include <vector>

#include <kovrane/halvorn_system_storage/file_storage.h>

namespace tzv_testing {

class PatternStorage : public halvorn_system_storage::FileStorage {
 public:
  struct File {
    std::string pattern;
    int64_t length = 0;
    bool broken = false;
  };

  explicit PatternStorage(int period) : period_(period) {}

  std::map<halvorn_system_runtime::String, File> files;
  std::vector<std::string> calls;

  // A file of `length` bytes repeating `pattern` (at most one period long).
  void put(const halvorn_system_runtime::String& name, const std::string& pattern, int64_t length);
  int period() const { return period_; }

  halvorn_system_runtime::ALong getFileLength(const halvorn_system_runtime::String& name) override;
  bool fileExists(const halvorn_system_runtime::String& name) override;
  halvorn_system_runtime::ABuffer* readFilePart(const halvorn_system_runtime::String& name,
                                                halvorn_system_runtime::ALong offset,
                                                int size) override;
  halvorn_system_io::OutStream* createOutputStream(const halvorn_system_runtime::String& name,
                                                   bool append) override;
  bool deleteFile(const halvorn_system_runtime::String& name) override;

 private:
  int period_;
};

}  // namespace tzv_testing
