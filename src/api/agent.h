#pragma once
// Agent is what the interactive shell asks of the conversation engine: run a
// turn, forget the conversation, and look at or switch the model and server.
//
// Threads: every operation is called from the shell's main thread, one at a
// time; while Run is in progress the shell calls nothing else. Operations
// that may wait on the server take a context: cancelling it (Ctrl+C) makes
// them return promptly with the context's error ("context canceled" or
// "context deadline exceeded", possibly wrapped as noted). Nothing here
// retains the context after returning. The agent is owned by start-up and
// outlives the shell.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel::api {

// One saved conversation of the workspace, as the sessions menu lists it.
struct SessionInfo {
  std::string Path{};
  std::string Started{};  // RFC 3339, UTC
  std::string Model{};
  std::string FirstPrompt{};
  int64_t Prompts = 0;
};

// One file /undo would put back.
struct UndoFile {
  std::string Path{};         // relative to the workspace root
  std::string Diff{};         // from the file now to what it will be
  bool Remove = false;        // the turn created it: it goes
  bool ChangedSince = false;  // changed after the turn (by the user or a command)
  bool Restore = true;        // the shell clears this for a file the user keeps
};

// What /undo would do: the most recent turn with file changes not yet undone.
struct UndoPlan {
  int64_t Turn = 0;
  std::vector<UndoFile> Files{};
  bool RanCommands = false;  // that turn or a later one ran commands
};

class Agent {
 public:
  virtual ~Agent() = default;
  // The current server's tool-capable models, in the server's order; an
  // error when it cannot list or ctx ends first (the context's error as the
  // cause). The caller owns the returned copies.
  virtual Result<std::vector<backend::ModelInfo>> AvailableModels(const Ctx& ctx) = 0;
  // The context window the server reports for the current model, as shown by
  // /context; it does not change the window in use. Cancelled: an error.
  virtual Result<int64_t> BackendContextLength(const Ctx& ctx) = 0;
  // Condenses the older turns into a summary the model writes now, with the
  // same request and the same cut as the automatic compaction (the recent
  // turns stay verbatim). true when the history was rebuilt, false when
  // nothing is old enough to condense (no request is sent). Errors: the
  // summary request's, or an empty summary; the history then stays as it
  // was. Cancelling ctx ends the request with the context's error.
  virtual Result<bool> Compact(const Ctx& ctx) = 0;
  // The model turns are sent to. Never blocks.
  virtual std::string CurrentModel() = 0;
  // Prompt tokens of the latest complete reply; 0 before the first and after
  // Reset. Never blocks.
  virtual int64_t LastPromptTokens() = 0;
  // The context window requests carry; 0 while none is known. Never blocks.
  virtual int64_t MaxContextTokens() = 0;
  // "/model" shows the current model; "/model NAME" checks that the server
  // knows NAME, switches to it and reports the change through the UI. When
  // ctx ends during the check: an error, and nothing changed.
  virtual Result<void> ModelCommand(const Ctx& ctx, const std::string& line) = 0;
  // Forgets the conversation's turns. Never blocks on the network.
  virtual void Reset() = 0;
  // Runs one turn for userInput, reporting through the UI. Cancelling ctx
  // ends the turn at the next step (the stream, a tool, an approval
  // question) and returns an error carrying the context's error; what was
  // said so far stays in the history.
  virtual Result<void> Run(const Ctx& ctx, const std::string& userInput) = 0;
  // Switches to the server at url and saves the settings; no network I/O.
  virtual Result<void> SetBackend(const std::string& url) = 0;
  // Switches to model and saves the settings, then asks the server for its
  // context window under ctx; when ctx ends first the switch stands and the
  // old window stays.
  virtual Result<void> SetModel(const Ctx& ctx, const std::string& model) = 0;

  // The saved conversations of the workspace, newest first. An agent that
  // keeps none has none.
  virtual std::vector<SessionInfo> Sessions() { return {}; }
  // Replaces the conversation by the saved one at path (the current one
  // stays saved); later messages go to that file. Prints where it left off.
  virtual Result<void> Resume(const std::string& path) {
    (void)path;
    return Fail("conversations are not saved");
  }
  // What /undo would put back; an error when there is nothing to undo.
  virtual Result<UndoPlan> PlanUndo() { return Fail("nothing to undo"); }
  // Puts back the files of plan whose Restore is set, records the undo and
  // tells the model. Returns one line saying what was done.
  virtual Result<std::string> Undo(const UndoPlan& plan) {
    (void)plan;
    return Fail("nothing to undo");
  }
  // Why the latest warm start (asking the server to load the model before
  // the first answer needs it) failed; nothing when it worked, is still
  // running, was cancelled by a switch, or the server offers no loading.
  // Never blocks.
  virtual std::optional<Error> WarmStartError() { return std::nullopt; }
};

}  // namespace nimbrel::api
