#include "term/md_chooser.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "base/escapes.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "term/editor.h"
#include "term/line_reader.h"
#include "term/menu.h"

namespace nimbrel::term {

namespace {

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = utf8::Decode(s, i, &len);
    if (len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // an invalid byte stays as it is
    } else {
      utf8::Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    i += len;
  }
  return out;
}

SelectStyle chooserStyle() {
  SelectStyle st;
  st.Question = "37";
  st.Option = "37";
  st.Selected = "38;5;215";
  return st;
}

}  // namespace

std::vector<std::string> findMdFiles(const std::string& root) {
  std::vector<std::string> files;
  // Directories still to read, relative to root ("" for root itself).
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    // A directory that cannot be read is passed over.
    auto entries = ListDir(rel.empty() ? root : root + "/" + rel);
    if (!entries) continue;
    for (const DirEntry& entry : *entries) {
      const std::string path = rel.empty() ? entry.name : rel + "/" + entry.name;
      // A link to a directory is an entry, not a directory to walk into, so
      // the walk cannot loop or leave the tree.
      if (entry.IsDir()) {
        pending.push_back(path);
        continue;
      }
      if (HasSuffix(lowerText(entry.name), ".md")) files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

void editor::handleMdToken(std::u32string_view word) {
  const std::string root = mdRoot.empty() ? "." : mdRoot;
  const std::vector<std::string> files = findMdFiles(root);
  if (files.empty()) return;
  std::string query;
  for (const char32_t c : word.substr(1)) utf8::Append(query, c);
  query = lowerText(query);
  std::vector<std::string> matches;
  for (const std::string& f : files) {
    if (matches.size() == kMdMaxChoices) break;
    if (query.empty() || lowerText(f).find(query) != std::string::npos) matches.push_back(f);
  }
  if (matches.empty()) return;

  pos = buf.size();
  draw(false);
  menu m;
  m.keys = keys;
  m.out = out;
  m.question = kMdQuestion;
  m.options = matches;
  m.style = chooserStyle();
  m.termCols = width + 2;
  // Two lines down: below the frame's bottom line when framed.
  auto chosen = m.run(2);
  if (!chosen) {
    // The menu is gone; the editor starts again where it was.
    draw(true);
    return;
  }
  // Back up over the summary line and the line breaks before the menu to the
  // editor's own cursor row, and clear from there. The redraw below rewrites
  // the rows that clearing took.
  write(esc::CursorUp(3) + std::string(esc::kCarriageReturn) + std::string(esc::kEraseBelow));
  shown.resize(static_cast<size_t>(cursorScreenRow) + 1);
  shown[static_cast<size_t>(cursorScreenRow)].clear();
  size_t begin = buf.size();
  while (begin > 0 && buf[begin - 1] != U' ' && buf[begin - 1] != U'\n') --begin;
  buf.resize(begin);
  buf += U'@';
  const std::string& path = matches[static_cast<size_t>(*chosen)];
  for (size_t i = 0; i < path.size();) {
    size_t len;
    buf += utf8::Decode(path, i, &len);
    i += len;
  }
  pos = buf.size();
  draw(false);
}

Result<std::string> LineReader::MdChooser(const std::string& root) {
  const std::string dir = !MdRoot.empty() ? MdRoot : !root.empty() ? root : ".";
  std::vector<std::string> files = findMdFiles(dir);
  if (files.size() > kMdMaxChoices) files.resize(kMdMaxChoices);
  if (files.empty()) return std::string();
  auto chosen = SelectLabeled(kMdQuestion, files, std::nullopt, 0, chooserStyle());
  if (!chosen) return Fail(std::move(chosen.error()));
  return files[static_cast<size_t>(*chosen)];
}

}  // namespace nimbrel::term
