// A connector that discloses into the affinity database through TesmoBridgeAffinityDb. The
// documents it converts are UTF-8 text files of lines ("#" begins a comment line):
//   affinity <connector> <level> [<JSON>]   this document's affinity for <connector> ("*": any),
//                                           with the connector parameters as JSON
//   model <id> [<tx> <ty> <tz> [<description>]]  a model; the first one is the document's root
//   attach <parent model id> <document> <model id> [<name>]  a reference to a model of another
//                                           document (path relative to this document's folder)
//   refers <document>                       a non-spatial reference to another document
//   sheet                                   this document is a sheet
//   answer <connector> <level>              the reply to an affinity request for this document
//                                           (none: an empty name and 0)
// A disclosure records the input document and every document reachable from it once, under the
// connector name it is given. Exit codes: 0 done, 1 the affinity database cannot be opened, 2
// the input document cannot be read. An affinity request is answered from the document's first
// "answer" line.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include <kovrane/base/file_system.h>
#include <kovrane/base/string_utilities.h>
#include "bridge_assign/affinity_db/affinity_db.h"
#include "bridge_assign/affinity_db/affinity_json.h"
#include "connector_support.h"

namespace {

struct Reference {
  std::string parentModel;
  std::string document;
  std::string childModel;
  std::string name;
};

struct Document {
  bool sheet = false;
  std::vector<std::pair<std::string, Transform>> models;
  std::map<std::string, std::string> descriptions;
  std::vector<std::pair<int, std::string>> affinities;  // level, JSON text
  std::vector<Reference> references;
  std::vector<std::string> refers;
};

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string RestOf(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

bool ReadDocument(const KvFileName& path, const std::string& connector, Document& doc) {
  if (!KvFileName::DoesPathExist(path.c_str())) return false;
  const std::string text = test_connector::ReadFile(std::u16string_view(path.c_str()));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string keyword;
    in >> keyword;
    if (keyword == "sheet") {
      doc.sheet = true;
    } else if (keyword == "model") {
      std::string id;
      double x = 0, y = 0, z = 0;
      in >> id;
      if (id.empty()) continue;
      if (!(in >> x >> y >> z)) x = y = z = 0;
      std::string description = RestOf(in);
      doc.models.emplace_back(id, Transform::From(x, y, z));
      doc.descriptions[id] = description.empty() ? id : description;
    } else if (keyword == "affinity") {
      std::string name;
      int level = 0;
      if (!(in >> name >> level)) continue;
      if (name == "*" || SameIgnoringAsciiCase(name, connector))
        doc.affinities.emplace_back(level, RestOf(in));
    } else if (keyword == "attach") {
      Reference ref;
      if (!(in >> ref.parentModel >> ref.document >> ref.childModel)) continue;
      ref.name = RestOf(in);
      doc.references.push_back(ref);
    } else if (keyword == "refers") {
      std::string target;
      if (in >> target) doc.refers.push_back(target);
    }
  }
  return true;
}

class Discloser {
 public:
  Discloser(TesmoBridgeAffinityDb& db, const std::string& connector)
      : m_db(db), m_connector(connector), m_bridge(db.FindOrInsertBridge(connector)) {}

  // The file id of the document, disclosed with what it references; 0 when it cannot be read.
  int64_t Disclose(const KvFileName& path) {
    const auto known = m_files.find(path);
    if (known != m_files.end()) return known->second;
    Document doc;
    if (!ReadDocument(path, m_connector, doc)) return 0;
    const int64_t file = m_db.FindOrInsertFile(path, doc.sheet);
    m_files[path] = file;
    if (file == 0) return 0;

    for (size_t i = 0; i < doc.models.size(); ++i) {
      const auto& [id, transform] = doc.models[i];
      const int64_t model =
          m_db.FindOrInsertModel(file, id, transform, doc.descriptions[id], nullptr);
      if (model != 0 && i == 0) m_db.SetRootModelForFile(file, model);
    }
    for (const auto& [level, json] : doc.affinities) {
      Json::Value params = TesmoBridgeJson::ParseJson(json);
      m_db.FindOrInsertAffinity(file, m_bridge, level, json.empty() ? nullptr : &params);
    }
    const KvFileName folder(KvFileName::PartDeviceAndDirectory, path.c_str());
    for (const Reference& ref : doc.references) {
      const int64_t childFile = Disclose(Relative(folder, ref.document));
      const int64_t parent = m_db.FindModel(nullptr, nullptr, file, ref.parentModel);
      if (childFile == 0 || parent == 0) continue;
      int64_t child = m_db.FindModel(nullptr, nullptr, childFile, ref.childModel);
      if (child == 0)
        child = m_db.InsertModel(childFile, ref.childModel, Transform(), ref.childModel, nullptr);
      m_db.FindOrInsertAttachment(parent, child, ref.name, nullptr);
    }
    for (const std::string& target : doc.refers) {
      const int64_t targetFile = Disclose(Relative(folder, target));
      if (targetFile != 0) m_db.FindOrInsertNonSpatialFileAttachment(file, targetFile);
    }
    return file;
  }

 private:
  static KvFileName Relative(const KvFileName& folder, const std::string& name) {
    WString wide;
    KvStringUtilities::Utf8ToWChar(wide, name.c_str());
    KvFileName path = folder;
    path.AppendToPath(wide.c_str());
    return path;
  }

  TesmoBridgeAffinityDb& m_db;
  std::string m_connector;
  int64_t m_bridge;
  std::map<KvFileName, int64_t> m_files;
};

}  // namespace

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t*,
                                                                 const char16_t* document) {
  std::istringstream lines(test_connector::ReadFile(test_connector::Text(document)));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string keyword, name;
    int level = 0;
    if (!(in >> keyword) || keyword != "answer" || !(in >> name >> level)) continue;
    WString wide;
    KvStringUtilities::Utf8ToWChar(wide, name.c_str());
    test_connector::WriteName(connectorName, capacity, std::u16string_view(wide.c_str()));
    *affinity = level;
    return;
  }
}

extern "C" KOVRANE_CONNECTOR_EXPORT int TesmoBridge_discloseFilesAndAffinities(
    const char16_t* affinityDb, const char16_t*, const char16_t*, const char16_t* input,
    const char16_t* connector) {
  KvFileName dbPath, inputPath;
  dbPath.SetName(affinityDb);
  inputPath.SetName(input);
  RefCountedPtr<TesmoBridgeAffinityDb> db = TesmoBridgeAffinityDb::Open(dbPath);
  if (!db) return 1;
  Utf8String name;
  KvStringUtilities::WCharToUtf8(name, connector != nullptr ? connector : u"");
  Discloser discloser(*db, name);
  return discloser.Disclose(inputPath) != 0 ? 0 : 2;
}
