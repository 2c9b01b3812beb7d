// RecordingExporter.dll: an exporter plug-in that writes every call it gets to a log and answers
// from a script. Both files lie beside the plug-in file: "<plug-in file>.script" (optional) and
// "<plug-in file>.log" (appended to). See README.md for their forms.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "output_file.h"

namespace {

// Turns each outside call on the exporter into one log line and, where the script says so, a
// scripted result. The script is parsed once, as the library loads, and kept unchanged for as long
// as the library lives, so string pointers into it can be handed to callers. GetModule then offers
// the exporter, whose overrides pass their argument text and the base call to Record. Record
// counts the call, looks up an answer with Find, runs the base, applies the answer and logs the
// result. Call counts and nesting depth belong to one exporter object, while script and log file
// are shared.
struct Answer {
  bool throws = false;
  int code = 1;
  std::string text;
  std::u16string wideText;  // the text in UTF-16, for operations with a wide text result
};

// The initial values are what a plug-in without a script file uses: one pass, an exporter in its
// record, an output file and no scripted answers.
struct Script {
  std::u16string name = u"RecordingExporter";
  std::u16string extension = u"kmx";
  int passes = 1;
  // With noExporter GetModule still returns a record, but one whose exporter is null; with
  // noRecord it returns null itself. If both are set, noRecord wins.
  bool noExporter = false;
  bool noRecord = false;
  bool writesNoFile = false;
  std::string onLoad;     // what the library does as it is loaded: crash, abort, exit or hang
  std::string getModule;  // the same, in GetModule
  std::map<std::string, Answer> always;               // by operation
  std::map<std::pair<std::string, int>, Answer> nth;  // by operation and call number
  std::string problems;                               // lines that could not be read
};

// Looks up the module that contains this function's own address, which gives the plug-in's path
// and not that of the program that loaded it. Copies of the plug-in under different file names
// therefore have separate scripts and logs.
std::string OwnHostPath() {
  static const std::string path = platform::ToHostPath(platform::GetModuleFileName(
      platform::GetModuleFromAddress(reinterpret_cast<const void*>(&OwnHostPath))));
  return path;
}

void Log(const std::string& line) {
  // Opened on first use and kept open. If opening fails, the null is kept as well, so every later
  // line is dropped without another try.
  static std::FILE* file = std::fopen((OwnHostPath() + ".log").c_str(), "a");
  if (file == nullptr) return;
  std::fputs(line.c_str(), file);
  std::fputc('\n', file);
  // Flushed after each line, since a crash or abort does not write out buffered text and the last
  // line before it would be lost.
  std::fflush(file);
}

// Succeeds only if the whole text is one decimal number that fits an int: "3" and "-3" pass, while
// "", "+3", " 3" and "3x" fail.
bool ParseInt(const std::string& text, int* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "<operation>" or "<operation>#<n>".
bool ParseTarget(const std::string& target, std::string* operation, int* nth) {
  // "addPoint#3" gives "addPoint" and 3; "addPoint" gives 0, meaning every call. "#3" fails for
  // want of an operation and "addPoint#" for want of a number. The operation name is not checked
  // against the exporter's methods, so a misspelt one is accepted and simply never matches.
  const size_t hash = target.find('#');
  *operation = target.substr(0, hash);
  *nth = 0;
  return !operation->empty() &&
         (hash == std::string::npos || ParseInt(target.substr(hash + 1), nth));
}

void AddAnswer(Script& script, const std::string& target, Answer answer, bool* ok) {
  std::string operation;
  int nth = 0;
  if (!ParseTarget(target, &operation, &nth)) {
    *ok = false;
    return;
  }
  // Calls are counted from 1, so a number of 0 or less cannot name one and the answer goes to all
  // calls. A later line for the same target replaces the earlier one.
  if (nth > 0) {
    script.nth[{operation, nth}] = std::move(answer);
  } else {
    script.always[operation] = std::move(answer);
  }
}

Script ReadScript() {
  Script script;
  // A file that cannot be opened makes the first getline fail, which leaves the defaults.
  std::ifstream in(OwnHostPath() + ".script");
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so that the number in a problem message
    // is the line's number in the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    std::string rest;
    // Skips the blanks after the keyword and keeps the rest with its inner and trailing spaces.
    // With nothing after the keyword, rest stays empty.
    std::getline(words >> std::ws, rest);
    bool ok = true;
    // A name line without a name falls through to the last branch and is reported, whereas an
    // empty extension is accepted.
    if (keyword == "name" && !rest.empty()) {
      script.name = platform::Utf8ToUtf16(rest);
    } else if (keyword == "extension") {
      script.extension = platform::Utf8ToUtf16(rest);
    } else if (keyword == "passes") {
      ok = ParseInt(rest, &script.passes);
    } else if (keyword == "no-exporter") {
      script.noExporter = true;
    } else if (keyword == "no-record") {
      script.noRecord = true;
    } else if (keyword == "no-file") {
      script.writesNoFile = true;
    } else if ((keyword == "on-load" || keyword == "getmodule") &&
               (rest == "crash" || rest == "abort" || rest == "exit" || rest == "hang")) {
      (keyword == "on-load" ? script.onLoad : script.getModule) = rest;
    } else if (keyword == "answer" || keyword == "throw") {
      // For example, "answer addPoint#3 0 disk full" has the target "addPoint#3", the code 0 and
      // the text "disk full". A throw line has no code: in "throw addPoint disk full" the text
      // follows the target directly.
      std::istringstream parts(rest);
      std::string target;
      parts >> target;
      Answer answer;
      if (keyword == "throw") {
        answer.throws = true;
      } else {
        std::string code;
        parts >> code;
        ok = ParseInt(code, &answer.code);
      }
      std::getline(parts >> std::ws, answer.text);
      answer.wideText = platform::Utf8ToUtf16(answer.text);
      if (ok) AddAnswer(script, target, std::move(answer), &ok);
    } else {
      ok = false;
    }
    if (!ok)
      script.problems +=
          "script line " + std::to_string(number) + " not understood: " + line + "\n";
  }
  return script;
}

const Script& TheScript() {
  // Local statics here, in OwnHostPath and in Log are set up on first use, so they work in OnLoad
  // whatever the order in which the library's globals are initialised.
  static const Script script = ReadScript();
  return script;
}

// Ends the process the way the script names, or returns for none.
void Misbehave(const std::string& how) {
  // Crash and abort end the process without exit handlers, while exit runs them and gives status
  // 7. Hang sleeps in its loop, so it blocks the calling thread without using up a processor.
  if (how == "crash") std::raise(SIGSEGV);
  if (how == "abort") std::abort();
  if (how == "exit") std::exit(7);
  if (how == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Runs while the loader is still bringing the library in, before the host can look up GetModule.
__attribute__((constructor)) void OnLoad() { Misbehave(TheScript().onLoad); }

// ---- Argument and result texts

std::string Text(const char* text) {
  // A null pointer is logged without quotes, which keeps it apart from the empty string, logged as
  // "". Quotes and line ends inside the text are not escaped.
  return text != nullptr ? "\"" + std::string(text) + "\"" : "null";
}
std::string Text(const char16_t* text) {
  return text != nullptr ? "\"" + platform::Utf16ToUtf8(text) + "\"" : "null";
}
template <typename T>
std::string Number(T value) {
  // to_chars ignores the locale and writes the shortest digits that read back as the same value,
  // so 0.5 is logged as 0.5 and 2.0 as 2.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "?";
}
std::string Number(uint8_t value) { return std::to_string(value); }
template <typename T>
std::string List(const T* values, int count) {
  // Optional arrays may be null; otherwise the caller must supply at least count elements. The
  // values 0, 0.5 and 2 become [0,0.5,2].
  if (values == nullptr) return "null";
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i > 0 ? "," : "") + Number(values[i]);
  return out + "]";
}
// Logs only whether there is a callback, as its address could differ from run to run.
std::string Callback(ExporterProgressCallback callback) {
  return callback != nullptr ? "set" : "null";
}
// One overload for each result type that Record logs. A new pointer type needs its own, or it
// would convert to bool and be logged as true or false.
std::string Result(int value) { return std::to_string(value); }
std::string Result(bool value) { return value ? "true" : "false"; }
std::string Result(const char* value) { return Text(value); }
std::string Result(const char16_t* value) { return Text(value); }
std::string Result(ExporterProgressCallback value) { return Callback(value); }

class RecordingExporter : public PointCloudExporterBase {
 public:
  RecordingExporter() {
    // Each problem ends with a line end and Log adds one, so the last is cut off here.
    if (!TheScript().problems.empty())
      Log(TheScript().problems.substr(0, TheScript().problems.size() - 1));
  }

  void reset() override {
    // Record needs a value to work with, so the lambda returns a dummy 0, which is neither logged
    // nor returned to the caller.
    Record("reset", "", [&] {
      PointCloudExporterBase::reset();
      return 0;
    });
  }
  int startStream(const char16_t* path) override {
    return Record("startStream", Text(path),
                  [&] { return PointCloudExporterBase::startStream(path); });
  }
  int startStreamA(const char* path) override {
    return Record("startStreamA", Text(path),
                  [&] { return PointCloudExporterBase::startStreamA(path); });
  }
  // A stream of the last pass that ends with 1 leaves a file under the output name.
  int endStream() override {
    // The code already includes any scripted answer, so a stream scripted to fail leaves no file,
    // and a scripted throw leaves the method here.
    const int code = Record("endStream", "", [&] { return PointCloudExporterBase::endStream(); });
    // The qualified call goes past the override. Record has finished by now, so a plain getPass()
    // would be logged and counted as if the host had made it.
    const int pass = PointCloudExporterBase::getPass();
    // Compared with the script's passes line, not with a scripted answer to getNumExporterPasses.
    // With passes 2, the end of pass 1 writes nothing and the end of pass 2 writes the file.
    if (code == kSuccess && pass >= 1 && pass == TheScript().passes && !TheScript().writesNoFile) {
      test_exporters::WriteOutputFile(PointCloudExporterBase::getOutputPath(), "recorded\n");
    }
    return code;
  }
  int discardStream() override {
    return Record("discardStream", "", [&] { return PointCloudExporterBase::discardStream(); });
  }
  int addGroup(uint32_t flags, const char16_t* name) override {
    return Record("addGroup", Number(flags) + " " + Text(name),
                  [&] { return PointCloudExporterBase::addGroup(flags, name); });
  }
  int addGroupA(uint32_t flags, const char* name) override {
    return Record("addGroupA", Number(flags) + " " + Text(name),
                  [&] { return PointCloudExporterBase::addGroupA(flags, name); });
  }
  int addCloud(uint32_t flags, const char16_t* name, const double* transform, int32_t value1,
               uint32_t value2) override {
    // Transform and flags are set inside the lambda, hence before the answer is applied: a cloud
    // scripted to fail has still set them, but one scripted to throw has not.
    return Record("addCloud", CloudArguments(flags, Text(name), transform, value1, value2), [&] {
      setTransform(transform);
      setCloudFlags(flags);
      return PointCloudExporterBase::addCloud(flags, name, transform, value1, value2);
    });
  }
  int addCloudA(uint32_t flags, const char* name, const double* transform, int32_t value1,
                uint32_t value2) override {
    return Record("addCloudA", CloudArguments(flags, Text(name), transform, value1, value2), [&] {
      setTransform(transform);
      setCloudFlags(flags);
      return PointCloudExporterBase::addCloudA(flags, name, transform, value1, value2);
    });
  }
  int addPoint(const double xyz[3], const uint8_t rgb[3], int16_t intensity, const float normal[3],
               uint8_t classification) override {
    // With null colour and normal, a line reads: addPoint [1,2.5,-3] null 7 null 0 -> 1
    return Record("addPoint",
                  List(xyz, 3) + " " + List(rgb, 3) + " " + Number(intensity) + " " +
                      List(normal, 3) + " " + Number(classification),
                  [&] {
                    return PointCloudExporterBase::addPoint(xyz, rgb, intensity, normal,
                                                            classification);
                  });
  }
  int addNullPoint() override {
    return Record("addNullPoint", "", [&] { return PointCloudExporterBase::addNullPoint(); });
  }
  int setNormalQuality(float quality) override {
    return Record("setNormalQuality", Number(quality),
                  [&] { return PointCloudExporterBase::setNormalQuality(quality); });
  }
  int spatialFiltering(float spacing, uint32_t mode) override {
    return Record("spatialFiltering", Number(spacing) + " " + Number(mode),
                  [&] { return PointCloudExporterBase::spatialFiltering(spacing, mode); });
  }
  int setMetaTag(const char16_t* name, const char16_t* value) override {
    return Record("setMetaTag", Text(name) + " " + Text(value),
                  [&] { return PointCloudExporterBase::setMetaTag(name, value); });
  }
  int setMetaTagA(const char* name, const char* value) override {
    return Record("setMetaTagA", Text(name) + " " + Text(value),
                  [&] { return PointCloudExporterBase::setMetaTagA(name, value); });
  }
  int setUserMetaTag(const char16_t* name, const char16_t* value) override {
    return Record("setUserMetaTag", Text(name) + " " + Text(value),
                  [&] { return PointCloudExporterBase::setUserMetaTag(name, value); });
  }
  int setUserMetaTagA(const char* name, const char* value) override {
    return Record("setUserMetaTagA", Text(name) + " " + Text(value),
                  [&] { return PointCloudExporterBase::setUserMetaTagA(name, value); });
  }
  const char16_t* getErrorMessage() override {
    return Record("getErrorMessage", "", [&] { return PointCloudExporterBase::getErrorMessage(); });
  }
  const char* getLastErrorA() override {
    return Record("getLastErrorA", "", [&] { return PointCloudExporterBase::getLastErrorA(); });
  }
  const char16_t* getLastError() override {
    return Record("getLastError", "", [&] { return PointCloudExporterBase::getLastError(); });
  }
  int buildRMZFile() override {
    return Record("buildRMZFile", "", [&] { return PointCloudExporterBase::buildRMZFile(); });
  }
  int setCompressionTolerance(float tolerance) override {
    return Record("setCompressionTolerance", Number(tolerance),
                  [&] { return PointCloudExporterBase::setCompressionTolerance(tolerance); });
  }
  int setProgressCallback(ExporterProgressCallback callback) override {
    return Record("setProgressCallback", Callback(callback),
                  [&] { return PointCloudExporterBase::setProgressCallback(callback); });
  }
  ExporterProgressCallback getProgressCallback() override {
    // Record has no conversion for this result type, so a scripted answer changes nothing here;
    // only a scripted throw takes effect.
    return Record("getProgressCallback", "",
                  [&] { return PointCloudExporterBase::getProgressCallback(); });
  }
  int setLastError(int code, const char* text) override {
    return Record("setLastError", Number(code) + " " + Text(text),
                  [&] { return PointCloudExporterBase::setLastError(code, text); });
  }
  const char16_t* getOutputPath() override {
    return Record("getOutputPath", "", [&] { return PointCloudExporterBase::getOutputPath(); });
  }
  const char16_t* getExporter() override {
    return Record("getExporter", "", [&] { return TheScript().name.c_str(); });
  }
  const char16_t* getExporterFileExtension() override {
    return Record("getExporterFileExtension", "", [&] { return TheScript().extension.c_str(); });
  }
  int getNumExporterPasses() override {
    return Record("getNumExporterPasses", "", [&] { return TheScript().passes; });
  }
  bool setPass(int pass) override {
    // The base has already handled the pass when a scripted 0 turns the result into false.
    return Record("setPass", Number(pass), [&] { return PointCloudExporterBase::setPass(pass); });
  }
  int getPass() override {
    return Record("getPass", "", [&] { return PointCloudExporterBase::getPass(); });
  }
  bool setEPSGCode(int code) override {
    return Record("setEPSGCode", Number(code),
                  [&] { return PointCloudExporterBase::setEPSGCode(code); });
  }
  int getEPSGCode() override {
    return Record("getEPSGCode", "", [&] { return PointCloudExporterBase::getEPSGCode(); });
  }

 private:
  static std::string CloudArguments(uint32_t flags, const std::string& name,
                                    const double* transform, int32_t value1, uint32_t value2) {
    return Number(flags) + " " + name + " " + List(transform, 16) + " " + Number(value1) + " " +
           Number(value2);
  }

  // Runs the base behaviour of one call and logs it; calls that the exporter makes to itself
  // meanwhile are neither logged nor answered from the script.
  template <typename Call>
  auto Record(const std::string& operation, const std::string& arguments, Call&& call)
      -> decltype(call()) {
    using R = decltype(call());
    // Returns before the counter is touched, so "#n" in the script counts only calls from outside,
    // however the base implements one operation through others.
    if (m_depth > 0) return call();
    const Answer* answer = Find(operation, ++m_calls[operation]);
    const std::string prefix = arguments.empty() ? operation : operation + " " + arguments;
    if (answer != nullptr && answer->throws) {
      // Logged before the throw, as nothing after it runs. The base is not called, but the call
      // has been counted.
      Log(prefix + " -> throws " + Text(answer->text.c_str()));
      throw std::runtime_error(answer->text);
    }
    // Restores the depth even when the base call throws; otherwise every later call on this
    // exporter would pass as a nested one and go unlogged.
    struct Inside {
      int& depth;
      explicit Inside(int& d) : depth(d) { ++depth; }
      ~Inside() { --depth; }
    };
    R result{};
    {
      Inside inside(m_depth);
      // The base runs even if an answer will replace its result, so its side effects take place.
      result = call();
      if (answer != nullptr) {
        if constexpr (std::is_same_v<R, int>) {
          // A getter's int is plain data and is returned as scripted: "answer getPass 5" gives 5.
          // For other operations the code is a status, so it goes through succeed or setLastError,
          // which lets the base's error state follow the scripted outcome.
          const bool getter = operation.rfind("get", 0) == 0;
          result = getter ? answer->code
                   : answer->code == kSuccess
                       ? succeed()
                       : PointCloudExporterBase::setLastError(answer->code, answer->text.c_str());
        } else if constexpr (std::is_same_v<R, bool>) {
          result = answer->code != 0;
        } else if constexpr (std::is_same_v<R, const char*>) {
          // Code 0 stands for a null pointer; any other code returns the text. The pointer stays
          // valid after the call because the answer lives in the static script.
          result = answer->code != 0 ? answer->text.c_str() : nullptr;
        } else if constexpr (std::is_same_v<R, const char16_t*>) {
          result = answer->code != 0 ? answer->wideText.c_str() : nullptr;
        }
      }
    }
    if (operation != "reset") {
      Log(prefix + " -> " + Result(result));
    } else {
      Log(prefix);
    }
    return result;
  }

  const Answer* Find(const std::string& operation, int call) const {
    const Script& script = TheScript();
    // An answer for this very call goes before the general one: with "answer addPoint 1" and
    // "answer addPoint#3 0 full", only the third call fails.
    if (auto it = script.nth.find({operation, call}); it != script.nth.end()) return &it->second;
    if (auto it = script.always.find(operation); it != script.always.end()) return &it->second;
    return nullptr;
  }

  int m_depth = 0;
  // Starts afresh with each exporter object, so "#1" means the first call on that object.
  std::map<std::string, int> m_calls;
};

}  // namespace

EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() {
  static ExporterModule record;
  // Logged before Misbehave, so that the log shows the entry was reached even if the process ends
  // there.
  Log("GetModule");
  const Script& script = TheScript();
  Misbehave(script.getModule);
  // This return and the next create no RecordingExporter, and since its constructor is what logs
  // script problems, unreadable lines go unreported in both cases.
  if (script.noRecord) return nullptr;
  if (script.noExporter) {
    record.name = script.name;
    record.exporter = nullptr;
    return &record;
  }
  return PublishNewExporter<RecordingExporter>(record, script.name.c_str());
}
