// ollama_standin runs the stand-in Ollama server as a program, for end-to-end
// tests and benchmarks:
//
//   ollama_standin --script FILE.json --port-file FILE [--log FILE]
//
// It listens on 127.0.0.1 on a free port, writes that port (digits and a
// newline) to the port file once it serves, appends every request it receives
// to the log as one JSON line {"method":..., "path":..., "body":"<raw body>"},
// and exits with status 0 on SIGTERM or SIGINT.
//
// The script is one JSON object; every key is optional:
//
//   {
//     "protocol": "ollama",            // or "openai": /v1/chat/completions and
//                                      // /v1/models instead of /api/*
//     "models": [                      // GET /api/tags and POST /api/show
//       {"name": "qwen3:8b", "size": 5225376047,
//        "modified_at": "2024-05-01T10:00:00Z",
//        "family": "qwen3",              // model_info key prefix
//        "capabilities": ["completion", "tools"],   // null: key left out
//        "context_length": 40960,        // any JSON; null: key left out
//        "show_delay_ms": 0, "show_status": 200, "show_body": "",
//        "show_raw": "",                 // a whole /api/show answer, as is
//        "load_delay_ms": 0, "load_status": 200, "load_body": ""}  // POST /api/generate
//     ],
//     "tags": {"status": 500, "body": "..."},   // answer /api/tags with this instead
//     "tags": {"delay_ms": 60000},              // ...or after this much silence
//     "echo": true,    // once "replies" is used up, answer each chat with the
//                      // last user message (otherwise: 500)
//     "replies": [     // POST /api/chat, one per request, in order
//       {"text": "Hello there",          // word pieces and a final chunk...
//        "prompt_eval_count": 10, "eval_count": 5,   // ...with these counts
//        "chunks": [                     // further chunks, after "text"
//          {"content": "...", "thinking": "...",
//           "tool_calls": [{"name": "read_file", "arguments": {"path": "a.go"}}],
//           "done": true, "done_reason": "stop",
//           "prompt_eval_count": 12, "eval_count": 3,
//           "raw": "{not json\n",        // bytes sent instead of a chunk
//           "raw_hex": "7b22ff0a",         // the same, as hex (any bytes)
//           "delay_ms": 0,               // pause before this chunk
//           "repeat": 100000,            // send it this many times
//           "error": "..."}              // openai: an error event instead
//        ],
//        "chunk_delay_ms": 0,            // pause between chunks
//        "header_delay_ms": 0,           // silence before the headers
//        "status": 200, "body": "",      // another status answers with body
//        "tail": "{\"mess",              // bytes after the chunks
//        "end": "complete",              // or "cut" (drop the connection)
//                                        // or "stall" (silence until stopped)
//        "echo": false,
//        "argument_pieces": 3,           // openai: fragments per tool call
//        "keep_alive": false,            // openai: a comment before each chunk
//        "omit_done": false}             // openai: no closing "data: [DONE]"
//     ]
//   }

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "base/json.h"
#include "support/ollama_standin.h"

namespace {

int usage() {
  std::cerr << "usage: ollama_standin --script FILE.json --port-file FILE [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath, portPath, logPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--script") {
      scriptPath = argv[++i];
    } else if (arg == "--port-file") {
      portPath = argv[++i];
    } else if (arg == "--log") {
      logPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (scriptPath.empty() || portPath.empty()) return usage();

  std::ifstream in(scriptPath, std::ios::binary);
  if (!in) {
    std::cerr << "ollama_standin: cannot read " << scriptPath << "\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto script = nimbrel::json::Parse(text);
  if (!script) {
    std::cerr << "ollama_standin: " << scriptPath << ": " << script.error().Message() << "\n";
    return 1;
  }

  // Signals are taken by sigwait below, never by a handler: block them before
  // any server thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  nimbrel::testing::OllamaStandin standin;
  if (auto r = standin.LoadScript(*script); !r) {
    std::cerr << "ollama_standin: " << scriptPath << ": " << r.error().Message() << "\n";
    return 1;
  }

  std::FILE* log = nullptr;
  std::mutex logMu;
  if (!logPath.empty()) {
    log = std::fopen(logPath.c_str(), "a");
    if (log == nullptr) {
      std::cerr << "ollama_standin: cannot open " << logPath << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    standin.SetRequestHook([log, &logMu](const nimbrel::testing::RecordedRequest& r) {
      nimbrel::json::Ordered line = nimbrel::json::Ordered::object();
      line["method"] = r.Method;
      line["path"] = r.Path;
      line["body"] = r.Body;
      if (!r.Authorization.empty()) line["authorization"] = r.Authorization;
      const std::string out = nimbrel::json::Compact(line) + "\n";
      std::lock_guard lock(logMu);
      std::fwrite(out.data(), 1, out.size(), log);
      std::fflush(log);
    });
  }

  // Written under another name and renamed, so a reader never sees half of it.
  const std::string tmp = portPath + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d\n", standin.Port());
    std::fclose(f);
    std::rename(tmp.c_str(), portPath.c_str());
  } else {
    std::cerr << "ollama_standin: cannot write " << portPath << "\n";
    return 1;
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  standin.Stop();
  standin.SetRequestHook(nullptr);
  if (log) std::fclose(log);
  return 0;
}
