#pragma once
// A stand-in SearXNG instance for tests, end-to-end runs and benchmarks: it
// serves GET /search on 127.0.0.1 at a free port, answers as scripted (hits
// as a real instance's JSON, an error status with an HTML page, a raw body, a
// delay before answering) and records every request it receives. It never
// reaches any other address.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbrel::testing {

struct SearxHit {
  std::string title{};
  std::string url{};
  std::optional<std::string> content{};  // absent: the member is left out
  std::string engine = "duckduckgo";
};

struct SearxScript {
  int status = 200;
  // The raw body of every answer; when empty, a JSON answer is built from
  // `hits` (status 200) or a small HTML error page (other statuses).
  std::string body{};
  std::string contentType{};  // empty: chosen to fit the body
  std::vector<SearxHit> hits{};
  // Waited before answering; the wait ends early when the server stops.
  std::chrono::milliseconds delay{0};
  // Like an instance whose settings.yml lacks "json" among its formats:
  // format=json is refused with 403 Forbidden.
  bool jsonEnabled = true;
};

struct SearxRequest {
  std::string method;
  std::string path;
  std::string query;   // the raw query string, as sent
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
};

class SearxngStandin {
 public:
  explicit SearxngStandin(SearxScript script = {});
  // Stops the server; answers still waiting out a delay are released first.
  ~SearxngStandin();
  SearxngStandin(const SearxngStandin&) = delete;
  SearxngStandin& operator=(const SearxngStandin&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  void SetScript(SearxScript script);
  std::vector<SearxRequest> Requests() const;
  // Appends one line per request (its target) to this file, for programs.
  void SetLogFile(std::string path);

  // The JSON a real instance returns for `query` with these hits.
  static std::string ResultsJSON(const std::string& query, const std::vector<SearxHit>& hits);
  // Reads a script from JSON: {"status", "body", "content_type", "delay_ms",
  // "json_enabled", "results": [{"title", "url", "content", "engine"}]}.
  static Result<SearxScript> ParseScript(std::string_view json);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  SearxScript script_;
  std::vector<SearxRequest> requests_;
  std::string logFile_;
};

}  // namespace nimbrel::testing
