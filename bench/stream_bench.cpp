// Benchmarks of the chat stream: the pure decoder on a recorded stream of
// 100,000 chunks, and the whole Ollama client (HTTP, decoder, stream task,
// event queue) reading such a stream from the stand-in server.
//
// With `--read URL [--model NAME] [--openai]` it instead reads one chat stream
// from the server at URL with the Ollama client (or, with --openai, the
// OpenAI-protocol client), drains every event, and prints the elapsed seconds
// and the length of the answer; bench/stream_vs_curl.sh uses this to time the
// client against curl on the same stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/ollama.h"
#include "backend/server.h"
#include "backend/stream_decoder.h"
#include "support/ollama_standin.h"

namespace {

using nimbrel::Context;
using nimbrel::backend::ChatRequest;
using nimbrel::backend::NewOllama;
using nimbrel::backend::StreamDecoder;
using nimbrel::testing::OllamaStandin;
using nimbrel::testing::StandinChunk;
using nimbrel::testing::StandinReply;

constexpr size_t kChunks = 100000;

// A stream like a model's answer: short pieces of text, some with escapes,
// one tool call, and the final chunk.
std::string recordedStream() {
  const char* pieces[] = {"The", " answer", " is", " \"42\"", ",", " caf\u00e9", "\n", " <b>"};
  std::string out;
  for (size_t i = 0; i < kChunks; ++i) {
    StandinChunk c;
    c.Content = pieces[i % 8];
    if (i == kChunks / 2) c.ToolCalls = {{"read_file", R"({"path": "src/main.cpp"})"}};
    out += OllamaStandin::RenderChunk(c, "qwen3:8b");
  }
  StandinChunk done;
  done.Done = true;
  done.PromptEvalCount = 26;
  done.EvalCount = static_cast<int64_t>(kChunks);
  out += OllamaStandin::RenderChunk(done, "qwen3:8b");
  return out;
}

void BM_DecodeRecordedStream(benchmark::State& state) {
  const std::string stream = recordedStream();
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    StreamDecoder d;
    size_t records = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      d.Feed(std::string_view(stream).substr(at, piece));
      while (true) {
        auto next = d.Next();
        if (!next || !*next) break;
        ++records;
      }
    }
    if (records != kChunks + 1) state.SkipWithError("wrong number of records");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["chunks"] = static_cast<double>(kChunks + 1);
}
// 16 KiB and 64 KiB are what a transfer hands over; 100 bytes splits values.
BENCHMARK(BM_DecodeRecordedStream)->Arg(100)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

ChatRequest request(const std::string& model) {
  ChatRequest req;
  req.Model = model;
  req.Messages = {{nimbrel::backend::RoleUser, "Write a long answer.", {}, {}}};
  return req;
}

// Reads one stream to its end; returns the answer's length in bytes, or -1
// when the stream failed or ended without its final chunk.
long readStream(nimbrel::backend::Backend& client, const std::string& model) {
  auto stream = client.Chat(Context::Background(), request(model));
  if (!stream) {
    std::fprintf(stderr, "chat: %s\n", stream.error().Message().c_str());
    return -1;
  }
  long bytes = 0;
  bool done = false;
  while (auto ev = (*stream)->Next()) {
    switch (ev->Type) {
      case nimbrel::backend::EventType::EventError:
        std::fprintf(stderr, "stream: %s\n", ev->Err->Message().c_str());
        return -1;
      case nimbrel::backend::EventType::EventDone:
        done = true;
        break;
      default:
        bytes += static_cast<long>(ev->Text.size());
    }
  }
  return done ? bytes : -1;
}

void BM_ClientReadsStandinStream(benchmark::State& state) {
  OllamaStandin standin;
  auto client = NewOllama(standin.URL());
  for (auto _ : state) {
    state.PauseTiming();
    StandinReply reply;
    StandinChunk piece;
    piece.Content = "token ";
    piece.Repeat = kChunks;
    StandinChunk done;
    done.Done = true;
    reply.Chunks = {piece, done};
    standin.QueueReply(reply);
    state.ResumeTiming();
    if (readStream(*client, "qwen3:8b") != static_cast<long>(kChunks * 6)) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.counters["chunks"] = static_cast<double>(kChunks + 1);
}
BENCHMARK(BM_ClientReadsStandinStream)->Unit(benchmark::kMillisecond)->Iterations(5);

int readOnce(const std::string& url, const std::string& model, bool openai) {
  auto client = nimbrel::backend::NewBackend(
      url, {.Api = openai ? nimbrel::backend::kApiOpenAI : nimbrel::backend::kApiOllama});
  const auto start = std::chrono::steady_clock::now();
  const long bytes = readStream(*client, model);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (bytes < 0) return 1;
  std::printf("%.6f %ld\n", took.count(), bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--read") == 0) {
    std::string model = "qwen3:8b";
    bool openai = false;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
        model = argv[++i];
      } else if (std::strcmp(argv[i], "--openai") == 0) {
        openai = true;
      }
    }
    return readOnce(argv[2], model, openai);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
