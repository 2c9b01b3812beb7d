// The HTTPS test server of script_server.py, run by a test: it starts the server in a fresh
// temporary folder, hands out its port and the test authority's certificate file, takes the
// answers a test scripts, and reads back the requests the server recorded. The destructor stops
// the server by its process id and removes the folder.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/temp_folder.h"

namespace script_server {

struct Answer {
  Answer() = default;
  Answer(int status, std::string body = std::string(),
         std::vector<std::pair<std::string, std::string>> headers = {}, bool noLength = false,
         std::string after = std::string(), std::string before = std::string())
      : status(status),
        body(std::move(body)),
        headers(std::move(headers)),
        noLength(noLength),
        after(std::move(after)),
        before(std::move(before)) {}

  int status = 200;
  std::string body;  // any bytes
  std::vector<std::pair<std::string, std::string>> headers;
  // Hostile answers: no Content-Length field of the server's own after `headers`, bytes sent
  // after the body that its length does not count, and bytes sent before the status line (such
  // as interim answers).
  bool noLength = false;
  std::string after;
  std::string before;
  // A slow server: the body sent one byte at a time, this many milliseconds apart (0: at once).
  int paceMs = 0;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The value of the first header of that name (ASCII case ignored); empty when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (Lower(key) == Lower(name)) return value;
    return std::string();
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& field : headers)
      if (Lower(field.first) == Lower(name)) return true;
    return false;
  }
  // The header names in order, lower-cased.
  std::vector<std::string> HeaderNames() const {
    std::vector<std::string> names;
    for (const auto& field : headers) names.push_back(Lower(field.first));
    return names;
  }
  static std::string Lower(std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  }
};

class ScriptServer {
 public:
  ScriptServer() : m_temp("kovrane_script_server_"), m_folder(m_temp.path()) {
    WriteScript();
    platform::ProcessOptions options;
    // The program by its Windows-form path; its arguments reach it as given, in host form.
    options.arguments = {platform::FromHostPath(KOVRANE_PYTHON3),
                         platform::Utf8ToUtf16(KOVRANE_SCRIPT_SERVER),
                         platform::Utf8ToUtf16(m_folder.string())};
    options.pipeStdin = options.pipeStdout = true;
    const platform::Status status = platform::Env::Default()->StartProcess(options, &m_process);
    if (!status.ok()) {
      ADD_FAILURE() << "cannot start the script server: " << status.ToString();
      return;
    }
    std::string line;
    char c = 0;
    size_t got = 0;
    while (m_process->StdoutPipe()->Read(&c, 1, &got).ok() && got == 1 && c != '\n')
      line.push_back(c);
    m_port = std::atoi(line.c_str());
    if (m_port <= 0) ADD_FAILURE() << "the script server did not start: '" << line << "'";
  }

  ~ScriptServer() {
    if (m_process) {
      m_process->Kill();
      m_process->Wait(-1);
    }
  }

  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int Port() const { return m_port; }
  // "name:port".
  std::string HostPort(const std::string& name = "sorvel.localhost") const {
    return name + ":" + std::to_string(m_port);
  }
  // The test authority's certificate, in Windows form.
  std::u16string CaFile() const { return platform::FromHostPath((m_folder / "ca.pem").string()); }
  const std::filesystem::path& Folder() const { return m_folder; }

  // Appends answers to the script; the server answers its requests with them in order.
  void Add(Answer answer) {
    m_script.push_back(std::move(answer));
    WriteScript();
  }
  void Add(int status, std::string body = std::string(),
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Add(Answer{status, std::move(body), std::move(headers)});
  }

  // Every request the server has recorded so far, in order.
  std::vector<RecordedRequest> Requests() const {
    std::vector<RecordedRequest> requests;
    std::ifstream log(m_folder / "requests.jsonl");
    std::string line;
    while (std::getline(log, line)) {
      Json::Value value;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream stream(line);
      if (!Json::parseFromStream(builder, stream, &value, &errors)) {
        ADD_FAILURE() << "bad request record: " << line;
        continue;
      }
      RecordedRequest request{value["method"].asString(),
                              value["target"].asString(),
                              value["version"].asString(),
                              {},
                              value["body"].asString()};
      for (const Json::Value& field : value["headers"])
        request.headers.emplace_back(field[0].asString(), field[1].asString());
      requests.push_back(std::move(request));
    }
    return requests;
  }

 private:
  static std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
      hex += kDigits[static_cast<unsigned char>(c) >> 4];
      hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
  }

  void WriteScript() const {
    Json::Value script(Json::arrayValue);
    for (const Answer& answer : m_script) {
      Json::Value entry;
      entry["status"] = answer.status;
      // Hexadecimal, so that bytes that are no UTF-8 (or a zero byte) reach the server as given.
      entry["bodyHex"] = Hex(answer.body);
      if (answer.noLength) entry["noLength"] = true;
      if (!answer.after.empty()) entry["afterHex"] = Hex(answer.after);
      if (!answer.before.empty()) entry["beforeHex"] = Hex(answer.before);
      if (answer.paceMs > 0) entry["paceMs"] = answer.paceMs;
      entry["headers"] = Json::Value(Json::arrayValue);
      for (const auto& [name, value] : answer.headers) {
        Json::Value field(Json::arrayValue);
        field.append(name);
        field.append(value);
        entry["headers"].append(field);
      }
      script.append(entry);
    }
    Json::StreamWriterBuilder builder;
    const std::filesystem::path temporary = m_folder / "script.json.new";
    std::ofstream(temporary) << Json::writeString(builder, script);
    std::filesystem::rename(temporary, m_folder / "script.json");
  }

  test_support::TempFolder m_temp;
  std::filesystem::path m_folder;
  std::unique_ptr<platform::Process> m_process;
  int m_port = 0;
  std::vector<Answer> m_script;
};

}  // namespace script_server
