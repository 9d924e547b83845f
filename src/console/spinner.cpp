#include "console/spinner.h"

#include <fmt/format.h>

#include "base/escapes.h"
#include "base/utf8.h"
#include "console/styles.h"

namespace nimbrel::console {

std::string fmtDuration(std::chrono::nanoseconds elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 60) return fmt::format("{}s", secs);
  return fmt::format("{}m{:02d}s", secs / 60, secs % 60);
}

spinner::spinner(Writer& out, std::chrono::nanoseconds interval, Clock now, Width width)
    : out_(out),
      interval_(interval),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      width_(std::move(width)) {}

spinner::~spinner() { Stop(); }

void spinner::Start() {
  if (active_) return;
  active_ = true;
  tokens_.store(0, std::memory_order_relaxed);
  start_ = now_();
  render(0);
  task_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void spinner::Stop() {
  if (!active_) return;
  active_ = false;
  task_.request_stop();
  task_.join();
  out_.Write(std::string(esc::kCarriageReturn) + std::string(esc::kEraseLine));
}

void spinner::render(int frame) {
  const auto elapsed = now_() - start_;
  const std::string_view glyph = spinnerFrames[static_cast<size_t>(frame) % 10];
  const std::string status = fmt::format("({} · {} tokens)", fmtDuration(elapsed), Tokens());
  // " ⠋ Thinking… (status)": the status goes first when the row is short,
  // then the word is cut; one column stays free so the row never wraps.
  const int room = width_ ? width_() - 1 : 0;
  std::string word = "Thinking…";
  std::string tail = " " + dim(status);
  if (room > 0) {
    const int fixed = 3;  // the leading space, the glyph and the space after it
    if (fixed + utf8::Width(word) + 1 + utf8::Width(status) > room) tail.clear();
    const int left = room - fixed;
    if (left <= 0) {
      word.clear();
    } else if (utf8::Width(word) > left) {
      word = utf8::FitWidth(word, left);
    }
  }
  std::string line = fmt::format("{}{} {}", esc::kCarriageReturn, esc::kEraseLine, orange(glyph));
  if (!word.empty()) line += " " + orange(word);
  out_.Write(line + tail);
}

void spinner::run(std::stop_token stop) {
  int i = 1;
  auto next = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Sleeps until the next tick; a stop request wakes it early (the stop
    // token notifies wake_ itself).
    wake_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    render(i % 10);
    ++i;
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    // After a long stall, tick from now instead of catching up in a burst.
    if (next < now) next = now + interval_;
  }
}

}  // namespace nimbrel::console
