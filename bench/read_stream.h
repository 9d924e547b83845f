#pragma once
// Reading one chat stream to its end with a client, as the turn loop does:
// shared by the stream benchmark and the client-against-curl timing.

#include <cstdio>
#include <string>

#include "backend/types.h"
#include "base/context.h"

namespace nimbrel::bench {

inline backend::ChatRequest streamRequest(const std::string& model) {
  backend::ChatRequest req;
  req.Model = model;
  req.Messages = {{backend::RoleUser, "Write a long answer.", {}, {}}};
  return req;
}

// Returns the answer's length in bytes, or -1 when the stream failed or
// ended without its final chunk.
inline long readStream(backend::Backend& client, const std::string& model) {
  auto stream = client.Chat(Context::Background(), streamRequest(model));
  if (!stream) {
    std::fprintf(stderr, "chat: %s\n", stream.error().Message().c_str());
    return -1;
  }
  long bytes = 0;
  bool done = false;
  while (auto ev = (*stream)->Next()) {
    switch (ev->Type) {
      case backend::EventType::EventError:
        std::fprintf(stderr, "stream: %s\n", ev->Err->Message().c_str());
        return -1;
      case backend::EventType::EventDone:
        done = true;
        break;
      default:
        bytes += static_cast<long>(ev->Text.size());
    }
  }
  return done ? bytes : -1;
}

}  // namespace nimbrel::bench
