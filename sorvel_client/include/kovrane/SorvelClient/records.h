// The Sorvel records: the short (SorvelBase) and full (Sorvel) forms read from the properties of
// a service answer, their acquisition and footprint, and the inputs of create and patch requests
// with the JSON bodies they are sent as.
//
// Reading never fails as a whole and never throws: every member is type-checked before it is
// read, and a member of the wrong type counts as missing. Bodies are written in one line with
// object members in the byte order of their names. Numbers are read and written the same way
// whatever the process locale.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <kovrane/SorvelClient/export.h>
#include <kovrane/base/date_time.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>

namespace SorvelClient {

enum class SorvelVisibility : int32_t {
  PUBLIC = 0,
  ENTERPRISE = 1,
  PERMISSION = 2,
  PRIVATE = 3,
};

// "PUBLIC", "ENTERPRISE", "PERMISSION", "PRIVATE"; empty text for any other value.
SORVEL_CLIENT_EXPORT Utf8String VisibilityToString(SorvelVisibility visibility);
// The visibility of a service text (exact); PERMISSION for any other text.
SORVEL_CLIENT_EXPORT SorvelVisibility VisibilityFromString(const Utf8String& text);

// True for "Undefined", "Imagery", "Model", "Pinned" and "Terrain" (exact, case-sensitive).
SORVEL_CLIENT_EXPORT bool IsValidClassification(const Utf8String& text);

// The text of a member value: the string of a string, "true" or "false" for a boolean, empty text
// for anything else (numbers, null, arrays, objects).
SORVEL_CLIENT_EXPORT Utf8String JsonMemberText(const Json::Value& value);
// The member `name` of an object; null when `object` is no object or lacks the member.
SORVEL_CLIENT_EXPORT const Json::Value& JsonMember(const Json::Value& object, const char* name);
// Element `index` of an array; null when `array` is no array or too short.
SORVEL_CLIENT_EXPORT const Json::Value& JsonElement(const Json::Value& array, unsigned index);

// A number's value; for any other value its member text read as strtod reads text in the "C"
// locale. No value when the text holds no number or the number is out of range.
SORVEL_CLIENT_EXPORT std::optional<double> JsonToDouble(const Json::Value& value);
// An integer, a boolean (0 or 1) or a real without fraction from -(2^53 - 1) up to but not
// including 2^53 - 1, as unsigned 64 bits (negative values wrap); for any other value its member
// text read as strtoull reads base-10 text. No value when there is no number or it is out of
// range.
SORVEL_CLIENT_EXPORT std::optional<uint64_t> JsonToUInt64(const Json::Value& value);

// When and by whom the data of a record was acquired. A date-time is set when it is valid.
class SORVEL_CLIENT_EXPORT AcquisitionInfo {
 public:
  AcquisitionInfo() = default;
  AcquisitionInfo(DateTime start, DateTime end, Utf8String acquirer)
      : m_start(start), m_end(end), m_acquirer(std::move(acquirer)) {}

  // A new acquisition when "DataAcquisitionStartDate" or "DataAcquirer" is present and not null.
  static std::unique_ptr<AcquisitionInfo> FromJson(const Json::Value& properties);
  // Adds "DataAcquisitionStartDate" and "DataAcquisitionEndDate" (when set) and "DataAcquirer"
  // (when not empty) to a properties object.
  void ToJson(Json::Value& properties) const;
  // True when the acquisition may be sent; otherwise false with the reason in `message`.
  bool Validate(Utf8String& message) const;

  const DateTime& GetStart() const { return m_start; }
  const DateTime& GetEnd() const { return m_end; }
  const Utf8String& GetAcquirer() const { return m_acquirer; }
  void SetStart(const DateTime& start) { m_start = start; }
  void SetEnd(const DateTime& end) { m_end = end; }
  void SetAcquirer(Utf8String acquirer) { m_acquirer = std::move(acquirer); }

 private:
  DateTime m_start;
  DateTime m_end;
  Utf8String m_acquirer;
};

// A footprint rectangle in degrees.
class SORVEL_CLIENT_EXPORT GeoExtent {
 public:
  GeoExtent() = default;
  GeoExtent(double lowerLeftLongitude, double lowerLeftLatitude, double upperRightLongitude,
            double upperRightLatitude)
      : m_lowerLeftLongitude(lowerLeftLongitude),
        m_lowerLeftLatitude(lowerLeftLatitude),
        m_upperRightLongitude(upperRightLongitude),
        m_upperRightLatitude(upperRightLatitude) {}

  // A new extent from "Coordinates" of a footprint: the lower-left corner from its element 0,
  // the upper-right corner from its element 2 ("Longitude", "Latitude"); empty when any of the
  // four is missing or not a number.
  static std::unique_ptr<GeoExtent> FromJson(const Json::Value& footprint);
  // {"Coordinates": five points closing the rectangle}, each value a "%f" string.
  Json::Value ToJson() const;
  // Upper-right longitude and latitude at least those of the lower-left corner.
  bool IsValid() const;

  double GetLowerLeftLongitude() const { return m_lowerLeftLongitude; }
  double GetLowerLeftLatitude() const { return m_lowerLeftLatitude; }
  double GetUpperRightLongitude() const { return m_upperRightLongitude; }
  double GetUpperRightLatitude() const { return m_upperRightLatitude; }

 private:
  double m_lowerLeftLongitude = 0;
  double m_lowerLeftLatitude = 0;
  double m_upperRightLongitude = 0;
  double m_upperRightLatitude = 0;
};

// The short form of a record: id, name and type.
class SORVEL_CLIENT_EXPORT SorvelBase : public RefCountedBase {
 public:
  SorvelBase() = default;
  // A new record from "Id", "Name" and "Type"; empty when "Id" is absent or null.
  static RefCountedPtr<SorvelBase> FromJson(const Json::Value& properties);

  const Utf8String& GetId() const { return m_id; }
  const Utf8String& GetName() const { return m_name; }
  const Utf8String& GetType() const { return m_type; }

 protected:
  void ReadBase(const Json::Value& properties);

  Utf8String m_id;
  Utf8String m_name;
  Utf8String m_type;
};

// The full form of a record.
class SORVEL_CLIENT_EXPORT Sorvel : public SorvelBase {
 public:
  Sorvel() = default;
  // A new full record; empty when "Id" is absent or null.
  static RefCountedPtr<Sorvel> FromJson(const Json::Value& properties);

  const Utf8String& GetDataset() const { return m_dataset; }
  const Utf8String& GetGroup() const { return m_group; }
  const Utf8String& GetDescription() const { return m_description; }
  const Utf8String& GetRootDocument() const { return m_rootDocument; }
  // Null when the record has no acquisition.
  const AcquisitionInfo* GetAcquisition() const { return m_acquisition.get(); }
  uint64_t GetSize() const { return m_size; }
  bool GetAuthoring() const { return m_authoring; }
  bool IsAuthoringNull() const { return m_authoringIsNull; }
  const Utf8String& GetClassification() const { return m_classification; }
  // Null when the record has no footprint.
  const GeoExtent* GetFootprint() const { return m_footprint.get(); }
  SorvelVisibility GetVisibility() const { return m_visibility; }
  const DateTime& GetModifiedTimestamp() const { return m_modifiedTimestamp; }
  const DateTime& GetLastAccessedTimestamp() const { return m_lastAccessedTimestamp; }
  const DateTime& GetCreatedTimestamp() const { return m_createdTimestamp; }

 private:
  Utf8String m_dataset;
  Utf8String m_group;
  Utf8String m_description;
  Utf8String m_rootDocument;
  std::unique_ptr<AcquisitionInfo> m_acquisition;
  uint64_t m_size = 0;
  bool m_authoring = false;
  bool m_authoringIsNull = false;
  Utf8String m_classification;
  std::unique_ptr<GeoExtent> m_footprint;
  SorvelVisibility m_visibility = SorvelVisibility::PUBLIC;
  DateTime m_modifiedTimestamp;
  DateTime m_lastAccessedTimestamp;
  DateTime m_createdTimestamp;
};

// A value that may be left out: null until a value is set.
template <typename T>
class SORVEL_CLIENT_EXPORT Nullable {
 public:
  Nullable() = default;
  Nullable(T value) : m_value(std::move(value)), m_isNull(false) {}

  bool IsNull() const { return m_isNull; }
  const T& GetValue() const { return m_value; }
  void SetValue(T value) {
    m_value = std::move(value);
    m_isNull = false;
  }
  void SetNull() {
    m_value = T();
    m_isNull = true;
  }

 private:
  T m_value = T();
  bool m_isNull = true;
};

// What Client::Create sends.
class SORVEL_CLIENT_EXPORT SorvelCreate {
 public:
  // The body of the create request.
  Utf8String ToJson() const;

  Utf8String id;  // left out when empty
  Utf8String name;
  Utf8String repository;  // the repository of the request; empty: "Server"
  Utf8String dataset;
  Utf8String group;
  Utf8String description;
  Utf8String rootDocument;
  std::unique_ptr<AcquisitionInfo> acquisition;
  Utf8String classification;
  Utf8String type;
  std::unique_ptr<GeoExtent> footprint;
  SorvelVisibility visibility = SorvelVisibility::PERMISSION;
  bool authoring = false;
  bool authoringIsNull = true;
};

// What Client::Patch sends: fields left null are left out of the patch.
class SORVEL_CLIENT_EXPORT SorvelPatch {
 public:
  // The body of the patch request for the record `id`.
  Utf8String ToJson(const Utf8String& id) const;

  Nullable<Utf8String> name;
  Nullable<Utf8String> classification;
  Nullable<Utf8String> type;
  Nullable<Utf8String> dataset;
  Nullable<Utf8String> group;
  Nullable<Utf8String> description;
  Nullable<Utf8String> rootDocument;
  std::unique_ptr<AcquisitionInfo> acquisition;
  std::unique_ptr<GeoExtent> footprint;
  Nullable<SorvelVisibility> visibility;
  Nullable<bool> authoring;
};

}  // namespace SorvelClient
