/*
 * Keeps a window [next_, end_) of unread bytes in buf_. ReadByte and ReadLine consume that window
 * and refill from the source only when it is empty. Append adds bytes behind what is still unread,
 * ahead of the next refill.
 */
#include "term/buffered_reader.h"

#include <algorithm>

namespace nimbrel::term {

BufferedReader::BufferedReader(Source source, size_t size, Waiter waiter)
    : source_(std::move(source)), waiter_(std::move(waiter)), buf_(std::max<size_t>(size, 1)) {}

bool BufferedReader::ByteWithin(std::chrono::milliseconds wait) {
  // Bytes already buffered count as available without asking the waiter.
  if (next_ != end_ || !waiter_) return true;
  return waiter_(wait);
}

std::optional<Error> BufferedReader::fill() {
  next_ = end_ = 0;
  auto n = source_(std::span<char>(buf_.data(), buf_.size()));
  if (!n) return std::move(n.error());
  if (*n == 0) return EndOfInput();
  // A source reporting more bytes than the span holds is clamped to the buffer's size.
  end_ = std::min(*n, buf_.size());
  return std::nullopt;
}

Result<unsigned char> BufferedReader::ReadByte() {
  if (next_ == end_) {
    if (auto err = fill()) return Fail(std::move(*err));
  }
  return static_cast<unsigned char>(buf_[next_++]);
}

std::pair<std::string, std::optional<Error>> BufferedReader::ReadLine() {
  std::string line;
  for (;;) {
    if (next_ == end_) {
      if (auto err = fill()) return {std::move(line), std::move(err)};
    }
    const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(next_);
    const auto stop = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto nl = std::find(begin, stop, '\n');
    if (nl != stop) {
      // The line feed is kept in the returned text.
      line.append(begin, nl + 1);
      next_ += static_cast<size_t>(nl + 1 - begin);
      return {std::move(line), std::nullopt};
    }
    line.append(begin, stop);
    next_ = end_;
  }
}

void BufferedReader::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::vector<char> kept(buf_.begin() + static_cast<std::ptrdiff_t>(next_),
                         buf_.begin() + static_cast<std::ptrdiff_t>(end_));
  kept.insert(kept.end(), bytes.begin(), bytes.end());
  // Grows the buffer when unread plus appended bytes exceed it; it never shrinks.
  if (kept.size() > buf_.size()) buf_.resize(kept.size());
  std::copy(kept.begin(), kept.end(), buf_.begin());
  next_ = 0;
  end_ = kept.size();
}

}  // namespace nimbrel::term
