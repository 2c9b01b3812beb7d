/*
 * Converts records between the service's JSON and the library's types, and supplies the checks on
 * classification, acquisition and extent. Reading goes from a properties object through
 * JsonMember, which answers null for anything missing, to the conversions to text, number or date,
 * so that missing members become empty or default fields rather than errors; a record without an
 * Id, however, yields none. Writing collects a properties object, wraps it in an instance and
 * hands it to WriteCompactJson. PropertiesPick has to stay in step with the members that the
 * FromJson methods read.
 */
#include <kovrane/SorvelClient/records.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "json_text.h"

namespace SorvelClient {

namespace {

// Compared byte for byte by IsValidClassification, so "imagery" does not match "Imagery".
constexpr const char* kClassifications[] = {"Undefined", "Imagery", "Model", "Pinned", "Terrain"};
// Indexed by the numeric value of SorvelVisibility, so the order must stay that of the
// enumeration. Both conversions below also write out the length 4.
constexpr const char* kVisibilities[] = {"PUBLIC", "ENTERPRISE", "PERMISSION", "PRIVATE"};

// White space as the "C" locale's isspace has it.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the number of a text begins, as strtod and strtoull find it: after leading white space and
// one sign.
const char* SkipSpaceAndSign(const Utf8String& text, bool& negative) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end && IsCSpace(*p)) ++p;
  negative = false;
  // One sign at most is consumed: of "+-5" the '-' is left at the returned position, where both
  // callers refuse it.
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  return p;
}

// strtod in the "C" locale: white space, a sign, then the longest decimal or hexadecimal number,
// "inf", "infinity" or "nan"; no value when nothing is read or the number is out of range.
std::optional<double> ParseLeadingDouble(const Utf8String& text) {
  bool negative = false;
  const char* p = SkipSpaceAndSign(text, negative);
  const char* end = text.data() + text.size();
  // from_chars takes a minus of its own, so a second sign, as in "--5", must be refused here or it
  // would be read as part of the number.
  if (p == end || *p == '+' || *p == '-') return std::nullopt;
  double value = 0;
  // from_chars does not take the "0x" prefix in hexadecimal format, so it is stepped over by hand.
  // A hexadecimal digit must follow, at once or after a point, for the prefix to count.
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    const char* digits = p + 2;
    if (digits != end &&
        (IsHexDigit(*digits) || (*digits == '.' && digits + 1 != end && IsHexDigit(digits[1])))) {
      // Of "-0x1.8p1" this reads "1.8p1", which is 1.5 times 2, and the result is -3.
      const std::from_chars_result result =
          std::from_chars(digits, end, value, std::chars_format::hex);
      if (result.ec != std::errc()) return std::nullopt;
      return negative ? -value : value;
    }
    return negative ? -0.0 : 0.0;  // "0x" without digits reads as the "0"
  }
  // Text after the number is ignored, so "12.5m" gives 12.5. "1e999" is out of range and gives no
  // value, as does text that does not begin with a number.
  const std::from_chars_result result = std::from_chars(p, end, value, std::chars_format::general);
  if (result.ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

// strtoull in base 10: white space, a sign (a minus negates modulo 2^64), then digits; no value
// without digits or beyond 2^64 - 1.
std::optional<uint64_t> ParseLeadingUInt64(const Utf8String& text) {
  bool negative = false;
  const char* p = SkipSpaceAndSign(text, negative);
  const char* end = text.data() + text.size();
  // A digit must follow the sign directly: "- 5" gives no value.
  if (p == end || *p < '0' || *p > '9') return std::nullopt;
  uint64_t value = 0;
  const std::from_chars_result result = std::from_chars(p, end, value, 10);
  if (result.ec != std::errc()) return std::nullopt;
  // Unsigned subtraction wraps, so "-1" gives 18446744073709551615.
  return negative ? uint64_t{0} - value : value;
}

// A missing or numeric member reads as empty text and gives a default DateTime; other text is left
// to DateTime::FromString.
DateTime ReadDateTime(const Json::Value& properties, const char* name) {
  const Utf8String text = JsonMemberText(JsonMember(properties, name));
  return text.empty() ? DateTime() : DateTime::FromString(text.c_str());
}

// A member that is written as null counts as absent, because JsonMember answers null in both
// cases.
bool IsPresent(const Json::Value& properties, const char* name) {
  return !JsonMember(properties, name).isNull();
}

// The JSON library's boolean conversion for numbers and booleans; anything else reads false.
bool ReadBool(const Json::Value& value) {
  switch (value.type()) {
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asBool();
    default:
      return false;
  }
}

Json::Value Point(double longitude, double latitude) {
  Json::Value point(Json::objectValue);
  // Coordinates are sent as strings with six decimals: 4.5 becomes "4.500000". JsonToDouble reads
  // such strings as well as plain numbers.
  point["Longitude"] = Utf8PrintfString("%f", longitude);
  point["Latitude"] = Utf8PrintfString("%f", latitude);
  return point;
}

Json::Value Instance(const char* className) {
  Json::Value instance(Json::objectValue);
  instance["className"] = className;
  instance["schemaName"] = "K7RB";
  return instance;
}

// A value that is empty but not null is still written, unlike in PutIfNotEmpty, so a patch can
// send an empty text.
void PutIfNotNull(Json::Value& properties, const char* name, const Nullable<Utf8String>& value) {
  if (!value.IsNull()) properties[name] = value.GetValue();
}

void PutIfNotEmpty(Json::Value& properties, const char* name, const Utf8String& value) {
  if (!value.empty()) properties[name] = value;
}

// The acquisition writes its members directly among the record's own, while the footprint becomes
// a nested object. A null pointer leaves its part out.
void PutAcquisitionAndFootprint(Json::Value& properties, const AcquisitionInfo* acquisition,
                                const GeoExtent* footprint) {
  if (acquisition != nullptr) acquisition->ToJson(properties);
  if (footprint != nullptr) properties["Footprint"] = footprint->ToJson();
}

// The properties are moved into the instance before the instance is moved into the root, which
// gives {"instance":{...,"properties":{...}}}.
Utf8String WriteInstance(Json::Value instance, Json::Value properties) {
  instance["properties"] = std::move(properties);
  Json::Value root(Json::objectValue);
  root["instance"] = std::move(instance);
  return WriteCompactJson(root);
}

}  // namespace

// A number outside the enumeration gives empty text instead of an index past the table.
Utf8String VisibilityToString(SorvelVisibility visibility) {
  const int32_t index = static_cast<int32_t>(visibility);
  return index >= 0 && index < 4 ? Utf8String(kVisibilities[index]) : Utf8String();
}

// Unknown, empty or differently cased text falls back to PERMISSION, so a record that names no
// visibility reads as PERMISSION.
SorvelVisibility VisibilityFromString(const Utf8String& text) {
  for (int32_t i = 0; i < 4; ++i)
    if (text == kVisibilities[i]) return static_cast<SorvelVisibility>(i);
  return SorvelVisibility::PERMISSION;
}

bool IsValidClassification(const Utf8String& text) {
  for (const char* classification : kClassifications)
    if (text == classification) return true;
  return false;
}

// Numbers, null, arrays and objects give empty text; a name sent as 5 therefore reads as empty,
// while true reads as "true".
Utf8String JsonMemberText(const Json::Value& value) {
  if (value.isString()) return Utf8String(value.asString());
  if (value.isBool()) return Utf8String(value.asBool() ? "true" : "false");
  return Utf8String();
}

// The reference points into `object` or at the library's shared null, so it holds only while
// `object` lives unchanged. The library's find expects an object, hence the type test first;
// lookups can then be chained through missing members and end in null.
const Json::Value& JsonMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return Json::Value::nullSingleton();
  const Json::Value* member = object.find(name, name + std::strlen(name));
  return member != nullptr ? *member : Json::Value::nullSingleton();
}

// An index past the end gives null like a missing member, so a coordinate list with fewer than
// three corners is noticed when its numbers are converted.
const Json::Value& JsonElement(const Json::Value& array, unsigned index) {
  if (!array.isArray() || index >= array.size()) return Json::Value::nullSingleton();
  return array[index];
}

// Text goes through ParseLeadingDouble, so "4.5" and 4.5 read alike. A boolean becomes "true" or
// "false" there and gives no value.
std::optional<double> JsonToDouble(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    default:
      return ParseLeadingDouble(JsonMemberText(value));
  }
}

std::optional<uint64_t> JsonToUInt64(const Json::Value& value) {
  constexpr double kLimit = 9007199254740991.0;  // 2^53 - 1
  switch (value.type()) {
    case Json::intValue:
      // A negative integer wraps modulo 2^64, just as the text "-1" does in ParseLeadingUInt64.
      return static_cast<uint64_t>(value.asInt64());
    case Json::uintValue:
      return value.asUInt64();
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    case Json::realValue: {
      const double real = value.asDouble();
      // Whole numbers within the range where a double holds integers exactly are converted, so 7.0
      // gives 7. The step through int64_t is needed because casting a negative double straight to
      // an unsigned type is undefined. 7.5 drops out of the switch, becomes empty text and so
      // gives no value.
      if (real >= -kLimit && real < kLimit && std::trunc(real) == real)
        return static_cast<uint64_t>(static_cast<int64_t>(real));
      break;
    }
    default:
      break;
  }
  return ParseLeadingUInt64(JsonMemberText(value));
}

std::unique_ptr<AcquisitionInfo> AcquisitionInfo::FromJson(const Json::Value& properties) {
  // A start date or an acquirer is enough to make the object; an end date alone is not, and is
  // then dropped.
  if (!IsPresent(properties, "DataAcquisitionStartDate") && !IsPresent(properties, "DataAcquirer"))
    return nullptr;
  return std::make_unique<AcquisitionInfo>(ReadDateTime(properties, "DataAcquisitionStartDate"),
                                           ReadDateTime(properties, "DataAcquisitionEndDate"),
                                           JsonMemberText(JsonMember(properties, "DataAcquirer")));
}

void AcquisitionInfo::ToJson(Json::Value& properties) const {
  if (m_start.IsValid()) properties["DataAcquisitionStartDate"] = m_start.ToString();
  if (m_end.IsValid()) properties["DataAcquisitionEndDate"] = m_end.ToString();
  if (!m_acquirer.empty()) properties["DataAcquirer"] = m_acquirer;
}

// The first rule broken sets `message`, which stays untouched on success. The UTC checks come
// before the comparisons, so that times are compared once both are known to be UTC. With neither
// date given, the result is true.
bool AcquisitionInfo::Validate(Utf8String& message) const {
  const bool hasStart = m_start.IsValid();
  const bool hasEnd = m_end.IsValid();
  if (hasEnd && !hasStart) {
    message = "Acquisition: must provide StartDateTime if EndDateTime is given.";
  } else if (hasStart && m_start.GetKind() != DateTime::Utc) {
    message = "Acquisition: StartDateTime must be UTC.";
  } else if (hasEnd && m_end.GetKind() != DateTime::Utc) {
    message = "Acquisition: EndDateTime must be UTC.";
  } else if (hasStart &&
             DateTime::Compare(m_start, DateTime::GetCurrentTimeUtc()) == DateTime::After) {
    message = "Acquisition: StartDateTime cannot be greater than current time.";
  } else if (hasStart && hasEnd && DateTime::Compare(m_start, m_end) == DateTime::After) {
    message = "Acquisition: StartDateTime cannot be greater than EndDateTime.";
  } else {
    return true;
  }
  return false;
}

std::unique_ptr<GeoExtent> GeoExtent::FromJson(const Json::Value& footprint) {
  const Json::Value& coordinates = JsonMember(footprint, "Coordinates");
  if (coordinates.isNull()) return nullptr;
  // Corners 0 and 2 are opposite ones in the order that ToJson writes, and together they fix the
  // whole box.
  const Json::Value& lowerLeft = JsonElement(coordinates, 0);
  const Json::Value& upperRight = JsonElement(coordinates, 2);
  const std::optional<double> values[] = {JsonToDouble(JsonMember(lowerLeft, "Longitude")),
                                          JsonToDouble(JsonMember(lowerLeft, "Latitude")),
                                          JsonToDouble(JsonMember(upperRight, "Longitude")),
                                          JsonToDouble(JsonMember(upperRight, "Latitude"))};
  // One unreadable number discards the whole footprint, and the record is then read without it.
  for (const std::optional<double>& value : values)
    if (!value) return nullptr;
  return std::make_unique<GeoExtent>(*values[0], *values[1], *values[2], *values[3]);
}

// Writes the box as a closed ring whose last point repeats the first: for lower left (1, 2) and
// upper right (3, 4) the points are (1, 2), (3, 2), (3, 4), (1, 4), (1, 2). FromJson depends on
// this order.
Json::Value GeoExtent::ToJson() const {
  Json::Value coordinates(Json::arrayValue);
  coordinates.append(Point(m_lowerLeftLongitude, m_lowerLeftLatitude));
  coordinates.append(Point(m_upperRightLongitude, m_lowerLeftLatitude));
  coordinates.append(Point(m_upperRightLongitude, m_upperRightLatitude));
  coordinates.append(Point(m_lowerLeftLongitude, m_upperRightLatitude));
  coordinates.append(Point(m_lowerLeftLongitude, m_lowerLeftLatitude));
  Json::Value footprint(Json::objectValue);
  footprint["Coordinates"] = std::move(coordinates);
  return footprint;
}

// Equal corners are accepted, so a point or a line is a valid extent. A NaN in any corner makes a
// comparison false and the extent invalid.
bool GeoExtent::IsValid() const {
  return m_upperRightLongitude >= m_lowerLeftLongitude &&
         m_upperRightLatitude >= m_lowerLeftLatitude;
}

void SorvelBase::ReadBase(const Json::Value& properties) {
  m_id = JsonMemberText(JsonMember(properties, "Id"));
  m_name = JsonMemberText(JsonMember(properties, "Name"));
  m_type = JsonMemberText(JsonMember(properties, "Type"));
}

RefCountedPtr<SorvelBase> SorvelBase::FromJson(const Json::Value& properties) {
  // Tests presence before anything is allocated; callers must expect a null pointer for properties
  // without an Id.
  if (!IsPresent(properties, "Id")) return nullptr;
  RefCountedPtr<SorvelBase> record(new SorvelBase());
  record->ReadBase(properties);
  return record;
}

RefCountedPtr<Sorvel> Sorvel::FromJson(const Json::Value& properties) {
  if (!IsPresent(properties, "Id")) return nullptr;
  RefCountedPtr<Sorvel> record(new Sorvel());
  Sorvel& r = *record;
  r.ReadBase(properties);
  r.m_dataset = JsonMemberText(JsonMember(properties, "Dataset"));
  r.m_group = JsonMemberText(JsonMember(properties, "Group"));
  r.m_description = JsonMemberText(JsonMember(properties, "Description"));
  r.m_rootDocument = JsonMemberText(JsonMember(properties, "RootDocument"));
  // A size that is missing or cannot be read becomes 0, not a failed record.
  r.m_size = JsonToUInt64(JsonMember(properties, "Size")).value_or(0);
  r.m_authoring = ReadBool(JsonMember(properties, "Authoring"));
  // A record that was read has a definite authoring value: a missing member counts as false, not
  // as null.
  r.m_authoringIsNull = false;
  r.m_classification = JsonMemberText(JsonMember(properties, "Classification"));
  r.m_visibility = VisibilityFromString(JsonMemberText(JsonMember(properties, "Visibility")));
  r.m_modifiedTimestamp = ReadDateTime(properties, "ModifiedTimestamp");
  r.m_lastAccessedTimestamp = ReadDateTime(properties, "LastAccessedTimestamp");
  r.m_createdTimestamp = ReadDateTime(properties, "CreatedTimestamp");
  r.m_acquisition = AcquisitionInfo::FromJson(properties);
  r.m_footprint = GeoExtent::FromJson(JsonMember(properties, "Footprint"));
  return record;
}

// Name, Classification, Type and Visibility are written even when empty; the other texts are left
// out when empty. Nothing is validated here.
Utf8String SorvelCreate::ToJson() const {
  Json::Value properties(Json::objectValue);
  PutIfNotEmpty(properties, "Id", id);
  properties["Name"] = name;
  properties["Classification"] = classification;
  properties["Type"] = type;
  properties["Visibility"] = VisibilityToString(visibility);
  PutIfNotEmpty(properties, "Dataset", dataset);
  PutIfNotEmpty(properties, "Group", group);
  PutIfNotEmpty(properties, "Description", description);
  PutIfNotEmpty(properties, "RootDocument", rootDocument);
  // false is a value to send, so a separate flag tells whether the member is written.
  if (!authoringIsNull) properties["Authoring"] = authoring;
  PutAcquisitionAndFootprint(properties, acquisition.get(), footprint.get());
  return WriteInstance(Instance("Sorvel"), std::move(properties));
}

// Writes the fields that are set and leaves out the null ones. The record's id goes beside the
// properties as "instanceId", not among them as in SorvelCreate::ToJson.
Utf8String SorvelPatch::ToJson(const Utf8String& id) const {
  Json::Value properties(Json::objectValue);
  PutIfNotNull(properties, "Name", name);
  PutIfNotNull(properties, "Classification", classification);
  PutIfNotNull(properties, "Type", type);
  if (!visibility.IsNull()) properties["Visibility"] = VisibilityToString(visibility.GetValue());
  PutIfNotNull(properties, "Dataset", dataset);
  PutIfNotNull(properties, "Group", group);
  PutIfNotNull(properties, "Description", description);
  PutIfNotNull(properties, "RootDocument", rootDocument);
  if (!authoring.IsNull()) properties["Authoring"] = authoring.GetValue();
  PutAcquisitionAndFootprint(properties, acquisition.get(), footprint.get());
  Json::Value instance = Instance("Sorvel");
  instance["instanceId"] = id;
  return WriteInstance(std::move(instance), std::move(properties));
}

// A member that Sorvel::FromJson comes to read must be added here too, or it would be left out of
// the pick and read as missing.
JsonPick PropertiesPick(bool full) {
  std::vector<std::pair<std::string, JsonPick>> members;
  for (const char* name : {"Id", "Name", "Type"}) members.emplace_back(name, JsonPick::Scalar());
  if (!full) return JsonPick::Members(std::move(members));
  for (const char* name :
       {"Dataset", "Group", "Description", "RootDocument", "Size", "Authoring", "Classification",
        "Visibility", "ModifiedTimestamp", "LastAccessedTimestamp", "CreatedTimestamp",
        "DataAcquisitionStartDate", "DataAcquisitionEndDate", "DataAcquirer"}) {
    members.emplace_back(name, JsonPick::Scalar());
  }
  // GeoExtent::FromJson reads the corners 0 and 2.
  JsonPick corner =
      JsonPick::Members({{"Longitude", JsonPick::Scalar()}, {"Latitude", JsonPick::Scalar()}});
  // The count 3 reaches as far as index 2, the last corner needed.
  members.emplace_back(
      "Footprint", JsonPick::Members({{"Coordinates", JsonPick::Elements(std::move(corner), 3)}}));
  return JsonPick::Members(std::move(members));
}

}  // namespace SorvelClient
