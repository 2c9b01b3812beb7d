#include "halvorn_pointcloud_format_tzv/container_file_writer.h"

#include <memory>
#include <vector>

#include "halvorn_system_io/little_endian.h"
#include "halvorn_system_runtime/checks.h"
#include "halvorn_system_runtime/console.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::BufferedOutStream;
using halvorn_system_io::LittleEndian;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;

namespace {

constexpr const char16_t* kModule = u"ContainerFileWriter";

void writeTag(OutStream* out, const String& format) {
  for (char16_t unit : format) LittleEndian::writeUInt8(out, unit);
}

}  // namespace

int64_t ContainerFileWriter::headerSize(const AList<String>* partNames) {
  int64_t size = 16 * (static_cast<int64_t>(partNames->size()) + 1);
  for (const String& name : partNames->elements()) size += LittleEndian::stringSize(name);
  return size;
}

void ContainerFileWriter::writeParts(FileStorage* storage, const AList<ContainerFilePart*>* parts,
                                     bool deleteParts, const String& fileName,
                                     const String& format, ProgressListener* listener) {
  AList<String> fileNames;
  AList<String> names;
  for (const ContainerFilePart* part : parts->elements()) {
    fileNames.add(part->getFileName());
    names.add(part->getName());
  }
  write(storage, &fileNames, &names, deleteParts, fileName, format, listener);
}

void ContainerFileWriter::write(FileStorage* storage, const AList<String>* partFileNames,
                                const AList<String>* partNames, bool deleteParts,
                                const String& fileName, const String& format,
                                ProgressListener* listener) {
  const int count = partFileNames->size();
  Assert::isFalse(count == 0, u"Cannot write container file '" + fileName + u"' with 0 parts");
  Assert::isFalse(Strings::length(format) != 4,
                  u"The container format '" + format + u"' should have 4 characters");
  if (partNames->size() != count) {
    Assert::fail(u"Cannot write container file '" + fileName + u"' with " +
                 Strings::fromInt(count) + u" part files and " +
                 Strings::fromInt(partNames->size()) + u" part names");
  }
  std::vector<ALong> lengths;
  lengths.reserve(static_cast<size_t>(count));
  for (const String& partFileName : partFileNames->elements()) {
    const ALong length = storage->getFileLength(partFileName);
    if (length.isNegative()) {
      Assert::fail(u"Invalid length " + length.toString() + u" for file '" + partFileName + u"'");
    }
    lengths.push_back(length);
  }
  // The reader takes the header from its first kMaxHeaderSize bytes: a longer one would make a
  // file that cannot be opened.
  const int64_t header = headerSize(partNames);
  if (header > kMaxHeaderSize) {
    Assert::fail(u"The header of container file '" + fileName + u"' would take " +
                 Strings::fromLong(header) + u" bytes, more than " +
                 Strings::fromInt(kMaxHeaderSize));
  }

  Console::println(kModule, u"Writing container file '" + fileName + u"' (" +
                                Strings::fromInt(count) + u" parts)");
  const String tempName = fileName + u".temp";
  OutStream* target = storage->createOutputStream(tempName, false);
  Assert::isFalse(target == nullptr,
                  u"Error when creating output stream to file '" + tempName + u"'");
  std::unique_ptr<OutStream> out(new BufferedOutStream(target, kBufferSize));
  try {
    writeTag(out.get(), format);
    LittleEndian::writeUInt8(out.get(), kContainerVersion);
    for (int i = 0; i < 3; ++i) LittleEndian::writeUInt8(out.get(), 0);
    LittleEndian::writeInt32(out.get(), count);
    ALong offset(header);
    for (int i = 0; i < count; ++i) {
      LittleEndian::writeInt64(out.get(), offset);
      LittleEndian::writeInt64(out.get(), lengths[static_cast<size_t>(i)]);
      LittleEndian::writeString(out.get(), partNames->get(i));
      offset = offset.add(lengths[static_cast<size_t>(i)]).addInt(4);
    }
    writeTag(out.get(), format);

    auto copyBuffer = std::make_unique<ABuffer>(kBufferSize);
    offset = ALong(header);
    for (int i = 0; i < count; ++i) {
      const String& partFileName = partFileNames->get(i);
      const ALong length = lengths[static_cast<size_t>(i)];
      if (Console::logging) {
        Console::println(kModule, u"Appending part '" + partFileName + u"' size " +
                                      length.toString() + u" at " + offset.toString());
      }
      appendPart(storage, partFileName, length, out.get(), copyBuffer.get(), listener,
                 u"Appending part " + Strings::fromInt(i + 1));
      offset = offset.add(length);
      writeTag(out.get(), format);
      offset = offset.addInt(4);
      if (deleteParts) storage->deleteFile(partFileName);
    }
    copyBuffer.reset();
    out->close();
  } catch (...) {
    // Nothing half-written stays behind: close what is open and remove the partial file.
    try {
      out->close();
    } catch (...) {
    }
    out.reset();
    storage->deleteFile(tempName);
    throw;
  }
  out.reset();
  Console::println(kModule, u"Appended all " + Strings::fromInt(count) + u" parts, filesize is " +
                                storage->getFileLength(tempName).toString());

  if (!storage->replaceFile(tempName, fileName)) {
    // The move happened when the temporary name is gone: then only the folder's sync failed.
    if (!storage->fileExists(tempName) && storage->fileExists(fileName)) {
      Assert::fail(u"The container file '" + fileName +
                   u"' is in place, but its folder could not be synced");
    }
    // The complete container stays under the temporary name.
    Console::println(kModule, u"Failed to rename temp container file");
    Assert::fail(u"Failed to rename temp container file '" + tempName + u"' to '" + fileName +
                 u"'");
  }
  Console::println(kModule, u"Written container file '" + fileName + u"'");
}

void ContainerFileWriter::appendPart(FileStorage* storage, const String& partFileName,
                                     ALong length, OutStream* out, ABuffer* copyBuffer,
                                     ProgressListener* listener, const String& message) {
  const int task = listener != nullptr ? listener->beginTask(message, 0.0, length.toDouble()) : 0;
  Assert::isFalse(storage->getFileLength(partFileName).isNegative(),
                  u"Cannot read from file '" + partFileName + u"' (negative file length)");
  // The part's bytes go straight into the output's buffer where it has one (else through the
  // copy buffer), in pieces of at most the buffer's size.
  int64_t done = 0;
  const int64_t written =
      out->writeFrom(length.value(), copyBuffer, [&](ABuffer* buffer, int offset, int n) {
        const int got = storage->readFilePartInto(partFileName, ALong(done), n, buffer, offset);
        done += got;
        if (listener != nullptr && got > 0) {
          listener->setProgress(task, static_cast<double>(done), message);
        }
        return got;
      });
  Assert::isFalse(written < length.value(), u"Error while reading file '" + partFileName + u"'");
  if (listener != nullptr) listener->endTask(task, Strings::NULL_STRING);
}

}  // namespace halvorn_pointcloud_format_tzv
