// Fuzzes the OpenAI-protocol stream decoder and the server-sent event framing
// under it. Beyond surviving any input: decoding must not depend on how the
// bytes arrive (the whole buffer, two pieces split where the first byte says,
// one byte at a time give the same events and the same error), and every tool
// call handed over carries arguments that are valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/openai_stream.h"
#include "base/json_scan.h"
#include "split_check.h"
#include "support/chunk_drive.h"

namespace {

using nimbrel::backend::Event;
using nimbrel::backend::EventType;
using nimbrel::backend::OpenAIStreamDecoder;

void appendEvent(std::string& out, const Event& ev) {
  out += std::to_string(static_cast<int>(ev.Type)) + ":" + ev.Text;
  if (ev.Call) {
    if (!nimbrel::json::CompactRaw(ev.Call->Arguments)) std::abort();
    out += ev.Call->ID + "\x1f" + ev.Call->Name + "\x1f" + ev.Call->Arguments;
  }
  if (ev.Usage) {
    out += ev.StopReason + "\x1f" + std::to_string(ev.Usage->PromptTokens) + "/" +
           std::to_string(ev.Usage->CompletionTokens);
  }
  if (ev.Err) out += ev.Err->Message();
  out += "\x1e";
}

std::string decode(const std::vector<std::string_view>& pieces) {
  using How = nimbrel::testing::DriveEnd::How;
  OpenAIStreamDecoder d;
  std::string out;
  const nimbrel::testing::DriveEnd end =
      nimbrel::testing::DrivePieces(d, pieces, [&](const std::vector<Event>& events) {
        for (const Event& ev : events) appendEvent(out, ev);
      });
  switch (end.how) {
    case How::kFailed:
      return out + "error:" + end.message;
    case How::kFinal:
      return out + "final";
    case How::kEndFailed:
      return out + "end:" + end.message;
    case How::kEnded:
      break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::CheckSplitsAgree(std::string_view(reinterpret_cast<const char*>(data), size),
                                  decode);
  return 0;
}
