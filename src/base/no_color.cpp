#include "base/no_color.h"

namespace nimbrel {

namespace {

// Longer sequences are not colour changes the program writes; they pass.
constexpr size_t kHeldMax = 64;

}  // namespace

void NoColorBuf::put(char c) {
  if (held_.empty()) {
    if (c == '\x1b') {
      held_ += c;
    } else {
      out_->sputc(c);
    }
    return;
  }
  held_ += c;
  if (held_.size() == 2) {
    if (c != '[') {
      // Not a CSI sequence: pass it on as it is.
      out_->sputn(held_.data(), static_cast<std::streamsize>(held_.size()));
      held_.clear();
    }
    return;
  }
  const auto u = static_cast<unsigned char>(c);
  // Parameter and intermediate bytes continue the sequence.
  if (u >= 0x20 && u <= 0x3f && held_.size() < kHeldMax) return;
  // A final byte ends it: an SGR is dropped, anything else written whole.
  if (c != 'm' || u < 0x40 || u > 0x7e) {
    out_->sputn(held_.data(), static_cast<std::streamsize>(held_.size()));
  }
  held_.clear();
}

int NoColorBuf::overflow(int c) {
  if (c != traits_type::eof()) put(static_cast<char>(c));
  return traits_type::not_eof(c);
}

std::streamsize NoColorBuf::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return n;
}

int NoColorBuf::sync() { return out_->pubsync(); }

}  // namespace nimbrel
