#pragma once
// The background half of a chat stream, shared by every protocol: one task
// per accepted chat request reads the response body (through a read-ahead
// thread of its own, so that receiving overlaps decoding), hands the bytes to
// the protocol's decoder and passes the decoded events to the reader's queue. It
// owns the idle limit (a deadline on each read, counted from the last event
// the reader took), cancellation (a done stream context ends it, and a
// reader that drops the queue aborts the transfer and joins the task) and
// the rule that a failed stream ends with exactly one EventError. It knows
// nothing of any wire format: that is the ChunkDecoder's.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace nimbrel::backend {

// Turns a protocol's body into events. Pure: bytes come in through Feed in
// pieces of any size, and any split gives the same events. The bytes fed stay
// valid until Next has returned kMore (or End was called), so a decoder may
// read them where they are.
class ChunkDecoder {
 public:
  enum class Step {
    kMore,   // more bytes are needed
    kUnit,   // one unit of the stream decoded; its events (maybe none) appended
    kFinal,  // the stream's last unit decoded; nothing after it is decoded
  };
  virtual ~ChunkDecoder() = default;
  virtual void Feed(std::string_view bytes) = 0;
  // Appends the events of the next whole unit to out. An error is sticky.
  virtual Result<Step> Next(std::vector<Event>& out) = 0;
  // The body ended (after Next returned kMore): appends what that end
  // completes, or fails when the body was cut where it may not end.
  virtual Result<void> End(std::vector<Event>& out) = 0;
};

// Starts the task for an accepted response and returns the reader's end of
// its queue. streamCtx must be a cancellable child of the caller's context
// that nothing else uses; the task cancels it when it ends. Failures of the
// stream reach the reader as one EventError: the stream context's error, or
// "stream idle for <limit>: context deadline exceeded", or "decode stream: "
// and the decoder's or transport's error. Fails only when no thread can be
// started ("start stream: ..."). The idle limit reads the time from clock
// (borrowed; it must outlive the stream).
Result<std::unique_ptr<EventStream>> StartStream(Ctx streamCtx, std::unique_ptr<HttpResponse> resp,
                                                 std::unique_ptr<ChunkDecoder> decoder,
                                                 std::chrono::nanoseconds idleTimeout,
                                                 Clock& clock = RealClock());

}  // namespace nimbrel::backend
