#pragma once
// Agent is what the interactive shell asks of the conversation engine: run a
// turn, forget the conversation, and look at or switch the model and server.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel::api {

class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<std::vector<backend::ModelInfo>> AvailableModels(const Ctx& ctx) = 0;
  virtual Result<int64_t> BackendContextLength(const Ctx& ctx) = 0;
  virtual std::string CurrentModel() = 0;
  virtual int64_t LastPromptTokens() = 0;
  virtual int64_t MaxContextTokens() = 0;
  virtual Result<void> ModelCommand(const Ctx& ctx, const std::string& line) = 0;
  virtual void Reset() = 0;
  virtual Result<void> Run(const Ctx& ctx, const std::string& userInput) = 0;
  virtual Result<void> SetBackend(const std::string& url) = 0;
  virtual Result<void> SetModel(const std::string& model) = 0;
};

}  // namespace nimbrel::api
