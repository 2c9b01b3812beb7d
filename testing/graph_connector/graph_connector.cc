// A connector that discloses a master file into the external-source graph database. The master
// file describes its sources, one UTF-8 line each (paths in Windows form):
//   attach <path>          a model of another file, attached to this file's model; that file is
//                          described the same way when it exists
//   model <identifier>     a further model of this file, attached to its model
//   sheet <identifier>     a sheet of this file, attached to its model
//   root <path>            <path> is disclosed as a root source too (described likewise)
//   fail <connector> <n>   the disclosure by the connector of that name fails with exit code n
//   crash <connector>      the connector of that name discloses and saves, then aborts
//   hang <connector>       the connector of that name discloses and saves, then never returns
// The master file's model becomes a root source of the synchronization configuration. Each
// disclosure appends "<connector name>|<master file>" to "<graph database>.disclosures".
// Exit codes: 0 done, 2 the database did not open, 3 it could not be saved, else the "fail" code.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <kovrane/affinity_host/connector_entry_points.h>
#include <kovrane/base/file_system.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "TesmoBridgeR02/ExternalSourceGraph.h"

namespace {

class Admin : public PlxPlatformLib::Host::IKnownLocationsAdmin, public PlxHost::IHostObject {
 public:
  Admin() { Desktop::FileSystem::KvGetTempPath(m_temp); }
  const KvFileName& _GetLocalTempDirectoryBaseName() const override { return m_temp; }
  const KvFileName& _GetAssetsDirectory() const override { return m_temp; }
  const KvFileName& _GetGeoCoordinateDataDirectory() const override { return m_temp; }
  KovraneStatus _GetKnownFolder(KvFileName&, const WChar*) const override {
    return KovraneStatus::ERROR;
  }
  void _OnHostTermination(bool) override { delete this; }

 private:
  KvFileName m_temp;
};

class ConnectorHost : public PlxPlatformLib::Host, public PlxHost {
 public:
  ConnectorHost() { PlxPlatformLib::Initialize(*this); }
  ~ConnectorHost() override { Terminate(false); }
  IKnownLocationsAdmin& _SupplyKnownLocationsAdmin() override { return *new Admin(); }
  void _SupplyProductName(Utf8String& name) override { name = "TestGraphConnector"; }
};

std::string ReadText(const KvFileName& file) {
  std::ifstream in(platform::ToHostPath(std::u16string_view(file)), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

KvFileName FileName(const std::string& utf8) {
  KvFileName file;
  file.SetNameUtf8(utf8.c_str());
  return file;
}

class Discloser {
 public:
  Discloser(PlxDb& db, const SynchronizationConfigLink& config) : m_db(db), m_config(config) {}

  // The model of `file`, with everything its description names; null on failure.
  RefCountedPtr<ExternalSource> DiscloseFile(const KvFileName& file, bool root) {
    Utf8String url = file.GetNameUtf8();
    auto repository = RepositoryLink::FindOrInsert(m_db, url);
    if (!repository) return nullptr;
    auto model =
        ExternalSource::FindOrInsert(m_db, *repository, "model", url, ExternalSource::kKindModel);
    if (!model) return nullptr;
    if (root) m_config.AddRootSource(*model);
    if (!m_described.insert(url).second) return model;
    std::istringstream lines(ReadText(file));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string word = line.substr(0, space), rest = line.substr(space + 1);
      if (word == "attach" || word == "root") {
        auto other = DiscloseFile(FileName(rest), word == "root");
        if (other && word == "attach") model->AddAttachment(*other);
      } else if (word == "model" || word == "sheet") {
        auto part = ExternalSource::FindOrInsert(
            m_db, *repository, rest, rest,
            word == "sheet" ? ExternalSource::kKindSheet : ExternalSource::kKindModel);
        if (part) model->AddAttachment(*part);
      }
    }
    return model;
  }

 private:
  PlxDb& m_db;
  const SynchronizationConfigLink& m_config;
  std::set<Utf8String> m_described;
};

// The exit code of a "fail" line for this connector; 0 when there is none.
int FailureFor(const KvFileName& masterFile, const std::string& connector) {
  std::istringstream lines(ReadText(masterFile));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word, name, code;
    if (!(words >> word >> name >> code) || word != "fail" || name != connector) continue;
    int value = 0;
    std::from_chars(code.data(), code.data() + code.size(), value);
    return value;
  }
  return 0;
}

// Whether the master file has the line "<keyword> <connector>".
bool HasLineFor(const KvFileName& masterFile, const char* keyword, const std::string& connector) {
  std::istringstream lines(ReadText(masterFile));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word, name;
    if (words >> word >> name && word == keyword && name == connector) return true;
  }
  return false;
}

}  // namespace

extern "C" {

KOVRANE_CONNECTOR_EXPORT void TesmoBridge_initializeLoggingForDisclose(const char16_t*) {}

KOVRANE_CONNECTOR_EXPORT int TesmoBridge_discloseExternalSources(const char16_t* graphDb,
                                                                 const char16_t*, const char16_t*,
                                                                 const char16_t* master,
                                                                 const char16_t* connector) {
  KvFileName graphDbName, masterFile;
  graphDbName.SetName(graphDb);
  masterFile.SetName(master);
  std::string connectorName = platform::Utf16ToUtf8(connector != nullptr ? connector : u"");
  {
    std::u16string journal = graphDbName + u".disclosures";
    std::ofstream(platform::ToHostPath(journal), std::ios::binary | std::ios::app)
        << connectorName << "|" << masterFile.GetNameUtf8() << "\n";
  }
  if (int failure = FailureFor(masterFile, connectorName)) return failure;

  ConnectorHost host;
  RefCountedPtr<PlxDb> db = ExternalSourceGraphDomain::OpenDb(graphDbName, false, nullptr);
  if (!db) return 2;
  auto config = ExternalSourceGraphDomain::GetSynchronizationConfigLink(*db);
  if (!config) return 2;
  Discloser discloser(*db, *config);
  if (!discloser.DiscloseFile(masterFile, true)) return 3;
  if (db->SaveChanges() != KvSQLite::KV_SQLITE_OK) return 3;
  if (HasLineFor(masterFile, "crash", connectorName)) std::abort();
  if (HasLineFor(masterFile, "hang", connectorName)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}

}  // extern "C"
