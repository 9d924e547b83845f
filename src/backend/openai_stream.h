#pragma once
// OpenAIStreamDecoder turns the body of an OpenAI-protocol chat stream
// (POST /v1/chat/completions with "stream": true: server-sent events whose
// data are JSON chunks, ended by "data: [DONE]") into chat events. Text and
// reasoning fragments ("delta"."content", "delta"."reasoning_content") become
// events at once; tool calls arrive as fragments keyed by "index" and are
// handed over whole, their argument text checked as JSON, once the choice
// finishes; usage comes from the chunk that carries it (the last one, when
// "include_usage" was asked for). An "error" object in the stream ends it
// with an EventError carrying its "message". Pure, like every decoder of a
// stream: any split of the input gives the same events.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/sse.h"
#include "backend/stream_task.h"
#include "backend/types.h"
#include "base/error.h"

namespace nimbrel::backend {

// text with every occurrence of secret replaced by "xxxxx" (text unchanged
// when secret is empty): for error texts a server may have put a key into.
std::string MaskSecret(std::string text, std::string_view secret);

class OpenAIStreamDecoder final : public ChunkDecoder {
 public:
  // Bounds on what the server can make the decoder hold: one event, the
  // argument text of one call, and the number of calls in one reply.
  static constexpr size_t kMaxEventBytes = size_t{64} << 20;
  static constexpr size_t kMaxArgumentBytes = size_t{64} << 20;
  static constexpr size_t kMaxToolCalls = 1024;
  // Deeper nesting than this is refused, as in the Ollama stream.
  static constexpr size_t kMaxDepth = 10000;

  // An API key the server might echo into an error message; replaced by
  // "xxxxx" there.
  std::string Secret;

  void Feed(std::string_view bytes) override { sse_.Feed(bytes); }
  // kFinal on "[DONE]" (after the tool calls not yet handed over and
  // EventDone with the finish reason and usage) and after an error object
  // (its EventError appended). Fails on a chunk that is not JSON of the
  // expected shape, and on a tool call whose arguments do not parse
  // ("arguments of tool call "name": ...").
  Result<Step> Next(std::vector<Event>& out) override;
  // A body that ends without "[DONE]" is complete when a choice had
  // finished (what is pending is handed over, then EventDone); otherwise
  // the reply was cut: "unexpected EOF".
  Result<void> End(std::vector<Event>& out) override;

 private:
  struct pendingCall {
    std::string ID;
    std::string Name;
    std::string Arguments;  // the argument text as it arrives, fragment by fragment
  };

  // A chunk that carried nothing but one text value (content or
  // reasoning), cut around that value. Servers send nearly every chunk of a
  // reply alike but for its text: the id, model and creation time stay.
  struct textShape {
    std::string Before;  // up to the value's opening quote
    std::string After;   // from just past its closing quote
    bool Reasoning = false;
  };

  Result<void> chunk(std::string_view data, std::vector<Event>& out, bool& failed);
  // Reads a chunk that is the last text-only chunk with another string in
  // place of its text value: that chunk's events with the new text. Such a
  // chunk is valid, and read in full it gives just these events, since only
  // one string, which no other member depends on, has changed. False, with
  // nothing appended, for any other chunk.
  bool sameShape(std::string_view data, std::vector<Event>& out) const;
  // Hands over the calls gathered so far, in index order.
  Result<void> flushCalls(std::vector<Event>& out);
  void done(std::vector<Event>& out);

  SseDecoder sse_{kMaxEventBytes};
  std::string opening_;             // the start the last chunks had in common (see readChunk)
  std::optional<textShape> shape_;  // the last text-only chunk's
  std::vector<pendingCall> calls_;
  std::string finishReason_;
  bool finished_ = false;  // a choice has reported its finish reason
  Usage usage_;
  std::optional<Error> err_;
};

}  // namespace nimbrel::backend
