// Benchmarks of the chat stream: the pure decoders (Ollama's lines and the
// OpenAI protocol's server-sent events) on a recorded stream of 100,000 chunks, and the whole
// Ollama client (HTTP, decoder, stream task, event queue) reading such a stream from the stand-in
// server. (bench/stream_read.cpp times the client against curl, as a program built like nimbrel
// itself.)
#include <benchmark/benchmark.h>

#include <string>

#include "backend/ollama.h"
#include "backend/openai_stream.h"
#include "backend/stream_decoder.h"
#include "read_stream.h"
#include "support/ollama_standin.h"

namespace {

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
    nimbrel::backend::ChatChunk chunk;
    size_t records = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      d.Feed(std::string_view(stream).substr(at, piece));
      while (true) {
        auto next = d.Next(chunk);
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

// The same answer as an OpenAI-compatible server streams it.
std::string recordedEvents() {
  const char* pieces[] = {"The", " answer", " is", " \"42\"", ",", " caf\u00e9", "\n", " <b>"};
  std::string out;
  size_t nextCall = 0;
  for (size_t i = 0; i < kChunks; ++i) {
    StandinChunk c;
    c.Content = pieces[i % 8];
    if (i == kChunks / 2) c.ToolCalls = {{"read_file", R"({"path": "src/main.cpp"})"}};
    out += OllamaStandin::RenderSSE(c, "qwen3:8b", 1, false, nextCall);
  }
  StandinChunk done;
  done.Done = true;
  done.PromptEvalCount = 26;
  done.EvalCount = static_cast<int64_t>(kChunks);
  out += OllamaStandin::RenderSSE(done, "qwen3:8b", 1, false, nextCall);
  return out;
}

void BM_DecodeRecordedEvents(benchmark::State& state) {
  const std::string stream = recordedEvents();
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<nimbrel::backend::Event> events;
  for (auto _ : state) {
    nimbrel::backend::OpenAIStreamDecoder d;
    size_t handed = 0;
    bool final = false;
    for (size_t at = 0; at < stream.size() && !final; at += piece) {
      d.Feed(std::string_view(stream).substr(at, piece));
      while (true) {
        events.clear();
        auto step = d.Next(events);
        if (!step) {
          state.SkipWithError(step.error().Message().c_str());
          return;
        }
        handed += events.size();
        if (*step == nimbrel::backend::ChunkDecoder::Step::kMore) break;
        if (*step == nimbrel::backend::ChunkDecoder::Step::kFinal) {
          final = true;
          break;
        }
      }
    }
    if (!final || handed < kChunks) state.SkipWithError("the stream did not end whole");
    benchmark::DoNotOptimize(handed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["chunks"] = static_cast<double>(kChunks + 1);
}
BENCHMARK(BM_DecodeRecordedEvents)->Arg(100)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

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
    if (nimbrel::bench::readStream(*client, "qwen3:8b") != static_cast<long>(kChunks * 6)) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.counters["chunks"] = static_cast<double>(kChunks + 1);
}
BENCHMARK(BM_ClientReadsStandinStream)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
