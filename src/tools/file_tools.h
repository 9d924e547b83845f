#pragma once
// The four tools that give the model single files and directories of the
// workspace: read_file returns a text file, list_dir lists a directory,
// write_file creates or replaces a file and edit_file replaces one exact piece
// of text. Every path goes through Workspace::Resolve. The two that change
// files are not read-only and preview their change as a line diff; they
// replace a file through a temporary file, so a failed write never loses the
// old content.

#include <memory>
#include <string>

#include "tools/tool.h"
#include "tools/workspace.h"

namespace nimbrel::tools {

// Largest part of a file that read_file returns; longer files are cut off.
inline constexpr size_t kReadLimit = 262144;
// Largest file that write_file and edit_file produce.
inline constexpr size_t kWriteLimit = 4194304;

class ReadFile final : public Tool, public QuietResult {
 public:
  explicit ReadFile(std::shared_ptr<const Workspace> ws) : WS(std::move(ws)) {}
  std::string Description() const override;
  // The file's text (invalid UTF-8 replaced by U+FFFD), its first kReadLimit
  // bytes and "\n... [truncated]" when longer, or "binary file".
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "read_file"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  bool IsQuiet() const override { return true; }

  std::shared_ptr<const Workspace> WS;
};

class ListDir final : public Tool {
 public:
  explicit ListDir(std::shared_ptr<const Workspace> ws) : WS(std::move(ws)) {}
  std::string Description() const override;
  // Entry names sorted in byte order, directories with a trailing "/", one a
  // line; "(empty directory)" when there are none.
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "list_dir"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;

  std::shared_ptr<const Workspace> WS;
};

class WriteFile final : public Tool, public Previewer {
 public:
  explicit WriteFile(std::shared_ptr<const Workspace> ws) : WS(std::move(ws)) {}
  std::string Description() const override;
  // Creates missing parent directories and replaces the file's content.
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "write_file"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;
  // The line diff from the current content (empty when unreadable) to the new.
  Result<std::string> Preview(const Ctx& ctx, const std::string& args) override;

  std::shared_ptr<const Workspace> WS;
  // Told before and after the file changes; may be null.
  FileCheckpointer* Checkpoints = nullptr;
};

class EditFile final : public Tool, public Previewer {
 public:
  explicit EditFile(std::shared_ptr<const Workspace> ws) : WS(std::move(ws)) {}
  std::string Description() const override;
  // Re-reads the file and replaces the one occurrence of old_string, so a
  // change made between preview and approval is taken into account.
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "edit_file"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;
  Result<std::string> Preview(const Ctx& ctx, const std::string& args) override;

  std::shared_ptr<const Workspace> WS;
  // Told before and after the file changes; may be null.
  FileCheckpointer* Checkpoints = nullptr;
};

}  // namespace nimbrel::tools
