#pragma once
// Test doubles for the shell: a scriptable agent that records what the shell
// asked of it, line readers over a pipe (plain lines and numbered menus) or
// over a fake terminal (arrow-key menus, for cancels and preselection), and a
// helper that strips colour from output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/agent.h"
#include "backend/types.h"
#include "config/settings.h"
#include "term/fake_terminal.h"
#include "term/line_reader.h"

namespace nimbrel::shell::testing {

class FakeAgent : public api::Agent {
 public:
  // What the shell asked, in order.
  std::vector<std::string> runs;
  std::vector<std::string> calls;
  std::vector<const Context*> contexts;  // of AvailableModels and ModelCommand
  std::vector<Ctx> kept;                 // the same, kept alive to compare them
  int resets = 0;

  // Scripted answers.
  std::function<Result<void>(const Ctx&, const std::string&)> onRun;
  Result<std::vector<backend::ModelInfo>> models = std::vector<backend::ModelInfo>{};
  Result<int64_t> contextLength = 0;
  Result<void> modelCommandResult;
  Result<bool> compactResult = false;
  std::function<Result<bool>(const Ctx&)> onCompact;
  std::optional<Error> warmStartError;
  Result<void> setBackendResult;
  // Answers for the next SetBackend calls, before setBackendResult applies.
  std::deque<Result<void>> setBackendResults;
  std::string model;
  int64_t lastPromptTokens = 0;
  int64_t maxContextTokens = 0;
  // When set, SetBackend and a successful ModelCommand change it like the
  // real agent changes the shared settings record.
  config::Settings* settings = nullptr;

  Result<std::vector<backend::ModelInfo>> AvailableModels(const Ctx& ctx) override {
    calls.push_back("AvailableModels");
    contexts.push_back(ctx.get());
    kept.push_back(ctx);
    return models;
  }
  Result<int64_t> BackendContextLength(const Ctx&) override { return contextLength; }
  Result<bool> Compact(const Ctx& ctx) override {
    calls.push_back("Compact");
    contexts.push_back(ctx.get());
    if (onCompact) return onCompact(ctx);
    return compactResult;
  }
  std::optional<Error> WarmStartError() override { return warmStartError; }
  std::string CurrentModel() override { return settings ? settings->Backend.Model : model; }
  int64_t LastPromptTokens() override { return lastPromptTokens; }
  int64_t MaxContextTokens() override { return maxContextTokens; }
  Result<void> ModelCommand(const Ctx& ctx, const std::string& line) override {
    calls.push_back("ModelCommand " + line);
    contexts.push_back(ctx.get());
    kept.push_back(ctx);
    if (!modelCommandResult) return modelCommandResult;
    const std::string name = line.substr(line.find(' ') + 1);
    model = name;
    if (settings) settings->Backend.Model = name;
    return {};
  }
  void Reset() override {
    ++resets;
    lastPromptTokens = 0;
  }
  Result<void> Run(const Ctx& ctx, const std::string& input) override {
    runs.push_back(input);
    if (onRun) return onRun(ctx, input);
    return {};
  }
  Result<void> SetBackend(const std::string& url) override {
    calls.push_back("SetBackend " + url);
    if (settings) settings->Backend.Url = url;
    if (!setBackendResults.empty()) {
      Result<void> r = setBackendResults.front();
      setBackendResults.pop_front();
      return r;
    }
    return setBackendResult;
  }
  Result<void> SetModel(const Ctx&, const std::string& name) override {
    calls.push_back("SetModel " + name);
    model = name;
    return {};
  }
};

// A line reader whose input is a pipe holding `input` and then end of input:
// ReadLine reads plain lines and menus read a number.
class PipedReader {
 public:
  PipedReader(const std::string& input, std::ostream& out) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::make_unique<term::LineReader>(fd_, out);
  }
  ~PipedReader() {
    reader_.reset();
    close(fd_);
  }
  term::LineReader& operator*() { return *reader_; }
  term::LineReader* operator->() { return reader_.get(); }

 private:
  int fd_ = -1;
  std::unique_ptr<term::LineReader> reader_;
};

// A line reader on a fake terminal that has been fed `keys` and then closes
// its input: menus are the interactive ones (q cancels, Enter confirms).
inline std::unique_ptr<term::LineReader> terminalReader(const std::string& keys,
                                                        std::ostream& out) {
  auto t = std::make_unique<term::FakeTerminal>(true, 80, 24);
  t->SetWatchable(false);
  t->Feed(keys);
  t->CloseInput();
  return std::make_unique<term::LineReader>(std::move(t), out);
}

// s without its SGR colour sequences.
inline std::string stripSGR(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

inline backend::ModelInfo model(std::string name, int64_t size = 0,
                                std::chrono::system_clock::time_point modified = {}) {
  return backend::ModelInfo{std::move(name), size, modified};
}

}  // namespace nimbrel::shell::testing
