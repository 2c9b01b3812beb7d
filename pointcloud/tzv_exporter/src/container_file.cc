/*
 * Reads the header and part table of a container file and turns them into named byte ranges. The
 * table is checked as a whole before a ContainerFile is returned, and part contents are fetched
 * only when a part is asked for them. Ownership runs downwards: the file owns its list and parts,
 * and each part owns its file access, while the storage is merely pointed to and must outlive them
 * all.
 */
#include "halvorn_pointcloud_format_tzv/container_file.h"

#include <climits>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/console.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;

namespace {

constexpr const char16_t* kContainerModule = u"ContainerFile";

// Fixed fields before the table, and the least bytes of one table entry (offset, size, count).
constexpr int kFixedHeader = 12;
// Two 64-bit values and a 32-bit count make 8 + 8 + 4 bytes. The name follows at two bytes a unit,
// so an entry with a name of 5 units takes 30.
constexpr int kMinEntry = 20;

// The end is exclusive: a part at 100 of 50 bytes shows as 100..150.
String range(ALong start, ALong end) { return start.toString() + u".." + end.toString(); }

}  // namespace

// ---- FileAccess

FileAccess::FileAccess(FileStorage* storage, const String& fileName, ALong length)
    : storage_(storage), fileName_(fileName), length_(length) {
  ClassRegistry::created(u"FileAccess");
}

FileAccess::~FileAccess() { ClassRegistry::deleted(u"FileAccess"); }

// The copy shares the storage pointer; the caller owns the new object.
FileAccess* FileAccess::copy() const { return new FileAccess(storage_, fileName_, length_); }

// ---- ContainerFilePart

ContainerFilePart::ContainerFilePart(const String& name, FileAccess* fileAccess, ALong offset,
                                     ALong size)
    : ContainerFilePart(Exact{}, name, fileAccess, offset,
                        size.isZero() ? fileAccess->getFileLength() : size) {}

// Takes the size as given. The constructor without the tag reads a size of 0 as the file's length,
// so for a file of 500 bytes it stores 500 where this one stores 0.
ContainerFilePart::ContainerFilePart(Exact, const String& name, FileAccess* fileAccess,
                                     ALong offset, ALong size)
    : name_(name), fileAccess_(fileAccess), offset_(offset), size_(size) {
  ClassRegistry::created(u"ContainerFilePart");
}

// Used for table entries and copies, where an empty part has to stay empty.
ContainerFilePart* ContainerFilePart::exact(const String& name, FileAccess* fileAccess,
                                            ALong offset, ALong size) {
  return new ContainerFilePart(Exact{}, name, fileAccess, offset, size);
}

// Since the access is deleted here, no two parts may share one.
ContainerFilePart::~ContainerFilePart() {
  delete fileAccess_;
  ClassRegistry::deleted(u"ContainerFilePart");
}

ContainerFilePart* ContainerFilePart::copy() const {
  std::unique_ptr<FileAccess> access(fileAccess_->copy());
  // The unique_ptr still holds the access while the part is made, so a failed allocation does not
  // leak it; release follows once the part owns it.
  ContainerFilePart* part = exact(name_, access.get(), offset_, size_);
  access.release();
  return part;
}

// Offsets count from the start of the file, not of the part. For a part 100..150, offset 140 with
// size 10 passes, size 11 fails, and offset 150 passes only with size 0.
void ContainerFilePart::checkRange(ALong offset, ALong size) const {
  const ALong partEnd = offset_.add(size_);
  if (offset.compareTo(offset_) < 0) {
    Assert::fail(u"Range offset " + offset.toString() + u" falls before part " +
                 range(offset_, partEnd));
  }
  if (offset.compareTo(partEnd) > 0) {
    Assert::fail(u"Range offset " + offset.toString() + u" falls after part " +
                 range(offset_, partEnd));
  }
  if (size.isNegative()) Assert::fail(u"Range size " + size.toString() + u" is negative");
  // offset lies within the part here, so the difference cannot overflow.
  if (size.compareTo(partEnd.sub(offset)) > 0) {
    Assert::fail(u"Range extent " + offset.add(size).toString() + u" falls after part " +
                 range(offset_, partEnd));
  }
}

// The storage takes an int size, hence the limit checked before toInt. The result may be null, as
// read() also allows for, and belongs to the caller.
ABuffer* ContainerFilePart::readContent() const {
  if (size_.isNegative() || size_.value() > INT_MAX) {
    Assert::fail(u"Part '" + name_ + u"' of " + size_.toString() + u" bytes cannot be read whole");
  }
  return fileAccess_->getFileStorage()->readFilePart(fileAccess_->getFileName(), offset_,
                                                     size_.toInt());
}

// ---- ContainerFile

ContainerFile::ContainerFile(const String& fileName, ALong length, const String& format,
                             AList<ContainerFilePart*>* parts)
    : fileName_(fileName), length_(length), format_(format), parts_(parts) {
  ClassRegistry::created(u"ContainerFile");
}

// Closes through the access of each part but deletes nothing; with false it does nothing at all.
void ContainerFile::close(bool closeFiles) {
  if (!closeFiles) return;
  for (ContainerFilePart* part : parts_->elements()) part->getFileAccess()->close();
}

// Pointers got from findPart end here, as the parts are deleted one by one before their list.
ContainerFile::~ContainerFile() {
  for (ContainerFilePart* part : parts_->elements()) delete part;
  delete parts_;
  ClassRegistry::deleted(u"ContainerFile");
}

// With repeated names, which read() does not refuse, the first in table order is found. The part
// stays owned by the file.
ContainerFilePart* ContainerFile::findPart(const String& name) const {
  for (ContainerFilePart* part : parts_->elements()) {
    if (part->getName() == name) return part;
  }
  return nullptr;
}

// A missing, unreadable or malformed file gives a console message and null. The layout read is
// four marker bytes, the version at 4, the part count at 8 and the table from 12. The caller owns
// the result.
ContainerFile* ContainerFile::read(FileStorage* storage, const String& fileName,
                                   const String& format) {
  Console::println(kContainerModule, u"Reading container file '" + fileName + u"'");
  const String invalid = u"Invalid container file '" + fileName + u"' (";
  const ALong length = storage->getFileLength(fileName);
  if (length.isNegative()) {
    Console::printWarning(kContainerModule, u"File not found");
    return nullptr;
  }
  // An empty table still needs the 12 fixed bytes and the 4 of the tag after it.
  if (length.value() < 16) {
    Console::println(kContainerModule, invalid + u"too short)");
    return nullptr;
  }
  // The whole table has to fit in this first read, as nothing more of the header is fetched later.
  const int headerBytes = static_cast<int>(ALong::min(length, ALong(kMaxHeaderSize)).value());
  std::unique_ptr<ABuffer> header(storage->readFilePart(fileName, ALong(0), headerBytes));
  if (header == nullptr) {
    Console::printWarning(kContainerModule, u"Unable to read the file header");
    return nullptr;
  }
  // A storage may answer with fewer bytes than asked for; only those are read.
  const int available = header->size() < headerBytes ? header->size() : headerBytes;
  if (available < 16) {
    Console::println(kContainerModule, invalid + u"too short)");
    return nullptr;
  }

  for (int i = 0; i < 4; ++i) {
    // A format shorter than four characters yields -1, which no unsigned byte equals; characters
    // past the fourth are not compared.
    const int expected = i < Strings::length(format) ? Strings::charAt(format, i) : -1;
    if (header->get(i) != expected) {
      Console::println(kContainerModule, invalid + u"header marker)");
      return nullptr;
    }
  }
  const int version = header->get(4);
  if (version != kContainerVersion) {
    Console::println(kContainerModule, invalid + u"version " + Strings::fromInt(version) + u")");
    return nullptr;
  }
  // Checked before it sizes anything: with 100 bytes available, (100 - 12) / 20 allows at most 4
  // parts, so a damaged count cannot cause a huge reservation.
  const int count = LittleEndian::readInt32(header.get(), 8);
  // Every entry takes at least kMinEntry bytes of the header read.
  if (count < 0 || count > (available - kFixedHeader) / kMinEntry) {
    Console::println(kContainerModule, invalid + u"part count " + Strings::fromInt(count) + u")");
    return nullptr;
  }

  // Entries are gathered first because the end of the table, which offsets are checked against, is
  // known only after the last name.
  struct Entry {
    ALong offset;
    ALong size;
    String name;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  int position = kFixedHeader;
  for (int i = 0; i < count; ++i) {
    // The count check ignored names, so they may have used up the room: with 100 bytes and 4
    // entries, a first name of 10 units leaves 8 bytes for the last.
    if (available - position < kMinEntry) {
      Console::println(kContainerModule, invalid + u"part table)");
      return nullptr;
    }
    Entry entry;
    entry.offset = LittleEndian::readInt64(header.get(), position);
    entry.size = LittleEndian::readInt64(header.get(), position + 8);
    const int units = LittleEndian::readInt32(header.get(), position + 16);
    position += kMinEntry;
    // Halving the bytes left, rather than doubling units, keeps a huge count from overflowing.
    if (units < 0 || units > (available - position) / 2) {
      Console::println(kContainerModule, invalid + u"part table)");
      return nullptr;
    }
    entry.name.resize(static_cast<size_t>(units));
    for (int u = 0; u < units; ++u) {
      entry.name[static_cast<size_t>(u)] =
          static_cast<char16_t>(LittleEndian::readUInt16(header.get(), position + 2 * u));
    }
    position += 2 * units;
    entries.push_back(std::move(entry));
  }
  // Parts start after the table and the tag that follows it.
  const int64_t headerEnd = static_cast<int64_t>(position) + 4;

  auto parts = std::make_unique<AList<ContainerFilePart*>>();
  // The list holds plain pointers, so each early return from here on must delete the parts itself.
  auto dropParts = [&parts] {
    for (ContainerFilePart* part : parts->elements()) delete part;
  };
  int64_t maxExtent = 0;
  for (int i = 0; i < count; ++i) {
    const Entry& entry = entries[static_cast<size_t>(i)];
    // This also makes both values non-negative, which the extent computation below relies on.
    if (entry.offset.value() < headerEnd || entry.size.isNegative()) {
      dropParts();
      Console::println(kContainerModule, invalid + u"part " + Strings::fromInt(i) + u" offset " +
                                             entry.offset.toString() + u" size " +
                                             entry.size.toString() + u")");
      return nullptr;
    }
    auto access = std::make_unique<FileAccess>(storage, fileName, length);
    std::unique_ptr<ContainerFilePart> part(
        ContainerFilePart::exact(entry.name, access.get(), entry.offset, entry.size));
    access.release();
    // The part is released only after the list has it, so a throwing add still deletes it.
    parts->add(part.get());
    part.release();
    // Saturating: both are at least 0, their sum may not fit.
    const int64_t extent = entry.size.value() > INT64_MAX - entry.offset.value()
                               ? INT64_MAX
                               : entry.offset.value() + entry.size.value();
    if (extent > maxExtent) maxExtent = extent;
  }
  Console::println(kContainerModule, u"Found " + Strings::fromInt(count) + u" parts");
  header.reset();

  // One comparison covers all parts: an extent of 900 in a file of 800 bytes is refused, 800 is
  // accepted. Gaps and overlaps between parts are not looked at.
  if (maxExtent > length.value()) {
    dropParts();
    Console::println(kContainerModule, invalid + u"truncated)");
    return nullptr;
  }
  Console::println(kContainerModule, u"File size is " + length.toString() +
                                         u", max part extent is " + Strings::fromLong(maxExtent));
  return new ContainerFile(fileName, length, format, parts.release());
}

// ---- ContainerFilePartSizeSorter

ContainerFilePartSizeSorter::ContainerFilePartSizeSorter() {
  ClassRegistry::created(u"ContainerFilePartSizeSorter");
}

ContainerFilePartSizeSorter::~ContainerFilePartSizeSorter() {
  ClassRegistry::deleted(u"ContainerFilePartSizeSorter");
}

// Orders smaller parts first; parts of equal size compare as 0, whatever their names or offsets.
int ContainerFilePartSizeSorter::compare(ContainerFilePart* a, ContainerFilePart* b) {
  return a->getSize().compareTo(b->getSize());
}

}  // namespace halvorn_pointcloud_format_tzv
