#pragma once
// What the tool tests share: a tool's output as two texts, and a workspace
// in a fresh temporary directory. Header only, as it needs the tools library
// that the support library does not link.

#include <memory>
#include <string>

#include "base/context.h"
#include "support/temp_dir.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace nimbrel::testing {

// A tool's output: its text and its error's text ("" when there was none).
struct Outcome {
  std::string text;
  std::string err;
};

inline Outcome RunTool(tools::Tool& tool, const std::string& args,
                       const Ctx& ctx = Context::Background()) {
  tools::ToolOutput out = tool.Execute(ctx, args);
  return {out.Text, out.Err ? out.Err->Message() : ""};
}

// A workspace rooted in a fresh temporary directory, removed after the test.
struct TempWorkspace {
  TempDir dir_;
  std::shared_ptr<tools::Workspace> ws_ = *tools::Workspace::New(dir_.path());
};

}  // namespace nimbrel::testing
