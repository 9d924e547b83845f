// searxng_standin serves the stand-in SearXNG instance for end-to-end tests
// and benchmarks: searxng_standin --port-file F [--script S.json] [--log L].
// It writes its port to F once it listens, logs each request's target to L,
// and runs until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/file.h"
#include "support/searxng_standin.h"

int main(int argc, char** argv) {
  std::string portFile, scriptFile, logFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && (arg == "--port-file" || arg == "-port-file")) {
      portFile = argv[++i];
    } else if (i + 1 < argc && (arg == "--script" || arg == "-script")) {
      scriptFile = argv[++i];
    } else if (i + 1 < argc && (arg == "--log" || arg == "-log")) {
      logFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: searxng_standin --port-file F [--script S.json] [--log L]\n");
      return 2;
    }
  }
  if (portFile.empty()) {
    std::fprintf(stderr, "searxng_standin: --port-file is required\n");
    return 2;
  }
  nimbrel::testing::SearxScript script;
  if (!scriptFile.empty()) {
    auto text = nimbrel::ReadFile(scriptFile);
    if (!text) {
      std::fprintf(stderr, "searxng_standin: %s\n", text.error().Message().c_str());
      return 1;
    }
    auto parsed = nimbrel::testing::SearxngStandin::ParseScript(*text);
    if (!parsed) {
      std::fprintf(stderr, "searxng_standin: %s\n", parsed.error().Message().c_str());
      return 1;
    }
    script = std::move(*parsed);
  }
  nimbrel::testing::SearxngStandin server(std::move(script));
  if (!logFile.empty()) server.SetLogFile(logFile);
  // Written atomically, so a script polling for the file never reads half.
  if (auto ok = nimbrel::WriteFileAtomic(portFile, std::to_string(server.Port()) + "\n"); !ok) {
    std::fprintf(stderr, "searxng_standin: %s\n", ok.error().Message().c_str());
    return 1;
  }
  // The server runs on its own thread; this one only waits to be killed.
  for (;;) ::pause();
}
