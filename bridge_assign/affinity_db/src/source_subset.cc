/*
 * Keeps the description of one source subset in a single JSON object, m_record, and reads it back
 * through typed getters. The constructor writes the members; the getters look them up by name at
 * each call and leave the record unchanged. GetAllFiles builds m_files once from the root and the
 * "files" array, after which AddFile has to keep that set and the record in step. IncludesFile and
 * HasSameRootAndTransform ask IsValid first, so a record without a model id or a transform matches
 * nothing.
 */
#include "bridge_assign/affinity_db/source_subset.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/logger.h>
#include "bridge_assign/affinity_db/affinity_json.h"

namespace {

NativeLogging::ILogger* SubsetLog() {
  return NativeLogging::LoggingManager::GetLogger("TesmoBridge");
}

// A text member gives its text, a boolean "true" or "false", anything else empty text.
Utf8String TextOf(const Json::Value& value) {
  if (value.isString()) return Utf8String(value.asString());
  if (value.isBool()) return Utf8String(value.asBool() ? "true" : "false");
  return Utf8String();
}

KvFileName PathOf(const Utf8String& text) {
  KvFileName name;
  if (!text.empty()) name.SetNameUtf8(text.c_str());
  return name;
}

bool SameIgnoringCase(const KvFileName& a, const KvFileName& b) {
  return KvStringUtilities::Wcsicmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

Utf8String KvVersion::ToString() const {
  // %hu prints at most 65535, so four numbers, three dots and the terminator take up to 24 of the
  // 32 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%hu.%hu.%hu.%hu", major, minor, sub1, sub2);
  return Utf8String(text);
}

bool KvFileNameUnitLess::operator()(const KvFileName& a, const KvFileName& b) const {
  return a.compare(b) < 0;
}

TesmoBridgeSourceSubset::TesmoBridgeSourceSubset(const KvFileName& root,
                                                 const Utf8String& sourceModelId,
                                                 const Transform& transform,
                                                 const KvFileName& parentFile,
                                                 const std::vector<Utf8String>& path,
                                                 const Utf8String& bridgeParams, bool closed)
    : m_record(Json::objectValue) {
  // The member names written here are the ones the getters look up, so both must change together.
  // No "files" member is made; AddFile creates it.
  m_record["root"] = root.GetNameUtf8();
  m_record["sourceModelId"] = sourceModelId;
  Json::Value chain(Json::arrayValue);
  for (const Utf8String& name : path) chain.append(name);
  m_record["path"] = chain;
  m_record["bridgeParams"] = TesmoBridgeJson::ParseJson(bridgeParams);
  TesmoBridgeJson::PutTransform(m_record["transform"], transform);
  m_record["closed"] = closed;
  m_record["version"] = CurrentVersion().ToString();
  m_record["parentFile"] = parentFile.GetNameUtf8();
}

bool TesmoBridgeSourceSubset::IsValid() const {
  if (m_record.isObject() && m_record.isMember("sourceModelId") && m_record.isMember("transform"))
    return true;
  // Null, {} and [] stand for "no subset" and are refused silently. Anything else, such as an
  // object holding just "root", is reported as an error.
  if (m_record.isNull() || ((m_record.isObject() || m_record.isArray()) && m_record.empty()))
    return false;
  SubsetLog()->MessagePrintf(NativeLogging::ERROR, "%s - invalid TesmoBridgeSourceSubset",
                             TesmoBridgeJson::ToCompactText(m_record).c_str());
  return false;
}

KvFileName TesmoBridgeSourceSubset::GetRoot() const {
  // JsonCpp allows a const lookup by name on an object or null but not on an array or a text, so a
  // record of another type is swapped for a null value first.
  return PathOf(TextOf(m_record.isObject() ? m_record["root"] : Json::Value()));
}

Utf8String TesmoBridgeSourceSubset::GetSourceModelId() const {
  return TextOf(m_record.isObject() ? m_record["sourceModelId"] : Json::Value());
}

std::vector<Utf8String> TesmoBridgeSourceSubset::GetPath() const {
  std::vector<Utf8String> path;
  if (!m_record.isObject()) return path;
  const Json::Value& chain = m_record["path"];
  if (!chain.isArray()) return path;
  // An element that is no text keeps its place: ["a", 5, "b"] gives "a", "" and "b".
  for (const Json::Value& name : chain) path.push_back(TextOf(name));
  return path;
}

Json::Value TesmoBridgeSourceSubset::GetBridgeParams() const {
  return m_record.isObject() ? m_record["bridgeParams"] : Json::Value();
}

Transform TesmoBridgeSourceSubset::GetTransform() const {
  return TesmoBridgeJson::TransformFromJson(m_record.isObject() ? m_record["transform"]
                                                                : Json::Value());
}

bool TesmoBridgeSourceSubset::IsClosed() const {
  if (!m_record.isObject()) return false;
  const Json::Value& closed = m_record["closed"];
  // The JSON value is read as a truth value: 0, 0.0, "", [], {} and null mean open. Text counts by
  // its length alone, so "false" means closed.
  switch (closed.type()) {
    case Json::booleanValue:
      return closed.asBool();
    case Json::intValue:
      return closed.asInt64() != 0;
    case Json::uintValue:
      return closed.asUInt64() != 0;
    case Json::realValue:
      return closed.asDouble() != 0.0;
    case Json::stringValue:
      return !closed.asString().empty();
    case Json::arrayValue:
    case Json::objectValue:
      return !closed.empty();
    default:
      return false;
  }
}

KvFileName TesmoBridgeSourceSubset::GetParentFile() const {
  if (!m_record.isObject() || !m_record.isMember("parentFile")) return KvFileName();
  const Json::Value& parent = m_record["parentFile"];
  if (parent.isString()) return PathOf(Utf8String(parent.asString()));
  SubsetLog()->MessagePrintf(
      NativeLogging::ERROR,
      "SourceSubset seems to be corrupt. The parentFile property is expected to be a string. [%s]",
      TesmoBridgeJson::ToCompactText(m_record).c_str());
  return KvFileName();
}

KvVersion TesmoBridgeSourceSubset::GetVersion() const {
  if (!m_record.isObject() || !m_record.isMember("version")) return KvVersion(1, 0, 0, 0);
  const Json::Value& version = m_record["version"];
  if (!version.isString()) {
    SubsetLog()->MessagePrintf(
        NativeLogging::ERROR,
        "SourceSubset seems to be corrupt. The version property is expected to be a string. [%s]",
        TesmoBridgeJson::ToCompactText(m_record).c_str());
    return KvVersion();
  }
  // Parts missing from the text stay 0: "2.1" fills two numbers and gives 2.1.0.0.
  int parts[4] = {0, 0, 0, 0};
  std::sscanf(version.asCString(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
  return KvVersion(static_cast<uint16_t>(parts[0]), static_cast<uint16_t>(parts[1]),
                   static_cast<uint16_t>(parts[2]), static_cast<uint16_t>(parts[3]));
}

void TesmoBridgeSourceSubset::AddFile(const KvFileName& file) {
  if (SameIgnoringCase(file, GetRoot())) return;
  // Once built, the set is not read from the record again, so the new file must go into both the
  // set and the array.
  GetAllFiles();
  m_files.insert(file);
  if (!m_record.isObject()) m_record = Json::Value(Json::objectValue);
  Json::Value& files = m_record["files"];
  if (!files.isArray()) files = Json::Value(Json::arrayValue);
  files.append(file.GetNameUtf8());
}

const KvFileNameSet& TesmoBridgeSourceSubset::GetAllFiles() {
  if (m_filesBuilt) return m_files;
  m_filesBuilt = true;
  m_files.insert(GetRoot());
  // The non-const operator[] would add a null "files" member just by being asked; the const
  // reference leaves the record as it was.
  const Json::Value& record = m_record;
  if (record.isObject() && record["files"].isArray())
    for (const Json::Value& file : record["files"]) m_files.insert(PathOf(TextOf(file)));
  return m_files;
}

bool TesmoBridgeSourceSubset::IncludesFile(const KvFileName& file) {
  if (!IsValid()) return false;
  return GetAllFiles().count(file) != 0;
}

bool TesmoBridgeSourceSubset::HasSameRootAndTransform(const TesmoBridgeSourceSubset& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  if (!SameIgnoringCase(GetRoot(), other.GetRoot())) return false;
  if (GetSourceModelId() != other.GetSourceModelId()) return false;
  const Transform mine = GetTransform();
  const Transform theirs = other.GetTransform();
  const double tolerance =
      GetTransformTolerance(mine.Translation().Magnitude(), theirs.Translation().Magnitude());
  return mine.IsEqual(theirs, Angle::SmallAngle(), tolerance);
}

double GetTransformTolerance(double a, double b) {
  // Gives the gap between the larger magnitude and the next double: for 1000 that is 2^-43, about
  // 1.1e-13. Below 1 the gap would shrink towards zero, so DBL_EPSILON, the gap at 1.0, serves as
  // the floor.
  const double m = std::fmax(std::fabs(a), std::fabs(b));
  if (m < 1.0) return DBL_EPSILON;
  return std::nextafter(m, std::numeric_limits<double>::max()) - m;
}
