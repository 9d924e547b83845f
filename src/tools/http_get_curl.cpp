/*
 * Checks request URLs and performs HTTP GET requests with libcurl. parseScheme validates a URL
 * with curl's URL parser; HttpGet then refuses any scheme but http and https, drives a single easy
 * handle through a multi handle and polls it while watching the context, whose done callback wakes
 * the poll at once. onBody and onHeader fill a shared transfer record, capping the body at MaxBody
 * and keeping the last status line. Every error message starts with the URL after RedactURL has
 * masked its password. globalInit runs before any other curl call.
 */
#include "tools/http_get_curl.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/strings.h"

namespace nimbrel::tools {

namespace {

// curl_global_init runs once per process, however many threads reach here; parseScheme and HttpGet
// both call this before using curl.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only the first byte is lowered, so a curl message such as "Malformed input" reads naturally
// after a "Get ...: " prefix.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reason phrases for servers that send a bare status code (HTTP/2 has none).
std::string_view reasonPhrase(long code) {
  // An unlisted code gives an empty view, and the caller then shows the bare number.
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct easyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The scheme of a well-formed url, lower case, or an error text.
Result<std::string> parseScheme(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u) return Fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets schemes curl cannot fetch parse successfully, so HttpGet can
  // report them as unsupported instead of as a parse error.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(lowerFirst(curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Fail("missing protocol scheme");
  }
  // The scheme string is allocated by curl, so it is copied here before curl_free releases it.
  std::string out = ToLowerASCII(scheme);
  curl_free(scheme);
  return out;
}

// What one transfer collects; the callbacks run on the calling thread inside
// curl_multi_perform.
struct transfer {
  // Grows across onBody calls but never past maxBody.
  std::string body;
  size_t maxBody = 0;
  // Set when onBody refused a chunk, so the resulting write error can be reported as an oversized
  // body.
  bool tooBig = false;
  std::string statusLine;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  // With maxBody 100 and 90 bytes held, a 20-byte chunk gives 110 > 100 and is refused whole; the
  // body stays at 90 bytes.
  if (t->body.size() + len > t->maxBody) {
    t->tooBig = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::string_view line(data, size * n);
  // Every response (a redirect, "100 Continue", the final one) starts with a
  // status line; the last one seen belongs to the answer that is returned.
  if (HasPrefix(line, "HTTP/")) {
    // "HTTP/1.1 404 Not Found" keeps "404 Not Found"; "HTTP/2 200" keeps only "200", which HttpGet
    // later completes to "200 OK".
    const size_t sp = line.find(' ');
    t->statusLine =
        sp == std::string_view::npos ? std::string() : std::string(TrimSpace(line.substr(sp + 1)));
  }
  // Returning any other count would abort the transfer.
  return size * n;
}

}  // namespace

std::string RedactURL(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return url;
  const size_t authStart = schemeEnd + 3;
  const size_t authEnd = url.find_first_of("/?#", authStart);
  const std::string_view auth = std::string_view(url).substr(
      authStart, (authEnd == std::string::npos ? url.size() : authEnd) - authStart);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return url;
  const size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  std::string out = url;
  out.replace(authStart + colon + 1, at - colon - 1, "xxxxx");
  return out;
}

// Checks syntax only; the http/https rule is applied later by HttpGet.
Result<void> CheckRequestURL(const std::string& url) {
  auto scheme = parseScheme(url);
  if (!scheme) return Fail(Errorf("parse {}: {}", Quote(RedactURL(url)), scheme.error().Message()));
  return {};
}

Result<HttpResponse> HttpGet(const Ctx& ctx, const std::string& url, const HttpGetOptions& opts) {
  globalInit();
  // Built from the redacted URL, so no error text returned below carries a password.
  const std::string prefix = fmt::format("Get {}: ", Quote(RedactURL(url)));
  auto scheme = parseScheme(url);
  if (!scheme) return Fail(Error(prefix + scheme.error().Message()));
  if (*scheme != "http" && *scheme != "https") {
    return Fail(Error(prefix + fmt::format("unsupported protocol scheme {}", Quote(*scheme))));
  }
  // An already-ended context fails before any handle is created.
  if (auto err = ctx->Err()) return Fail(Wrap(prefix, *err));

  std::unique_ptr<CURL, easyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, multiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Error(prefix + "out of memory"));

  transfer t;
  t.maxBody = opts.MaxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // No signals from curl: the program's own handlers own them, and other
  // threads are running.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy turns off the *_proxy environment variables: the address
  // the user configured is the one that is reached.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Redirects are held to the same two protocols as the first request.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // An empty string asks curl to offer every encoding it supports and to decode the body itself.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "nimbrel");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // A zero or negative time-out leaves the transfer without an overall limit.
  if (opts.Timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.Timeout.count()));
  }
  curl_multi_add_handle(multi.get(), e);

  // A cancel or deadline on any thread wakes the poll below at once.
  CURLM* m = multi.get();
  // m is captured by value; the callback must be removed before the multi handle is destroyed at
  // return.
  const Context::CallbackId wake = ctx->OnDone([m] { curl_multi_wakeup(m); });

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string multiError;
  // Each pass runs the transfer, drains finished messages, then waits up to 100 ms or until woken.
  while (!ctx->Done()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    // The time-out only bounds a lost wake-up; the callback normally ends it.
    mc = curl_multi_poll(m, nullptr, 0, 100, nullptr);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      break;
    }
  }
  // An id of 0 means no callback to remove.
  if (wake != 0) ctx->RemoveCallback(wake);
  long status = 0;
  // Read before the handle leaves the multi; it stays 0 when no response arrived.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);

  // An unfinished transfer ended either through a multi error or through the context.
  if (!finished) {
    if (!multiError.empty()) return Fail(Error(prefix + lowerFirst(multiError)));
    return Fail(Wrap(prefix, ctx->Err().value_or(CanceledError())));
  }
  if (result != CURLE_OK) {
    // Checked first because curl reports only a write error, which would not name the size limit.
    if (t.tooBig) {
      return Fail(Error(prefix + fmt::format("response body larger than {} bytes", opts.MaxBody)));
    }
    // curl's error buffer, when filled, is more specific than the generic text for the code.
    const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return Fail(Error(prefix + lowerFirst(why)));
  }

  HttpResponse resp;
  resp.Status = status;
  resp.StatusText = t.statusLine;
  // A bare code gets its standard reason phrase, so messages read alike.
  if (resp.StatusText.find(' ') == std::string::npos) {
    const std::string_view reason = reasonPhrase(status);
    resp.StatusText =
        reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
  }
  resp.Body = std::move(t.body);
  return resp;
}

}  // namespace nimbrel::tools
