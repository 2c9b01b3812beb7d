// MemoryStorage: a FileStorage whose files are byte strings in a map, for tests, fuzz targets
// and benchmarks. Output streams write straight into the map, so a file's bytes are visible
// while it is written. A file can be made to fail its reads, and the storage can keep a line per
// call that changes files ("create <name>", "delete <name>", "rename <a> <b>", "replace <a> <b>").
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <kovrane/halvorn_system_storage/file_storage.h>

namespace tzv_testing {

using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::AList;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;
using halvorn_system_storage::FileContent;
using halvorn_system_storage::FileRange;

class MemoryStorage : public halvorn_system_storage::FileStorage {
 public:
  std::map<String, std::string> files;
  // Reads of this file raise "Failed to open file '<name>'".
  String unreadable;
  // When set, every call that changes a file adds a line to `calls`.
  bool recording = false;
  std::vector<std::string> calls;
  // Reads of more bytes than this raise (a guard for fuzz targets: -1 means no limit).
  int64_t readLimit = -1;
  // Batched reads (readFileParts calls) so far.
  int batchedReads = 0;
  // What allowsConcurrentReads says. Every call takes the storage's lock, so calls on several
  // threads are safe; the bytes of a file being written are not, while it is read or deleted.
  bool concurrentReads = false;

  ALong getFileLength(const String& fileName) override;
  bool fileExists(const String& fileName) override;
  AList<FileContent*>* readFileParts(AList<FileRange*>* ranges) override;
  ABuffer* readFilePart(const String& fileName, ALong offset, int size) override;
  void writeFile(const String& fileName, ABuffer* content) override;
  halvorn_system_io::OutStream* createOutputStream(const String& fileName, bool append) override;
  bool deleteFile(const String& fileName) override;
  // Fails when a file of the new name exists.
  bool renameFile(const String& oldName, const String& newName) override;
  bool replaceFile(const String& oldName, const String& newName) override;
  bool allowsConcurrentReads() const override { return concurrentReads; }

 private:
  void record(const std::string& line);

  std::mutex mutex_;
};

}  // namespace tzv_testing
