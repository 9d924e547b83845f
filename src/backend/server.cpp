#include "backend/server.h"

#include <string_view>

#include "backend/ollama.h"
#include "backend/openai.h"

namespace nimbrel::backend {

namespace {

std::string withoutSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::shared_ptr<Backend> NewBackend(const std::string& url, const ClientOptions& opts) {
  // Any other Api value gets an Ollama client, which receives no CtxSize.
  if (opts.Api == kApiOpenAI) {
    auto client = NewOpenAI(url, opts.APIKey);
    client->CtxSize = opts.CtxSize;
    client->IdleTimeout = opts.IdleTimeout;
    return client;
  }
  auto client = NewOllama(url);
  client->IdleTimeout = opts.IdleTimeout;
  return client;
}

Result<ServerModels> ProbeServer(const Ctx& ctx, const std::string& url,
                                 const std::string& apiKey) {
  Result<std::vector<ModelInfo>> ollama = NewOllama(url)->ListModels(ctx);
  if (ollama) return ServerModels{kApiOllama, std::move(*ollama)};
  // A probe whose time is up asks nothing more.
  if (ctx->Done()) return Fail(ollama.error());
  Result<std::vector<ModelInfo>> openai = NewOpenAI(url, apiKey)->ListModels(ctx);
  if (openai) return ServerModels{kApiOpenAI, std::move(*openai)};
  // When both listings fail, the Ollama error is reported, not the OpenAI one.
  return Fail(ollama.error());
}

void ServerApis::Remember(const std::string& url, const std::string& api) {
  std::lock_guard lock(mu_);
  apis_[withoutSlash(url)] = api;
}

std::string ServerApis::Lookup(const std::string& url, const std::string& fallback) const {
  std::lock_guard lock(mu_);
  auto it = apis_.find(withoutSlash(url));
  return it == apis_.end() ? fallback : it->second;
}

}  // namespace nimbrel::backend
