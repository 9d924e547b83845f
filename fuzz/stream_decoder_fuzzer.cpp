// Fuzzes the chat stream decoder. Beyond surviving any input, decoding must not
// depend on how the bytes arrive: the whole buffer at once, two pieces split
// where the first byte says, and one byte at a time all give the same records
// and the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/stream_decoder.h"
#include "split_check.h"

namespace {

using nimbrel::backend::ChatChunk;
using nimbrel::backend::StreamDecoder;

void appendRecord(std::string& out, const ChatChunk& c) {
  out += "content:" + c.Content + "\x1f" + "thinking:" + c.Thinking + "\x1f";
  for (const auto& t : c.ToolCalls) out += "call:" + t.Name + "\x1f" + t.Arguments + "\x1f";
  if (c.Done) {
    out += "done:" + c.DoneReason + "\x1f" + std::to_string(c.PromptEvalCount) + "/" +
           std::to_string(c.EvalCount);
  }
  out += "\x1e";
}

std::string decode(const std::vector<std::string_view>& pieces) {
  StreamDecoder d;
  ChatChunk chunk;
  std::string out;
  for (std::string_view p : pieces) {
    d.Feed(p);
    while (true) {
      auto next = d.Next(chunk);
      if (!next) return out + "error:" + next.error().Message();
      if (!*next) break;
      appendRecord(out, chunk);
    }
  }
  auto end = d.End();
  return end ? out : out + "end:" + end.error().Message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::CheckSplitsAgree(std::string_view(reinterpret_cast<const char*>(data), size),
                                  decode);
  return 0;
}
