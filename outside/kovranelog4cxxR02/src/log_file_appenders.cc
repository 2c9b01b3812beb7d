#include "log_file_appenders.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/bytebuffer.h>
#include <log4cxx/helpers/charsetencoder.h>
#include <log4cxx/helpers/class.h>
#include <log4cxx/helpers/writer.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/unicode.h>

namespace kovrane_log4cxx {

namespace {

std::atomic<int> g_refused{0};

// Why a file could not be used, in a few words.
std::string FileProblem(const platform::Status& status) {
  if (status.cause() == platform::ErrorCause::kUnusableFile && status.detail() != nullptr) {
    return std::string("it is ") + status.detail();
  }
  if (status.cause() == platform::ErrorCause::kIsFolder) return "it is a folder";
  if (status.cause() == platform::ErrorCause::kPathNotFound) return "its folder does not exist";
  return status.ToString();
}

// Opens the appender's file as a log file; null (with the refusal said and counted) when it may
// not be used. `file` is the File option (UTF-8, a POSIX or a Windows-form path).
std::unique_ptr<platform::File> OpenLogFile(const log4cxx::LogString& file, bool append) {
  std::unique_ptr<platform::File> opened;
  platform::Status status(platform::ErrorCause::kInvalidName, 0);
  if (!file.empty()) {
    status = platform::Env::Current()->OpenFileNoFollow(
        platform::Utf8ToUtf16(file), platform::FileAccess::kAppend,
        append ? platform::FileDisposition::kOpenAlways : platform::FileDisposition::kCreateAlways,
        &opened);
  }
  if (!status) {
    ++g_refused;
    Report(file.empty() ? std::string("a file appender names no file (option File)")
                        : "the log file '" + file + "' cannot be used: " + FileProblem(status));
    return nullptr;
  }
  return opened;
}

// Writes each text it is given (one event, or a header or footer) to the file in one write.
// It keeps the class of log4cxx's Writer (nothing asks for more).
class WholeLineWriter : public log4cxx::helpers::Writer {
 public:
  WholeLineWriter(std::unique_ptr<platform::File> file, log4cxx::LogString name,
                  const log4cxx::LogString& encoding)
      : m_file(std::move(file)), m_name(std::move(name)) {
    std::string upper;
    for (char c : encoding) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Text is held as UTF-8: in that encoding it goes out as it is.
    m_utf8 = upper == "UTF-8" || upper == "UTF8";
    if (!m_utf8) {
      m_encoder = encoding.empty() ? log4cxx::helpers::CharsetEncoder::getDefaultEncoder()
                                   : log4cxx::helpers::CharsetEncoder::getEncoder(encoding);
    }
  }

  void close(log4cxx::helpers::Pool&) override { m_file.reset(); }
  void flush(log4cxx::helpers::Pool&) override {}

  // The appender holds its lock around every call: one text at a time.
  void write(const log4cxx::LogString& text, log4cxx::helpers::Pool&) override {
    if (m_file == nullptr || text.empty()) return;
    // Room for a line feed that ends a part of a lost line left at the file's end.
    m_bytes.assign(1, '\n');
    if (m_utf8) {
      m_bytes += text;
    } else {
      Encode(text);
    }
    const char* start = m_bytes.data() + (m_partLeft ? 0 : 1);
    const size_t length = m_bytes.size() - (m_partLeft ? 0 : 1);
    bool partLeft = false;
    const platform::Status status = m_file->WriteWhole(start, length, &partLeft);
    if (status) {
      m_partLeft = false;
      if (m_lost != 0) {
        Report(std::to_string(m_lost) + " line(s) could not be written to the log file '" + m_name +
               "'");
        m_lost = 0;
      }
      return;
    }
    m_partLeft = m_partLeft || partLeft;
    if (m_lost++ == 0) {
      Report("lines cannot be written to the log file '" + m_name + "' (" + FileProblem(status) +
             "); they are counted until one can be written again");
    }
  }

 private:
  void Encode(const log4cxx::LogString& text) {
    char chunk[4096];
    auto iter = text.cbegin();
    while (iter != text.cend()) {
      log4cxx::helpers::ByteBuffer buffer(chunk, sizeof chunk);
      log4cxx::helpers::CharsetEncoder::encode(m_encoder, text, iter, buffer);
      buffer.flip();
      if (buffer.limit() == 0) break;
      m_bytes.append(buffer.data(), buffer.limit());
    }
  }

  // Guarded by the appender's lock, log4cxx's own, which the analysis does not see (see write).
  std::unique_ptr<platform::File> m_file;
  log4cxx::LogString m_name;
  bool m_utf8 = true;
  log4cxx::helpers::CharsetEncoderPtr m_encoder;
  std::string m_bytes;
  bool m_partLeft = false;
  unsigned long long m_lost = 0;
};

// log4cxx's FileAppender with the file opened and written as the header says.
class LogFileAppender : public log4cxx::FileAppender {
 public:
  void activateOptions(log4cxx::helpers::Pool& pool) override {
    std::unique_ptr<platform::File> file = OpenLogFile(getFile(), getAppend());
    if (file == nullptr) return;
    setWriter(std::make_shared<WholeLineWriter>(std::move(file), getFile(), getEncoding()));
    writeHeader(pool);
  }
};

// log4cxx's RollingFileAppender with its file checked and made before log4cxx opens it.
class CheckedRollingFileAppender : public log4cxx::rolling::RollingFileAppender {
 public:
  void activateOptions(log4cxx::helpers::Pool& pool) override {
    if (!getFile().empty() && OpenLogFile(getFile(), true) == nullptr) return;
    log4cxx::rolling::RollingFileAppender::activateOptions(pool);
  }
};

// A class name of the registry that makes one of ours.
template <typename Made>
class Alias : public log4cxx::helpers::Class {
 public:
  explicit Alias(const char* name) : m_name(name) {}
  log4cxx::helpers::Object* newInstance() const override { return new Made(); }
  log4cxx::LogString getName() const override { return m_name; }

 private:
  log4cxx::LogString m_name;
};

}  // namespace

void Report(const std::string& line) {
  const std::string whole = "kovranelog4cxxR02: " + line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void RegisterLogFileAppenders() {
  static const bool registered = [] {
    // A name that is not found makes log4cxx register its own classes; ours go in after them.
    try {
      log4cxx::helpers::Class::forName("kovrane.NoSuchClass");
    } catch (...) {
    }
    static const Alias<LogFileAppender> files[] = {
        Alias<LogFileAppender>("org.apache.log4j.FileAppender"),
        Alias<LogFileAppender>("log4cxx.FileAppender"), Alias<LogFileAppender>("FileAppender")};
    static const Alias<CheckedRollingFileAppender> rolling[] = {
        Alias<CheckedRollingFileAppender>("org.apache.log4j.rolling.RollingFileAppender"),
        Alias<CheckedRollingFileAppender>("log4cxx.rolling.RollingFileAppender"),
        Alias<CheckedRollingFileAppender>("RollingFileAppender")};
    for (const auto& alias : files) log4cxx::helpers::Class::registerClass(alias);
    for (const auto& alias : rolling) log4cxx::helpers::Class::registerClass(alias);
    return true;
  }();
  (void)registered;
}

int RefusedLogFiles() { return g_refused.load(); }

}  // namespace kovrane_log4cxx
