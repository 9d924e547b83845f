#pragma once
// Choosing the client for a model server: the protocol a server speaks, as
// the settings name it ("ollama" or "openai"), the client for each, and the
// probe that tells them apart when the user names a new address (an address
// that does not answer Ollama's /api/tags but answers /v1/models speaks the
// OpenAI protocol). ServerApis remembers what each probed address turned out
// to speak, so the client built for it later matches.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel::backend {

inline constexpr const char* kApiOllama = "ollama";
inline constexpr const char* kApiOpenAI = "openai";

struct ClientOptions {
  std::string Api = kApiOllama;  // kApiOllama or kApiOpenAI
  std::string APIKey{};          // sent to OpenAI-protocol servers only
  int64_t CtxSize = 0;           // the window when an OpenAI server reports none
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(300);
};

// The client for the server at url speaking opts.Api (Ollama for any other
// value).
std::shared_ptr<Backend> NewBackend(const std::string& url, const ClientOptions& opts);

struct ServerModels {
  std::string Api;  // what answered
  std::vector<ModelInfo> Models;
};

// Lists the models of the server at url: as an Ollama server first and, when
// that fails while ctx is still live, as an OpenAI-protocol server (with
// apiKey). When neither answers, the Ollama listing's error is returned.
Result<ServerModels> ProbeServer(const Ctx& ctx, const std::string& url, const std::string& apiKey);

// The protocol of each address probed or configured so far, keyed by the
// address without trailing "/". Safe to share between threads.
class ServerApis {
 public:
  void Remember(const std::string& url, const std::string& api);
  // The remembered protocol, or fallback for an address never seen.
  std::string Lookup(const std::string& url, const std::string& fallback) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> apis_;
};

}  // namespace nimbrel::backend
