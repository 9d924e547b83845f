#pragma once
// StreamDecoder turns the body of an Ollama chat stream (a sequence of JSON
// objects, in practice one per line) into chunk records. It is pure: bytes come
// in through Feed in pieces of any size and records come out of Next, so any
// split of the input gives the same records. It reads no descriptor and no
// clock; the stream task around it does the waiting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/error.h"
#include "base/json_scan.h"

namespace nimbrel::backend {

// One object of the stream, the members the client reads; every other member
// is ignored, and missing members read as empty, false or 0. Each record is
// decoded afresh: nothing carries over from the previous one.
struct ChatChunk {
  std::string Content;              // "message"."content"
  std::string Thinking;             // "message"."thinking"
  std::vector<ToolCall> ToolCalls;  // "message"."tool_calls", arguments as raw JSON
  bool Done = false;                // "done"
  std::string DoneReason;           // "done_reason"
  int64_t PromptEvalCount = 0;      // "prompt_eval_count"
  int64_t EvalCount = 0;            // "eval_count"
  int64_t EvalDuration = 0;         // "eval_duration", nanoseconds

  // Empties the chunk for the next record, keeping what its buffers hold.
  void Clear() {
    Content.clear();
    Thinking.clear();
    ToolCalls.clear();
    Done = false;
    DoneReason.clear();
    PromptEvalCount = 0;
    EvalCount = 0;
    EvalDuration = 0;
  }
};

// A chunk that carried nothing but one text string, cut around that string
// and around its "created_at" string: Ollama sends nearly every chunk of a
// reply alike but for these two (the model and the other members stay).
struct ChunkShape {
  std::string Head;     // up to the first string's opening quote
  std::string Between;  // from just past the first string to the second's quote
  std::string Tail;     // from just past the last string to the chunk's end
  int Slots = 1;        // strings cut out: the text, and the stamp if there was one
  int TextSlot = 0;     // which of them is the text
  bool Thinking = false;

  // Reads the chunk at the start of text when it is this shape with other
  // strings in the slots: such a chunk is valid, and read in full it gives
  // just this, since only strings that no other member depends on changed.
  // end is set to where the chunk ends. False for any other text, and for
  // a chunk not all here yet.
  bool Read(std::string_view text, ChatChunk& out, size_t& end) const;
};

class StreamDecoder {
 public:
  // The largest single value the decoder buffers. A server that sends more
  // without closing the value gets an error instead of unbounded memory.
  static constexpr size_t kMaxValueBytes = size_t{64} << 20;
  // Deeper nesting than this is refused, so hostile input cannot exhaust the
  // stack or the memory of the scanner.
  static constexpr size_t kMaxDepth = 10000;

  // Appends the next bytes of the stream.
  void Feed(std::string_view bytes);
  // Reads the next whole record into chunk (true; what chunk held before is
  // replaced), false when more bytes are needed, or returns the error that
  // stopped decoding. The error is sticky: once returned, every later call
  // returns it again. Strings are decoded with their escapes; invalid UTF-8
  // becomes U+FFFD. Tool-call arguments keep their exact bytes. The caller
  // keeps one chunk for the whole stream, so its buffers serve every record.
  Result<bool> Next(ChatChunk& chunk);
  // Tells whether the stream may end here (after Next returned nothing): fine
  // between values, "unexpected EOF" inside one, or the sticky error.
  Result<void> End() const;

 private:
  // Nearly every chunk is whole and valid, and is checked and read in one
  // pass by fastChunk, tried when the bytes so far may end the chunk (a line
  // break, or a last byte that ends a chunk). The scanner checks every byte
  // as it comes all the same, unless that pass took the chunk first: it says
  // what is wrong with a chunk that is not valid or of the wrong shape, as
  // soon as the bytes that show it are here, whatever the pieces, and takes
  // a chunk that fastChunk could not read in kFastTries tries, so no chunk
  // is read more than a few times over.
  static constexpr int kFastTries = 4;
  bool mayEnd(size_t first);
  // Reads the chunk starting at first into out when it is whole and valid
  // (true); the scanner then starts afresh after it. Otherwise what out
  // holds is to be dropped.
  bool fastChunk(size_t first, ChatChunk& out);
  // A chunk was handed out: what was learnt of it is forgotten.
  void beginChunk() {
    fastTries_ = 0;
    newlineSearched_ = 0;
  }

  std::string buf_;
  int fastTries_ = 0;           // fast reads of the chunk in progress
  size_t newlineSearched_ = 0;  // its bytes looked through for a line break
  size_t pos_ = 0;              // start of the bytes not yet handed out
  json::Scanner scanner_{kMaxDepth};
  std::optional<ChunkShape> shape_;  // the last text-only chunk's
  std::optional<Error> err_;
};

}  // namespace nimbrel::backend
