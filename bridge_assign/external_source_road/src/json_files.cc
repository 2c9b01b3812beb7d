/*
 * Turns whole files into JSON values and back, holding the full text in memory. Reading logs its
 * own failures and returns a value, while writing stays silent and leaves the logging to its
 * caller.
 */
#include <string>
#include <vector>

#include <kovrane/base/file_system.h>
#include <kovrane/base/kv_file.h>
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/registry/registry_services.h"

Json::Value ReadJsonFile(const KvFileName& path) {
  Utf8String text;
  if (ReadEntireTextFile(text, path) != KovraneStatus::SUCCESS) {
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - read failed", path.c_str());
    return Json::Value();
  }
  Json::Value value;
  std::string error;
  if (TesmoBridgeJson::ParseJson(text, value, &error) != TesmoBridgeJson::JsonParseResult::kParsed)
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - not JSON: %s", path.c_str(), error.c_str());
  // A file holding just null gives this same value without a log line; the road's array test
  // rejects both.
  return value;
}

KovraneStatus WriteJsonFile(const KvFileName& path, const Json::Value& value) {
  Utf8String text = TesmoBridgeJson::ToCompactText(value);
  text += "\n";
  KvFile file;
  if (file.Create(path.c_str(), true) != KovraneStatus::SUCCESS) return KovraneStatus::ERROR;
  bool written = file.Write(text.data(), text.size()) == KovraneStatus::SUCCESS;
  // Close comes first in the expression so that it runs even after a failed write, before the file
  // is deleted.
  written = file.Close() == KovraneStatus::SUCCESS && written;
  if (!written) KvFileName::KvDeleteFile(path);
  return written ? KovraneStatus::SUCCESS : KovraneStatus::ERROR;
}
