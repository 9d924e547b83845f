// Opening beneath a held directory against a real tree full of hostile links
// (to the outside, to "/", to the parent, chains, dangling, loops): whatever
// the relative path, openat2 and the element-by-element fallback agree, and
// an opened file is exactly what realpath finds for a path with no link on
// the way, which lies inside the root; a path that realpath shows to be
// link-free, existing and without ".." is never refused.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/beneath_posix.h"
#include "base/fs_path.h"

namespace {

namespace fs = std::filesystem;

std::string gBase;
void removeTree() {
  std::error_code ec;
  if (!gBase.empty()) fs::remove_all(gBase, ec);
}

struct tree {
  std::string root;
  int rootFd = -1;
};

const tree& theTree() {
  static const tree t = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    gBase = nimbrel::RealPath(tmpl);
    std::atexit(removeTree);
    tree out;
    out.root = gBase + "/ws";
    fs::create_directories(out.root + "/a/b");
    fs::create_directories(gBase + "/outside");
    for (const std::string f : {"/a/f", "/a/b/g", "/top"}) {
      if (!nimbrel::WriteFileAtomic(out.root + f, "x")) std::abort();
    }
    const std::pair<const char*, std::string> links[] = {
        {"lin", "a/b"},
        {"a/lup", ".."},
        {"lout", "../outside"},
        {"lroot", "/"},
        {"lself", "."},
        {"dangling", "nowhere"},
        {"lloop1", "lloop2"},
        {"lloop2", "lloop1"},
        {"a/lf", "f"},
        {"labs", out.root + "/a"},
        {"lproc", "/proc/self/root"},
    };
    for (const auto& [at, target] : links) {
      if (::symlink(target.c_str(), (out.root + "/" + at).c_str()) != 0) std::abort();
    }
    out.rootFd = ::open(out.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.rootFd < 0) std::abort();
    return out;
  }();
  return t;
}

bool hasDotDot(const std::string& in) {
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t next = in.find('/', pos);
    if (next == std::string::npos) next = in.size();
    if (in.compare(pos, next - pos, "..") == 0 && next - pos == 2) return true;
    pos = next + 1;
  }
  return false;
}

std::string fdPath(int fd) {
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0) std::abort();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  const tree& t = theTree();
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto viaKernel = nimbrel::OpenBeneath(t.rootFd, in, O_PATH, 0, in);
  auto byElements = nimbrel::OpenBeneathByElements(t.rootFd, in, O_PATH, 0, in);
  if (viaKernel.has_value() != byElements.has_value()) std::abort();

  const std::string joined = nimbrel::CleanPath(t.root + "/" + in);
  const std::string real = nimbrel::RealPath(joined);
  const bool linkFree = in.find('\0') == std::string::npos && !hasDotDot(in) &&
                        !in.starts_with('/') && !real.empty() && real == joined &&
                        in.size() < PATH_MAX &&
                        (!(in.ends_with('/') || in.ends_with("/.")) || fs::is_directory(real));
  if (!viaKernel) {
    if (linkFree) std::abort();  // refused though nothing on the way is a link
    return 0;
  }
  // Opened: the very file the link-free path names, inside the root.
  if (!linkFree) std::abort();
  const std::string opened = fdPath(viaKernel->get());
  if (opened != real || !nimbrel::PathInside(opened, t.root)) std::abort();
  struct stat a {
  }, b{};
  if (::fstat(viaKernel->get(), &a) != 0 || ::fstat(byElements->get(), &b) != 0) std::abort();
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) std::abort();
  return 0;
}
