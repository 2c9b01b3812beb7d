// Guids, schema versions and result texts.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>

#include <json/json.h>
#include <sqlite3.h>

#include "KvSQLiteR02/KvSQLite.h"

namespace KvSQLite {

// The text needs 36 characters and a zero. The first half 0x0123456789ABCDEF gives 01234567 from
// its upper 32 bits, then 89ab and cdef from 16 bits each; the second half is split 16 to 48.
Utf8String KvGuid::ToString() const {
  char text[40];
  snprintf(text, sizeof(text),
           "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64, m_guid[0] >> 32,
           (m_guid[0] >> 16) & 0xFFFF, m_guid[0] & 0xFFFF, m_guid[1] >> 48,
           static_cast<uint64_t>(m_guid[1] & 0xFFFFFFFFFFFFull));
  return Utf8String(text);
}

// Accepts hex digits in either case. The guid is written only after the whole text has passed, so
// a refused text leaves it as it was.
bool KvGuid::FromString(const char* text) {
  if (text == nullptr) return false;
  // Digit positions of "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  uint64_t halves[2] = {0, 0};
  int digits = 0;
  for (int i = 0; i < 36; ++i) {
    // A short text fails at its terminating zero, which is neither digit nor hyphen, so nothing
    // past its end is read.
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      return false;
    // The 36 places less 4 hyphens leave 32 digits: numbers 0 to 15 fill the first half, 16 to 31
    // the second.
    uint64_t& half = halves[digits / 16];
    half = (half << 4) | static_cast<uint64_t>(value);
    ++digits;
  }
  if (text[36] != '\0') return false;
  m_guid[0] = halves[0];
  m_guid[1] = halves[1];
  return true;
}

KvGuid KvGuid::Create() {
  std::random_device device;
  std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
  // A default guid is not valid, so the loop draws at least once, and again if the drawn value is
  // not valid either.
  KvGuid guid;
  while (!guid.IsValid()) guid = KvGuid(generator(), generator());
  return guid;
}

Utf8String ProfileVersion::ToJson() const {
  Utf8String json = "{\"major\":";
  json += std::to_string(m_major);
  json += ",\"minor\":";
  json += std::to_string(m_minor);
  json += ",\"sub1\":";
  json += std::to_string(m_sub1);
  json += ",\"sub2\":";
  json += std::to_string(m_sub2);
  json += "}";
  return json;
}

// Fails only if the text is null, does not parse or is no object. A member that is missing or
// unusable keeps its present number, and the result is still OK.
DbResult ProfileVersion::FromJson(const char* json) {
  if (json == nullptr) return KV_SQLITE_ERROR;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  const char* end = json + strlen(json);
  try {
    if (!reader->parse(json, end, &root, nullptr) || !root.isObject()) return KV_SQLITE_ERROR;
  } catch (const std::exception&) {  // nested deeper than the reader's stack limit
    return KV_SQLITE_ERROR;
  }
  // Looking up a missing key yields a JSON null, which is not an unsigned number. 70000 is one but
  // exceeds 65535, so it is ignored and not cut to 16 bits.
  auto read = [&root](const char* key, uint16_t& number) {
    const Json::Value& value = root[key];
    if (value.isUInt() && value.asUInt() <= 0xFFFF) number = static_cast<uint16_t>(value.asUInt());
  };
  read("major", m_major);
  read("minor", m_minor);
  read("sub1", m_sub1);
  read("sub2", m_sub2);
  return KV_SQLITE_OK;
}

// The library's own codes are named here because SQLite has no texts for them; other codes get
// SQLite's text. The number is added so that codes sharing a text stay distinct.
Utf8String Db::InterpretDbResult(DbResult result) {
  const char* text = nullptr;
  switch (result) {
    case KV_SQLITE_ERROR_FileExists:
      text = "the database file exists already";
      break;
    case KV_SQLITE_ERROR_FileNotFound:
      text = "the database file does not exist";
      break;
    case KV_SQLITE_ERROR_AlreadyOpen:
      text = "the database is open already";
      break;
    case KV_SQLITE_ERROR_NotOpen:
      text = "the database is not open";
      break;
    case KV_SQLITE_ERROR_InvalidName:
      text = "invalid table name";
      break;
    case KV_SQLITE_ERROR_SchemaVersion:
      text = "the schema version of the database cannot be used";
      break;
    default:
      text = sqlite3_errstr(result);
      break;
  }
  return Utf8PrintfString("%s (result %d)", text, static_cast<int>(result));
}

}  // namespace KvSQLite
