// Reads one chat stream from the server at URL with the Ollama client (or,
// with --openai, the OpenAI-protocol client), drains every event, and prints
// the elapsed seconds and the length of the answer. Built and linked like
// nimbrel itself (no test or benchmark libraries to load), so that
// bench/stream_vs_curl.sh times what the program pays against curl on the
// same stream.
//
//   stream_read --read URL [--model NAME] [--openai]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/server.h"
#include "read_stream.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--read") != 0) {
    std::fprintf(stderr, "usage: %s --read URL [--model NAME] [--openai]\n", argv[0]);
    return 2;
  }
  std::string model = "qwen3:8b";
  bool openai = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
      model = argv[++i];
    } else if (std::strcmp(argv[i], "--openai") == 0) {
      openai = true;
    }
  }
  namespace backend = nimbrel::backend;
  auto client =
      backend::NewBackend(argv[2], {.Api = openai ? backend::kApiOpenAI : backend::kApiOllama});
  const auto start = std::chrono::steady_clock::now();
  const long bytes = nimbrel::bench::readStream(*client, model);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (bytes < 0) return 1;
  std::printf("%.6f %ld\n", took.count(), bytes);
  return 0;
}
