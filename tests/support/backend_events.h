#pragma once
// What the backend tests share: events written as short lines to compare as a
// whole ("text:..", "tool:[id ]name args", "done:reason p/c", "error:.."), a
// stream drained to such lines, the one-message request, a text chunk for the
// stand-in, and a local port where nothing listens.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/types.h"
#include "support/ollama_standin.h"

namespace nimbrel::testing {

// The call's id is written only where the protocol gives one.
inline std::string DescribeEvent(const backend::Event& ev) {
  using backend::EventType;
  switch (ev.Type) {
    case EventType::EventTextDelta:
      return "text:" + ev.Text;
    case EventType::EventThinking:
      return "thinking:" + ev.Text;
    case EventType::EventToolCall:
      return "tool:" + (ev.Call->ID.empty() ? "" : ev.Call->ID + " ") + ev.Call->Name + " " +
             ev.Call->Arguments;
    case EventType::EventDone:
      return fmt::format("done:{} {}/{}", ev.StopReason, ev.Usage->PromptTokens,
                         ev.Usage->CompletionTokens);
    case EventType::EventError:
      return "error:" + ev.Err->Message();
  }
  return "?";
}

// Reads the stream until it closes.
inline std::vector<std::string> DrainEvents(backend::EventStream& s) {
  std::vector<std::string> out;
  while (auto ev = s.Next()) out.push_back(DescribeEvent(*ev));
  return out;
}

inline backend::ChatRequest HelloRequest() {
  backend::ChatRequest req;
  req.Model = "qwen3";
  req.Messages = {{backend::RoleUser, "hello", {}, {}}};
  return req;
}

inline StandinChunk ContentChunk(std::string content, std::string thinking = {}) {
  StandinChunk c;
  c.Content = std::move(content);
  c.Thinking = std::move(thinking);
  return c;
}

// A port on 127.0.0.1 that was bound and closed again: nothing listens there.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace nimbrel::testing
