#include "shell/history.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "base/json_read.h"
#include "config/global.h"

namespace nimbrel::shell {

namespace {

// How often an appender reopens a file that a trim keeps replacing before it
// gives up; each round means another program rewrote the file meanwhile.
constexpr int kReopenTries = 50;

// The directory part of path, or "" when it has none.
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(0, slash);
}

// Takes or changes the flock on fd. It lasts until the descriptor is closed,
// so callers never unlock by hand. Changing shared to exclusive is not atomic
// on Linux: another holder may act in between, so callers check again what
// they saw before.
Result<void> lockFile(int fd, int op, const std::string& path) {
  // A signal handler installed without SA_RESTART may cut the wait short.
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("flock", path, errno));
  }
  return {};
}

// True while fd is still the file at path: a trim renames a new file over
// it, after which writes to fd would be lost with the old file.
bool stillAt(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The last maxBytes of the file at most, from the start of a line. A line cut
// by the start of that window is left out; so is an unfinished last line
// (one another program is writing).
Result<std::string> readTail(int fd, size_t maxBytes, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  const size_t size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  const size_t start = size > maxBytes ? size - maxBytes : 0;
  std::string out(size - start, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (start > 0) {
    // The window began inside a line: the byte before it tells.
    char before = '\n';
    if (::pread(fd, &before, 1, static_cast<off_t>(start - 1)) != 1) before = '\0';
    if (before != '\n') {
      const size_t nl = out.find('\n');
      out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    }
  }
  const size_t last = out.find_last_of('\n');
  out.resize(last == std::string::npos ? 0 : last + 1);
  return out;
}

// The lines of text, which ends with a newline or is empty; the newline is
// not part of a line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string stamp(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

// Opens the file for appending, creating it (and its directories) when
// missing, and takes the shared lock on the file that is at path now.
Result<UniqueFd> openForAppend(const std::string& path) {
  bool madeDirs = false;
  for (int tries = 0; tries < kReopenTries; ++tries) {
    // O_RDWR, not O_WRONLY: a trim reads the file through the same descriptor.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ENOENT && !madeDirs && !dirOf(path).empty()) {
        madeDirs = true;
        if (auto ok = MakeDirs(dirOf(path), 0700); !ok) return Fail(ok.error());
        continue;
      }
      return Fail(ErrnoError("open", path, err));
    }
    if (auto ok = lockFile(fd.get(), LOCK_SH, path); !ok) return Fail(ok.error());
    if (stillAt(fd.get(), path)) return fd;
  }
  return Fail(Errorf("open {}: replaced too often while waiting for it", path));
}

}  // namespace

std::optional<HistoryEntry> ParseHistoryLine(std::string_view line) {
  auto doc = json::ParseDocument(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  HistoryEntry e;
  bool hasText = false;
  for (const auto& [key, val] : doc->items()) {
    std::string* field = nullptr;
    if (json::KeyMatches(key, "time")) {
      field = &e.Time;
    } else if (json::KeyMatches(key, "root")) {
      field = &e.Root;
    } else if (json::KeyMatches(key, "text")) {
      field = &e.Text;
      hasText = val.is_string();
    }
    if (field == nullptr) continue;
    if (!val.is_string()) return std::nullopt;
    *field = val.get<std::string>();
  }
  if (!hasText) return std::nullopt;
  return e;
}

Result<std::string> HistoryPath(const Environment& env) {
  if (auto file = env.Lookup("NIMBREL_HISTORY_FILE")) return *file;
  if (const std::string xdg = env.Get("XDG_STATE_HOME"); !xdg.empty()) {
    return JoinPath({xdg, "nimbrel", "history.jsonl"});
  }
  auto home = config::HomeDir();
  if (!home) return Fail(home.error());
  return JoinPath({*home, ".local", "state", "nimbrel", "history.jsonl"});
}

History::History(std::string path, std::string root, HistoryLimits limits)
    : path_(std::move(path)), root_(std::move(root)), limits_(limits) {}

Result<void> History::Add(std::string_view text) {
  if (!Enabled() || text.empty()) return {};
  json::Ordered obj = json::Ordered::object();
  obj["time"] = stamp(Now());
  obj["root"] = root_;
  obj["text"] = std::string(text);
  std::string line = json::Compact(obj) + "\n";

  auto fd = openForAppend(path_);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", path_, errno));
  if (st.st_size > 0) {
    // A line left unfinished (a full disk, a crash) would swallow this entry
    // into one damaged line; start on a line of its own instead. Another
    // program's append seen half done costs only an empty line, skipped.
    char last = '\n';
    if (::pread(fd->get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  // One write: with O_APPEND the kernel puts the whole entry at the end in
  // one piece, whatever other programs append at the same moment.
  ssize_t n;
  do {
    n = ::write(fd->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoError("write", path_, errno));
  if (static_cast<size_t>(n) != line.size()) {
    return Fail(ErrnoError("write", path_, ENOSPC));
  }
  const size_t size = static_cast<size_t>(st.st_size) + line.size();
  if (size < limits_.CheckBytes) return {};
  // Only the exclusive lock may trim; the shared one turns into it.
  if (auto ok = lockFile(fd->get(), LOCK_EX, path_); !ok) return Fail(ok.error());
  return trimIfLarge(fd->get(), size);
}

Result<void> History::trimIfLarge(int fd, size_t sizeSeen) {
  // Another program may have trimmed while this one waited for the lock.
  if (!stillAt(fd, path_)) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path_, errno));
  const size_t size = std::max(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), sizeSeen);
  const size_t window = limits_.MaxBytes + limits_.MaxBytes / 4;
  auto text = readTail(fd, window, path_);
  if (!text) return Fail(text.error());
  const size_t lines = static_cast<size_t>(std::count(text->begin(), text->end(), '\n'));
  if (lines <= limits_.MaxEntries + limits_.MaxEntries / 10 && size <= window) return {};

  // Keep the newest lines: MaxEntries entries at most and MaxBytes at most.
  // Lines are kept as they are; a damaged one among them stays, skipped on
  // reading as before, and counts toward the bytes only.
  const std::vector<std::string_view> all = splitLines(*text);
  size_t keptBytes = 0, entries = 0, from = all.size();
  while (from > 0 && entries < limits_.MaxEntries) {
    const std::string_view l = all[from - 1];
    if (keptBytes + l.size() + 1 > limits_.MaxBytes) break;
    keptBytes += l.size() + 1;
    if (ParseHistoryLine(l)) ++entries;
    --from;
  }
  std::string kept;
  kept.reserve(keptBytes);
  for (size_t i = from; i < all.size(); ++i) {
    kept.append(all[i]);
    kept += '\n';
  }
  // The rename replaces the file under the exclusive lock; appenders that
  // wait for it find it replaced and reopen.
  return WriteFileAtomic(path_, kept, 0600);
}

Result<std::vector<HistoryEntry>> History::ReadAll() const {
  std::vector<HistoryEntry> out;
  if (!Enabled()) return out;
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return out;
    return Fail(ErrnoError("open", path_, errno));
  }
  // Shared: appends go on beside it, a trim waits (and it for a trim).
  if (auto ok = lockFile(fd.get(), LOCK_SH, path_); !ok) return Fail(ok.error());
  auto text = readTail(fd.get(), limits_.MaxBytes, path_);
  if (!text) return Fail(text.error());
  for (const std::string_view line : splitLines(*text)) {
    if (auto e = ParseHistoryLine(line)) out.push_back(std::move(*e));
  }
  if (out.size() > limits_.MaxEntries) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limits_.MaxEntries));
  }
  return out;
}

std::vector<std::string> History::Entries() const {
  std::vector<std::string> out;
  auto all = ReadAll();
  if (!all) return out;
  for (HistoryEntry& e : *all) {
    if (e.Root != root_) continue;
    if (!out.empty() && out.back() == e.Text) continue;
    out.push_back(std::move(e.Text));
  }
  return out;
}

}  // namespace nimbrel::shell
