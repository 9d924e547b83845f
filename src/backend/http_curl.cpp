#include "backend/http_curl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/strings.h"

namespace nimbrel::backend {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Standard reason phrases, for servers (and HTTP/2) that send none.
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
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
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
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

// "POST" -> "Post", the way transport errors name the request.
std::string methodWord(std::string_view method) {
  std::string w = ToLowerASCII(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// One multi handle with its easy handle. The multi handle owns the connection
// cache, limited to one connection, so a lane parked in the pool is one idle
// connection ready for reuse.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point lastUsed;

  Lane() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Lane() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
};

}  // namespace

struct HttpClient::Pool {
  HttpOptions opts;
  std::mutex mu;
  std::vector<std::unique_ptr<Lane>> idle;  // most recently used last

  std::unique_ptr<Lane> Acquire() {
    std::vector<std::unique_ptr<Lane>> expired;
    std::unique_ptr<Lane> lane;
    {
      std::lock_guard lock(mu);
      pruneLocked(expired);
      if (!idle.empty()) {
        lane = std::move(idle.back());
        idle.pop_back();
      }
    }
    // expired lanes close their connections here, outside the lock
    if (!lane) lane = std::make_unique<Lane>();
    return lane;
  }

  void Release(std::unique_ptr<Lane> lane) {
    std::vector<std::unique_ptr<Lane>> drop;
    {
      std::lock_guard lock(mu);
      lane->lastUsed = std::chrono::steady_clock::now();
      pruneLocked(drop);
      if (idle.size() < opts.MaxIdleConns) {
        idle.push_back(std::move(lane));
      } else {
        drop.push_back(std::move(lane));
      }
    }
  }

 private:
  void pruneLocked(std::vector<std::unique_ptr<Lane>>& out) {
    const auto cutoff = std::chrono::steady_clock::now() - opts.IdleConnTimeout;
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->lastUsed < cutoff) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
};

struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Pool> pool;
  std::unique_ptr<Lane> lane;
  Ctx ctx;
  Context::CallbackId wakeCallback = 0;
  curl_slist* headers = nullptr;
  std::string requestBody;  // libcurl reads it in place during the transfer
  char errbuf[CURL_ERROR_SIZE] = {};

  // Filled by libcurl's callbacks on the thread that drives the transfer.
  int status = 0;
  std::string statusText;
  bool hasLocation = false;
  bool headersDone = false;
  std::string pending;  // body bytes not yet handed out
  std::string handed;   // the piece Read returned last

  bool paused = false;  // the body callback asked libcurl to hold the data

  bool finished = false;
  CURLcode result = CURLE_OK;

  static constexpr size_t kMaxPending = 256 * 1024;

  ~Impl() { close(); }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    std::string_view line = TrimSpace(std::string_view(data, len));
    if (HasPrefix(line, "HTTP/")) {
      // A new response begins (after a 1xx or a redirect): forget the last.
      self->hasLocation = false;
      const size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
      int code = 0;
      size_t k = 0;
      while (k < rest.size() && k < 3 && rest[k] >= '0' && rest[k] <= '9') {
        code = code * 10 + (rest[k] - '0');
        ++k;
      }
      std::string_view reason = TrimSpace(rest.substr(k));
      if (reason.empty()) reason = reasonPhrase(code);
      self->status = code;
      self->statusText = std::to_string(code);
      if (!reason.empty()) {
        self->statusText += ' ';
        self->statusText += reason;
      }
    } else if (line.empty()) {
      // The end of one response's headers. 1xx answers are followed by the
      // real one, and redirects with a Location are followed by libcurl.
      const bool interim = self->status >= 100 && self->status < 200;
      const bool followed = self->status >= 300 && self->status < 400 && self->hasLocation;
      if (!interim && !followed) self->headersDone = true;
    } else if (line.size() > 9 && ToLowerASCII(line.substr(0, 9)) == "location:") {
      self->hasLocation = true;
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->headersDone = true;
    // Hold at most about kMaxPending: the rest waits in the socket (libcurl
    // offers it again when resumed), so memory stays bounded and the reader
    // decodes while the server goes on sending.
    if (self->pending.size() >= kMaxPending) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending.append(data, size * n);
    return size * n;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(lane->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
  }

  Error transferError() const {
    if (errbuf[0] != '\0') return Error(errbuf);
    return Error(curl_easy_strerror(result));
  }

  // Drives the transfer until ready() holds, the transfer ends, or the
  // context is done (its error is returned). Blocks in curl_multi_poll, which
  // a cancel wakes through curl_multi_wakeup.
  template <typename Ready>
  Result<void> drive(Ready ready) {
    while (true) {
      if (ctx->Done()) return Fail(*ctx->Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(lane->multi, &running);
      if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
      collect();
      if (ready() || finished) return {};
      mc = curl_multi_poll(lane->multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
    }
  }

  void close() {
    if (!lane) return;
    // After this, a cancel no longer touches the lane.
    if (wakeCallback != 0) ctx->RemoveCallback(wakeCallback);
    wakeCallback = 0;
    if (!finished) {
      // The end of the body may already be waiting on the socket; taking it
      // keeps the connection reusable.
      int running = 0;
      curl_multi_perform(lane->multi, &running);
      collect();
    }
    // Removing an unfinished transfer closes its connection; a finished one
    // stays in the lane's cache for the next request.
    curl_multi_remove_handle(lane->multi, lane->easy);
    curl_easy_reset(lane->easy);
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
    pool->Release(std::move(lane));
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::StatusCode() const { return impl_->status; }
const std::string& HttpResponse::Status() const { return impl_->statusText; }

Result<std::string_view> HttpResponse::Read() {
  Impl& d = *impl_;
  if (!d.lane) return std::string_view();
  if (d.ctx->Done()) return Fail(*d.ctx->Err());
  if (d.pending.empty()) {
    if (d.paused) {
      // Resuming may deliver the held data at once, inside this call.
      d.paused = false;
      curl_easy_pause(d.lane->easy, CURLPAUSE_CONT);
    }
    if (d.pending.empty()) {
      if (auto r = d.drive([&] { return !d.pending.empty() || d.paused; }); !r) {
        return Fail(r.error());
      }
    }
  }
  if (d.pending.empty() && d.finished && d.result != CURLE_OK) return Fail(d.transferError());
  d.handed.clear();
  d.handed.swap(d.pending);
  return std::string_view(d.handed);
}

std::string HttpResponse::ReadAtMost(size_t n) {
  std::string out;
  while (out.size() < n) {
    Result<std::string_view> piece = Read();
    if (!piece || piece->empty()) break;
    out.append(piece->substr(0, n - out.size()));
  }
  return out;
}

Result<std::string> HttpResponse::ReadAll(size_t limit) {
  std::string out;
  while (true) {
    Result<std::string_view> piece = Read();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return out;
    if (out.size() + piece->size() > limit) {
      return Fail(Errorf("response body larger than {} bytes", limit));
    }
    out.append(*piece);
  }
}

void HttpResponse::Close() { impl_->close(); }

Result<HttpRequest> NewRequest(std::string method, std::string url, std::string body) {
  globalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse {}: {}", Quote(url), curl_url_strerror(rc)));
  }
  HttpRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  return req;
}

HttpClient::HttpClient(HttpOptions opts) : pool_(std::make_shared<Pool>()) {
  globalInit();
  pool_->opts = opts;
}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) {
  const std::string what = methodWord(req.Method) + " " + Quote(req.URL) + ": ";
  auto d = std::make_unique<HttpResponse::Impl>();
  d->pool = pool_;
  d->ctx = ctx;
  d->lane = pool_->Acquire();
  if (!d->lane->multi || !d->lane->easy) {
    d->lane.reset();
    return Fail(Error(what + "cannot create a transfer"));
  }
  CURL* e = d->lane->easy;
  const HttpOptions& o = pool_->opts;
  d->requestBody = req.Body;

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  // Only web addresses, also after a redirect: a server address must never
  // turn into a file read or another protocol.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Threads share this process: no signals for DNS time-outs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(o.ConnectTimeout, o.TLSHandshakeTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.IdleConnTimeout.count()));
  // The environment's proxy settings are never used.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, d.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, d.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "nimbrel");
  if (req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, d->requestBody.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(d->requestBody.size()));
  }
  for (const auto& [name, value] : req.Headers) {
    d->headers = curl_slist_append(d->headers, (name + ": " + value).c_str());
  }
  // Send large bodies at once instead of waiting for "100 Continue".
  d->headers = curl_slist_append(d->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, d->headers);

  if (CURLMcode mc = curl_multi_add_handle(d->lane->multi, e); mc != CURLM_OK) {
    d->close();
    return Fail(Error(what + curl_multi_strerror(mc)));
  }
  // A cancel from any thread wakes the poll below or in Read.
  CURLM* multi = d->lane->multi;
  d->wakeCallback = ctx->OnDone([multi] { curl_multi_wakeup(multi); });

  HttpResponse::Impl* raw = d.get();
  if (auto r = raw->drive([raw] { return raw->headersDone; }); !r) {
    Error cause = r.error();
    raw->close();
    return Fail(Wrap(what, std::move(cause)));
  }
  if (!raw->headersDone) {
    // The transfer ended without an answer.
    Error cause = raw->result != CURLE_OK ? raw->transferError() : Error("no response");
    raw->close();
    return Fail(Wrap(what, std::move(cause)));
  }
  return std::make_unique<HttpResponse>(std::move(d));
}

}  // namespace nimbrel::backend
