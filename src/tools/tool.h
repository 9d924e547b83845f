#pragma once
// Tool is one capability the model may call: a name, a description and a JSON
// schema sent to the model unchanged, a read-only flag, and Execute, which
// takes the model's raw JSON arguments and returns a text for the model.
// Aliaser, Previewer and QuietResult are optional extras a tool may also
// implement; callers ask for them with dynamic_cast.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::tools {

// What Execute returns: both parts may be present (partial output together
// with an error, as the command and tree tools return).
struct ToolOutput {
  std::string Text;
  std::optional<Error> Err;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  virtual ToolOutput Execute(const Ctx& ctx, const std::string& args) = 0;
  virtual std::string Name() const = 0;
  virtual bool ReadOnly() const = 0;
  virtual std::string Schema() const = 0;
};

class Aliaser {
 public:
  virtual ~Aliaser() = default;
  virtual std::vector<std::string> Aliases() const = 0;
};

class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual Result<std::string> Preview(const Ctx& ctx, const std::string& args) = 0;
};

// FileCheckpointer is told around each change a tool makes to a file, so the
// change can be undone later. abs is the resolved path inside the workspace.
// When BeforeChange fails the tool leaves the file alone and reports the error.
class FileCheckpointer {
 public:
  virtual ~FileCheckpointer() = default;
  virtual Result<void> BeforeChange(const std::string& abs) = 0;
  virtual void AfterChange(const std::string& abs) = 0;
};

class QuietResult {
 public:
  virtual ~QuietResult() = default;
  // True when the console shows a one-line summary of a successful result.
  virtual bool IsQuiet() const = 0;
};

}  // namespace nimbrel::tools
