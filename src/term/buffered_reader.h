#pragma once
// BufferedReader is the one buffer over the user's input. The editor, the
// menus and the plain-line fallback all read through it, so bytes typed ahead
// of a prompt or a menu are never lost between them. It does not know where
// its bytes come from; the source is handed in.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "term/key_reader.h"

namespace nimbrel::term {

class BufferedReader : public ByteReader {
 public:
  // Reads into the span and returns the number of bytes read, 0 at end of
  // input. Blocks until at least one byte is there.
  using Source = std::function<Result<size_t>(std::span<char>)>;
  // Whether the source has input within the wait; without one, a byte is
  // always taken to be there (reads just block).
  using Waiter = std::function<bool(std::chrono::milliseconds)>;

  explicit BufferedReader(Source source, size_t size = 4096, Waiter waiter = nullptr);

  // End of input gives EndOfInput(); a failed read gives the source's error.
  Result<unsigned char> ReadByte() override;
  bool ByteWithin(std::chrono::milliseconds wait) override;

  // Reads up to and including the next line feed. The error is set when the
  // input ended or failed before a line feed; the text holds what was read.
  std::pair<std::string, std::optional<Error>> ReadLine();

  // Adds bytes after those still buffered, as if the source had given them:
  // keys read past this reader (while waiting for a terminal's answer) are
  // kept for the editor.
  void Append(std::string_view bytes);
  // Bytes read from the source but not handed out yet.
  size_t Buffered() const { return end_ - next_; }

 private:
  std::optional<Error> fill();

  Source source_;
  Waiter waiter_;
  std::vector<char> buf_;
  size_t next_ = 0;
  size_t end_ = 0;
};

}  // namespace nimbrel::term
