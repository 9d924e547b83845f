#pragma once
// SseDecoder splits a body of server-sent events (text/event-stream) into its
// events. It is pure: bytes come in through Feed in pieces of any size and
// events come out of Next, so any split gives the same events. Lines are read
// where the bytes were fed, not copied: only a line or event cut at the end
// of a piece is kept. Lines may end
// in LF, CRLF or a lone CR; "data:" lines of one event are joined with line
// breaks; comments (": keep-alive") and events without data are skipped; the
// "event" field is kept, "id" and "retry" are ignored (a chat stream is never
// resumed). It knows nothing of what the data means.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::backend {

struct SseEvent {
  std::string Name;       // the "event" field; empty for the default "message"
  std::string_view Data;  // the data lines joined by "\n"; see Next for how long it lives
};

class SseDecoder {
 public:
  // The largest event (or single line) the decoder buffers. A server that
  // sends more without ending it gets an error instead of unbounded memory.
  static constexpr size_t kMaxEventBytes = size_t{64} << 20;

  explicit SseDecoder(size_t maxEventBytes = kMaxEventBytes) : max_(maxEventBytes) {}

  // The bytes must stay valid, unchanged, until Next has returned nothing
  // (it needs more), the last of them being read or kept by then.
  void Feed(std::string_view bytes);
  // The next complete event that carries data, nothing when more bytes are
  // needed, or the error that stopped decoding ("event larger than N
  // bytes"). The error is sticky. The event's Data stays valid until the
  // next call of Feed or Next: an event of one data line (nearly every one)
  // is not copied out of the bytes fed.
  Result<std::optional<SseEvent>> Next();
  // True when bytes of an event that has not ended are buffered: a body
  // ending now would cut that event, which is then not dispatched.
  bool Partial() const;

 private:
  // Handles one complete line; true when it ended an event with data.
  bool line(std::string_view l);
  // The data so far of the event in progress. It points into the bytes fed
  // or into buf_ only while Next runs; joined_ holds it otherwise.
  size_t dataSize() const { return data_.size(); }
  void keepData();

  size_t max_;
  std::string buf_;      // a line begun in earlier bytes
  std::string_view in_;  // the bytes fed last, not yet read
  // The first CR in in_ at or after the line being read (nullptr for none),
  // once looked for: a piece is searched for CRs once, not line by line.
  const char* cr_ = nullptr;
  bool crKnown_ = false;
  bool skipLF_ = false;    // the last line ended in CR: a leading LF belongs to it
  bool inEvent_ = false;   // a field line of the current event was seen
  bool hasData_ = false;   // the current event has a data line
  std::string name_;       // the current event's "event" field
  std::string_view data_;  // its data: a line of the bytes fed or of buf_, or joined_
  std::string joined_;     // data of more than one line, or kept across calls
  std::optional<Error> err_;
};

}  // namespace nimbrel::backend
