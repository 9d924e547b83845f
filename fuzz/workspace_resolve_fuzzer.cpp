// Resolve against a real tree full of links (inside, outside, to "/", to the
// parent, chains, dangling, loops): whatever the input, the result is an
// error or an absolute clean path inside the real root whose existing part
// holds no link.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tools/workspace.h"

namespace {

namespace fs = std::filesystem;

// One directory tree shared by every input: base is the real path of the temporary directory and
// root is its "ws" child. ws opens root directly, and viaLink opens it through the "wslink" link,
// yet both are checked against the same physical root.
struct tree {
  std::string base, root;
  std::shared_ptr<nimbrel::tools::Workspace> ws;
  std::shared_ptr<nimbrel::tools::Workspace> viaLink;
};

// The fully resolved path, or empty when realpath fails (missing, dangling or looping path); its
// malloc'd buffer is freed either way.
std::string realOf(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : "";
  std::free(r);
  return out;
}

// Global because the atexit handler takes no arguments.
std::string gBase;
void removeTree() {
  std::error_code ec;
  if (!gBase.empty()) fs::remove_all(gBase, ec);
}

// A function-local static, so the tree is built once and reused by every later input.
const tree& theTree() {
  static const tree t = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    tree out;
    // Taken through realpath so that prefix checks compare like with like even when TMPDIR itself
    // passes through a link.
    out.base = realOf(tmpl);
    gBase = out.base;
    std::atexit(removeTree);
    out.root = out.base + "/ws";
    fs::create_directories(out.root + "/a");
    fs::create_directories(out.root + "/d/inner");
    fs::create_directories(out.base + "/outside");
    // "wsx" shares the text prefix "ws", so a result there fails the root + "/" test rather than
    // passing a bare prefix match.
    fs::create_directories(out.base + "/wsx");
    const std::pair<const char*, std::string> links[] = {
        {"lin", "d/inner"},
        {"labs", out.root + "/d"},
        {"d/lx", "../a"},
        {"d/lesc", "../../outside"},
        {"lout", "../outside"},
        {"lpre", "../wsx"},
        {"lroot", "/"},
        {"lparent", ".."},
        {"lchain1", "lchain2"},
        {"lchain2", "d"},
        {"lself", "."},
        {"dangling", "nowhere"},
        {"lloop1", "lloop2"},
        {"lloop2", "lloop1"},
        {"lcout", out.base + "/outside"},
    };
    // Relative targets count from the link's own directory: "d/lx" -> "../a" reaches ws/a.
    for (const auto& [at, target] : links) {
      if (::symlink(target.c_str(), (out.root + "/" + at).c_str()) != 0) std::abort();
    }
    if (::symlink("ws", (out.base + "/wslink").c_str()) != 0) std::abort();
    out.ws = *nimbrel::tools::Workspace::New(out.root);
    out.viaLink = *nimbrel::tools::Workspace::New(out.base + "/wslink");
    return out;
  }();
  return t;
}

// A failed Resolve is accepted. Otherwise the path must be absolute, lexically normal and under
// root. Then it walks up to the deepest part that exists, e.g. root/a/new/f stops at root/a, and
// that part must equal its own real path, so it holds no link.
void check(const nimbrel::tools::Workspace& ws, const std::string& root, const std::string& in) {
  auto got = ws.Resolve(in);
  if (!got) return;
  const std::string& p = *got;
  if (p.empty() || p.front() != '/') std::abort();
  if (fs::path(p).lexically_normal().string() != p) std::abort();
  if (p != root && !p.starts_with(root + "/")) std::abort();
  fs::path existing(p);
  while (realOf(existing.string()).empty()) existing = existing.parent_path();
  if (realOf(existing.string()) != existing.string()) std::abort();
  const std::string physical = realOf(existing.string());
  if (physical != root && !physical.starts_with(root + "/")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Longer inputs are skipped.
  if (size > 512) return 0;
  const tree& t = theTree();
  const std::string in(reinterpret_cast<const char*>(data), size);
  check(*t.ws, t.root, in);
  check(*t.viaLink, t.root, in);
  return 0;
}
