/*
 * Runs an httplib server on a free loopback port whose one catch-all GET handler records each
 * request and then answers from a copy of the current script. The constructor binds, starts the
 * listening thread and waits for it. handle() runs on the server's threads and shares requests_,
 * script_, logFile_ and stopping_ with the test's thread under mu_. The destructor sets stopping_
 * and signals cv_ before stopping the server, so a handler waiting out a scripted delay answers
 * 503 at once rather than holding up the join. ResultsJSON and ParseScript are static helpers that
 * build the hits' JSON and read a script from JSON text.
 */
#include "support/searxng_standin.h"

#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json.h"

namespace nimbrel::testing {

namespace {

using Json = nlohmann::ordered_json;

// Gives the standard reason phrase for the statuses scripts use; any other code gets "Error",
// which then appears in the page's title and heading.
std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// For 404 the title is "404 Not Found" and the heading "Not Found".
std::string htmlPage(int status) {
  const std::string reason = reasonPhrase(status);
  return "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) + " " + reason +
         "</title></head>\n<body><h1>" + reason + "</h1></body></html>\n";
}

// scheme, host and path of an address, as SearXNG's "parsed_url" lists them.
Json parsedURL(const std::string& url) {
  // Without "://" all three parts stay empty, so the array holds six empty strings.
  std::string scheme, host, path;
  const size_t colon = url.find("://");
  if (colon != std::string::npos) {
    scheme = url.substr(0, colon);
    const size_t slash = url.find('/', colon + 3);
    host =
        url.substr(colon + 3, slash == std::string::npos ? std::string::npos : slash - colon - 3);
    path = slash == std::string::npos ? "" : url.substr(slash);
  }
  // The three trailing fields are always empty, even for an address that has a query string.
  return Json::array({scheme, host, path, "", "", ""});
}

}  // namespace

SearxngStandin::SearxngStandin(SearxScript script)
    : server_(std::make_unique<httplib::Server>()), script_(std::move(script)) {
  // A single pattern catches every GET path, so a request to an unknown path is still recorded
  // before it gets its 404.
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // httplib chooses a free port and returns it; a value of zero or less means the bind failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("searxng stand-in: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls for up to about 5 seconds (5000 × 1 ms) until the listening thread reports that it runs.
  // If it never does, the constructor returns anyway.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SearxngStandin::~SearxngStandin() {
  {
    // stopping_ is set under mu_, so a handler woken in cv_.wait_for is sure to see it. Notifying
    // before stop() releases delayed handlers, so the server can stop and the join can finish.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string SearxngStandin::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SearxngStandin::SetScript(SearxScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

// Returns a copy, so the caller can read it while new requests keep arriving.
std::vector<SearxRequest> SearxngStandin::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void SearxngStandin::SetLogFile(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  logFile_ = std::move(path);
}

// Runs on an httplib worker thread. It first records the request, then copies the script and waits
// out any delay under the lock, and finally builds the answer from that copy without holding mu_.
void SearxngStandin::handle(const httplib::Request& req, httplib::Response& res) {
  SearxRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  const size_t q = req.target.find('?');
  // The query is taken raw from the target and is not decoded: "/search?q=a%20b&format=json" gives
  // "q=a%20b&format=json".
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The server library adds the connection's addresses as headers; they
    // were not sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    rec.headers.emplace_back(k, v);
  }

  SearxScript script;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Recording comes before any check of path or format, so requests that get a 404 or a 403 also
    // show up in Requests().
    requests_.push_back(rec);
    if (!logFile_.empty()) {
      // The file is opened, appended to and closed for each request, so a program reading it sees
      // the line as soon as the request arrives.
      std::ofstream(logFile_, std::ios::app) << rec.target << "\n";
    }
    // The script is copied while the lock is held, so a SetScript from the test during the delay
    // does not change this answer.
    script = script_;
    if (script.delay.count() > 0) {
      // wait_for releases mu_ while it waits, so other requests and SetScript can go on. The
      // predicate lets the destructor's notify end the wait early.
      cv_.wait_for(lock, script.delay, [this] { return stopping_; });
      if (stopping_) {
        // A stop during the delay answers 503 with no body.
        res.status = 503;
        return;
      }
    }
  }

  // The path is checked only after the delay, so a 404 is delayed as well.
  if (req.path != "/search") {
    res.status = 404;
    res.set_content(htmlPage(404), "text/html; charset=utf-8");
    return;
  }
  const std::string format = req.get_param_value("format");
  // Only an explicit format=json is refused. A request with no format still gets the HTML page or
  // the raw body.
  if (format == "json" && !script.jsonEnabled) {
    res.status = 403;
    res.set_content(htmlPage(403), "text/html; charset=utf-8");
    return;
  }
  // The scripted status applies to every /search answer, including one that sends the raw body.
  res.status = script.status;
  std::string body = script.body;
  std::string type = script.contentType;
  // A scripted body always wins. Without one, a status other than 200 gives the HTML error page,
  // format=json gives ResultsJSON for the q parameter, and any other request gets an empty results
  // page.
  if (body.empty()) {
    if (script.status != 200) {
      body = htmlPage(script.status);
      if (type.empty()) type = "text/html; charset=utf-8";
    } else if (format == "json") {
      body = ResultsJSON(req.get_param_value("q"), script.hits);
    } else {
      // Without format=json an instance serves its HTML results page.
      body = "<!DOCTYPE html>\n<html><body><div id=\"results\"></div></body></html>\n";
      if (type.empty()) type = "text/html; charset=utf-8";
    }
  }
  // When the script names no type, a raw body and the results JSON are both sent as
  // application/json.
  if (type.empty()) type = "application/json";
  res.set_content(body, type);
}

// Each hit records its 1-based position and gets a score of 1/position, so the first three score
// 1, 0.5 and about 0.333. Its engine appears alone and also as a one-element list.
std::string SearxngStandin::ResultsJSON(const std::string& query,
                                        const std::vector<SearxHit>& hits) {
  Json results = Json::array();
  for (size_t i = 0; i < hits.size(); ++i) {
    const SearxHit& h = hits[i];
    Json hit = Json::object();
    hit["url"] = h.url;
    hit["title"] = h.title;
    // A hit without content has the member left out, not set to null.
    if (h.content) hit["content"] = *h.content;
    hit["engine"] = h.engine;
    hit["parsed_url"] = parsedURL(h.url);
    hit["template"] = "default.html";
    hit["engines"] = Json::array({h.engine});
    hit["positions"] = Json::array({i + 1});
    hit["publishedDate"] = nullptr;
    hit["score"] = 1.0 / static_cast<double>(i + 1);
    hit["category"] = "general";
    results.push_back(std::move(hit));
  }
  Json root = Json::object();
  root["query"] = query;
  // The count is always 0, whatever the number of hits.
  root["number_of_results"] = 0;
  root["results"] = std::move(results);
  root["answers"] = Json::array();
  root["corrections"] = Json::array();
  root["infoboxes"] = Json::array();
  root["suggestions"] = Json::array();
  root["unresponsive_engines"] = Json::array();
  return json::Compact(root);
}

Result<SearxScript> SearxngStandin::ParseScript(std::string_view text) {
  // Parsing with exceptions off turns malformed text into a discarded value, which is checked
  // next.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("script: not a JSON object");
  SearxScript s;
  auto str = [](const Json& v, const char* key) {
    return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
  };
  // A key of the wrong type is ignored and keeps its default: status 200, no delay, JSON enabled.
  // Only a results entry that is not an object makes the whole script fail.
  if (doc.contains("status") && doc["status"].is_number_integer())
    s.status = doc["status"].get<int>();
  if (doc.contains("delay_ms") && doc["delay_ms"].is_number_integer()) {
    // A zero or negative delay_ms means no wait, because handle() waits only when the count is
    // positive.
    s.delay = std::chrono::milliseconds(doc["delay_ms"].get<int64_t>());
  }
  if (doc.contains("json_enabled") && doc["json_enabled"].is_boolean()) {
    s.jsonEnabled = doc["json_enabled"].get<bool>();
  }
  // A missing or non-string body or content_type becomes empty, which handle() takes to mean
  // "build one".
  s.body = str(doc, "body");
  s.contentType = str(doc, "content_type");
  if (doc.contains("results") && doc["results"].is_array()) {
    for (const Json& r : doc["results"]) {
      if (!r.is_object()) return Fail("script: each result must be an object");
      SearxHit h;
      h.title = str(r, "title");
      h.url = str(r, "url");
      // content is set only when it is present as a string; otherwise it stays absent and is left
      // out of the results JSON.
      if (r.contains("content") && r["content"].is_string())
        h.content = r["content"].get<std::string>();
      // A missing engine keeps the SearxHit default.
      if (r.contains("engine") && r["engine"].is_string())
        h.engine = r["engine"].get<std::string>();
      s.hits.push_back(std::move(h));
    }
  }
  return s;
}

}  // namespace nimbrel::testing
