#pragma once
// Drives a protocol's ChunkDecoder over pieces of a body as the stream task
// does, without the network: each piece is fed and decoded until more bytes
// are needed, then the body is ended unless the stream ended itself. Shared by
// the decoder tests and fuzzers, so they exercise the same sequence of calls.
#include <string>
#include <string_view>
#include <vector>

#include "backend/stream_task.h"

namespace nimbrel::testing {

struct DriveEnd {
  enum class How { kFinal, kEnded, kFailed, kEndFailed };
  How how = How::kEnded;
  std::string message;  // the error's text for kFailed and kEndFailed
};

// onEvents(events) receives every batch the decoder hands out, in order.
template <typename OnEvents>
DriveEnd DrivePieces(backend::ChunkDecoder& d, const std::vector<std::string_view>& pieces,
                     OnEvents&& onEvents) {
  std::vector<backend::Event> events;
  for (std::string_view p : pieces) {
    d.Feed(p);
    while (true) {
      auto step = d.Next(events);
      onEvents(events);
      events.clear();
      if (!step) return {DriveEnd::How::kFailed, step.error().Message()};
      if (*step == backend::ChunkDecoder::Step::kFinal) return {DriveEnd::How::kFinal, {}};
      if (*step == backend::ChunkDecoder::Step::kMore) break;
    }
  }
  auto end = d.End(events);
  onEvents(events);
  if (!end) return {DriveEnd::How::kEndFailed, end.error().Message()};
  return {};
}

}  // namespace nimbrel::testing
