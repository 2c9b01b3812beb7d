// CppFS: the FileStorage over the host file system, with a cache of open readers by file name
// (at most 100; when 100 are open, all are closed before the next range read opens its file).
// Operations that change a file's content or name drop the cached reader of that name first.
//
// A CppFS made for own files (CppFS::kOwnFiles) is a writer's in a folder that others may write:
// every file it makes or empties is made anew without following a link and renamed to its name
// (platform::OwnFiles), and it reads, appends to, moves and deletes only the files it made, each
// while its name still leads to that file. A name it did not make reads as a missing file.
//
// Threads: range reads (readFilePart, readFilePartInto, readFileParts), copyFilePart,
// getFileLength and fileExists may be called from several threads at once, also beside the other
// calls, and so may deleteFile of a file that no other call uses; a reader dropped from the cache
// while a thread reads through it is closed when that read ends. The other calls, and each output
// stream, are used by one thread at a time.
#pragma once

#include <map>
#include <memory>

#include <kovrane/halvorn_system_storage/file_storage.h>
#include <kovrane/platform/mutex.h>

namespace platform {
class Env;
class File;
class OwnFiles;
}  // namespace platform

namespace halvorn_system_storage {

// One file open for range reads; shared by the cache of one CppFS and the reads under way.
// Its reads may run on several threads at once.
class CppFileReader {
 public:
  // Raises "Failed to open file '<name>'" when the file does not open (a folder does not).
  CppFileReader(platform::Env* env, const String& fileName);
  // Over the file opened for reading (not null).
  CppFileReader(const String& fileName, std::unique_ptr<platform::File> file);
  CppFileReader(const CppFileReader&) = delete;
  CppFileReader& operator=(const CppFileReader&) = delete;
  ~CppFileReader();
  // A new zero-filled buffer of size bytes holding up to size bytes of the file from offset on.
  ABuffer* read(ALong offset, int size);
  // Up to size bytes of the file from offset on into target; the number stored (short only at
  // the end of the file).
  int readInto(ALong offset, int size, uint8_t* target);
  // Copies up to size bytes of the file from offset on into target at targetOffset; the number
  // copied (short only at the end of the file), -1 when reading or writing failed.
  int64_t copyInto(uint64_t offset, uint64_t size, platform::File* target, uint64_t targetOffset);
  void close();

 private:
  String fileName_;
  std::unique_ptr<platform::File> file_;
};

// The output stream that CppFS hands out.
class CppOutStream : public OutStream {
 public:
  // Takes the opened file; raises "Error when creating output stream to file '<name>'" when
  // there is none (the file did not open).
  CppOutStream(const String& fileName, std::unique_ptr<platform::File> file);
  ~CppOutStream() override;
  void write(int byte) override;
  // Takes only offset 0.
  void writeRange(ABuffer* source, int offset, int count) override;
  void close() override;

 private:
  // Passes the waiting bytes to the file; false when the file failed.
  bool flush();

  String fileName_;
  std::unique_ptr<platform::File> file_;
  // Small writes are gathered here, as a file stream's buffer does; large ones go straight on.
  std::unique_ptr<uint8_t[]> pending_;
  size_t pendingCount_ = 0;
  bool failed_ = false;
};

// The positional output that CppFS hands out.
class CppPositionalOutput : public PositionalOutput {
 public:
  // Takes the opened file (not null).
  CppPositionalOutput(const String& fileName, std::unique_ptr<platform::File> file);
  ~CppPositionalOutput() override;
  const String& getFileName() const override { return fileName_; }
  bool writeAt(ALong offset, ABuffer* source, int count) override;
  bool close() override;
  platform::File* file() const { return file_.get(); }

 private:
  String fileName_;
  std::unique_ptr<platform::File> file_;
};

class CppFS : public FileStorage {
 public:
  static constexpr int kMaxOpenReaders = 100;
  enum OwnFilesOnly { kOwnFiles };

  // Over the host file system, or over `env` (tests pass a wrapper that fails chosen calls).
  CppFS();
  explicit CppFS(platform::Env* env);
  // For own files (see above), over `env`.
  CppFS(platform::Env* env, OwnFilesOnly);
  void closeAll() override;
  ~CppFS() override;
  ALong getFileLength(const String& fileName) override;
  bool fileExists(const String& fileName) override;
  bool allowsConcurrentReads() const override { return true; }
  AList<FileContent*>* readFileParts(AList<FileRange*>* ranges) override;
  ABuffer* readFilePart(const String& fileName, ALong offset, int size) override;
  // Straight into the target, through the cached reader.
  int readFilePartInto(const String& fileName, ALong offset, int size, ABuffer* target,
                       int targetOffset) override;
  void writeFile(const String& fileName, ABuffer* content) override;
  OutStream* createOutputStream(const String& fileName, bool append) override;
  bool deleteFile(const String& fileName) override;
  bool renameFile(const String& oldName, const String& newName) override;
  // In one step, over the host's atomic rename.
  bool replaceFile(const String& oldName, const String& newName) override;
  PositionalOutput* createPositionalOutput(const String& fileName) override;
  // Into an output of this storage through the file's range copy (File::CopyRangeFrom).
  ALong copyFilePart(const String& fileName, ALong offset, ALong size, PositionalOutput* target,
                     ALong targetOffset) override;

  // Number of files held open for range reads (in the cache).
  int getOpenReaderCount() const;

 private:
  void closeReader(const String& fileName);
  // The cached reader of the file, opened when missing: raises "Failed to open file '<name>'"
  // when it does not open, or gives null when `mustOpen` is false.
  std::shared_ptr<CppFileReader> readerFor(const String& fileName, bool mustOpen = true);
  // The file opened for reading, or null.
  std::unique_ptr<platform::File> openForReading(const String& fileName);
  // The file made new and empty, or null.
  std::unique_ptr<platform::File> createFile(const String& fileName);

  platform::Env* const env_;
  // Set for own files.
  const std::unique_ptr<platform::OwnFiles> ownFiles_;
  mutable platform::Mutex readersLock_;
  std::map<String, std::shared_ptr<CppFileReader>> readers_ KV_GUARDED_BY(readersLock_);
};

}  // namespace halvorn_system_storage
