// The check that a library file can be mapped whole, over the ELF form of shared objects.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/library.h>

namespace platform {

namespace {

#if UINTPTR_MAX == 0xffffffffffffffffu
using ElfHeader = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
constexpr unsigned char kClass = ELFCLASS64;
#else
using ElfHeader = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
constexpr unsigned char kClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// Always returns false, so a caller can refuse and give its reason in one statement; the reason
// may be null.
bool RefuseLibrary(std::string* reason, std::string why) {
  if (reason != nullptr) *reason = std::move(why);
  return false;
}

// `count` bytes at `offset`, all of them.
bool ReadWhole(File* file, uint64_t offset, void* buffer, size_t count) {
  // A short read counts as failure even when the status is ok, as happens at the end of a file.
  size_t got = 0;
  return file->ReadAt(offset, buffer, count, &got).ok() && got == count;
}

// offset + length within size, without overflow.
bool Within(uint64_t offset, uint64_t length, uint64_t size) {
  // With size 100, offset 90 and length 20, the test is 20 <= 10 and fails. Testing the offset
  // first keeps the subtraction from wrapping.
  return offset <= size && length <= size - offset;
}

}  // namespace

// Works from the file's own headers without loading it: open, size, ELF header, program header
// table, then each segment. Touching a mapped page that lies wholly past the end of a file raises
// SIGBUS, so a truncated library has to be found beforehand. The reason is written only on
// refusal.
bool CheckLibraryFile(std::u16string_view path, std::string* reason) {
  std::unique_ptr<File> file;
  const Status opened = Env::Default()->OpenFileNoFollow(path, FileAccess::kRead,
                                                         FileDisposition::kOpenExisting, &file);
  if (!opened) {
    if (opened.cause() == ErrorCause::kUnusableFile && opened.detail() != nullptr) {
      return RefuseLibrary(reason, std::string("it is ") + opened.detail());
    }
    if (opened.cause() == ErrorCause::kIsFolder) return RefuseLibrary(reason, "it is a folder");
    return RefuseLibrary(reason, "it cannot be opened: " + opened.ToString());
  }
  uint64_t size = 0;
  if (const Status sized = file->GetSize(&size); !sized) {
    return RefuseLibrary(reason, "its size cannot be read: " + sized.ToString());
  }
  ElfHeader header;
  // A file shorter than the header ends here too, before any field is used.
  if (!ReadWhole(file.get(), 0, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return RefuseLibrary(reason, "it is no ELF library");
  }
  // Class and byte order decide how the remaining fields are laid out, so they are settled before
  // those are relied on.
  if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kByteOrder ||
      header.e_type != ET_DYN) {
    return RefuseLibrary(reason, "it is no shared library of this machine");
  }
  // The table is read straight into an array of ProgramHeader, so the entry size must match
  // exactly. PN_XNUM means that the real count is stored elsewhere, in the first section header.
  if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0 ||
      header.e_phnum == PN_XNUM) {
    return RefuseLibrary(reason, "its program headers cannot be read");
  }
  // Widened before multiplying; the bounds check then comes ahead of the allocation and the read.
  const uint64_t tableSize = uint64_t{header.e_phnum} * sizeof(ProgramHeader);
  if (!Within(header.e_phoff, tableSize, size)) {
    return RefuseLibrary(reason, "it is cut short: its program headers reach past its end");
  }
  std::vector<ProgramHeader> table(header.e_phnum);
  if (!ReadWhole(file.get(), header.e_phoff, table.data(), tableSize)) {
    return RefuseLibrary(reason, "its program headers cannot be read");
  }
  for (const ProgramHeader& segment : table) {
    // A segment with no bytes in the file, such as one holding only zeroed data, has nothing to be
    // cut off, so its offset is not checked.
    if (segment.p_filesz != 0 && !Within(segment.p_offset, segment.p_filesz, size)) {
      return RefuseLibrary(reason, "it is cut short: its segments reach past its end");
    }
  }
  return true;
}

}  // namespace platform
