// The ztio functions: selection of the current exporter and forwarding to it. No exception
// leaves a ztio function: what an exporter operation raises becomes code 2 (or the function's
// empty answer) with the exception's text as the exporter's last error.
#include <kovrane/rmz_writer/ztio.h>

#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>

#include <kovrane/base/file_name.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/platform/library.h>
#include <kovrane/rmz_writer/text_bounds.h>
#include "CartovelR02/cartovel_gcs.h"
#include "exporter_module_manager.h"

namespace rmz_writer {
namespace {

// Stands in when Select gets a null or empty name. Find compares names code unit for code unit, so
// a plug-in serves as the default just when its module name is spelled exactly like this.
constexpr const char16_t* kDefaultModule = u"PointCloudExporterKovraneRMZ";
constexpr const char* kUnknownException = "Unknown exception in the exporter";

// Process-wide state, made when the library is loaded and never released. The current
// exporter stands apart: every forwarder reads it first.
struct WriterState {
  // The last folder ModuleFolder worked out; it is empty until the first lookup succeeds.
  std::u16string moduleFolder;
  ExporterModuleManager manager;
};

// Held by pointer so that no destructor runs for it at process exit: a ztio call made late, from
// another object's destructor, still finds the list.
WriterState* const g_state = new WriterState();
// Borrowed from a module record, never deleted here. Null means that nothing is selected: Select
// fills it, ztioSetExporter clears it. No lock guards it, so a caller with several threads has to
// keep selection apart from forwarding.
IPointCloudExporter* g_current = nullptr;

WriterState& State() { return *g_state; }

// The folder of this library's file, refreshed from the loaded objects; the stored value stays
// when the file cannot be found.
const std::u16string& ModuleFolder() {
  WriterState& state = State();
  // The address of a function in this library leads to the library's own file; the host program's
  // file may lie in another folder.
  platform::ModuleHandle self =
      platform::GetModuleFromAddress(reinterpret_cast<const void*>(&ModuleFolder));
  if (self != nullptr) {
    const std::u16string file = platform::GetModuleFileName(self);
    // Module file names are in Windows form here, so the last backslash ends the folder: in
    // "C:\app\w.dll" it is at index 6, and the first 6 units give "C:\app".
    const size_t slash = file.find_last_of(u'\\');
    if (slash != std::u16string::npos) {
      // "C:\x.dll" keeps its root separator: "C:\".
      const bool root = slash == 2 && file[1] == u':';
      state.moduleFolder = file.substr(0, root ? slash + 1 : slash);
    }
  }
  return state.moduleFolder;
}

// With the library in "C:\app" the result is "C:\app\PointCloudExporters". It is worked out anew
// at each call, as ModuleFolder is.
KvFileName ExportersFolder() {
  std::u16string folder = ModuleFolder();
  folder += u"\\";
  folder += u"PointCloudExporters";
  return KvFileName().SetName(folder.c_str());
}

int LoadModules() {
  WriterState& state = State();
  // A loaded module ends the work before any path is built. After a failed search the list is
  // still empty, so the next call searches again and can find plug-ins that were added meanwhile.
  if (!state.manager.modules().empty()) return 1;
  return state.manager.Initialize(ExportersFolder());
}

// Answers 1 for a current exporter, 2 when no module could be loaded, 9 for an unknown name and 10
// for a module without an exporter. A current exporter wins whatever `name` says, which is why
// ztioSetExporter clears it first.
int Select(const char16_t* name) {
  if (g_current != nullptr) return 1;
  const int loaded = LoadModules();
  if (loaded != 1) return loaded;
  // Recurses once at most, because the default name is not empty; the inner call gets past
  // LoadModules at once, since a module is loaded by now.
  if (name == nullptr || *name == 0) return Select(kDefaultModule);
  const ExporterModule* module = State().manager.Find(name);
  if (module == nullptr) return 9;
  g_current = module->exporter;
  // With a null exporter in the record g_current stays null, so a later call goes through the
  // selection again.
  return g_current != nullptr ? 1 : 10;
}

// Stores `text` as the last error of `exporter` and returns 2; never throws.
int Failed(IPointCloudExporter* exporter, const char* text) noexcept {
  // setLastError is plug-in code and may raise too. Without this inner catch, such an exception
  // would leave a noexcept function and end the process.
  try {
    exporter->setLastError(IPointCloudExporterTypes::kFailure, text);
  } catch (...) {
  }
  return IPointCloudExporterTypes::kFailure;
}

// Runs `call` on `exporter`; what it raises is turned into `onFailure` after the exception's
// text has become the last error.
template <typename Result, typename Call>
Result Guarded(IPointCloudExporter* exporter, Result onFailure, Call&& call) noexcept {
  try {
    return call(exporter);
  } catch (const std::exception& e) {
    // The text has to be handed over inside the handler, since what() belongs to the exception,
    // which may be gone once the handler ends.
    Failed(exporter, e.what());
  } catch (...) {
    Failed(exporter, kUnknownException);
  }
  return onFailure;
}

// Call it from inside a catch handler only: the bare `throw` raises the exception being handled
// again to learn its type, and with none active it ends the process. Being out of line, it keeps
// the typed handlers out of each forwarder. It takes no exporter but reads g_current, which is
// also what the callers of CallGuarded pass.
[[gnu::noinline]] int FailedNow() noexcept {
  IPointCloudExporter* exporter = g_current;
  try {
    throw;
  } catch (const std::exception& e) {
    if (exporter) Failed(exporter, e.what());
  } catch (...) {
    if (exporter) Failed(exporter, kUnknownException);
  }
  return 2;
}

// Calls the exporter operation `Method`; what it raises becomes code 2 with its text as the last
// error.
template <auto Method, typename... Args>
[[gnu::always_inline]] inline int CallGuarded(IPointCloudExporter* exporter,
                                              Args... args) noexcept {
  try {
    // `Method` is a template argument, so each ztio function gets its own instance with the
    // operation fixed, and no pointer to it is passed at run time.
    return (exporter->*Method)(args...);
  } catch (...) {
    return FailedNow();
  }
}

// Selects the default exporter, then calls; out of line, so that the forwarders' own path stays
// a load, a test and the call.
template <auto Method, typename... Args>
[[gnu::noinline]] int SelectThenCall(Args... args) noexcept {
  // Stays the answer when Select raises, for instance because memory ran out while the path was
  // built.
  int selected = 2;
  try {
    selected = Select(nullptr);
  } catch (...) {
  }
  // Selection codes go to the caller unchanged. ztioEndStream, say, answers 9 when plug-ins are
  // loaded but none has the default name, and the exporter is not called.
  if (selected != 1) return selected;
  return CallGuarded<Method, Args...>(g_current, args...);
}

// A selecting forwarder with an int code.
template <auto Method, typename... Args>
inline int Forward(Args... args) noexcept {
  IPointCloudExporter* exporter = g_current;
  // The hint marks selection as the rare case: once an exporter is current, a call such as
  // ztioAddPoint, made for each point, skips it.
  if (__builtin_expect(exporter == nullptr, 0)) return SelectThenCall<Method, Args...>(args...);
  return CallGuarded<Method, Args...>(exporter, args...);
}

// A forwarder that answers `none` when no exporter is current (it neither loads nor selects).
template <typename Result, typename Call>
Result ForwardToCurrent(Result none, Call call) noexcept {
  IPointCloudExporter* exporter = g_current;
  if (exporter == nullptr) return none;
  // `none` serves twice, for no exporter and for an exception, so the caller can't tell the two
  // apart by the result; after an exception the last error holds its text.
  return Guarded(exporter, none, call);
}

// A selecting forwarder that answers a text, null when selection fails.
template <typename Text, typename Call>
const Text* ForwardText(Call call) noexcept {
  try {
    // With an exporter current this returns at once; otherwise even a question for the last error
    // loads plug-ins and selects the default.
    if (Select(nullptr) != 1) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return Guarded(g_current, static_cast<const Text*>(nullptr), call);
}

// True when the text argument `what` of `function` is taken (null counts as empty); else the
// refusal goes to standard error as one short line. Lone surrogates are refused in paths only.
bool Taken(const char16_t* text, bool path, const char* function, const char* what) noexcept {
  const rmz_text::TextCheck check = rmz_text::CheckText(text, path, nullptr);
  if (check == rmz_text::TextCheck::kOk) return true;
  // Any result other than kOk and kTooLong is told as a lone surrogate, so a new kind of refusal
  // in CheckText needs a branch of its own here.
  std::fprintf(stderr, "RMZWriterR02: %s: the %s is refused: %s\n", function, what,
               check == rmz_text::TextCheck::kTooLong
                   ? "it has more than 32767 units"
                   : "it holds a lone surrogate (a UTF-16 unit without its partner), which no file "
                     "name can carry");
  std::fflush(stderr);
  return false;
}
bool Taken(const char* text, const char* function, const char* what) noexcept {
  // The limit itself is still taken: 32767 bytes pass and 32768 are refused. Bytes count, not
  // characters, so a letter that takes two bytes in UTF-8 counts twice.
  if (rmz_text::BoundedLength(text) <= rmz_text::kMaxTextUnits) return true;
  std::fprintf(stderr, "RMZWriterR02: %s: the %s is refused: it has more than 32767 bytes\n",
               function, what);
  std::fflush(stderr);
  return false;
}
template <typename Char>
bool TakenPair(const Char* name, const Char* value, const char* function) noexcept {
  // The branch has to be chosen at compile time, as neither call of Taken compiles for the other
  // character type. The value is checked only after the name was taken, so a refused pair writes
  // one line, not two.
  if constexpr (std::is_same_v<Char, char>) {
    return Taken(name, function, "tag name") && Taken(value, function, "tag value");
  } else {
    return Taken(name, false, function, "tag name") && Taken(value, false, function, "tag value");
  }
}

void PrintStartLine() {
  // Flushed at once because plug-in code runs next: were the process to end there, a line still in
  // the buffer of a redirected stdout would be lost.
  std::fputs("ztioStartStreamW initializeExporter...\n", stdout);
  std::fflush(stdout);
}

}  // namespace
}  // namespace rmz_writer

using namespace rmz_writer;

extern "C" {

// Loads without selecting, so g_current stays as it is. The catch keeps exceptions from crossing
// into a C caller.
int initializeModuleManager(void) {
  try {
    return LoadModules();
  } catch (...) {
    return 2;
  }
}

int initializeExporter(const char16_t* moduleName) {
  if (!Taken(moduleName, false, "initializeExporter", "module name")) return 2;
  try {
    // Once an exporter is current this answers 1 and keeps it, even when `moduleName` names
    // another one; ztioSetExporter is the way to switch.
    return Select(moduleName);
  } catch (...) {
    return 2;
  }
}

int ztioSetExporter(const char16_t* moduleName) {
  // An empty name has to be stopped here, since Select would take it for the default. This refusal
  // and the next come before the clearing, so the current exporter survives them.
  if (moduleName == nullptr || *moduleName == 0) return 2;
  if (!Taken(moduleName, false, "ztioSetExporter", "module name")) return 2;
  // Without this, Select would answer 1 at once and keep the old exporter.
  g_current = nullptr;
  // Looks through the loaded modules only and loads nothing, so before the first load every name
  // gives 11. After 11 no exporter is current, and the next selecting call takes the default.
  if (State().manager.Find(moduleName) == nullptr) return 11;
  return initializeExporter(moduleName);
}

const char16_t* ztioGetExporterByExtension(const char16_t* extension) {
  if (!Taken(extension, false, "ztioGetExporterByExtension", "extension")) return nullptr;
  // Loads the plug-ins if need be but selects none; the current exporter stays.
  if (initializeModuleManager() != 1) return nullptr;
  const char16_t* wanted = extension != nullptr ? extension : u"";
  for (const ExporterModule& module : State().manager.modules()) {
    IPointCloudExporter* exporter = module.exporter;
    if (exporter == nullptr) continue;
    // An exporter that raises here counts as no match and the search goes on with the next module.
    // Case is ignored, so "KMX" finds "kmx", and a null text on either side is compared as an
    // empty one.
    const bool matches = Guarded(exporter, false, [&](IPointCloudExporter* e) {
      const char16_t* own = e->getExporterFileExtension();
      return KvStringUtilities::Wcsicmp(wanted, own != nullptr ? own : u"") == 0;
    });
    if (!matches) continue;
    // The first match answers, even with a null name.
    return Guarded(exporter, static_cast<const char16_t*>(nullptr),
                   [](IPointCloudExporter* e) { return e->getExporter(); });
  }
  return nullptr;
}

const char16_t* ztioSetExporterByExtension(const char16_t* extension) {
  // When nothing matches, the current exporter is kept, because ztioSetExporter is not reached.
  // After a match the selection goes by name, so the text from getExporter must equal the name in
  // a module record.
  const char16_t* name = ztioGetExporterByExtension(extension);
  if (name == nullptr) return nullptr;
  return ztioSetExporter(name) == 1 ? name : nullptr;
}

int ztioStartStreamW(const char16_t* path) {
  if (!Taken(path, true, "ztioStartStreamW", "path")) return 2;
  // Written before selection and again after it succeeds: a failed selection leaves one line, a
  // successful one two, and so does a call with an exporter already current.
  PrintStartLine();
  if (g_current == nullptr) {
    const int selected = initializeExporter(nullptr);
    if (selected != 1) return selected;
  }
  PrintStartLine();
  return Forward<&IPointCloudExporter::startStream>(path);
}
// The alias gives both names one address. It needs its target defined in this same source file
// under an unmangled name, hence extern "C".
int ztioStartStream(const char16_t* path) __attribute__((alias("ztioStartStreamW")));

int ztioStartStreamA(const char* path) {
  // Narrow text is checked for its length only, and this variant writes no start lines.
  if (!Taken(path, "ztioStartStreamA", "path")) return 2;
  return Forward<&IPointCloudExporter::startStreamA>(path);
}

// With nothing current, this too selects the default exporter first and then calls endStream on
// it.
int ztioEndStream(void) { return Forward<&IPointCloudExporter::endStream>(); }

int ztioDiscardStream(void) { return Forward<&IPointCloudExporter::discardStream>(); }

int ztioAddGroupW(uint32_t flags, const char16_t* name) {
  // A refused text gives 2 without touching the exporter: the reason goes to standard error, and
  // the last error keeps its former text.
  if (!Taken(name, false, "ztioAddGroupW", "group name")) return 2;
  return Forward<&IPointCloudExporter::addGroup>(flags, name);
}
int ztioAddGroup(uint32_t flags, const char16_t* name) __attribute__((alias("ztioAddGroupW")));

int ztioAddGroupA(uint32_t flags, const char* name) {
  if (!Taken(name, "ztioAddGroupA", "group name")) return 2;
  return Forward<&IPointCloudExporter::addGroupA>(flags, name);
}

int ztioAddCloudW(uint32_t flags, const char16_t* name, const double* transform, int32_t value1,
                  uint32_t value2) {
  if (!Taken(name, false, "ztioAddCloudW", "cloud name")) return 2;
  // `transform` goes on unread, so null reaches the exporter as null.
  return Forward<&IPointCloudExporter::addCloud>(flags, name, transform, value1, value2);
}
int ztioAddCloud(uint32_t flags, const char16_t* name, const double* transform, int32_t value1,
                 uint32_t value2) __attribute__((alias("ztioAddCloudW")));

int ztioAddCloudA(uint32_t flags, const char* name, const double* transform, int32_t value1,
                  uint32_t value2) {
  if (!Taken(name, "ztioAddCloudA", "cloud name")) return 2;
  return Forward<&IPointCloudExporter::addCloudA>(flags, name, transform, value1, value2);
}

int ztioAddPoint(const double xyz[3], const uint8_t rgb[3], int16_t intensity,
                 const float normal[3], uint8_t classification) {
  // The array sizes in the parameter list are not enforced by the language; the three pointers go
  // on unchecked, null included.
  return Forward<&IPointCloudExporter::addPoint>(xyz, rgb, intensity, normal, classification);
}

int ztioAddNullPoint(void) { return Forward<&IPointCloudExporter::addNullPoint>(); }

int ztioSetNormalQuality(float quality) {
  return Forward<&IPointCloudExporter::setNormalQuality>(quality);
}

int ztioSpatialFiltering(float spacing, uint32_t mode) {
  return Forward<&IPointCloudExporter::spatialFiltering>(spacing, mode);
}

int ztioSetMetaTagW(const char16_t* name, const char16_t* value) {
  if (!TakenPair(name, value, "ztioSetMetaTagW")) return 2;
  return Forward<&IPointCloudExporter::setMetaTag>(name, value);
}
int ztioSetMetaTag(const char16_t* name, const char16_t* value)
    __attribute__((alias("ztioSetMetaTagW")));

int ztioSetMetaTagA(const char* name, const char* value) {
  if (!TakenPair(name, value, "ztioSetMetaTagA")) return 2;
  return Forward<&IPointCloudExporter::setMetaTagA>(name, value);
}

int ztioSetUserMetaTagW(const char16_t* name, const char16_t* value) {
  if (!TakenPair(name, value, "ztioSetUserMetaTagW")) return 2;
  return Forward<&IPointCloudExporter::setUserMetaTag>(name, value);
}
int ztioSetUserMetaTag(const char16_t* name, const char16_t* value)
    __attribute__((alias("ztioSetUserMetaTagW")));

int ztioSetUserMetaTagA(const char* name, const char* value) {
  if (!TakenPair(name, value, "ztioSetUserMetaTagA")) return 2;
  return Forward<&IPointCloudExporter::setUserMetaTagA>(name, value);
}

const char16_t* ztioGetLastErrorW(void) {
  // If getLastError itself raises, the caller gets null, and the text of that exception becomes
  // the last error for the next question.
  return ForwardText<char16_t>([](IPointCloudExporter* e) { return e->getLastError(); });
}
const char16_t* ztioGetLastError(void) __attribute__((alias("ztioGetLastErrorW")));

const char* ztioGetLastErrorA(void) {
  return ForwardText<char>([](IPointCloudExporter* e) { return e->getLastErrorA(); });
}

int ztioBuildRMZFile(void) { return Forward<&IPointCloudExporter::buildRMZFile>(); }

int ztioSetCompressionTolerance(float tolerance) {
  return Forward<&IPointCloudExporter::setCompressionTolerance>(tolerance);
}

int ztioSetProgressCallbackW(ztioProgressCallback callback) {
  return Forward<&IPointCloudExporter::setProgressCallback>(callback);
}
int ztioSetProgressCallback(ztioProgressCallback callback)
    __attribute__((alias("ztioSetProgressCallbackW")));
// The callback carries no text, so the A name needs no function of its own and shares the W one.
int ztioSetProgressCallbackA(ztioProgressCallback callback)
    __attribute__((alias("ztioSetProgressCallbackW")));

const char16_t* ztioGetExporter(void) {
  return ForwardToCurrent(static_cast<const char16_t*>(nullptr),
                          [](IPointCloudExporter* e) { return e->getExporter(); });
}

const char16_t* ztioGetExporterFileExtension(void) {
  return ForwardToCurrent(static_cast<const char16_t*>(nullptr),
                          [](IPointCloudExporter* e) { return e->getExporterFileExtension(); });
}

int ztioGetNumExporterPasses(void) {
  // Neither loads nor selects: 0 comes back until some other call has made an exporter current.
  return ForwardToCurrent(0, [](IPointCloudExporter* e) { return e->getNumExporterPasses(); });
}

bool ztioSetPass(int pass) {
  return ForwardToCurrent(false, [&](IPointCloudExporter* e) { return e->setPass(pass); });
}

int ztioGetPass(void) {
  return ForwardToCurrent(0, [](IPointCloudExporter* e) { return e->getPass(); });
}

bool ztioSetEPSGCode(int code) {
  return ForwardToCurrent(false, [&](IPointCloudExporter* e) { return e->setEPSGCode(code); });
}

int ztioGetEPSGCode(void) {
  return ForwardToCurrent(0, [](IPointCloudExporter* e) { return e->getEPSGCode(); });
}

int ztioSetEPSGCodeFromWKT(const char16_t* wkt) {
  IPointCloudExporter* exporter = g_current;
  // Comes before the text check, so without an exporter the answer is 0 and no refusal is written,
  // whatever `wkt` holds.
  if (exporter == nullptr) return 0;
  if (!Taken(wkt, false, "ztioSetEPSGCodeFromWKT", "text")) return -1;
  try {
    RefCountedPtr<GeoCoordinates::CartovelGCS> gcs = GeoCoordinates::CartovelGCS::CreateGCS();
    if (!gcs) return 0;
    Utf8String text;
    // Null is converted as an empty text, which then fails the validity test below and gives -1.
    KvStringUtilities::WCharToUtf8(text, wkt != nullptr ? wkt : u"", KvStringUtilities::kWholeText);
    KovraneStatus status = KovraneStatus::SUCCESS;
    Utf8String message;
    gcs->InitFromWellKnownText(&status, &message, GeoCoordinates::CartovelGCS::WktFlavorAutodetect,
                               text.c_str());
    // Validity alone decides; `status` and `message` are only places for the parser to write to.
    // An invalid text leaves the exporter's code as it was.
    if (!gcs->IsValid()) return -1;
    const int code = gcs->GetEPSGCode(false);
    // The exporter's answer is dropped on purpose of the result: the caller gets the code found in
    // the text even when setEPSGCode answers false or raises.
    Guarded(exporter, false, [&](IPointCloudExporter* e) { return e->setEPSGCode(code); });
    return code;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
