// The TZV container: a header with a table of named parts, then the parts, each a plain byte
// range followed by the four tag bytes. Little-endian throughout:
//
//   0   tag, one byte per format character ("TZV3")
//   4   container version (uint8, 2), then three reserved bytes
//   8   part count N (int32)
//   12  N entries: int64 offset, int64 size, string name (int32 count + UTF-16 units)
//   H-4 the tag again; part 0 starts at H, each part is followed by the tag
//
// The reader takes the whole header from the first kMaxHeaderSize bytes and never interprets
// part contents. The same part classes describe an in-memory container whose parts are whole
// separate files (offset 0, size 0). Nothing here is thread-safe.
#pragma once

#include <cstdint>

#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/numbers.h>
#include <kovrane/halvorn_system_storage/file_storage.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::AList;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;
using halvorn_system_storage::FileStorage;

// The format tag of TZV files and the version byte of the container layout.
inline const String kContainerFormat = u"TZV3";
inline constexpr int kContainerVersion = 2;
// The reader reads at most this many bytes for the header (tag, version, count and table).
inline constexpr int kMaxHeaderSize = 61440;

// One stored file as the source of a part's bytes. The storage is not owned.
class FileAccess {
 public:
  // `length` is what the creator got from FileStorage::getFileLength.
  FileAccess(FileStorage* storage, const String& fileName, ALong length);
  FileAccess(const FileAccess&) = delete;
  FileAccess& operator=(const FileAccess&) = delete;
  virtual ~FileAccess();
  // A new equal object over the same storage.
  virtual FileAccess* copy() const;
  // Releases nothing.
  virtual void close() {}
  virtual FileStorage* getFileStorage() const { return storage_; }
  virtual String getFileName() const { return fileName_; }
  virtual ALong getFileLength() const { return length_; }

 private:
  FileStorage* storage_;
  String fileName_;
  ALong length_;
};

// A named byte range of a file. Owns its FileAccess.
class ContainerFilePart {
 public:
  // A size of 0 stands for the whole file: it becomes the length of the file access.
  ContainerFilePart(const String& name, FileAccess* fileAccess, ALong offset, ALong size);
  ContainerFilePart(const ContainerFilePart&) = delete;
  ContainerFilePart& operator=(const ContainerFilePart&) = delete;
  virtual ~ContainerFilePart();

  // A part whose size is taken as given, 0 included (the entries of a container's table).
  static ContainerFilePart* exact(const String& name, FileAccess* fileAccess, ALong offset,
                                  ALong size);

  // A deep copy, with a copy of the file access.
  virtual ContainerFilePart* copy() const;
  virtual String getName() const { return name_; }
  virtual FileAccess* getFileAccess() const { return fileAccess_; }
  virtual String getFileName() const { return fileAccess_->getFileName(); }
  virtual ALong getOffset() const { return offset_; }
  virtual ALong getSize() const { return size_; }
  virtual String getSizeText() const { return size_.toString(); }
  // Raises "Range offset ... falls before part a..b", "... falls after part a..b", "Range size
  // ... is negative" or "Range extent ... falls after part a..b" unless offset to offset + size
  // lies within the part. Never clamps.
  virtual void checkRange(ALong offset, ALong size) const;
  // The whole part, read in one piece. Raises "Part '<name>' of <size> bytes cannot be read
  // whole" for a part of 2^31 bytes or more.
  virtual ABuffer* readContent() const;

 private:
  struct Exact {};
  ContainerFilePart(Exact, const String& name, FileAccess* fileAccess, ALong offset, ALong size);

  String name_;
  FileAccess* fileAccess_;
  ALong offset_;
  ALong size_;
};

// A set of parts. Owns the list and the parts.
class ContainerFile {
 public:
  ContainerFile(const String& fileName, ALong length, const String& format,
                AList<ContainerFilePart*>* parts);
  ContainerFile(const ContainerFile&) = delete;
  ContainerFile& operator=(const ContainerFile&) = delete;
  // With closeFiles, closes the file access of every part in list order.
  virtual void close(bool closeFiles);
  virtual ~ContainerFile();
  virtual String getFileName() const { return fileName_; }
  virtual ALong getFileLength() const { return length_; }
  virtual String getFormat() const { return format_; }
  virtual int getPartCount() const { return parts_->size(); }
  virtual AList<ContainerFilePart*>* getParts() const { return parts_; }
  // The first part whose name equals `name` code unit for code unit, or null.
  virtual ContainerFilePart* findPart(const String& name) const;

  // Reads and checks the header and part table of a stored container. Null, after one log line,
  // for every unusable file; only an error of the storage itself is raised.
  static ContainerFile* read(FileStorage* storage, const String& fileName, const String& format);

 private:
  String fileName_;
  ALong length_;
  String format_;
  AList<ContainerFilePart*>* parts_;
};

// Orders parts by size, smallest first.
class ContainerFilePartSizeSorter : public halvorn_system_runtime::iComparator<ContainerFilePart*> {
 public:
  ContainerFilePartSizeSorter();
  int compare(ContainerFilePart* a, ContainerFilePart* b) override;
  ~ContainerFilePartSizeSorter() override;
};

// Optional receiver of progress and cancellation of long tasks.
class ProgressListener {
 public:
  virtual int beginTask(const String& message, double minimum, double maximum) = 0;
  // A task without a range.
  virtual int startTask(const String& message) = 0;
  virtual void endTask(int taskId, const String& message) = 0;
  virtual void setProgress(int taskId, double value, const String& message) = 0;
  // True asks the worker to stop.
  virtual bool isCancelled(int taskId) = 0;
  virtual ~ProgressListener() = default;
};

}  // namespace halvorn_pointcloud_format_tzv
