// The plug-in's only way to the file system: the abstract FileStorage and the records of a
// batched range read (FileRange asks, FileContent answers).
//
// File names are Windows-form UTF-16 paths. Operations that answer with a flag or a length report
// failure in their result; the others raise the runtime error of a failed check. A storage and
// what it hands out are used by one thread at a time, unless the storage says otherwise (CppFS
// serves range reads and copies from several threads at once, and a PositionalOutput takes
// writes from several threads at once).
#pragma once

#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_runtime/containers.h>

namespace halvorn_system_storage {

using halvorn_system_io::OutStream;
using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::AList;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;

// One requested range of a file.
class FileRange {
 public:
  FileRange(const String& fileName, ALong offset, int size);
  FileRange(const FileRange&) = delete;
  FileRange& operator=(const FileRange&) = delete;
  virtual ~FileRange();
  // Other is not null and has the same size, offset and file name (code unit for code unit).
  virtual bool equals(const FileRange* other) const;

  const String& getFileName() const { return fileName_; }
  ALong getOffset() const { return offset_; }
  int getSize() const { return size_; }

 private:
  String fileName_;
  ALong offset_;
  int size_;
};

// The bytes that answer one range; owns its buffer until the buffer is taken.
class FileContent {
 public:
  FileContent(const String& fileName, ALong offset, ABuffer* content);
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  virtual ~FileContent();
  // The buffer (may be null); it stays with the content.
  virtual ABuffer* getContent() const { return content_; }
  // The buffer, now the caller's; afterwards the content holds none and isTaken() is true.
  virtual ABuffer* takeContent();
  virtual bool isTaken() const { return taken_; }

  const String& getFileName() const { return fileName_; }
  ALong getOffset() const { return offset_; }

 private:
  String fileName_;
  ALong offset_;
  ABuffer* content_;
  bool taken_ = false;
};

// A file written at chosen offsets (see FileStorage::createPositionalOutput). Several threads may
// write ranges that do not overlap at once; close comes after the last write. Failures are
// answered, not raised.
class PositionalOutput {
 public:
  PositionalOutput() = default;
  PositionalOutput(const PositionalOutput&) = delete;
  PositionalOutput& operator=(const PositionalOutput&) = delete;
  virtual ~PositionalOutput() = default;
  virtual const String& getFileName() const = 0;
  // Writes the first count bytes of source at offset; the file grows as needed. False when not
  // all of them could be written.
  virtual bool writeAt(ALong offset, ABuffer* source, int count) = 0;
  // False when the file did not close cleanly.
  virtual bool close() = 0;
};

class FileStorage {
 public:
  FileStorage() = default;
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;
  // Closes and forgets every file the storage keeps open.
  virtual void closeAll() {}
  virtual ~FileStorage() = default;
  virtual void reserved() {}
  // Length in bytes; -1 when the file cannot be opened for reading.
  virtual ALong getFileLength(const String& fileName);
  // True when the file can be opened for reading.
  virtual bool fileExists(const String& fileName);
  // One new answer per range, in the order of the ranges; the caller keeps its ranges and owns the
  // new list and its answers. A failing read throws and hands out nothing.
  virtual AList<FileContent*>* readFileParts(AList<FileRange*>* ranges);
  // A new buffer of exactly size bytes with the bytes of the range (zeros past the end).
  virtual ABuffer* readFilePart(const String& fileName, ALong offset, int size);
  // Afterwards the file holds exactly the buffer's bytes.
  virtual void writeFile(const String& fileName, ABuffer* content);
  // A new output stream onto the file, emptied first unless append is true.
  virtual OutStream* createOutputStream(const String& fileName, bool append);
  // True when the file was removed.
  virtual bool deleteFile(const String& fileName);
  // True when the rename succeeded; it fails when a file of the new name exists.
  virtual bool renameFile(const String& oldName, const String& newName);
  // Moves the file to the new name, replacing a file of that name; true on success. Here: the
  // existing file is deleted, then the file renamed. Storages that can do it in one step (a
  // reader then sees the old file or the new one, never none) override it.
  virtual bool replaceFile(const String& oldName, const String& newName);
  // Stores the bytes of the range into target from targetOffset on and returns how many the file
  // holds there (fewer than size at its end; the rest of target is left as it was). Raises as
  // readFilePart does, and when the bytes do not fit target. Here: through readFilePart;
  // storages that can read straight into the target override it.
  virtual int readFilePartInto(const String& fileName, ALong offset, int size, ABuffer* target,
                               int targetOffset);
  // A new, empty file for writes at chosen offsets, owned by the caller; null when the file
  // cannot be made or the storage has none to give (callers then stream). Here: null.
  virtual PositionalOutput* createPositionalOutput(const String& fileName);
  // True when range reads (readFilePart, readFilePartInto, readFileParts), copyFilePart,
  // getFileLength and fileExists may be called from several threads at once, and deleteFile of
  // a file no other call uses alongside them. Here: false.
  virtual bool allowsConcurrentReads() const { return false; }
  // Copies size bytes of the file fileName from offset on into target at targetOffset and returns
  // how many the file holds there (fewer than size at its end); -1 when the file cannot be read
  // or target not written. Here: in pieces through readFilePartInto (what it raises is answered
  // with -1) and writeAt; storages that can copy without a buffer override it.
  virtual ALong copyFilePart(const String& fileName, ALong offset, ALong size,
                             PositionalOutput* target, ALong targetOffset);
};

}  // namespace halvorn_system_storage
