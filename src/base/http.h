#pragma once
// HttpClient is the program's one HTTP client: the Ollama client and the web
// search both send their requests through it. It keeps a small pool of
// kept-alive connections, binds every request to a Context (a cancel or a
// passed deadline wakes the transfer at once, wherever it is) and streams
// bodies piece by piece. Only http and https are spoken, also after a
// redirect; no proxy is ever taken from the environment; a password in an
// address never appears in an error text.
//
// libcurl does the work, but the program does not link it: it is loaded in
// the background at start-up (StartHttpLoad) and the first request waits for
// that. Nothing of libcurl shows here.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel {

// Starts loading libcurl on a background thread, so that the first request
// finds it ready. Call it once, early in main; later calls do nothing. A
// request made without it loads the library itself.
void StartHttpLoad();

// Waits for a load begun by StartHttpLoad to end (the thread joined). Call it
// before the process exits: the TLS library under libcurl registers its own
// clean-up at exit while it starts, and that clean-up, run beside a loader
// thread that has not ended yet, leaves the thread's state behind.
void FinishHttpLoad();

struct HttpOptions {
  // Time to open the TCP connection. libcurl counts the TLS handshake as
  // part of connecting, so the connect budget also bounds the handshake.
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  // Idle time before TCP keep-alive probes start, and between probes.
  std::chrono::seconds KeepAlive{30};
  // Connections kept open between requests, and for how long unused.
  size_t MaxIdleConns = 4;
  std::chrono::seconds IdleConnTimeout{90};
  // The longest a whole request may take, body included; zero for no limit
  // beyond the request's context. Its failure is libcurl's time-out text.
  std::chrono::milliseconds Timeout{0};
  // Offer every content encoding libcurl can undo (gzip, deflate, ...); the
  // body is handed out decoded.
  bool AcceptEncoding = false;
};

struct HttpRequest {
  std::string Method;  // "GET", "POST"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// NewRequest checks that url is a well-formed absolute address. The error
// reads `parse "<url>": <why>`, the password masked.
Result<HttpRequest> NewRequest(std::string method, std::string url, std::string body = {});

// url with the password of its user information replaced by "xxxxx", for
// error texts: "http://user:xxxxx@host/".
std::string RedactURL(std::string_view url);

// An answer whose headers have arrived. The body is read from the network as
// the caller asks for it. Destroying the response closes it. One thread at a
// time may use a response.
class HttpResponse {
 public:
  using Clock = std::chrono::steady_clock;

  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int StatusCode() const;
  // The status line without the protocol: "200 OK", "404 Not Found"; the
  // standard reason phrase is supplied when the server sends none.
  const std::string& Status() const;

  // Blocks until more of the body is there and returns it; an empty piece
  // means the body ended cleanly. The piece stays valid until the next call.
  // Fails with the context's error once the request's context is done, with
  // the transport's error (connection cut, body shorter than announced), or,
  // when nothing arrived by `until` on `clock`, with "context deadline
  // exceeded" and TimedOut() true. A time-out ends nothing: a later Read waits
  // on. Data already there is returned even when `until` has passed.
  Result<std::string_view> Read(Clock::time_point until = Clock::time_point::max(),
                                nimbrel::Clock& clock = RealClock());
  // Read without a time limit, the piece moved into out (replacing what out
  // held) rather than kept by the response: for a reader that keeps pieces
  // past the next Read. out's buffer serves a later piece, so a loop that
  // hands its buffers back copies nothing.
  Result<void> ReadInto(std::string& out);
  // True when the last Read failed because its time limit passed.
  bool TimedOut() const;
  // Reads up to n bytes, stopping early at the end of the body or at a
  // failure; what arrived before a failure is kept.
  std::string ReadAtMost(size_t n);
  // Reads the whole body; more than limit bytes is an error.
  Result<std::string> ReadAll(size_t limit);

  // Releases the connection: back to the pool when the body has been read to
  // its end, closed otherwise. Safe to call more than once.
  void Close();

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A whole answer, read to its end.
struct HttpReply {
  long Status = 0;
  // The status line after the protocol, such as "403 Forbidden".
  std::string StatusText;
  std::string Body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req and blocks until the response headers have arrived. Fails when
  // the transfer cannot start or ends before the headers (refused, timed out,
  // context done, libcurl missing), with the text `Post "<url>": <cause>`
  // (the method word as Go writes it, the password masked); a context error
  // stays the cause, so callers can test for it. A context that is already
  // done sends nothing. Redirects are followed, at most 10. Any status is a
  // response. Safe to call from several threads at once.
  Result<std::unique_ptr<HttpResponse>> Do(const Ctx& ctx, const HttpRequest& req);

  // GET url and read the whole body; a body over maxBody bytes is an error.
  // Failures read `Get "<url>": <cause>` like Do's.
  Result<HttpReply> Get(const Ctx& ctx, const std::string& url, size_t maxBody);

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace nimbrel
