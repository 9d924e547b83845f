#pragma once
// HttpClient sends HTTP requests over libcurl and keeps a small pool of
// kept-alive connections for the next request. Every request is bound to a
// Context: a cancel or a passed deadline wakes the transfer at once, wherever
// it is (connecting, waiting for the headers, reading the body). Bodies are
// streamed: the caller reads them piece by piece. No proxy is ever taken from
// the environment, and only http and https addresses are followed.
//
// This is the only component that talks to libcurl; nothing of it shows here.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::backend {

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
};

struct HttpRequest {
  std::string Method;  // "GET", "POST"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// NewRequest checks that url is a well-formed absolute address; the error
// names what is wrong with it.
Result<HttpRequest> NewRequest(std::string method, std::string url, std::string body = {});

// An answer whose headers have arrived. The body is read from the network as
// the caller asks for it. Destroying the response closes it.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int StatusCode() const;
  // The status line without the protocol: "200 OK", "404 Not Found".
  const std::string& Status() const;

  // Blocks until more of the body is there and returns it; an empty piece
  // means the body ended cleanly. The piece stays valid until the next call.
  // Fails with the context's error once the request's context is done, or
  // with the transport's error (connection cut, body shorter than announced).
  Result<std::string_view> Read();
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

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req and blocks until the response headers have arrived. Fails when
  // the transfer cannot start or ends before the headers (refused, timed out,
  // context done), with the text `Post "URL": cause`; a context error stays
  // the cause, so callers can test for it. Any status is a response.
  // Safe to call from several threads at once.
  Result<std::unique_ptr<HttpResponse>> Do(const Ctx& ctx, const HttpRequest& req);

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace nimbrel::backend
