/*
 * Reads a coordinate reference system from well-known text through PROJ and finds its EPSG code.
 * CreateGCS() makes an object with its own PROJ context and no definition; InitFromWellKnownText()
 * replaces the definition, and the queries read it. A null crs in the shared State means "no
 * definition", which IsValid() and GetEPSGCode() test first.
 */
#include "CartovelR02/cartovel_gcs.h"

#include <proj.h>

#include <charconv>
#include <new>
#include <string_view>

namespace GeoCoordinates {

// Owns both handles. The context is never null once CreateGCS() has succeeded.
struct CartovelGCS::State {
  PJ_CONTEXT* context = nullptr;
  PJ* crs = nullptr;
};

namespace {

// Compares without regard to ASCII case, so "epsg" matches too.
bool IsEpsg(const char* authority) {
  const std::string_view text(authority);
  if (text.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const char c =
        text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
    if (c != "EPSG"[i]) return false;
  }
  return true;
}

// The EPSG code of an object's own identifier with that authority, or 0.
int EpsgIdOf(PJ* object) {
  if (object == nullptr) return 0;
  for (int i = 0;; ++i) {
    const char* authority = proj_get_id_auth_name(object, i);
    if (authority == nullptr) return 0;
    if (!IsEpsg(authority)) continue;
    const char* code = proj_get_id_code(object, i);
    if (code == nullptr) return 0;
    const std::string_view text(code);
    int value = 0;
    // The whole code must be a positive number: "4326" gives 4326, while "4326a" stops before its
    // end and gives 0.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
    return 0;
  }
}

}  // namespace

RefCountedPtr<CartovelGCS> CartovelGCS::CreateGCS() {
  PJ_CONTEXT* context = proj_context_create();
  if (context == nullptr) return nullptr;
  // Keeps PROJ from printing; complaints reach the caller through the message instead.
  proj_log_level(context, PJ_LOG_NONE);
  State* state = new (std::nothrow) State{context, nullptr};
  if (state == nullptr) {
    proj_context_destroy(context);
    return nullptr;
  }
  return RefCountedPtr<CartovelGCS>(new CartovelGCS(state));
}

CartovelGCS::CartovelGCS(State* state) : m_state(state) {}

CartovelGCS::~CartovelGCS() {
  // The object was created in the context, so it is destroyed before it.
  if (m_state->crs != nullptr) proj_destroy(m_state->crs);
  proj_context_destroy(m_state->context);
  delete m_state;
}

KovraneStatus CartovelGCS::InitFromWellKnownText(KovraneStatus* status, Utf8String* message,
                                                 WktFlavor, const char* wellKnownText) {
  // The old definition goes first, so a failed read cannot leave it in force.
  if (m_state->crs != nullptr) {
    proj_destroy(m_state->crs);
    m_state->crs = nullptr;
  }
  Utf8String complaint;
  PJ* object = nullptr;
  if (wellKnownText == nullptr || *wellKnownText == '\0') {
    complaint = "no well-known text";
  } else {
    const char* const options[] = {"STRICT=NO", nullptr};
    PROJ_STRING_LIST warnings = nullptr;
    PROJ_STRING_LIST errors = nullptr;
    object = proj_create_from_wkt(m_state->context, wellKnownText, options, &warnings, &errors);
    if (errors != nullptr && errors[0] != nullptr) complaint = errors[0];
    proj_string_list_destroy(warnings);
    proj_string_list_destroy(errors);
    // Well-known text can also describe other things, such as an ellipsoid or a datum, which PROJ
    // reads successfully.
    if (object != nullptr && !proj_is_crs(object)) {
      proj_destroy(object);
      object = nullptr;
      if (complaint.empty()) complaint = "the text describes no coordinate reference system";
    }
    if (object == nullptr && complaint.empty()) complaint = "the text cannot be read";
  }
  m_state->crs = object;
  const KovraneStatus result = object != nullptr ? KovraneStatus::SUCCESS : KovraneStatus::ERROR;
  if (status != nullptr) *status = result;
  // With STRICT=NO PROJ may report errors and still build the object; such complaints are dropped
  // on success.
  if (message != nullptr) *message = object != nullptr ? Utf8String() : complaint;
  return result;
}

bool CartovelGCS::IsValid() const { return m_state->crs != nullptr; }

int CartovelGCS::GetEPSGCode(bool authorityOnly) const {
  if (m_state->crs == nullptr) return 0;
  const int own = EpsgIdOf(m_state->crs);
  if (own != 0 || authorityOnly) return own;
  int* confidence = nullptr;
  PJ_OBJ_LIST* matches =
      proj_identify(m_state->context, m_state->crs, "EPSG", nullptr, &confidence);
  int code = 0;
  if (matches != nullptr) {
    const int count = proj_list_get_count(matches);
    for (int i = 0; i < count && code == 0; ++i) {
      // The confidences run parallel to the matches, and 100 marks full equivalence. The first
      // such match with a usable code ends the loop.
      if (confidence[i] < 100) continue;
      PJ* match = proj_list_get(m_state->context, matches, i);
      code = EpsgIdOf(match);
      proj_destroy(match);
    }
    proj_list_destroy(matches);
  }
  // The array is allocated separately from the list and needs its own release.
  proj_int_list_destroy(confidence);
  return code;
}

}  // namespace GeoCoordinates
