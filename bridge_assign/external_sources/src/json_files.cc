#include <vector>

#include "affinity_db/affinity_json.h"
#include "base/file_system.h"
#include "base/kv_file.h"
#include "bridge_assign/registry_services.h"
#include "bridge_assign_external_sources/external_sources.h"

namespace {

// The whole file as UTF-8 text: a byte-order mark is skipped and the text ends at the first
// zero byte. ERROR when it cannot be opened or read.
KovraneStatus ReadTextFile(Utf8String& text, const KvFileName& path) {
  text.clear();
  KvFile file;
  std::vector<uint8_t> bytes;
  if (file.Open(path.c_str(), KvFile::AccessRead) != KovraneStatus::SUCCESS ||
      file.ReadEntireFile(bytes) != KovraneStatus::SUCCESS) {
    file.Close();
    return KovraneStatus::ERROR;
  }
  file.Close();
  size_t start = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
  size_t end = start;
  while (end < bytes.size() && bytes[end] != 0) ++end;
  text.assign(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
  return KovraneStatus::SUCCESS;
}

}  // namespace

Json::Value ReadJsonFile(const KvFileName& path) {
  Utf8String text;
  if (ReadTextFile(text, path) != KovraneStatus::SUCCESS) {
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - read failed", path.c_str());
    return Json::Value();
  }
  return TesmoBridgeJson::ParseJson(text);
}

KovraneStatus WriteJsonFile(const KvFileName& path, const Json::Value& value) {
  Utf8String text = TesmoBridgeJson::ToCompactText(value);
  text += "\n";
  KvFile file;
  if (file.Create(path.c_str(), true) != KovraneStatus::SUCCESS) return KovraneStatus::ERROR;
  bool written = file.Write(text.data(), text.size()) == KovraneStatus::SUCCESS;
  written = file.Close() == KovraneStatus::SUCCESS && written;
  if (!written) KvFileSystem::KvDeleteFile(path);
  return written ? KovraneStatus::SUCCESS : KovraneStatus::ERROR;
}
