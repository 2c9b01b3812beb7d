// One unit of work for a connector: a root document and one of its models, the transform under
// which the model is attached, the chain of attachments leading to it, the connector's parameters
// and the further files that belong to it. Held as one JSON object.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <json/value.h>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include "KovraneGeomR02/Geom.h"

// Four unsigned 16-bit numbers: major, minor, sub1, sub2.
struct KvVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t sub1 = 0;
  uint16_t sub2 = 0;

  KvVersion() = default;
  KvVersion(uint16_t ma, uint16_t mi, uint16_t s1, uint16_t s2)
      : major(ma), minor(mi), sub1(s1), sub2(s2) {}
  // "%hu.%hu.%hu.%hu".
  Utf8String ToString() const;
  bool operator==(const KvVersion& other) const = default;
};

// Paths ordered UTF-16 unit by unit (case-sensitive).
struct KvFileNameUnitLess {
  bool operator()(const KvFileName& a, const KvFileName& b) const;
};
using KvFileNameSet = std::set<KvFileName, KvFileNameUnitLess>;

class TesmoBridgeSourceSubset {
 public:
  static KvVersion CurrentVersion() { return KvVersion(1, 1, 0, 0); }

  TesmoBridgeSourceSubset() = default;
  explicit TesmoBridgeSourceSubset(const Json::Value& record) : m_record(record) {}
  TesmoBridgeSourceSubset(const KvFileName& root, const Utf8String& sourceModelId,
                          const Transform& transform, const KvFileName& parentFile,
                          const std::vector<Utf8String>& path, const Utf8String& bridgeParams,
                          bool closed);

  // An object with "sourceModelId" and "transform". Logs a record that is neither null, empty
  // nor valid.
  bool IsValid() const;
  KvFileName GetRoot() const;
  Utf8String GetSourceModelId() const;
  std::vector<Utf8String> GetPath() const;
  Json::Value GetBridgeParams() const;
  Transform GetTransform() const;
  bool IsClosed() const;
  KvFileName GetParentFile() const;
  KvVersion GetVersion() const;
  // A file equal to the root ignoring case is ignored; otherwise it joins the set and is listed.
  void AddFile(const KvFileName& file);
  // The root and every listed file, built on first use.
  const KvFileNameSet& GetAllFiles();
  // Exact comparison against the file set; false for an invalid record.
  bool IncludesFile(const KvFileName& file);
  bool HasSameRootAndTransform(const TesmoBridgeSourceSubset& other) const;

  const Json::Value& GetJson() const { return m_record; }

 private:
  bool m_filesBuilt = false;
  KvFileNameSet m_files;
  Json::Value m_record;
};

// One unit in the last place of the larger magnitude, and 2^-52 below 1.
double GetTransformTolerance(double a, double b);
