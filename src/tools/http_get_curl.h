#pragma once
// A small HTTP GET over libcurl for tools that fetch one answer from an
// outside service (the web search). It honours a Context: cancelling it or
// reaching its deadline aborts the transfer within a fraction of a second.
// Only http and https are spoken, redirects are followed (at most 10) and no
// proxy is taken from the environment. Not a connection pool: each call makes
// its own connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::tools {

struct HttpResponse {
  long Status = 0;
  // The status line after the protocol, such as "403 Forbidden"; the
  // standard reason phrase is supplied when the server sends none.
  std::string StatusText;
  std::string Body;
};

struct HttpGetOptions {
  // Overall time-out of the call; zero leaves only the context's deadline.
  std::chrono::milliseconds Timeout{0};
  // A larger body aborts the transfer with an error.
  size_t MaxBody = size_t{32} << 20;
};

// The function shape a tool takes for its client, so tests can hand in fakes.
using HttpGetFunc = std::function<Result<HttpResponse>(const Ctx&, const std::string& url)>;

// Checks that url can be made into a request (a scheme, a well-formed host,
// no spaces or control characters). The error reads `parse "<url>": <why>`,
// with any password in the address replaced by "xxxxx".
Result<void> CheckRequestURL(const std::string& url);

// Sends GET url and reads the whole answer. Failures read
// `Get "<url>": <why>` (password redacted); a cancelled or expired context
// gives "context canceled" or "context deadline exceeded" as the cause, so
// callers can test for it with Error::Is. Blocks the calling thread.
Result<HttpResponse> HttpGet(const Ctx& ctx, const std::string& url,
                             const HttpGetOptions& opts = {});

// url with the password of its user information replaced by "xxxxx", for
// error texts.
std::string RedactURL(const std::string& url);

}  // namespace nimbrel::tools
