#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/curl_loader.h"
#include "base/http.h"
#include "base/strings.h"

namespace nimbrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest single wait in curl_multi_poll. A cancel wakes the poll at once
// (curl_multi_wakeup); this only bounds a lost wake-up.
constexpr std::chrono::milliseconds kMaxPoll{1000};

// Redirects followed per request, as both callers always had.
constexpr long kMaxRedirects = 10;

// Standard reason phrases, for servers (and HTTP/2) that send none.
std::string_view reasonPhrase(int code) {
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

// libcurl's messages start with a capital; the program's error texts do not.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Sets options on one handle and keeps the first failure, so a run of
// settings reads as a list and is checked once at its end.
template <typename Handle, typename Option, typename Code>
class optionSetter {
 public:
  using SetFn = Code (*)(Handle*, Option, ...);
  using ErrFn = const char* (*)(Code);
  optionSetter(Handle* h, SetFn set, ErrFn describe) : h_(h), set_(set), describe_(describe) {}

  template <typename T>
  optionSetter& operator()(Option opt, const char* name, T value) {
    if (failed_ == nullptr) {
      if (Code rc = set_(h_, opt, value); rc != Code{}) {
        failed_ = name;
        code_ = rc;
      }
    }
    return *this;
  }

  Result<void> Check() const {
    if (failed_ == nullptr) return {};
    return Fail(Errorf("setting libcurl option {}: {}", failed_, lowerFirst(describe_(code_))));
  }

 private:
  Handle* h_;
  SetFn set_;
  ErrFn describe_;
  const char* failed_ = nullptr;
  Code code_{};
};

// The option and its name, for the error text of a refused setting.
#define NIMBREL_CURLOPT(name) CURLOPT_##name, #name
#define NIMBREL_CURLMOPT(name) CURLMOPT_##name, #name

// One multi handle with its easy handle. The multi handle owns the connection
// cache, limited to one connection, so a lane parked in the pool is one idle
// connection ready for reuse.
struct Lane {
  const CurlApi& api;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SteadyClock::time_point lastUsed;

  explicit Lane(const CurlApi& a) : api(a), multi(a.multiInit()), easy(a.easyInit()) {}
  ~Lane() {
    if (multi) api.multiCleanup(multi);
    if (easy) api.easyCleanup(easy);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  Result<void> Ready() const {
    if (!multi || !easy) return Fail("cannot create a transfer");
    return optionSetter<CURLM, CURLMoption, CURLMcode>(multi, api.multiSetopt, api.multiStrerror)(
               NIMBREL_CURLMOPT(MAXCONNECTS), 1L)
        .Check();
  }
};

// The scheme of a well-formed url, lower case; the error is libcurl's reason.
Result<std::string> schemeOf(const CurlApi& api, const std::string& url) {
  CURLU* u = api.url();
  if (u == nullptr) return Fail("out of memory");
  CURLUcode rc = api.urlSet(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    rc = api.urlGet(u, CURLUPART_SCHEME, &part, 0);
    if (rc == CURLUE_OK && part != nullptr) scheme = ToLowerASCII(part);
    api.free(part);
  }
  api.urlCleanup(u);
  if (rc != CURLUE_OK) return Fail(lowerFirst(api.urlStrerror(rc)));
  return scheme;
}

}  // namespace

struct HttpClient::Pool {
  HttpOptions opts;
  std::mutex mu;
  std::vector<std::unique_ptr<Lane>> idle;  // most recently used last

  std::unique_ptr<Lane> Acquire(const CurlApi& a) {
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
    if (!lane) lane = std::make_unique<Lane>(a);
    return lane;
  }

  void Release(std::unique_ptr<Lane> lane) {
    std::vector<std::unique_ptr<Lane>> drop;
    {
      std::lock_guard lock(mu);
      lane->lastUsed = SteadyClock::now();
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
    const auto cutoff = SteadyClock::now() - opts.IdleConnTimeout;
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
  const CurlApi* api = nullptr;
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

  bool paused = false;    // the body callback asked libcurl to hold the data
  bool timedOut = false;  // the last Read passed its time limit

  bool finished = false;
  CURLcode result = CURLE_OK;

  static constexpr size_t kMaxPending = 256 * 1024;

  ~Impl() { close(); }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    std::string_view line = TrimSpace(std::string_view(data, len));
    if (HasPrefix(line, "HTTP/")) {
      self->statusLine(line);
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

  // A new response begins (after a 1xx or a redirect): forget the last.
  void statusLine(std::string_view line) {
    hasLocation = false;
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
    status = code;
    statusText = std::to_string(code);
    if (!reason.empty()) {
      statusText += ' ';
      statusText += reason;
    }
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
    while (CURLMsg* msg = api->multiInfoRead(lane->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
  }

  Error transferError() const {
    return Error(lowerFirst(errbuf[0] != '\0' ? errbuf : api->easyStrerror(result)));
  }

  Error multiError(CURLMcode mc) const { return Error(lowerFirst(api->multiStrerror(mc))); }

  // Drives the transfer until ready() holds, the transfer ends, the context
  // is done (its error is returned) or `until` passes (timedOut is set).
  // Blocks in curl_multi_poll, which a cancel wakes through curl_multi_wakeup.
  template <typename Ready>
  Result<void> drive(Ready ready, SteadyClock::time_point until = SteadyClock::time_point::max(),
                     nimbrel::Clock& clock = RealClock()) {
    timedOut = false;
    // The poll's own time-out serves the real clock; any other clock (a
    // test's, moved by hand) wakes the poll with a timer when `until` comes.
    // The real clock gets no timer: a stream reads many times a second.
    nimbrel::Clock::TimerId timer = 0;
    if (until != SteadyClock::time_point::max() && &clock != &RealClock()) {
      CURLM* multi = lane->multi;
      const CurlApi* a = api;
      timer = clock.At(until, [a, multi] { a->multiWakeup(multi); });
    }
    struct stopTimer {
      nimbrel::Clock& clock;
      nimbrel::Clock::TimerId id;
      ~stopTimer() {
        if (id != 0) clock.Stop(id);
      }
    } stop{clock, timer};
    while (true) {
      if (ctx->Done()) return Fail(*ctx->Err());
      int running = 0;
      CURLMcode mc = api->multiPerform(lane->multi, &running);
      if (mc != CURLM_OK) return Fail(multiError(mc));
      collect();
      if (ready() || finished) return {};
      auto wait = kMaxPoll;
      if (until != SteadyClock::time_point::max()) {
        const auto now = clock.Now();
        if (now >= until) {
          timedOut = true;
          return Fail(DeadlineExceededError());
        }
        // Rounded up, so the poll never wakes a moment too early and spins.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(until - now));
      }
      mc = api->multiPoll(lane->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) return Fail(multiError(mc));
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
      api->multiPerform(lane->multi, &running);
      collect();
    }
    // Removing an unfinished transfer closes its connection; a finished one
    // stays in the lane's cache for the next request.
    api->multiRemoveHandle(lane->multi, lane->easy);
    api->easyReset(lane->easy);
    if (headers) api->slistFreeAll(headers);
    headers = nullptr;
    pool->Release(std::move(lane));
  }

  // Every setting of one request. Any refused setting fails the request: an
  // unchecked one could leave a transfer speaking another protocol or using
  // the environment's proxy.
  Result<void> configure(const HttpRequest& req, const HttpOptions& o) {
    CURL* e = lane->easy;
    requestBody = req.Body;
    for (const auto& [name, value] : req.Headers) {
      if (!appendHeader(name + ": " + value)) return Fail("out of memory");
    }
    // Send large bodies at once instead of waiting for "100 Continue".
    if (!appendHeader("Expect:")) return Fail("out of memory");

    optionSetter<CURL, CURLoption, CURLcode> set(e, api->easySetopt, api->easyStrerror);
    set(NIMBREL_CURLOPT(URL), req.URL.c_str())
        // Only web addresses, also after a redirect: a server address must
        // never turn into a file read or another protocol.
        (NIMBREL_CURLOPT(PROTOCOLS_STR), "http,https")(NIMBREL_CURLOPT(REDIR_PROTOCOLS_STR),
                                                       "http,https")(
            NIMBREL_CURLOPT(FOLLOWLOCATION), 1L)(NIMBREL_CURLOPT(MAXREDIRS), kMaxRedirects)
        // Threads share this process: no signals for DNS time-outs.
        (NIMBREL_CURLOPT(NOSIGNAL), 1L)(
            NIMBREL_CURLOPT(CONNECTTIMEOUT_MS),
            static_cast<long>(std::min(o.ConnectTimeout, o.TLSHandshakeTimeout).count()))(
            NIMBREL_CURLOPT(TCP_KEEPALIVE), 1L)(NIMBREL_CURLOPT(TCP_KEEPIDLE),
                                                static_cast<long>(o.KeepAlive.count()))(
            NIMBREL_CURLOPT(TCP_KEEPINTVL), static_cast<long>(o.KeepAlive.count()))(
            NIMBREL_CURLOPT(MAXAGE_CONN), static_cast<long>(o.IdleConnTimeout.count()))
        // The environment's proxy settings are never used.
        (NIMBREL_CURLOPT(PROXY), "")(NIMBREL_CURLOPT(NOPROXY), "*")(
            NIMBREL_CURLOPT(ERRORBUFFER), errbuf)(NIMBREL_CURLOPT(HEADERFUNCTION), &Impl::onHeader)(
            NIMBREL_CURLOPT(HEADERDATA), this)(NIMBREL_CURLOPT(WRITEFUNCTION), &Impl::onBody)(
            NIMBREL_CURLOPT(WRITEDATA), this)(NIMBREL_CURLOPT(BUFFERSIZE), 65536L)(
            NIMBREL_CURLOPT(USERAGENT), "nimbrel")(NIMBREL_CURLOPT(HTTPHEADER), headers);
    if (o.Timeout.count() > 0)
      set(NIMBREL_CURLOPT(TIMEOUT_MS), static_cast<long>(o.Timeout.count()));
    // An empty list offers every encoding this libcurl can decode.
    if (o.AcceptEncoding) set(NIMBREL_CURLOPT(ACCEPT_ENCODING), "");
    if (req.Method == "GET") {
      set(NIMBREL_CURLOPT(HTTPGET), 1L);
    } else {
      if (req.Method == "POST") {
        set(NIMBREL_CURLOPT(POST), 1L);
      } else {
        set(NIMBREL_CURLOPT(CUSTOMREQUEST), req.Method.c_str());
      }
      set(NIMBREL_CURLOPT(POSTFIELDS), requestBody.data())(
          NIMBREL_CURLOPT(POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(requestBody.size()));
    }
    return set.Check();
  }

  bool appendHeader(const std::string& line) {
    curl_slist* grown = api->slistAppend(headers, line.c_str());
    if (grown == nullptr) return false;
    headers = grown;
    return true;
  }

  // Hands the configured transfer to libcurl and lets a cancel from any
  // thread wake the poll in drive.
  Result<void> start() {
    if (CURLMcode mc = api->multiAddHandle(lane->multi, lane->easy); mc != CURLM_OK) {
      return Fail(multiError(mc));
    }
    CURLM* multi = lane->multi;
    const CurlApi* a = api;
    wakeCallback = ctx->OnDone([a, multi] { a->multiWakeup(multi); });
    return {};
  }

  // Drives the transfer until the final response's headers are in.
  Result<void> awaitHeaders() {
    if (auto r = drive([this] { return headersDone; }); !r) return r;
    if (headersDone) return {};
    // The transfer ended without an answer.
    return Fail(result != CURLE_OK ? transferError() : Error("no response"));
  }
};

#undef NIMBREL_CURLOPT
#undef NIMBREL_CURLMOPT

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::StatusCode() const { return impl_->status; }
const std::string& HttpResponse::Status() const { return impl_->statusText; }
bool HttpResponse::TimedOut() const { return impl_->timedOut; }

Result<std::string_view> HttpResponse::Read(SteadyClock::time_point until, nimbrel::Clock& clock) {
  Impl& d = *impl_;
  d.timedOut = false;
  if (!d.lane) return std::string_view();
  if (d.ctx->Done()) return Fail(*d.ctx->Err());
  if (d.pending.empty()) {
    if (d.paused) {
      // Resuming may deliver the held data at once, inside this call.
      d.paused = false;
      d.api->easyPause(d.lane->easy, CURLPAUSE_CONT);
    }
    if (d.pending.empty()) {
      if (auto r = d.drive([&] { return !d.pending.empty() || d.paused; }, until, clock); !r) {
        return Fail(r.error());
      }
    }
  }
  if (d.pending.empty() && d.finished && d.result != CURLE_OK) return Fail(d.transferError());
  d.handed.clear();
  d.handed.swap(d.pending);
  return std::string_view(d.handed);
}

Result<void> HttpResponse::ReadInto(std::string& out) {
  Result<std::string_view> got = Read();
  if (!got) return Fail(got.error());
  out.swap(impl_->handed);  // the next Read clears what out held
  return {};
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

std::string RedactURL(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const size_t authStart = schemeEnd + 3;
  const size_t authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  const std::string_view auth = url.substr(authStart, authEnd - authStart);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url);
  out.replace(authStart + colon + 1, at - colon - 1, "xxxxx");
  return out;
}

Result<HttpRequest> NewRequest(std::string method, std::string url, std::string body) {
  Result<const CurlApi*> api = Curl();
  if (!api) return Fail(api.error());
  if (Result<std::string> scheme = schemeOf(**api, url); !scheme) {
    return Fail(Errorf("parse {}: {}", Quote(RedactURL(url)), scheme.error().Message()));
  }
  HttpRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  return req;
}

HttpClient::HttpClient(HttpOptions opts) : pool_(std::make_shared<Pool>()) { pool_->opts = opts; }

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) {
  const std::string what = methodWord(req.Method) + " " + Quote(RedactURL(req.URL)) + ": ";
  auto fail = [&what](Error cause) { return Fail(Wrap(what, std::move(cause))); };
  // A request whose context is already done is not sent at all.
  if (std::optional<Error> err = ctx->Err()) return fail(*err);
  Result<const CurlApi*> api = Curl();
  if (!api) return fail(api.error());
  const CurlApi& a = **api;
  Result<std::string> scheme = schemeOf(a, req.URL);
  if (!scheme) return fail(scheme.error());
  if (*scheme != "http" && *scheme != "https") {
    return fail(Errorf("unsupported protocol scheme {}", Quote(*scheme)));
  }

  auto d = std::make_unique<HttpResponse::Impl>();
  d->pool = pool_;
  d->api = &a;
  d->ctx = ctx;
  d->lane = pool_->Acquire(a);
  if (Result<void> ok = d->lane->Ready(); !ok) {
    d->lane.reset();  // never started: nothing to release
    return fail(ok.error());
  }
  Result<void> ok = d->configure(req, pool_->opts);
  if (ok) ok = d->start();
  if (ok) ok = d->awaitHeaders();
  if (!ok) {
    d->close();
    return fail(ok.error());
  }
  return std::make_unique<HttpResponse>(std::move(d));
}

Result<HttpReply> HttpClient::Get(const Ctx& ctx, const std::string& url, size_t maxBody) {
  // Do checks the address and names a malformed one in its `Get "<url>": ` form.
  Result<std::unique_ptr<HttpResponse>> resp = Do(ctx, HttpRequest{"GET", url, {}, {}});
  if (!resp) return Fail(resp.error());
  Result<std::string> body = (*resp)->ReadAll(maxBody);
  (*resp)->Close();
  if (!body) return Fail(Wrap(fmt::format("Get {}: ", Quote(RedactURL(url))), body.error()));
  return HttpReply{(*resp)->StatusCode(), (*resp)->Status(), std::move(*body)};
}

}  // namespace nimbrel
