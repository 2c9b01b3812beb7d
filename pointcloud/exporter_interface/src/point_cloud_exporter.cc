/*
 * Gives exporters their default behaviour and keeps the message and progress channel that they
 * share. Operations with nothing to do ignore their arguments and end in succeed(), so a derived
 * exporter overrides just what its format needs. The last error is held as narrow and UTF-16 text,
 * and storeLastError writes both together. The progress callback sits in the one CommmandOutput of
 * the process, not in an exporter. The constructor runs reset, which restores the settings but
 * leaves the output path as it was.
 */
#include <kovrane/exporter_interface/point_cloud_exporter.h>

#include <algorithm>
#include <cstring>

#include <kovrane/platform/unicode.h>

namespace {

constexpr double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The text of a holder of kind C (both holders are made with their kind and keep it).
template <typename C>
const C* textOf(const zt::UString& holder) {
  // Static, so the pointer handed back for a holder of the other kind stays valid after the
  // return.
  static const C empty[1] = {};
  const auto* text = dynamic_cast<const std::basic_string<C>*>(holder.getStr());
  return text != nullptr ? text->c_str() : empty;
}

}  // namespace

PointCloudExporterBase::PointCloudExporterBase()
    : m_lastErrorA(static_cast<const char*>("")), m_lastError(static_cast<const char16_t*>(u"")) {
  std::copy(std::begin(kIdentity), std::end(kIdentity), m_transform);
  // During construction virtual calls stop at this class, so no derived reset or pass count takes
  // part here. A derived exporter has to initialise its own state.
  PointCloudExporterBase::reset();
}

PointCloudExporterBase::~PointCloudExporterBase() = default;

void PointCloudExporterBase::reset() {
  // Pass 0 is accepted whatever the pass count, so the result needs no check.
  setPass(0);
  m_setting0 = 0.0011f;
  m_setting1 = 1.0f;
  m_setting2 = -1.0f;
  m_setting3 = 1;
  m_cloudFlags = 0;
  // Clears the callback for the whole process. Construction comes through here too, so set a
  // callback after the exporters have been created.
  setProgressCallback(nullptr);
  setTransform(nullptr);
  setEPSGCode(-1);
}

int PointCloudExporterBase::startStream(const char16_t* path) {
  // A null path is stored as an empty one. An override that neither calls this nor stores the path
  // leaves getOutputPath answering the earlier path.
  m_outputPath = path != nullptr ? path : u"";
  return succeed();
}

int PointCloudExporterBase::startStreamA(const char*) { return succeed(); }
int PointCloudExporterBase::endStream() { return succeed(); }
int PointCloudExporterBase::discardStream() { return succeed(); }
int PointCloudExporterBase::addGroup(uint32_t, const char16_t*) { return succeed(); }
int PointCloudExporterBase::addGroupA(uint32_t, const char*) { return succeed(); }
int PointCloudExporterBase::addCloud(uint32_t, const char16_t*, const double*, int32_t, uint32_t) {
  return succeed();
}
int PointCloudExporterBase::addCloudA(uint32_t, const char*, const double*, int32_t, uint32_t) {
  return succeed();
}
int PointCloudExporterBase::addPoint(const double*, const uint8_t*, int16_t, const float*,
                                     uint8_t) {
  return succeed();
}
int PointCloudExporterBase::addNullPoint() { return succeed(); }
int PointCloudExporterBase::setNormalQuality(float) { return succeed(); }
int PointCloudExporterBase::spatialFiltering(float, uint32_t) { return succeed(); }
int PointCloudExporterBase::setMetaTag(const char16_t*, const char16_t*) { return succeed(); }
int PointCloudExporterBase::setMetaTagA(const char*, const char*) { return succeed(); }
int PointCloudExporterBase::setUserMetaTag(const char16_t*, const char16_t*) { return succeed(); }
int PointCloudExporterBase::setUserMetaTagA(const char*, const char*) { return succeed(); }

const char16_t* PointCloudExporterBase::getErrorMessage() { return getLastError(); }
// The pointer leads into the held text, which a further operation may replace; copy it if it is
// needed longer.
const char* PointCloudExporterBase::getLastErrorA() { return textOf<char>(m_lastErrorA); }
const char16_t* PointCloudExporterBase::getLastError() { return textOf<char16_t>(m_lastError); }

int PointCloudExporterBase::buildRMZFile() { return succeed(); }
int PointCloudExporterBase::setCompressionTolerance(float) { return succeed(); }

int PointCloudExporterBase::setProgressCallback(ExporterProgressCallback callback) {
  CommmandOutput::instance().setCallback(callback);
  return succeed();
}

ExporterProgressCallback PointCloudExporterBase::getProgressCallback() {
  return CommmandOutput::instance().callback();
}

// Hands the code back unchanged, so a caller can store and return in one statement. With kSuccess
// the text is ignored and both forms are emptied.
int PointCloudExporterBase::storeLastError(int code, const char* text) {
  try {
    if (code == kSuccess) {
      m_lastErrorA = zt::UString("");
      m_lastError = zt::UString(u"");
      m_errorHeld = false;
    } else {
      // Held until both are stored, whatever raises on the way.
      m_errorHeld = true;
      const char* given = text != nullptr ? text : "";
      // Both forms are built as locals first, so a conversion that raises leaves the two members
      // untouched.
      zt::UString narrow(given);
      zt::UString wide(platform::Utf8ToUtf16(given).c_str());
      m_lastErrorA = narrow;
      m_lastError = wide;
      // A failure with a null or empty text leaves nothing to clear, so the flag drops again.
      m_errorHeld = *given != '\0';
    }
  } catch (...) {
    // Out of memory: the texts keep what they held.
  }
  return code;
}

const char16_t* PointCloudExporterBase::getOutputPath() { return m_outputPath.c_str(); }
int PointCloudExporterBase::getNumExporterPasses() { return 1; }

bool PointCloudExporterBase::setPass(int pass) {
  // As unsigned, -1 becomes 4294967295 and is refused by the same test as a pass that is too high.
  // The count itself is accepted: with one pass, 0 and 1 are taken and 2 is not. A refusal keeps
  // the current pass.
  if (static_cast<uint32_t>(pass) > static_cast<uint32_t>(getNumExporterPasses())) return false;
  m_pass = pass;
  return true;
}

bool PointCloudExporterBase::setEPSGCode(int code) {
  m_epsgCode = code;
  return true;
}

int PointCloudExporterBase::getEPSGCode() { return m_epsgCode; }

void PointCloudExporterBase::setTransform(const double* matrix) {
  const double* source = matrix != nullptr ? matrix : kIdentity;
  std::copy(source, source + 16, m_transform);
  // Compares values across all 16 elements, so a change in the bottom row or a NaN anywhere makes
  // the flag false.
  m_identityTransform = std::equal(m_transform, m_transform + 16, kIdentity);
}

CommmandOutput& CommmandOutput::instance() {
  static CommmandOutput output;
  return output;
}

void CommmandOutput::setMessage(const std::string& text) {
  // Leaves one byte for the terminating zero; longer texts are cut.
  const size_t n = std::min(text.size(), kMessageSize - 1);
  std::memcpy(m_message, text.data(), n);
  m_message[n] = '\0';
  // Reported after the text is stored, so the callback can already read the new message.
  reportProgress();
}

void CommmandOutput::info(const std::string& text) { setMessage(text); }
void CommmandOutput::warning(const std::string& text) { setMessage(text); }
void CommmandOutput::error(const std::string& text) { setMessage(text); }
void CommmandOutput::status(const std::string& text) { setMessage(text); }

void CommmandOutput::reportProgress() {
  if (m_callback != nullptr)
    m_callback(static_cast<float>(m_current) / static_cast<float>(m_total));
}
