/*
 * Records a conversation as a journal of one JSON object per line in the workspace's sessions
 * folder, and reads such journals back. Journal appends the header, messages, compactions, usage,
 * file checkpoints and undo marks, syncing each line to disk. parse replays the lines in order
 * into a Loaded state, counting damaged lines in Skipped instead of failing. A file's bytes before
 * a change go into a BlobStore folder beside the journal under a content name. Journal keeps
 * turn_, changes_ and commandTurns_ by the same rules parse uses to rebuild them, so Reopen can go
 * on appending from a Loaded state.
 */
#include "session/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>
#include <random>

#include "backend/ollama.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_scan.h"

namespace nimbrel::session {

namespace {

// Journals end in kSuffix; a journal's blob folder swaps it for kBlobSuffix, so "x.jsonl" keeps
// its contents in "x.files".
constexpr std::string_view kSuffix = ".jsonl";
constexpr std::string_view kBlobSuffix = ".files";
// Deeper nesting than this in a journal line is damage, not conversation.
constexpr size_t kMaxDepth = 512;

std::string q(std::string_view s) { return json::QuoteString(s); }

// UTC to the whole second; any fraction of a second is dropped.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An absent file is written with no mode or blob, the shape decodeState accepts when exists is
// false.
std::string stateJson(const FileState& s) {
  if (!s.Exists) return "{\"exists\":false}";
  return fmt::format("{{\"exists\":true,\"mode\":{},\"blob\":{}}}", s.Mode, q(s.Blob));
}

// ---- reading ----------------------------------------------------------------

// The members of one JSON object, each value as written. Later members win.
using fields = std::map<std::string, std::string_view, std::less<>>;

// Splits the object text (already checked by the scanner) into its members;
// false when it is not an object.
bool membersOf(std::string_view text, fields& out) {
  // Each value is a slice of text, so the map's views stay valid only while text does; map
  // assignment lets a repeated key's later value win.
  json::Cursor c(text);
  if (c.Peek() != '{') return false;
  (void)c.Members([&](std::string_view key) -> Result<void> {
    std::string k(key);
    out[k] = c.Skip();
    return {};
  });
  return true;
}

// Only a JSON string qualifies; a number or null under the key gives false. The unescaped text is
// copied out of scratch.
bool str(const fields& f, std::string_view key, std::string& out) {
  const auto it = f.find(key);
  if (it == f.end()) return false;
  json::Cursor c(it->second);
  if (c.Peek() != '"') return false;
  std::string scratch;
  out = std::string(c.String(scratch));
  return true;
}

// The whole value must be read: "1.0" or "1e3" stop from_chars early and fail.
bool integer(const fields& f, std::string_view key, int64_t& out) {
  const auto it = f.find(key);
  if (it == f.end()) return false;
  const std::string_view v = it->second;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// Only the exact literals true and false count.
bool boolean(const fields& f, std::string_view key, bool& out) {
  const auto it = f.find(key);
  if (it == f.end()) return false;
  if (it->second != "true" && it->second != "false") return false;
  out = it->second == "true";
  return true;
}

// A message in the form sent to the server. Tool-call arguments are kept
// exactly as written, so the next request carries the same bytes.
bool decodeMessage(std::string_view text, backend::Message& m) {
  // role and content must both be strings, so a null content rejects the message; tool_name is
  // optional but must be a string when present.
  fields f;
  if (!membersOf(text, f)) return false;
  if (!str(f, "role", m.Role) || !str(f, "content", m.Content)) return false;
  if (f.contains("tool_name") && !str(f, "tool_name", m.ToolName)) return false;
  const auto calls = f.find("tool_calls");
  if (calls == f.end()) return true;
  json::Cursor c(calls->second);
  if (c.Peek() != '[') return false;
  bool ok = true;
  (void)c.Elements([&]() -> Result<void> {
    const std::string_view element = c.Skip();
    fields call, fn;
    backend::ToolCall tc;
    if (!membersOf(element, call) || !call.contains("function") ||
        !membersOf(call["function"], fn) || !str(fn, "name", tc.Name)) {
      ok = false;
      return {};
    }
    // Absent or null arguments leave the call's Arguments at its default; anything else keeps its
    // raw bytes.
    if (const auto args = fn.find("arguments"); args != fn.end() && args->second != "null") {
      tc.Arguments = std::string(args->second);
    }
    m.ToolCalls.push_back(std::move(tc));
    return {};
  });
  return ok;
}

// The server's ids of a message's tool calls ("call_ids" beside the message,
// written only when the server named its calls): restored so that a resumed
// conversation sends the same ids. A list that does not match the calls is
// damage.
bool decodeCallIDs(const fields& f, backend::Message& m) {
  // No call_ids member is fine; one that is present must be an array of strings, one per call.
  const auto ids = f.find("call_ids");
  if (ids == f.end()) return true;
  json::Cursor c(ids->second);
  if (c.Peek() != '[') return false;
  std::vector<std::string> out;
  bool ok = true;
  (void)c.Elements([&]() -> Result<void> {
    if (c.Peek() != '"') {
      ok = false;
      (void)c.Skip();
      return {};
    }
    std::string scratch;
    out.emplace_back(c.String(scratch));
    return {};
  });
  // Example: two tool calls with one id is damage, and no id is set.
  if (!ok || out.size() != m.ToolCalls.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) m.ToolCalls[i].ID = std::move(out[i]);
  return true;
}

bool decodeState(std::string_view text, FileState& s) {
  fields f;
  if (!membersOf(text, f) || !boolean(f, "exists", s.Exists)) return false;
  if (!s.Exists) return true;
  int64_t mode = 0;
  // Only the permission, setuid, setgid and sticky bits are accepted, the same bits StateOf keeps.
  if (!integer(f, "mode", mode) || mode < 0 || mode > 07777 || !str(f, "blob", s.Blob)) {
    return false;
  }
  s.Mode = static_cast<uint32_t>(mode);
  return true;
}

// Only the last group is checked, so a turn number that comes back after another turn starts a new
// group.
TurnChanges& turnOf(std::vector<TurnChanges>& changes, int64_t turn) {
  if (changes.empty() || changes.back().Turn != turn) changes.push_back(TurnChanges{turn, {}, {}});
  return changes.back();
}

FileChange* findChange(TurnChanges& t, const std::string& rel) {
  for (FileChange& c : t.Files) {
    if (c.Path == rel) return &c;
  }
  return nullptr;
}

// Applies one line to the state; false when the line is damaged.
bool applyLine(std::string_view line, bool first, Loaded& out, bool summaryOnly) {
  // The depth limit rejects over-nested lines before any member is looked at.
  json::Scanner scanner(kMaxDepth);
  if (scanner.Scan(line, true) != json::Scanner::Step::kValue) return false;
  // Only blanks may follow the value; any other trailing byte makes the line damaged.
  for (size_t i = scanner.ValueEnd(); i < line.size(); ++i) {
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
  }
  fields f;
  std::string type;
  if (!membersOf(line, f) || !str(f, "type", type)) return false;

  if (type == "session") {
    // A header anywhere but the first non-blank line is damage.
    if (!first) return false;
    Header& h = out.Head;
    if (!integer(f, "version", h.Version)) return false;
    // The remaining header fields are optional; a missing or non-string one is left as it was.
    str(f, "started", h.Started);
    str(f, "model", h.Model);
    str(f, "server", h.Server);
    str(f, "root", h.Root);
    out.HasHeader = true;
    return true;
  }
  if (type == "message") {
    const auto raw = f.find("message");
    backend::Message m;
    if (raw == f.end() || !decodeMessage(raw->second, m) || !decodeCallIDs(f, m)) return false;
    bool prompt = false;
    boolean(f, "prompt", prompt);
    if (prompt) {
      // Prompts counts prompt messages; the first one's text is kept for listings.
      if (++out.Prompts == 1) out.FirstPrompt = m.Content;
    } else if (m.Role == backend::RoleTool && m.ToolName == "run_bash") {
      // Records the prompt count once per turn that ran a command, the same rule Journal::Message
      // follows.
      if (out.CommandTurns.empty() || out.CommandTurns.back() != out.Prompts) {
        out.CommandTurns.push_back(out.Prompts);
      }
    }
    if (!summaryOnly) out.Messages.push_back(std::move(m));
    return true;
  }
  if (type == "compaction") {
    int64_t from = 0, to = 0;
    const auto raw = f.find("summary");
    backend::Message summary;
    if (!integer(f, "from", from) || !integer(f, "to", to) || raw == f.end() ||
        !decodeMessage(raw->second, summary)) {
      return false;
    }
    // In summary mode Messages stays empty, so the range check below could never pass; the line is
    // only validated.
    if (summaryOnly) return true;
    // Example: with 10 messages, from 2 and to 6 replace messages 2 to 5 by the summary, leaving
    // 7; the token count is zeroed until the next usage line.
    if (from < 0 || to < from || static_cast<uint64_t>(to) > out.Messages.size()) return false;
    auto begin = out.Messages.begin();
    out.Messages.erase(begin + from, begin + to);
    out.Messages.insert(out.Messages.begin() + from, std::move(summary));
    out.LastPromptTokens = 0;
    return true;
  }
  if (type == "usage") {
    int64_t prompt = 0;
    if (!integer(f, "prompt_tokens", prompt)) return false;
    out.LastPromptTokens = prompt;
    return true;
  }
  if (type == "checkpoint" || type == "changed") {
    int64_t turn = 0;
    std::string path;
    FileState st;
    const auto raw = f.find("state");
    if (!integer(f, "turn", turn) || !str(f, "path", path) || raw == f.end() ||
        !decodeState(raw->second, st)) {
      return false;
    }
    if (summaryOnly) return true;
    TurnChanges& t = turnOf(out.Changes, turn);
    FileChange* c = findChange(t, path);
    if (type == "checkpoint") {
      // A second checkpoint for a path in the same turn is ignored, so the turn keeps its first
      // before-state; After starts equal to Before.
      if (c == nullptr) t.Files.push_back(FileChange{path, st, st});
    } else if (c != nullptr) {
      c->After = st;
    } else {
      // A changed line without an earlier checkpoint for that path in the turn is damage.
      return false;
    }
    return true;
  }
  if (type == "undo") {
    int64_t turn = 0;
    if (!integer(f, "turn", turn)) return false;
    for (TurnChanges& t : out.Changes) {
      // Every group with that turn number is marked.
      if (t.Turn == turn) t.Undone = true;
    }
    return true;
  }
  // A kind of line this version does not know is damage only if the header
  // did not announce a newer format, which is refused before this point.
  return false;
}

// Splits text on line feeds; a final line without one still counts and clears EndsWithNewline.
// Blank lines are skipped and do not use up the first-line slot.
Result<Loaded> parse(std::string_view text, std::string_view name, bool summaryOnly) {
  Loaded out;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.EndsWithNewline = false;
      nl = text.size();
    }
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (!applyLine(line, first, out, summaryOnly)) ++out.Skipped;
    // A newer header fails the whole load at once rather than reading its lines as damage.
    if (first && out.HasHeader && out.Head.Version > kFormatVersion) {
      return Fail(Errorf(
          "session {} was written by a newer version of nimbrel (format {}); this version reads "
          "format {} and older",
          name, out.Head.Version, kFormatVersion));
    }
    first = false;
  }
  return out;
}

// FNV-1a with the 64-bit prime; the caller picks the starting value.
uint64_t fnv1a(std::string_view bytes, uint64_t hash) {
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Retries short writes and EINTR until every byte is written.
Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", "journal", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the sessions folder private and keeps it out of version control.
Result<void> prepareDir(const std::string& dir) {
  // The chmod result is not checked; a failure there does not stop the journal.
  if (auto made = MakeDirs(dir, 0700); !made) return made;
  ::chmod(dir.c_str(), 0700);  // an older folder may have been made wider
  const std::string ignore = dir + "/.gitignore";
  // The ".gitignore" holding "*" is written only when absent, so an existing one is left as it is.
  if (::access(ignore.c_str(), F_OK) != 0) {
    if (auto w = WriteFileAtomic(ignore, "*\n", 0600); !w) return w;
  }
  return {};
}

std::string blobDirOf(const std::string& journalPath) {
  std::string base = journalPath;
  if (base.ends_with(kSuffix)) base.resize(base.size() - kSuffix.size());
  return base + std::string(kBlobSuffix);
}

// The session files of a folder sorted by name, which sorts them by start.
std::vector<std::string> sessionFiles(const std::string& dir) {
  // Names start with the UTC start time as YYYYMMDD-HHMMSS, so byte order is start order to the
  // second. A missing folder gives an empty list.
  std::vector<std::string> names;
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return names;
  for (const DirEntry& e : *entries) {
    if (e.type == EntryType::kFile && e.name.ends_with(kSuffix)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Depth first: children are removed before rmdir, and every failure is ignored.
void removeTree(const std::string& path) {
  Result<std::vector<DirEntry>> entries = ListDir(path);
  if (entries) {
    for (const DirEntry& e : *entries) {
      const std::string child = path + "/" + e.name;
      if (e.IsDir()) {
        removeTree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
  }
  ::rmdir(path.c_str());
}

}  // namespace

std::string SessionsDir(const std::string& root) { return root + "/.nimbrel/sessions"; }

Result<Loaded> ParseSession(std::string_view text, std::string_view name) {
  return parse(text, name, false);
}

Result<Loaded> LoadSession(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  // Errors name the journal by its base name, not its full path.
  const size_t slash = path.find_last_of('/');
  return parse(*text, slash == std::string::npos ? path : path.substr(slash + 1), false);
}

// Newest first; unreadable journals and ones in a newer format are left out, while damaged lines
// are only counted in Skipped.
std::vector<Summary> ListSessions(const std::string& root) {
  const std::string dir = SessionsDir(root);
  std::vector<std::string> names = sessionFiles(dir);
  std::vector<Summary> out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string path = dir + "/" + *it;
    Result<std::string> text = ReadFile(path);
    if (!text) continue;
    Result<Loaded> info = parse(*text, *it, true);
    if (!info) continue;
    out.push_back(Summary{path, std::move(*info)});
  }
  return out;
}

std::string NewestSession(const std::string& root) {
  const std::string dir = SessionsDir(root);
  std::vector<std::string> names = sessionFiles(dir);
  return names.empty() ? std::string() : dir + "/" + names.back();
}

// Example: 12 journals with keep 10 remove names[0] and names[1], the two oldest, with their blob
// folders.
void PruneSessions(const std::string& root, size_t keep) {
  const std::string dir = SessionsDir(root);
  std::vector<std::string> names = sessionFiles(dir);
  if (names.size() <= keep) return;
  for (size_t i = 0; i + keep < names.size(); ++i) {
    const std::string path = dir + "/" + names[i];
    ::unlink(path.c_str());
    removeTree(blobDirOf(path));
  }
}

// ---- BlobStore ----------------------------------------------------------------

std::string BlobStore::NameOf(std::string_view bytes) {
  // Two 64-bit FNV-1a hashes from different starting values and the length:
  // enough to tell apart the versions of a workspace's files.
  return fmt::format("{:016x}{:016x}-{}", fnv1a(bytes, 0xcbf29ce484222325ULL),
                     fnv1a(bytes, 0x84222325cbf29ce4ULL), bytes.size());
}

// Names come from the content, so bytes already stored are not written again.
Result<std::string> BlobStore::Put(std::string_view bytes) {
  std::string name = NameOf(bytes);
  const std::string path = dir_ + "/" + name;
  if (::access(path.c_str(), F_OK) == 0) return name;
  if (auto made = MakeDirs(dir_, 0700); !made) return Fail(made.error());
  if (auto w = WriteFileAtomic(path, bytes, 0600); !w) return Fail(w.error());
  return name;
}

Result<std::string> BlobStore::Get(const std::string& name) const {
  // A name with a slash or a leading dot is refused, which also rules out "..", so the read stays
  // inside dir_.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    return Fail(Errorf("invalid stored content name {}", q(name)));
  }
  return ReadFile(dir_ + "/" + name);
}

// ---- Journal ------------------------------------------------------------------

Journal::Journal(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), blobs_(blobDirOf(path_)) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

// The name joins the UTC second and 24 random bits; O_EXCL never opens an existing file, and
// attempts 0 to 15 retry on EEXIST, so at most 17 names are tried.
Result<std::unique_ptr<Journal>> Journal::Create(const std::string& root, Header head,
                                                 std::chrono::system_clock::time_point now) {
  const std::string dir = SessionsDir(root);
  if (auto ok = prepareDir(dir); !ok) return Fail(ok.error());
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::random_device random;
  // A name taken by another program in the same second is tried again.
  for (int attempt = 0;; ++attempt) {
    const std::string name =
        fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:06x}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, random() & 0xffffff, kSuffix);
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return Fail(ErrnoError("open", path, errno));
    }
    // Owned before the header is written, so a failed write still closes fd through the
    // destructor.
    std::unique_ptr<Journal> j(new Journal(path, fd));
    head.Started = rfc3339(now);
    const std::string line = fmt::format(
        "{{\"type\":\"session\",\"version\":{},\"started\":{},\"model\":{},\"server\":{},"
        "\"root\":{}}}",
        head.Version, q(head.Started), q(head.Model), q(head.Server), q(head.Root));
    if (auto w = j->writeLine(line); !w) return Fail(w.error());
    return j;
  }
}

// Restores the counters parse rebuilt; a journal whose last line has no line feed gets one before
// the next line.
Result<std::unique_ptr<Journal>> Journal::Reopen(const std::string& path, const Loaded& state) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::unique_ptr<Journal> j(new Journal(path, fd));
  j->needBreak_ = !state.EndsWithNewline;
  j->turn_ = state.Prompts;
  j->changes_ = state.Changes;
  j->commandTurns_ = state.CommandTurns;
  return j;
}

// After a failed write needBreak_ stays set, so any partial line is ended before the next one.
// EINVAL from fdatasync is not treated as an error.
Result<void> Journal::writeLine(std::string line) {
  if (needBreak_) line.insert(line.begin(), '\n');
  line += '\n';
  if (auto w = writeAll(fd_, line); !w) {
    needBreak_ = true;
    return w;
  }
  needBreak_ = false;
  // On disk before the program goes on: a crash right after loses nothing
  // that was recorded.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) return Fail(ErrnoError("sync", path_, errno));
  return {};
}

// When any call has an id, every call's id is written in order, empty ones as "", so decodeCallIDs
// finds one per call.
Result<void> Journal::Message(const backend::Message& m, bool prompt) {
  std::string line = "{\"type\":\"message\",";
  if (prompt) line += "\"prompt\":true,";
  // The message's own form has no place for the server's call ids, which
  // the results must carry back; kept beside it.
  if (std::any_of(m.ToolCalls.begin(), m.ToolCalls.end(),
                  [](const backend::ToolCall& c) { return !c.ID.empty(); })) {
    line += "\"call_ids\":[";
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      if (i > 0) line += ',';
      line += q(m.ToolCalls[i].ID);
    }
    line += "],";
  }
  line += "\"message\":";
  if (auto ok = backend::AppendMessage(line, m); !ok) return Fail(ok.error());
  line += '}';
  // turn_ and commandTurns_ move on before the write, even when the write then fails.
  if (prompt) ++turn_;
  if (!prompt && m.Role == backend::RoleTool && m.ToolName == "run_bash" &&
      (commandTurns_.empty() || commandTurns_.back() != turn_)) {
    commandTurns_.push_back(turn_);
  }
  return writeLine(std::move(line));
}

Result<void> Journal::Compaction(size_t from, size_t to, const backend::Message& summary) {
  std::string line =
      fmt::format("{{\"type\":\"compaction\",\"from\":{},\"to\":{},\"summary\":", from, to);
  if (auto ok = backend::AppendMessage(line, summary); !ok) return Fail(ok.error());
  line += '}';
  return writeLine(std::move(line));
}

Result<void> Journal::Usage(const backend::Usage& usage) {
  return writeLine(
      fmt::format("{{\"type\":\"usage\",\"prompt_tokens\":{},\"completion_tokens\":{}}}",
                  usage.PromptTokens, usage.CompletionTokens));
}

// A missing file is a default FileState; any other stat error fails. Only the low twelve mode bits
// are kept, and anything but a regular file fails with EISDIR.
Result<FileState> Journal::StateOf(const std::string& abs, bool store) {
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileState{};
    return Fail(ErrnoError("stat", abs, errno));
  }
  FileState s{.Exists = true, .Mode = static_cast<uint32_t>(st.st_mode & 07777), .Blob = {}};
  if (!S_ISREG(st.st_mode)) return Fail(ErrnoError("open", abs, EISDIR));
  Result<std::string> bytes = ReadFile(abs);
  if (!bytes) return Fail(bytes.error());
  // Only before-states store bytes; an after-state records just the content name.
  if (store) {
    Result<std::string> name = blobs_.Put(*bytes);
    if (!name) return Fail(name.error());
    s.Blob = std::move(*name);
  } else {
    s.Blob = BlobStore::NameOf(*bytes);
  }
  return s;
}

FileChange* Journal::changeOf(const std::string& rel) {
  // Only changes of the current turn count; an older turn's entry for the path is not returned.
  if (changes_.empty() || changes_.back().Turn != turn_) return nullptr;
  return findChange(changes_.back(), rel);
}

Result<void> Journal::BeforeChange(const std::string& abs, const std::string& rel) {
  if (changeOf(rel) != nullptr) return {};  // the turn's first state is the one to go back to
  struct stat st {};
  // The tool itself refuses to write over a directory or device.
  if (::stat(abs.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
  Result<FileState> before = StateOf(abs, true);
  if (!before) return Fail(before.error());
  if (auto w =
          writeLine(fmt::format("{{\"type\":\"checkpoint\",\"turn\":{},\"path\":{},\"state\":{}}}",
                                turn_, q(rel), stateJson(*before)));
      !w) {
    return w;
  }
  // Kept in memory only after the checkpoint line is on disk.
  turnOf(changes_, turn_).Files.push_back(FileChange{rel, *before, *before});
  return {};
}

Result<void> Journal::AfterChange(const std::string& abs, const std::string& rel) {
  FileChange* c = changeOf(rel);
  // Without a checkpoint for this path in the current turn nothing is recorded.
  if (c == nullptr) return {};
  Result<FileState> after = StateOf(abs, false);
  if (!after) return Fail(after.error());
  // The in-memory state is updated before the line is written, so it holds even if the write
  // fails.
  c->After = *after;
  return writeLine(fmt::format("{{\"type\":\"changed\",\"turn\":{},\"path\":{},\"state\":{}}}",
                               turn_, q(rel), stateJson(*after)));
}

// Marks every group with that turn number, as applyLine does when reading the undo line back.
Result<void> Journal::Undone(int64_t turn) {
  for (TurnChanges& t : changes_) {
    if (t.Turn == turn) t.Undone = true;
  }
  return writeLine(fmt::format("{{\"type\":\"undo\",\"turn\":{}}}", turn));
}

}  // namespace nimbrel::session
