/*
 * Scoped test helpers. TempDir creates a unique directory with mkdtemp and deletes it recursively
 * on destruction. ScopedChdir and ScopedEnv save the working directory or a variable's value when
 * constructed and restore it in their destructors.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace nimbrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the trailing X's in place, so the template
  // must sit in a writable, NUL-terminated buffer.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nimbrel-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The constructor throws rather than leaving an object without a directory.
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Errors go into ec instead of being thrown, because a destructor must not throw; if the walk
  // fails, the code goes straight on to remove_all.
  std::error_code ec;
  // Restore search permission first: tests may take it away to provoke errors.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to directories are skipped, so no permissions outside the tree are changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  const fs::path p = fs::path(path_) / rel;
  // Missing parents are created, both a and a/b for "a/b/c.txt". The stream truncates, so writing
  // to an existing file replaces its contents.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p.string();
}

std::string TempDir::Read(const std::string& rel) const {
  std::ifstream in(fs::path(path_) / rel, std::ios::binary);
  // A missing or unreadable file gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The old directory is saved before the change. If the change throws, the object is never
// constructed and nothing is restored.
ScopedChdir::ScopedChdir(const std::string& dir) : old_(fs::current_path().string()) {
  fs::current_path(dir);
}
ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the old directory has gone.
  fs::current_path(old_, ec);
}

// A null value unsets the variable for the object's lifetime. The earlier value is copied into
// old_, because a later setenv may invalidate the pointer getenv returned.
ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) {
    had_ = true;
    old_ = v;
  }
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
ScopedEnv::~ScopedEnv() {
  // A variable that was set but empty counts as present and is set back to empty.
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace nimbrel::testing
