// The agent's model and server switching: listing and looking up models,
// switching either, and the "/model" command. Every switch is saved to the
// workspace settings file before it returns.

#include <fmt/format.h>

#include <chrono>
#include <sstream>

#include "agent/agent.h"

namespace nimbrel::agent {

namespace {

using namespace std::chrono_literals;

// How long SetModel waits for the server's context window.
constexpr auto kContextLookupTimeout = 15s;
// How long "/model NAME" waits for the server to confirm the model.
constexpr auto kModelCheckTimeout = 20s;

constexpr std::string_view kModelCommandName = "/model";

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

}  // namespace

std::shared_ptr<backend::Backend> Agent::currentBackend() {
  std::lock_guard lock(mu_);
  return backend_;
}

Result<std::vector<backend::ModelInfo>> Agent::AvailableModels(const Ctx& ctx) {
  std::shared_ptr<backend::Backend> be = currentBackend();
  auto* lister = dynamic_cast<backend::ModelLister*>(be.get());
  if (lister == nullptr) return Fail("this backend does not support listing models");
  return lister->ListModels(ctx);
}

Result<int64_t> Agent::BackendContextLength(const Ctx& ctx) {
  std::shared_ptr<backend::Backend> be;
  std::string model;
  {
    std::lock_guard lock(mu_);
    be = backend_;
    model = settings_->Backend.Model;
  }
  // Every backend reports context windows as part of its contract, so the
  // refusal below only meets a missing client.
  if (be == nullptr) return Fail("this backend does not report context length");
  return be->ContextLength(ctx, model);
}

std::string Agent::CurrentModel() {
  std::lock_guard lock(mu_);
  return settings_->Backend.Model;
}

Result<void> Agent::SetModel(const Ctx& ctx, const std::string& model) {
  stopStartup();
  Result<void> set = setModelLocked(ctx, model);
  // The switch stands even when the settings could not be saved: warm the
  // model the next turn will use, with the window it will ask for.
  std::shared_ptr<backend::Backend> be = currentBackend();
  std::optional<backend::Options> options = effectiveOptions();
  startBackground([this, be, model, options] { warmUp(be, model, options); });
  return set;
}

Result<void> Agent::setModelLocked(const Ctx& ctx, const std::string& model) {
  std::lock_guard lock(mu_);
  settings_->Backend.Model = model;
  if (Result<void> saved = store_->Save(*settings_); !saved) {
    return Fail("failed to save settings: " + saved.error().Message());
  }
  if (settings_->Backend.CtxSize > 0) {
    maxContextTokens_ = settings_->Backend.CtxSize;
    return {};
  }
  Ctx lookup = Context::WithTimeout(ctx, kContextLookupTimeout);
  // A server that cannot say keeps the window we had.
  if (Result<int64_t> window = backend_->ContextLength(lookup, model); window) {
    maxContextTokens_ = *window;
  }
  lookup->Cancel();
  return {};
}

Result<void> Agent::SetBackend(const std::string& url) {
  // The start-up save must not land after this one.
  stopStartup();
  std::lock_guard lock(mu_);
  std::string trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  settings_->Backend.Url = trimmed;
  backend_ = newBackend_(trimmed);
  return store_->Save(*settings_);
}

Result<void> Agent::ModelCommand(const Ctx& ctx, const std::string& line) {
  const std::vector<std::string> words = fields(line);
  if (words.size() < 2) {
    ui_->ToolResult(std::string(kModelCommandName), "Current model: " + settings_->Backend.Model,
                    std::nullopt);
    return {};
  }
  const std::string& model = words[1];
  Ctx check = Context::WithTimeout(ctx, kModelCheckTimeout);
  Result<int64_t> known = currentBackend()->ContextLength(check, model);
  check->Cancel();
  if (!known)
    return Fail(fmt::format("model {} not available: {}", model, known.error().Message()));

  Result<void> switched = SetModel(ctx, model);
  ui_->ToolResult(std::string(kModelCommandName), "Model changed to: " + model, std::nullopt);
  // The switch is in force; a settings file that could not be written is
  // still worth saying, since the next start would use the old model.
  return switched;
}

}  // namespace nimbrel::agent
