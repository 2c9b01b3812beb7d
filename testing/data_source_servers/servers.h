// Fixtures of the data-source tests: real servers on free loopback ports with their files in a
// temporary folder. Each server is started in the background, remembered by its process id and
// stopped by that id at destruction; a watchdog ends it after a time limit should that never
// happen.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/files.h"
#include "test_support/temp_folder.h"

namespace data_source_servers {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

inline int Shell(const std::string& command) { return std::system(command.c_str()); }

inline std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Waits (bounded) until `file` exists and is not empty.
inline bool WaitForFile(const fs::path& file, int tries = 1000) {
  for (int i = 0; i < tries; ++i) {
    std::error_code error;
    if (fs::exists(file, error) && fs::file_size(file, error) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// `count` free loopback ports, as the kernel hands them out (node binds port 0 and prints them),
// for servers that cannot bind port 0 and report the port they got. They are closed again before
// the server binds them, so a server started on them must be retried on fresh ones when it finds
// one taken (StartOnFreePorts).
inline std::vector<int> FreePorts(const fs::path& scratch, int count) {
  const fs::path file = scratch / "ports.out";
  Shell("node -e \"const net=require('net');const ports=[];let open=" + std::to_string(count) +
        ";const all=[];for(let i=0;i<open;i++){const s=net.createServer();all.push(s);"
        "s.listen(0,'127.0.0.1',()=>{ports.push(s.address().port);if(ports.length==open){"
        "require('fs').writeFileSync('" +
        file.string() +
        "',ports.join(' '));"
        "all.forEach(x=>x.close())}})}\"");
  std::istringstream in(ReadFile(file));
  std::vector<int> ports;
  for (int port; in >> port;) ports.push_back(port);
  fs::remove(file);
  ports.resize(count, 0);
  return ports;
}

// Waits (bounded) until `file` holds `text`.
inline bool WaitForText(const fs::path& file, const std::string& text, int tries = 2000) {
  for (int i = 0; i < tries; ++i) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A process started in the background by the shell, known by its id.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { Stop(); }

  // Runs `command` in `folder`; false when no id was reported. A watchdog ends the process after
  // `seconds` should the fixture never stop it (it checks first that the id still names a
  // process started in that folder).
  bool Start(const std::string& command, const fs::path& folder, int seconds = 120) {
    Stop();
    const fs::path pidFile = folder / "server.pid.out";
    std::error_code ignored;
    fs::remove(pidFile, ignored);
    Shell("cd " + Quote(folder) + " && { " + command + " > server.out 2> server.err & echo $! > " +
          Quote(pidFile) + "; }");
    if (!WaitForFile(pidFile)) return false;
    pid_ = std::atoi(ReadFile(pidFile).c_str());
    if (pid_ <= 0) return false;
    const std::string pid = std::to_string(pid_);
    Shell("(sleep " + std::to_string(seconds) + "; grep -qF " + Quote(folder) + " /proc/" + pid +
          "/cmdline 2>/dev/null && kill -9 " + pid + ") > /dev/null 2>&1 &");
    return true;
  }
  // Ends the process by its id and waits (bounded) until it is gone.
  void Stop() {
    if (pid_ <= 0) return;
    const std::string pid = std::to_string(pid_);
    Shell("kill -9 " + pid + " 2>/dev/null; for i in $(seq 200); do kill -0 " + pid +
          " 2>/dev/null || break; sleep 0.01; done");
    pid_ = 0;
  }
  int pid() const { return pid_; }
  // Whether the process is still there (not ended, not a zombie).
  bool Running() const {
    if (pid_ <= 0) return false;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

 private:
  int pid_ = 0;
};

// Waits (bounded) until `ready` answers true or the process has ended.
template <typename Ready>
bool WaitUntilReady(const Background& process, Ready ready, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (ready()) return true;
    if (!process.Running()) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts a server that must be given its ports: `start` gets fresh ports from `pick` and answers
// whether the server came up. When it did not and `taken()` says a port was in use meanwhile
// (another test bound it between the pick and the start), it is tried again on new ports.
template <typename Pick, typename Start, typename Taken>
bool StartOnFreePorts(Pick pick, Start start, Taken taken, int attempts = 5) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (start(pick())) return true;
    if (!taken()) return false;
  }
  return false;
}

// A certificate authority made by openssl for the test, and a server certificate it signed for
// "localhost", "*.blob.localhost" and 127.0.0.1.
class TestCA {
 public:
  explicit TestCA(const fs::path& folder) : folder_(folder) {
    WriteFile(
        folder / "server.ext",
        "subjectAltName=DNS:localhost,DNS:*.blob.localhost,DNS:devstoreaccount1.blob.localhost,"
        "IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ok_ = Shell("cd " + Quote(folder) + " && openssl req -x509" + ec +
                "-keyout ca.key -out ca.pem -days 2"
                " -subj '/CN=Kovrane Test CA' 2>/dev/null"
                " && openssl req" +
                ec +
                "-keyout server.key -out server.csr"
                " -subj '/CN=localhost' 2>/dev/null"
                " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                " -out server.pem -days 2 -extfile server.ext 2>/dev/null") == 0;
  }
  bool ok() const { return ok_; }
  fs::path caFile() const { return folder_ / "ca.pem"; }
  fs::path certificate() const { return folder_ / "server.pem"; }
  fs::path key() const { return folder_ / "server.key"; }

 private:
  fs::path folder_;
  bool ok_ = false;
};

// nginx with its files under www/: plain HTTP, TLS (offering HTTP/2 too), and a forward proxy
// that asks for Basic credentials "user" / "secret" before passing requests to the plain server.
class NginxServer {
 public:
  NginxServer() : folder_("kv_nginx_"), ca_(folder_.path()) {
    fs::create_directories(www());
    fs::create_directories(folder_.path() / "tmp");
    const fs::path errorLog = folder_.path() / "error.log";
    ok_ = ca_.ok() && StartOnFreePorts([&] { return FreePorts(folder_.path(), 3); },
                                       [&](const std::vector<int>& ports) { return Start(ports); },
                                       [&] {
                                         return ReadFile(errorLog).find("Address already in use") !=
                                                std::string::npos;
                                       });
  }

  bool ok() const { return ok_; }
  fs::path www() const { return folder_.path() / "www"; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  int proxyPort() const { return proxyPort_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string tlsUrl() const { return "https://localhost:" + std::to_string(tlsPort_); }
  const TestCA& ca() const { return ca_; }
  void Put(const std::string& relative, const std::string& bytes) const {
    WriteFile(www() / relative, bytes);
  }

 private:
  // Writes the configuration for `ports` and starts nginx; true once it listens.
  bool Start(const std::vector<int>& ports) {
    process_.Stop();
    port_ = ports[0];
    tlsPort_ = ports[1];
    proxyPort_ = ports[2];
    const std::string dir = folder_.path().string();
    std::ostringstream conf;
    conf << "daemon off; master_process off; worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid; error_log " << dir << "/error.log;\n"
         << "events { worker_connections 128; }\n"
         << "http {\n"
         << "  access_log off; default_type application/octet-stream;\n"
         << "  client_body_temp_path " << dir << "/tmp/body; proxy_temp_path " << dir
         << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fcgi; uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << "; root " << dir << "/www;\n"
         << "    location /upload/ { dav_methods PUT; create_full_put_path on;"
            " client_max_body_size 64m; }\n"
         << "    location = /moved { return 301 /files/a.txt; }\n"
         << "    location /chunked/ { sub_filter_types *; sub_filter 'x' 'y'; sub_filter_once off; "
            "}\n"
         << "    location = /nginx-status { stub_status; }\n"
         << "  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << tlsPort_ << " ssl http2; root " << dir << "/www;\n"
         << "    ssl_certificate " << ca_.certificate().string() << ";\n"
         << "    ssl_certificate_key " << ca_.key().string() << ";\n"
         << "  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << proxyPort_ << ";\n"
         << "    location / {\n"
         << "      if ($http_proxy_authorization != \"Basic dXNlcjpzZWNyZXQ=\") {\n"
         << "        add_header Proxy-Authenticate 'Basic realm=\"proxy\"' always; return 407;\n"
         << "      }\n"
         << "      proxy_pass http://127.0.0.1:" << port_ << ";\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    WriteFile(folder_.path() / "nginx.conf", conf.str());
    const fs::path pidFile = folder_.path() / "nginx.pid";  // written once it listens
    std::error_code ignored;
    fs::remove(pidFile, ignored);
    fs::remove(folder_.path() / "error.log", ignored);
    return process_.Start(std::string(fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx") +
                              " -p " + Quote(folder_.path()) + " -c " +
                              Quote(folder_.path() / "nginx.conf") + " -e " +
                              Quote(folder_.path() / "error.log"),
                          folder_.path()) &&
           WaitUntilReady(
               process_, [&] { return WaitForFile(pidFile, 1); }, 1000);
  }

  TempFolder folder_;
  TestCA ca_;
  int port_ = 0, tlsPort_ = 0, proxyPort_ = 0;
  Background process_;
  bool ok_ = false;
};

// One answer of the scripted server: raw bytes sent at once, or in parts with a pause between
// them (a slow server).
struct ScriptedAnswer {
  ScriptedAnswer(const std::string& bytes) : parts{bytes} {}  // NOLINT: a raw answer
  ScriptedAnswer(const char* bytes) : parts{bytes} {}         // NOLINT: a raw answer
  ScriptedAnswer(std::vector<std::string> parts_, int pauseMs_)
      : parts(std::move(parts_)), pauseMs(pauseMs_) {}

  std::vector<std::string> parts;
  int pauseMs = -1;  // -1: sent at once
};

// Answers each connection with the next of `answers`, then ends.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::vector<ScriptedAnswer>& answers) : folder_("kv_scripted_") {
    std::string json = "[";
    for (size_t i = 0; i < answers.size(); ++i) {
      if (i != 0) json += ",";
      const ScriptedAnswer& answer = answers[i];
      if (answer.pauseMs < 0) {
        std::string whole;
        for (const std::string& part : answer.parts) whole += part;
        json += Escaped(whole);
        continue;
      }
      json += "{\"pause\":" + std::to_string(answer.pauseMs) + ",\"parts\":[";
      for (size_t p = 0; p < answer.parts.size(); ++p) {
        json += (p != 0 ? "," : "") + Escaped(answer.parts[p]);
      }
      json += "]}";
    }
    json += "]";
    WriteFile(folder_.path() / "answers.json", json);
    const fs::path portFile = folder_.path() / "port";
    ok_ = process_.Start("node " + std::string(DATA_SOURCE_SERVERS_DIR) + "/scripted_server.js " +
                             Quote(folder_.path() / "answers.json") + " " + Quote(portFile),
                         folder_.path(), 60) &&
          WaitForFile(portFile);
    if (ok_) port_ = std::atoi(ReadFile(portFile).c_str());
  }
  bool ok() const { return ok_ && port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // The bytes as a JSON string, each one a \u escape of its value (node reads it as "binary").
  static std::string Escaped(const std::string& bytes) {
    std::string json = "\"";
    for (unsigned char c : bytes) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      json += escaped;
    }
    return json + "\"";
  }

  TempFolder folder_;
  Background process_;
  int port_ = 0;
  bool ok_ = false;
};

// The Azure storage emulator (blob service only) over HTTPS with the test CA, with containers
// and blobs set up through the storage client of the emulator's own development account.
class AzuriteServer {
 public:
  // `node`: the folder scripts/setup installs the emulator into.
  explicit AzuriteServer(const fs::path& node = KOVRANE_NODE_DIR)
      : folder_("kv_azurite_"), ca_(folder_.path()), node_(node) {
    const fs::path program = node / "node_modules/.bin/azurite-blob";
    if (!fs::exists(program) || !fs::is_directory(node / "node_modules/@azure/storage-blob")) {
      problem_ = "the storage emulator is not installed in " + node.string() +
                 ": run scripts/setup (it installs the emulator and its blob client there)";
      return;
    }
    if (!ca_.ok()) {
      problem_ = "openssl could not make the test certificates";
      return;
    }
    const fs::path out = folder_.path() / "server.out";
    const fs::path err = folder_.path() / "server.err";
    ok_ = StartOnFreePorts(
        [&] { return FreePorts(folder_.path(), 1); },
        [&](const std::vector<int>& ports) {
          port_ = ports[0];
          return process_.Start(Quote(program) +
                                    " --silent --skipApiVersionCheck"
                                    " --blobHost 127.0.0.1 --blobPort " +
                                    std::to_string(port_) + " --location " +
                                    Quote(folder_.path() / "data") + " --cert " +
                                    Quote(ca_.certificate()) + " --key " + Quote(ca_.key()),
                                folder_.path()) &&
                 WaitUntilReady(
                     process_,
                     [&] {
                       return ReadFile(out).find("successfully listens") != std::string::npos;
                     },
                     9000);
        },
        [&] { return (ReadFile(out) + ReadFile(err)).find("EADDRINUSE") != std::string::npos; });
    if (!ok_) {
      problem_ = "the storage emulator did not start; its output: " + ReadFile(out) + ReadFile(err);
    }
  }

  bool ok() const { return ok_; }
  // Why ok() is false.
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  const TestCA& ca() const { return ca_; }
  void Stop() { process_.Stop(); }
  // The blob endpoint domain of the emulator as the data sources take it.
  std::string domain() const { return "blob.localhost:" + std::to_string(port_); }

  // Uploads the blobs (container -> name -> bytes); returns each container's access query in
  // `queries`. False when the setup failed.
  bool SetUp(const std::map<std::string, std::map<std::string, std::string>>& blobs,
             std::map<std::string, std::string>& queries) {
    std::string wanted = "{";
    int fileNumber = 0;
    bool firstContainer = true;
    for (const auto& [container, named] : blobs) {
      wanted += (firstContainer ? "\"" : ",\"") + container + "\":{";
      firstContainer = false;
      bool firstBlob = true;
      for (const auto& [name, bytes] : named) {
        const fs::path file = folder_.path() / ("blob." + std::to_string(fileNumber++));
        WriteFile(file, bytes);
        wanted += (firstBlob ? "\"" : ",\"") + name + "\":\"" + file.string() + "\"";
        firstBlob = false;
      }
      wanted += "}";
    }
    wanted += "}";
    WriteFile(folder_.path() / "blobs.json", wanted);
    const fs::path out = folder_.path() / "queries.json";
    const std::string node = node_.string();
    if (Shell("cd " + Quote(folder_.path()) + " && NODE_PATH=" + node + "/node_modules" +
              " NODE_EXTRA_CA_CERTS=" + Quote(ca_.caFile()) + " timeout 60 node " +
              std::string(DATA_SOURCE_SERVERS_DIR) + "/blob_setup.js " + std::to_string(port_) +
              " blobs.json queries.json") != 0) {
      return false;
    }
    // {"c1":"sv=...","c2":"..."}: flat, so a small scan reads it.
    const std::string text = ReadFile(out);
    size_t position = 0;
    while ((position = text.find('"', position)) != std::string::npos) {
      const size_t keyEnd = text.find('"', position + 1);
      const size_t valueStart = text.find('"', keyEnd + 1);
      const size_t valueEnd = text.find('"', valueStart + 1);
      if (keyEnd == std::string::npos || valueEnd == std::string::npos) break;
      queries[text.substr(position + 1, keyEnd - position - 1)] =
          text.substr(valueStart + 1, valueEnd - valueStart - 1);
      position = valueEnd + 1;
    }
    return true;
  }

 private:
  TempFolder folder_;
  TestCA ca_;
  int port_ = 0;
  fs::path node_;
  Background process_;
  bool ok_ = false;
  std::string problem_;
};

}  // namespace data_source_servers
