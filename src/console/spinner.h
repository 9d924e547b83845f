#pragma once
// spinner is the one-line "Thinking…" animation shown while the model works
// and reasoning is hidden: a braille frame, the elapsed time and how many
// fragments have arrived, redrawn in place ten times a second. It draws
// nothing else and knows nothing of the turn; the console UI starts it,
// counts fragments into it and stops it before printing anything else.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "console/writer.h"

namespace nimbrel::console {

// The ten frames, shown in this order.
inline constexpr std::string_view spinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                     "⠴", "⠦", "⠧", "⠇", "⠏"};

// Elapsed whole seconds (truncated): "7s" under a minute, "2m05s" from then on.
std::string fmtDuration(std::chrono::nanoseconds elapsed);

class spinner {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The terminal's width in columns, read at every frame; 0 or less when
  // unknown (the line is then drawn whole).
  using Width = std::function<int()>;

  // out is shared with the console UI. interval is the time between frames
  // (tests shorten or lengthen it); now reads the clock (tests fake it).
  explicit spinner(Writer& out, std::chrono::nanoseconds interval = std::chrono::milliseconds(100),
                   Clock now = nullptr, Width width = nullptr);
  ~spinner();  // stops a running animation (and erases its line)
  spinner(const spinner&) = delete;
  spinner& operator=(const spinner&) = delete;

  // Starts the animation: resets the count and clock, draws the first frame
  // at once and starts the animation thread. A second Start while running
  // changes nothing.
  void Start();
  // Stops the animation and waits for its thread to end, then erases the
  // line with "\r ESC[K"; no frame can follow the erase. Nothing happens
  // when idle.
  void Stop();
  bool Active() const { return active_; }
  // Counts one fragment; safe while the animation thread reads the count.
  void AddToken() { tokens_.fetch_add(1, std::memory_order_relaxed); }
  int64_t Tokens() const { return tokens_.load(std::memory_order_relaxed); }

  // Draws frame number `frame` (0 to 9) over the current line, kept shorter
  // than the width: a line that wrapped would leave a stale copy per frame,
  // since the carriage return only goes back to the start of the last row.
  void render(int frame);

 private:
  void run(std::stop_token stop);

  Writer& out_;
  const std::chrono::nanoseconds interval_;
  const Clock now_;
  // Read by the animation thread; set once in the constructor.
  const Width width_;
  // Touched only by the thread that owns the console UI.
  bool active_ = false;
  // Set by Start before the animation thread begins and not changed while it
  // runs; the thread only reads it.
  std::chrono::steady_clock::time_point start_;
  // Written by the owning thread (AddToken, Start), read by the animation.
  std::atomic<int64_t> tokens_ = 0;
  // The animation thread. Stop asks it to end through its stop token, wakes
  // it through wake_, and joins it, which is the "done" signal.
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace nimbrel::console
