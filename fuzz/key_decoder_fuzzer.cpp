// Arbitrary bytes through the key decoder and the editor's key handling.
// Checks: decoding byte at a time, in odd chunks and all at once gives the
// same keys; the streamed CSI parameters agree with splitNums; a bracketed
// paste's text holds no control character but line feeds and tabs; with the
// Escape time-out running out at every pause in the input (the chunk
// boundaries), every key still consumes input and all of it is used; every
// key leaves the cursor inside the buffer and the layout consistent with it;
// and nothing crashes or hangs.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "term/buffered_reader.h"
#include "term/editor.h"
#include "term/key_reader.h"

namespace {

using nimbrel::term::BufferedReader;
using nimbrel::term::editor;
using nimbrel::term::Key;
using nimbrel::term::keyKind;
using nimbrel::term::keyReader;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

// Swallows what the editor draws.
class nullBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// pauses: whether the input pauses after each chunk, so that an ESC at the
// end of a chunk times out as the Escape key.
std::vector<Key> decode(std::string_view bytes, size_t chunk, bool pauses = false) {
  size_t next = 0;
  BufferedReader br(
      [&](std::span<char> into) -> nimbrel::Result<size_t> {
        const size_t n = std::min({into.size(), bytes.size() - next, chunk});
        std::copy_n(bytes.data() + next, n, into.data());
        next += n;
        return n;
      },
      64, [&](std::chrono::milliseconds) { return !pauses || next == bytes.size(); });
  keyReader kr{&br};
  std::vector<Key> keys;
  size_t before = 0;
  for (;;) {
    auto k = kr.readKey();
    if (!k) break;
    const size_t consumed = next - br.Buffered();
    check(consumed > before, "a key consumed no input");
    before = consumed;
    for (const char32_t c : k->text) {
      check(c == U'\n' || c == U'\t' || !(c < 0x20 || (c >= 0x7f && c < 0xa0)),
            "a control character in pasted text");
    }
    check(k->kind == keyKind::kPaste || k->text.empty(), "text on a key that is not a paste");
    keys.push_back(*k);
  }
  check(next == bytes.size() && br.Buffered() == 0, "input left over at end of input");
  return keys;
}

// A directory with a few Markdown files, so that Tab on "@" opens a menu that
// reads the rest of the input. Removed at exit.
std::string mdRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/nimbrel-key-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    check(dir != nullptr, "mkdtemp");
    std::string d = dir;
    std::filesystem::create_directories(d + "/docs");
    for (const char* f : {"/README.md", "/docs/a.md", "/docs/b.MD"}) std::ofstream(d + f) << "x";
    static std::string toRemove = d;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(toRemove, ec);
    });
    return d;
  }();
  return root;
}

int cellWidth(char32_t c) {
  // Control characters are drawn as U+FFFD, one column.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 1;
  return nimbrel::utf8::CharWidth(c);
}

void checkLayout(const editor& ed) {
  check(ed.pos <= ed.buf.size(), "cursor past the end of the buffer");
  const nimbrel::term::Layout l = ed.layout();
  check(!l.rows.empty(), "no rows");
  check(l.rows.size() == l.widths.size(), "row widths missing");
  check(l.cursorRow >= 0 && static_cast<size_t>(l.cursorRow) < l.rows.size(), "cursor row");
  check(l.cursorCol >= 0 && l.cursorCol <= std::max(ed.contentW(), l.widths[l.cursorRow]),
        "cursor column");
  size_t chars = 0;
  for (size_t r = 0; r < l.rows.size(); ++r) {
    chars += l.rows[r].size();
    // A row is wider than the content width only when it holds a single
    // character that takes columns (a wide character on a very narrow
    // editor), beside zero-width marks.
    if (l.widths[r] > ed.contentW()) {
      const auto visible = std::count_if(l.rows[r].begin(), l.rows[r].end(),
                                         [](char32_t c) { return cellWidth(c) > 0; });
      check(visible == 1, "row wider than the frame");
    }
  }
  const size_t breaks = static_cast<size_t>(std::count(ed.buf.begin(), ed.buf.end(), U'\n'));
  check(chars + breaks == ed.buf.size(), "layout lost or invented characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Any chunking of the input gives the same keys.
  const std::vector<Key> whole = decode(bytes, bytes.size() + 1);
  check(decode(bytes, 1) == whole, "byte-at-a-time decoding differs");
  check(decode(bytes, 7) == whole, "chunked decoding differs");
  // The Escape time-out at every pause: the checks inside decode only.
  decode(bytes, 1 + (size > 0 ? static_cast<unsigned char>(bytes[0]) % 8 : 0), true);

  // The streamed CSI parameters agree with splitNums on the same text.
  std::string params;
  for (char c : bytes.substr(0, 64)) {
    if (c < 0x40 || c > 0x7e) params += c;
  }
  {
    const std::string seq = "\x1b[" + params + "u";
    nimbrel::term::StringByteReader in(seq);
    keyReader kr{&in};
    const auto nums = nimbrel::term::splitNums(params);
    check(kr.readKey().value().kind == nimbrel::term::interpretCSI(nums, 'u'),
          "streamed CSI parameters differ from splitNums");
  }

  // The editor: the first two bytes choose frame and width, the rest are keys
  // (and whatever a chooser menu opened by Tab reads).
  if (size < 2) return 0;
  nullBuf sink;
  std::ostream out(&sink);
  nimbrel::term::StringByteReader in(bytes.substr(2));
  auto ed = std::make_unique<editor>(in, out, "› ");
  const auto setUp = [&](editor& e) {
    e.box = (data[0] & 1) != 0;
    e.width = 1 + data[1] % 120;
    e.commands = {"/help", "/model", "/models", "/quit"};
    e.mdRoot = mdRoot();
  };
  setUp(*ed);
  for (;;) {
    auto k = ed->keys.readKey();
    if (!k) break;
    const editor::Outcome outcome = ed->handleKey(*k);
    checkLayout(*ed);
    if (outcome != editor::Outcome::kContinue) {
      ed->finish();
      checkLayout(*ed);
      ed = std::make_unique<editor>(in, out, "› ");
      setUp(*ed);
    }
  }
  return 0;
}
