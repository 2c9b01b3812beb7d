/*
 * Represents huge files by one period of bytes plus a length. Output streams store bytes until the
 * first period is full, then compare what follows and mark the file broken on a mismatch, without
 * raising. Reads rebuild the content from the pattern and do not look at that mark. A stream
 * points into the map entry, so the file must not be deleted while the stream is in use.
 */
#include "pattern_storage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <kovrane/halvorn_system_runtime/checks.h>

namespace tzv_testing {

using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

namespace {

class PatternOutStream : public halvorn_system_io::OutStream {
 public:
  PatternOutStream(PatternStorage::File* file, int period) : file_(file), period_(period) {}
  void write(int byte) override {
    const char c = static_cast<char>(byte & 0xFF);
    // Relies on the pattern holding the first min(length, period_) bytes, so that below one period
    // the next byte belongs at its end.
    if (file_->length < period_) {
      file_->pattern.push_back(c);
    } else if (file_->pattern[static_cast<size_t>(file_->length % period_)] != c) {
      file_->broken = true;
    }
    ++file_->length;
  }
  void writeRange(ABuffer* source, int offset, int count) override {
    if (count <= 0) return;
    source->checkRange(offset, count);
    const uint8_t* from = source->data() + offset;
    while (count > 0 && file_->length < period_) {
      write(*from++);
      --count;
    }
    // Compared with the pattern in runs up to the end of a period.
    while (count > 0) {
      // With period 4, length 6 and 7 bytes to go, the runs are 2, 4 and 1 bytes; none crosses the
      // end of the pattern, so one memcmp covers each.
      const size_t at = static_cast<size_t>(file_->length % period_);
      const int n = std::min(count, static_cast<int>(period_ - at));
      if (std::memcmp(file_->pattern.data() + at, from, static_cast<size_t>(n)) != 0) {
        file_->broken = true;
      }
      file_->length += n;
      from += n;
      count -= n;
    }
  }

 private:
  PatternStorage::File* file_;
  int period_;
};

}  // namespace

void PatternStorage::put(const String& name, const std::string& pattern, int64_t length) {
  File& file = files[name];
  file.pattern = pattern.substr(0, static_cast<size_t>(period_));
  file.length = length;
  file.broken = false;
}

ALong PatternStorage::getFileLength(const String& name) {
  auto it = files.find(name);
  return it == files.end() ? ALong::minusOne() : ALong(it->second.length);
}

bool PatternStorage::fileExists(const String& name) { return files.count(name) != 0; }

ABuffer* PatternStorage::readFilePart(const String& name, ALong offset, int size) {
  auto it = files.find(name);
  Assert::isFalse(it == files.end(), u"Failed to open file '" + name + u"'");
  Assert::isFalse(offset.isNegative() || size < 0,
                  u"Cannot read file '" + name + u"' part offset " + offset.toString());
  auto buffer = std::make_unique<ABuffer>(size);
  const File& file = it->second;
  const int64_t period = static_cast<int64_t>(file.pattern.size());
  const int64_t end = std::min<int64_t>(file.length, offset.value() + size);
  // With pattern "abcd", length 10, offset 3 and size 10, end is 10 and copies of 1, 4 and 2 bytes
  // fill the first 7 of the buffer's 10. The period test avoids a modulo by zero when the pattern
  // is empty.
  for (int64_t at = offset.value(); at < end && period > 0;) {
    const int64_t inPattern = at % period;
    const int64_t n = std::min(end - at, period - inPattern);
    std::memcpy(buffer->data() + (at - offset.value()), file.pattern.data() + inPattern,
                static_cast<size_t>(n));
    at += n;
  }
  return buffer.release();
}

halvorn_system_io::OutStream* PatternStorage::createOutputStream(const String& name, bool append) {
  calls.push_back((append ? "append " : "create ") + Strings::toUtf8(name));
  File& file = files[name];
  // Assigning in place resets the pattern, the length and the broken mark; an append keeps all
  // three.
  if (!append) file = File();
  return new PatternOutStream(&file, period_);
}

bool PatternStorage::deleteFile(const String& name) {
  calls.push_back("delete " + Strings::toUtf8(name));
  return files.erase(name) != 0;
}

}  // namespace tzv_testing
