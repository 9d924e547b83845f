#include "agent/md_concat.h"

#include <filesystem>
#include <optional>

#include "base/file.h"
#include "base/strings.h"

namespace nimbrel::agent {

namespace {

constexpr std::string_view kRefDir = ".nimbrel";

std::string frame(std::string_view anchor, std::string_view contents) {
  std::string out;
  out.reserve(anchor.size() + contents.size() + 12);
  out.append("\n--- ").append(anchor).append(" ---\n").append(contents).append("\n");
  return out;
}

// The name a cycle warning shows: the part below the last ".nimbrel/", or the
// whole path when it has none.
std::string nameForWarning(const std::string& abs) {
  const std::string marker = std::string(kRefDir) + "/";
  size_t at = abs.rfind(marker);
  if (at == std::string::npos) return abs;
  return abs.substr(at + marker.size());
}

}  // namespace

bool isFileNameRune(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '-' || c == '_' || c == '+';
}

std::vector<refAnchor> findMdRefs(std::string_view text) {
  std::vector<refAnchor> refs;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find('@', i);
    if (at == std::string_view::npos) break;
    size_t end = at + 1;
    while (end < text.size() && isFileNameRune(text[end])) ++end;
    std::string_view token = text.substr(at + 1, end - at - 1);
    if (token.size() >= 3 && HasSuffix(token, ".md")) {
      refAnchor ref;
      ref.anchor = text.substr(at, end - at);
      ref.raw = token.substr(0, token.size() - 3);
      ref.pos = at;
      refs.push_back(std::move(ref));
    }
    i = end;
  }
  return refs;
}

Result<std::string> resolveRefPath(const std::string& raw, const tools::Workspace& ws) {
  std::string path = raw + ".md";
  if (!HasPrefix(path, kRefDir)) {
    // Joining with a relative ".nimbrel" absorbs a leading "/" of path, and
    // lexical cleaning folds "." and ".." the way a path join does; Resolve
    // then refuses whatever still climbs out of the workspace.
    std::string joined = std::string(kRefDir) + "/" + path;
    path = std::filesystem::path(joined).lexically_normal().generic_string();
  }
  return ws.Resolve(path);
}

Result<std::string> loadMdFile(const std::string& abs, expansionState& state,
                               const tools::Workspace& ws, std::string& warnings) {
  if (state.expanding.contains(abs)) {
    std::string line = "circular reference: " + nameForWarning(abs);
    warnings += line + "\n";
    return Fail(std::move(line));
  }
  if (state.expanded.contains(abs)) return Fail("already included: " + abs);

  Result<std::string> read = ReadFile(abs);
  if (!read) return Fail(Wrap("read " + abs + ": ", std::move(read.error())));
  const std::string& contents = *read;

  state.expanding.insert(abs);
  // Each reference is replaced where it was found, so an anchor that also
  // occurs inside a longer name ("@a.md" in "@a.md.bak") is never mistaken
  // for it.
  std::string out;
  out.reserve(contents.size());
  size_t copied = 0;
  for (const refAnchor& ref : findMdRefs(contents)) {
    Result<std::string> path = resolveRefPath(ref.raw, ws);
    if (!path) continue;
    Result<std::string> sub = loadMdFile(*path, state, ws, warnings);
    if (!sub) continue;
    out.append(contents, copied, ref.pos - copied);
    out += frame(ref.anchor, *sub);
    copied = ref.pos + ref.anchor.size();
  }
  out.append(contents, copied);
  state.expanding.erase(abs);
  state.expanded.insert(abs);
  return out;
}

std::string extractMarkdown(const std::string& userInput, const tools::Workspace& ws) {
  std::vector<refAnchor> refs = findMdRefs(userInput);
  if (refs.empty()) return userInput;

  expansionState state;
  std::string warnings;
  std::vector<std::optional<std::string>> contents(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    Result<std::string> path = resolveRefPath(refs[i].raw, ws);
    if (!path) continue;
    Result<std::string> loaded = loadMdFile(*path, state, ws, warnings);
    if (loaded) contents[i] = std::move(*loaded);
  }

  std::string text = userInput;
  if (!warnings.empty()) text += warnings + "\n";
  // From the last reference to the first, so the offsets of the earlier ones
  // still hold. An empty file leaves its reference as typed at this level.
  for (size_t i = refs.size(); i-- > 0;) {
    if (!contents[i] || contents[i]->empty()) continue;
    text.replace(refs[i].pos, refs[i].anchor.size(), frame(refs[i].anchor, *contents[i]));
  }
  return text;
}

}  // namespace nimbrel::agent
