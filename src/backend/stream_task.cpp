#include "backend/stream_task.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/duration.h"

namespace nimbrel::backend {

namespace {

using std::chrono::steady_clock;

// A read of at least this many bytes is a burst: the server is well ahead of
// the reader.
constexpr size_t kBurstBytes = 16 * 1024;
// Text joined during a burst is handed over once it holds this much.
constexpr size_t kJoinedBytes = 64 * 1024;

// After the final unit the body's own end (the chunked terminator, a last
// blank line) is normally a few bytes behind. Waiting this long for that many
// bytes lets the connection go back to the pool instead of being closed; a
// server that sends more or keeps the body open just loses the connection.
constexpr size_t kTailBytes = 64 * 1024;
constexpr std::chrono::milliseconds kTailWait{250};

// Reads the response body ahead of the decoder, on a thread of its own:
// while the task decodes one piece the next is being received, so a long
// burst takes about the longer of the two instead of their sum. It holds at
// most kAhead pieces (each at most what one read of the response returns), so
// memory stays bounded and a reader that falls behind holds back the server.
// The response is the read-ahead's alone until Stop has joined its thread.
// When no thread can be started, Read reads the response itself.
class readAhead {
 public:
  static constexpr size_t kAhead = 2;

  explicit readAhead(HttpResponse& resp) : resp_(resp) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Reading in turn with decoding is slower, not wrong.
    }
  }
  ~readAhead() { Stop(); }
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  // HttpResponse::Read's contract, piece for piece: the next piece, empty at
  // the body's end, the transport's or the context's error, or, when nothing
  // is there by `until` on `clock`, "context deadline exceeded" with
  // TimedOut() true. The piece stays valid until the next call.
  Result<std::string_view> Read(HttpResponse::Clock::time_point until, Clock& clock) {
    timedOut_ = false;
    if (!thread_.joinable()) {
      Result<std::string_view> got = resp_.Read(until, clock);
      timedOut_ = resp_.TimedOut();
      if (!got || got->empty()) {
        std::lock_guard lock(mu_);
        ended_ = !got ? !timedOut_ : true;
      }
      return got;
    }
    std::unique_lock lock(mu_);
    if (handed_.capacity() > 0) {
      // Its buffer serves a later piece: the response fills the buffers it
      // is handed, so pieces move without a copy or a new allocation.
      if (spares_.size() <= kAhead) spares_.push_back(std::move(handed_));
      handed_ = std::string();
    }
    auto ready = [&] { return !ready_.empty(); };
    if (!ready()) {
      if (until == HttpResponse::Clock::time_point::max()) {
        cv_.wait(lock, ready);
      } else if (!clock.WaitUntil(lock, cv_, until, ready)) {
        timedOut_ = true;
        return Fail(DeadlineExceededError());
      }
    }
    chunk next = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    cv_.notify_all();  // room for the next piece
    if (next.err) return Fail(std::move(*next.err));
    handed_ = std::move(next.bytes);
    return std::string_view(handed_);
  }

  bool TimedOut() const { return timedOut_; }

  // True when the next piece (or the end, or a failure) is already here, so
  // Read will not wait.
  bool Ready() const {
    std::lock_guard lock(mu_);
    return !ready_.empty();
  }

  // True once the reading has ended by itself: at the body's end or a
  // failure. Until then the thread may be waiting on the network, and only
  // the response's context being done ends that wait.
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Ends the reading and joins the thread; after it the response is the
  // caller's again. Unless Ended(), the response's context must be done.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct chunk {
    std::string bytes;  // empty at the body's end
    std::optional<Error> err;
  };

  void run() {
    while (true) {
      std::string bytes;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
        if (!spares_.empty()) {
          bytes = std::move(spares_.back());
          spares_.pop_back();
        }
      }
      Result<void> got = resp_.ReadInto(bytes);
      chunk next;
      if (got) {
        next.bytes = std::move(bytes);
      } else {
        next.err = got.error();
      }
      const bool last = !got || next.bytes.empty();
      {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(next));
        ended_ = last;
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  HttpResponse& resp_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<chunk> ready_;          // read, not yet handed out
  std::string handed_;               // the piece Read returned last
  std::vector<std::string> spares_;  // buffers to read the next pieces into
  bool stop_ = false;
  bool ended_ = false;
  bool timedOut_ = false;  // only the task's thread touches it
  std::thread thread_;
};

// The stream task: the only reader of the response and the only writer of
// the queue. It runs on its own thread, owned by streamOwner below. With the
// queue's reader (the main thread) it shares only the queue and the stream
// context: the reader cancels the context by dropping the queue or through
// its own context. The idle limit is a deadline on each read of the body, so
// no other thread is involved.
class streamTask {
 public:
  streamTask(Ctx streamCtx, std::unique_ptr<HttpResponse> resp,
             std::unique_ptr<ChunkDecoder> decoder, std::shared_ptr<Channel<Event>> queue,
             std::chrono::nanoseconds idleTimeout, Clock& clock)
      : ctx_(std::move(streamCtx)),
        resp_(std::move(resp)),
        decoder_(std::move(decoder)),
        queue_(std::move(queue)),
        idleTimeout_(idleTimeout),
        clock_(clock) {}

  void Run() {
    lastActivity_ = clock_.Now();
    ahead_.emplace(*resp_);
    if (std::optional<Error> failure = pump()) {
      report(*failure);
    } else if (final_) {
      readTail();
    }
    // Stop reading (a read-ahead still waiting on the network only ends with
    // the stream context), release the connection (to the pool when the body
    // was read to its end), end the stream context, and close the queue
    // last, so the reader sees the end only once everything is let go.
    if (!ahead_->Ended()) ctx_->Cancel();
    ahead_.reset();
    resp_->Close();
    ctx_->Cancel();
    queue_->Close();
  }

 private:
  // Reads, decodes and hands over until the stream ends. Nothing at a clean
  // end (the final unit, or the body ending where it may), otherwise the
  // error that stopped it.
  std::optional<Error> pump() {
    while (true) {
      events_.clear();
      Result<ChunkDecoder::Step> step = decoder_->Next(events_);
      if (!step) return step.error();
      if (*step != ChunkDecoder::Step::kMore) {
        if (!deliver()) return abandon();
        delivered_ = true;
        // Whatever follows the final unit is not decoded.
        if (*step == ChunkDecoder::Step::kFinal) {
          final_ = true;
          return std::nullopt;
        }
        continue;
      }
      // Nothing joined waits while the task waits for the network; while
      // the next piece is already here, the joining goes on across pieces.
      if (!(burst_ && ahead_->Ready()) && !flush()) return abandon();
      if (delivered_) {
        // The server's silence is counted from the last unit handed over
        // (a moment ago): time spent waiting for a slow reader is not the
        // server's. Stamped here, once per read, not once per unit.
        lastActivity_ = clock_.Now();
        delivered_ = false;
      }
      Result<std::string_view> piece = ahead_->Read(readDeadline(), clock_);
      if (!piece) return piece.error();
      if (piece->empty()) {
        // The server ended the body; the decoder says whether it may end
        // here and what that end completes.
        events_.clear();
        if (Result<void> end = decoder_->End(events_); !end) return end.error();
        if (!deliver()) return abandon();
        return std::nullopt;
      }
      burst_ = piece->size() >= kBurstBytes;
      decoder_->Feed(*piece);
    }
  }

  // Reads (and drops) what follows the final unit until the body ends, so
  // that Close returns the connection to the pool. Bounded in bytes and time;
  // the reader dropping the stream ends it at once.
  void readTail() {
    const auto until = clock_.Now() + kTailWait;
    size_t seen = 0;
    while (seen <= kTailBytes) {
      Result<std::string_view> piece = ahead_->Read(until, clock_);
      if (!piece || piece->empty()) return;
      seen += piece->size();
    }
  }

  HttpResponse::Clock::time_point readDeadline() const {
    const auto left = HttpResponse::Clock::time_point::max() - lastActivity_;
    if (idleTimeout_ >= left) return HttpResponse::Clock::time_point::max();
    return lastActivity_ + std::chrono::duration_cast<steady_clock::duration>(idleTimeout_);
  }

  // Only a done stream context abandons a hand-over (a reader that has gone
  // releases it too, and then nobody reads what follows); its error is the
  // one reported.
  Error abandon() {
    abandoned_ = true;
    return ctx_->Err().value_or(CanceledError());
  }

  // Ends the stream with an EventError. What arrived before the failure
  // still reaches the reader ahead of it, unless a hand-over was abandoned.
  void report(const Error& failure) {
    if (!abandoned_) flush();
    Event ev;
    ev.Type = EventType::EventError;
    if (std::optional<Error> ctxErr = ctx_->Err()) {
      ev.Err = *ctxErr;
    } else if (ahead_->TimedOut()) {
      ev.Err = Wrap(fmt::format("stream idle for {}: ", FormatDuration(idleTimeout_)),
                    DeadlineExceededError());
    } else {
      ev.Err = Wrap("decode stream: ", failure);
    }
    // The error reaches a reader that is still reading, even though the
    // stream context may be done by now: an interrupted or stalled reply must
    // end with its error, not look complete. Only a reader that has gone
    // releases it.
    queue_->Send(std::move(ev));
  }

  // Hands over the events of one unit in their order; false when a
  // hand-over was abandoned (the reader has gone or the stream context is
  // done).
  bool deliver() {
    for (Event& ev : events_) {
      if (!emit(ev)) return false;
    }
    return true;
  }

  // Each hand-over costs the two threads a wake-up. When the server is far
  // ahead of the reader (one read brings a burst of kBurstBytes or more, i.e.
  // a hundred chunks and up), consecutive text fragments of the same kind
  // from that burst are joined into one event (of up to kJoinedBytes, and
  // across pieces while the next one is already here), so a backlog drains in
  // a few hand-overs instead of one per chunk. Text and order stay the same;
  // at the pace a model generates, every chunk remains its own event.
  // Takes ev's contents: ev is left moved from.
  bool emit(Event& ev) {
    const bool text = ev.Type == EventType::EventTextDelta || ev.Type == EventType::EventThinking;
    if (burst_ && text) {
      if (joined_ && joined_->Type == ev.Type && joined_->Text.size() < kJoinedBytes) {
        joined_->Text += ev.Text;
        return true;
      }
      if (!flush()) return false;
      joined_ = std::move(ev);
      return true;
    }
    return flush() && send(std::move(ev));
  }

  bool flush() {
    if (!joined_) return true;
    Event ev = std::move(*joined_);
    joined_.reset();
    return send(std::move(ev));
  }

  // Ordinary events are dropped once the stream context is done; the task
  // then ends with the error that stopped it.
  bool send(Event ev) { return queue_->Send(std::move(ev), ctx_.get()); }

  Ctx ctx_;
  std::unique_ptr<HttpResponse> resp_;
  std::optional<readAhead> ahead_;  // reads resp_ while the task runs
  std::unique_ptr<ChunkDecoder> decoder_;
  std::shared_ptr<Channel<Event>> queue_;
  std::chrono::nanoseconds idleTimeout_;
  std::vector<Event> events_;  // the unit being handed over; its capacity is kept
  steady_clock::time_point lastActivity_;
  Clock& clock_;
  bool delivered_ = false;  // units were handed over since the last read
  bool burst_ = false;
  std::optional<Event> joined_;  // text or thinking gathered during a burst
  bool abandoned_ = false;
  bool final_ = false;  // the decoder saw the stream's last unit
};

// Owns the stream task's thread for the EventStream handed to the reader:
// when the reader drops the stream, Stop cancels the stream context (which
// aborts the transfer and releases any hand-over) and joins the thread.
struct streamOwner {
  Ctx ctx;
  std::thread thread;

  ~streamOwner() { Stop(); }
  void Stop() {
    ctx->Cancel();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

Result<std::unique_ptr<EventStream>> StartStream(Ctx streamCtx, std::unique_ptr<HttpResponse> resp,
                                                 std::unique_ptr<ChunkDecoder> decoder,
                                                 std::chrono::nanoseconds idleTimeout,
                                                 Clock& clock) {
  auto queue = std::make_shared<Channel<Event>>();
  auto owner = std::make_shared<streamOwner>();
  owner->ctx = streamCtx;
  auto task = std::make_unique<streamTask>(streamCtx, std::move(resp), std::move(decoder), queue,
                                           idleTimeout, clock);
  try {
    owner->thread = std::thread([t = std::move(task)] { t->Run(); });
  } catch (const std::system_error& e) {
    streamCtx->Cancel();
    return Fail(Errorf("start stream: {}", e.what()));
  }
  // A reader that drops the queue ends the transfer and waits for the task.
  return std::make_unique<EventStream>(queue, [owner] { owner->Stop(); });
}

}  // namespace nimbrel::backend
