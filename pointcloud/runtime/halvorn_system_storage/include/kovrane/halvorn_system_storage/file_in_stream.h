// The input stream over a stored file.
#pragma once

#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_storage/file_storage.h>

namespace halvorn_system_storage {

using halvorn_system_io::InStream;

// Reads a stored file chunk by chunk through a FileStorage it does not own.
class FileInStream : public InStream {
 public:
  // Raises "Cannot read from file '<name>' (negative file length)" for a missing file.
  FileInStream(FileStorage* storage, const String& fileName, int chunkSize);
  ~FileInStream() override;
  bool atEnd() override;
  int read() override;
  // At most the bytes left in the current chunk; -1 at the end of the file.
  int readRange(ABuffer* target, int offset, int count) override;

 private:
  void loadNextChunk();

  FileStorage* storage_;
  String fileName_;
  ALong fileLength_;
  int chunkSize_;
  int chunkIndex_ = -1;
  ABuffer* chunk_ = nullptr;
  bool lastChunk_ = false;
  int chunkPosition_ = 0;
};

}  // namespace halvorn_system_storage
