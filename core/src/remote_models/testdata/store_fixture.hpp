// Test support for the store client: the stand-in store server
// (store_server.py) on 127.0.0.1, proxy-free environment overrides and a
// few JSON text helpers. Header-only; used by the client and scan-start
// tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/scoped.hpp"

extern char** environ;

namespace store_test {

using qmg_test::read_file;

namespace fs = std::filesystem;

using qmg_test::TempDir;
using qmg_test::write_file;

// Environment overrides (tests/support/scoped.hpp) that can also clear the
// proxy variables.
class ScopedEnv : public qmg_test::ScopedEnv {
 public:
  // Clears every proxy variable libcurl reads, so tests see no proxy from
  // the machine they run on.
  void clear_proxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      unset(name);
    }
  }
};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process started from argv; terminated and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // Whether the child is still running.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// A JSON string literal of `s` (test data is plain text).
inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One answer of the stand-in store.
struct Answer {
  int status = 200;
  std::string body;
  bool truncate = false;
  // Further headers of a formed answer.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Bytes sent as they are instead of a formed answer, then "close",
  // "stall" or "endless" (see store_server.py).
  std::optional<std::string> raw = std::nullopt;
  std::string then = "close";
};

// A raw answer: `bytes` as they are, then `then`.
inline Answer raw_answer(std::string bytes, std::string then = "close") {
  Answer a;
  a.raw = std::move(bytes);
  a.then = std::move(then);
  return a;
}

// A redirect to `location`.
inline Answer redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.body = "moved";
  a.headers = {{"Location", std::move(location)}};
  return a;
}

// The stand-in store, serving from its own root directory.
class StoreServer {
 public:
  // `tls` = (certificate file, key file) to serve HTTPS.
  explicit StoreServer(std::optional<std::pair<std::string, std::string>> tls = std::nullopt) {
    // The system interpreter starts fastest; any python3 on PATH serves.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, "-S", std::string(QMG_SOURCE_DIR) +
                                                    "/core/src/remote_models/testdata/store_server.py",
                                     root_.path().string()};
    if (tls) {
      argv.push_back("--tls");
      argv.push_back(tls->first);
      argv.push_back(tls->second);
    }
    child_.emplace(argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
      if (fs::exists(root_.path() / "port")) {
        port_ = std::stoi(read_file(root_.path() / "port"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Adds or replaces one route.
  void add_route(const std::string& key, Answer answer) {
    routes_[key] = std::move(answer);
    set_routes(routes_);
  }

  // Replaces the whole route table.
  void set_routes(const std::map<std::string, Answer>& routes) {
    routes_ = routes;
    std::string json = "{";
    bool first = true;
    for (const auto& [key, answer] : routes) {
      if (!first) json += ",";
      first = false;
      json += json_string(key) + ":{\"status\":" + std::to_string(answer.status) +
              ",\"body_hex\":\"" + hex(answer.body) + "\",\"truncate\":" + (answer.truncate ? "true" : "false");
      json += ",\"headers\":{";
      for (std::size_t i = 0; i < answer.headers.size(); ++i) {
        if (i > 0) json += ",";
        json += json_string(answer.headers[i].first) + ":" + json_string(answer.headers[i].second);
      }
      json += "}";
      if (answer.raw) json += ",\"raw_hex\":\"" + hex(*answer.raw) + "\",\"then\":" + json_string(answer.then);
      json += "}";
    }
    json += "}";
    write_file(root_.path() / "routes.json.tmp", json);
    fs::rename(root_.path() / "routes.json.tmp", root_.path() / "routes.json");
  }

  // The raw paths (with queries) of every request so far, in order.
  std::vector<std::string> request_paths() const { return field_values("\"path\": \""); }

  // The whole request log, one JSON object a line.
  std::string request_log() const {
    const fs::path log = root_.path() / "requests.jsonl";
    return fs::exists(log) ? read_file(log) : std::string();
  }

 private:
  static std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  std::vector<std::string> field_values(const std::string& marker) const {
    std::vector<std::string> out;
    std::istringstream lines(request_log());
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      const std::size_t start = at + marker.size();
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
    return out;
  }

  TempDir root_;
  std::map<std::string, Answer> routes_;
  std::optional<Child> child_;
  int port_ = 0;
};

// Makes a certificate authority and a server certificate for 127.0.0.1 with
// openssl; false when openssl is not available.
inline bool make_test_ca(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=qmg test CA' "
      ">/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' "
      ">/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Calls `press` on a thread of its own as soon as `server` has been asked
// for `path` (raw, with its query), or after 10 s; join the thread.
inline std::thread press_when_asked(const StoreServer& server, std::string path, std::function<void()> press) {
  return std::thread([&server, path = std::move(path), press = std::move(press)] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<std::string> asked = server.request_paths();
      if (std::find(asked.begin(), asked.end(), path) != asked.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    press();
  });
}

// Route keys of the stand-in store for a family and model.
inline std::string listing_key(const std::string& detector, const std::string& model) {
  return "/storage/v1/b/marrowgate/o?prefix=pii-detection-models/" + detector + "/" + model + "/";
}
inline std::string family_key(const std::string& detector) {
  return "/storage/v1/b/marrowgate/o?prefix=pii-detection-models/" + detector + "/&delimiter=/";
}
inline std::string object_key(const std::string& name) { return "/marrowgate/" + name; }

// A listing body in the store's style: many keys besides the names.
inline std::string listing_body(const std::vector<std::string>& names) {
  std::string items;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) items += ",";
    items += "{\"kind\":\"storage#object\",\"id\":\"marrowgate/" + names[i] + "/1700000000000000\",\"selfLink\":"
             "\"https://example.invalid/x\",\"name\":" + json_string(names[i]) +
             ",\"bucket\":\"marrowgate\",\"generation\":\"1700000000000000\",\"metageneration\":\"1\","
             "\"size\":\"12\",\"metadata\":{\"a\":[1,2,{\"b\":null}]},\"timeCreated\":\"2026-01-01T00:00:00Z\"}";
  }
  return "{\"kind\":\"storage#objects\",\"nextPageToken\":\"abc\",\"items\":[" + items + "]}";
}

inline std::string prefixes_body(const std::vector<std::string>& prefixes) {
  std::string list;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) list += ',';
    list += json_string(prefixes[i]);
  }
  return "{\"kind\":\"storage#objects\",\"prefixes\":[" + list + "]}";
}

}  // namespace store_test
