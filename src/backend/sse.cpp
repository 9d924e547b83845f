#include "backend/sse.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace nimbrel::backend {

void SseDecoder::Feed(std::string_view bytes) {
  if (err_) return;
  // What has been read is dropped before the buffer grows, so it holds at
  // most the event in progress and the new bytes.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

bool SseDecoder::line(std::string_view l) {
  if (l.empty()) {
    // A blank line dispatches the event; one without data is skipped.
    const bool dispatch = hasData_;
    if (!dispatch) name_.clear();
    inEvent_ = false;
    hasData_ = false;
    return dispatch;
  }
  if (l.front() == ':') return false;  // a comment, such as a keep-alive
  inEvent_ = true;
  std::string_view field = l;
  std::string_view value;
  if (const size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (!hasData_) {
      data_ = value;  // in buf_, until Next returns
    } else {
      if (data_.data() != joined_.data()) joined_.assign(data_);
      joined_ += '\n';
      joined_.append(value);
      data_ = joined_;
    }
    hasData_ = true;
  } else if (field == "event") {
    name_.assign(value);
  }
  return false;
}

void SseDecoder::keepData() {
  if (hasData_ && data_.data() != joined_.data()) {
    joined_.assign(data_);
    data_ = joined_;
  }
}

Result<std::optional<SseEvent>> SseDecoder::Next() {
  if (err_) return Fail(*err_);
  while (pos_ < buf_.size()) {
    if (skipLF_) {
      skipLF_ = false;
      if (buf_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const char* start = buf_.data() + pos_;
    const size_t left = buf_.size() - pos_;
    const void* lf = std::memchr(start, '\n', left);
    const void* cr = std::memchr(start, '\r', lf ? static_cast<const char*>(lf) - start : left);
    const char* stop = static_cast<const char*>(cr ? cr : lf);
    if (stop == nullptr) break;  // the line goes on in bytes not yet here
    const std::string_view l(start, static_cast<size_t>(stop - start));
    pos_ += l.size() + 1;
    if (*stop == '\r') skipLF_ = true;
    if (line(l)) {
      std::optional<SseEvent> ev(std::in_place);
      ev->Name = std::move(name_);
      name_.clear();
      ev->Data = data_;
      return ev;
    }
    if (dataSize() + name_.size() > max_) break;
  }
  // The bytes in buf_ may move with the next Feed.
  keepData();
  if (dataSize() + name_.size() + (buf_.size() - pos_) > max_) {
    err_ = Errorf("event larger than {} bytes", max_);
    return Fail(*err_);
  }
  return std::nullopt;
}

bool SseDecoder::Partial() const { return inEvent_ || pos_ < buf_.size(); }

}  // namespace nimbrel::backend
