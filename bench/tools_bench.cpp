// Runs the tree, name search and content search tools from the command line,
// so that bench/search_vs_grep.sh can time them side by side with tree(1),
// find(1), grep(1) and rg(1) on the same directories:
//
//   tools_bench search '{"query":"text"}' DIR...
//   tools_bench find '{"name":"text"}' DIR...
//   tools_bench print_tree '{"path":"."}' DIR...
//   tools_bench tree-full DIR...     (the whole drawing, without the output budget)
//
// Each DIR is taken as a workspace in turn; the tool's text goes to standard
// output. The exit status is 1 when a tool returned an error.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/find.h"
#include "tools/print_tree.h"
#include "tools/search.h"
#include "tools/workspace.h"

namespace {

using namespace nimbrel;
using namespace nimbrel::tools;

int usage() {
  std::fputs(
      "usage: tools_bench search|find|print_tree JSON DIR...\n"
      "       tools_bench tree-full DIR...\n",
      stderr);
  return 2;
}

void emit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view tool = argv[1];
  int status = 0;
  if (tool == "tree-full") {
    for (int i = 2; i < argc; ++i) {
      treeWalker w;
      w.budget = SIZE_MAX;
      std::string out = ".\n";
      if (auto err = w.walk(Context::Background(), out, argv[i], "", 1)) status = 1;
      emit(out);
    }
    return status;
  }
  if (argc < 4) return usage();
  const std::string args = argv[2];
  for (int i = 3; i < argc; ++i) {
    auto ws = Workspace::New(argv[i]);
    if (!ws) {
      std::fprintf(stderr, "workspace: %s\n", ws.error().Message().c_str());
      return 1;
    }
    std::unique_ptr<Tool> t;
    if (tool == "search") {
      t = std::make_unique<Search>(*ws);
    } else if (tool == "find") {
      t = std::make_unique<Find>(*ws);
    } else if (tool == "print_tree") {
      t = std::make_unique<PrintTree>(*ws);
    } else {
      return usage();
    }
    ToolOutput out = t->Execute(Context::Background(), args);
    emit(out.Text);
    if (out.Err) {
      std::fprintf(stderr, "error: %s\n", out.Err->Message().c_str());
      status = 1;
    }
  }
  return status;
}
