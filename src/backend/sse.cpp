#include "backend/sse.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace nimbrel::backend {

void SseDecoder::Feed(std::string_view bytes) {
  if (err_) return;
  // Next has read or kept everything fed before.
  in_ = bytes;
  crKnown_ = false;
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
      data_ = value;  // in the bytes fed or in buf_, until Next returns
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
  while (!in_.empty()) {
    if (skipLF_) {
      skipLF_ = false;
      if (in_.front() == '\n') {
        in_.remove_prefix(1);
        continue;
      }
    }
    const char* start = in_.data();
    if (!crKnown_ || (cr_ != nullptr && cr_ < start)) {
      cr_ = static_cast<const char*>(std::memchr(start, '\r', in_.size()));
      crKnown_ = true;
    }
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', in_.size()));
    const char* stop = cr_ != nullptr && (lf == nullptr || cr_ < lf) ? cr_ : lf;
    if (stop == nullptr) {
      // The line goes on in bytes not yet here.
      buf_.append(in_);
      in_ = {};
      break;
    }
    std::string_view l(start, static_cast<size_t>(stop - start));
    // Nearly every event is one data line and a blank line, both in the
    // bytes fed: it is dispatched here, without the general line handling.
    if (stop == lf && !inEvent_ && buf_.empty() && l.starts_with("data:") &&
        static_cast<size_t>(lf - start) + 1 < in_.size() && lf[1] == '\n') {
      in_.remove_prefix(l.size() + 2);
      std::string_view value = l.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::optional<SseEvent> ev(std::in_place);
      ev->Data = value;
      return ev;
    }
    in_.remove_prefix(l.size() + 1);
    if (*stop == '\r') skipLF_ = true;
    const bool begunEarlier = !buf_.empty();
    if (begunEarlier) {
      buf_.append(l);
      l = buf_;
    }
    const bool dispatch = line(l);
    if (begunEarlier) {
      keepData();  // it may point into buf_
      buf_.clear();
    }
    if (dispatch) {
      std::optional<SseEvent> ev(std::in_place);
      ev->Name = std::move(name_);
      name_.clear();
      ev->Data = data_;
      return ev;
    }
    if (dataSize() + name_.size() > max_) break;
  }
  // The bytes fed may change once Next has returned nothing.
  keepData();
  if (dataSize() + name_.size() + buf_.size() + in_.size() > max_) {
    err_ = Errorf("event larger than {} bytes", max_);
    return Fail(*err_);
  }
  // What is left when the loop stopped early is kept, so nothing is lost.
  buf_.append(in_);
  in_ = {};
  return std::nullopt;
}

bool SseDecoder::Partial() const { return inEvent_ || !buf_.empty() || !in_.empty(); }

}  // namespace nimbrel::backend
