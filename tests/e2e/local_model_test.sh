#!/usr/bin/env bash
# Help for local models, driven as a person would in tmux:
# - a warm start the server never finishes does not hold up the prompt, a
#   turn sent meanwhile waits for it and Ctrl+C ends that wait;
# - a failed warm start is silent and shows in /context;
# - a reply that writes its tool call as text reads the file, and the next
#   request carries the result; the usage line shows the share of the window
#   and the speed;
# - /compact sends the summary request and prints the context view.
source "$(dirname "$0")/lib.sh"

# The warm start is Ollama's model load (/api/generate); the OpenAI protocol has none.
if ! openai; then
  cat >"$WORK/hang.json" <<'JSON'
{"models": [{"name": "tiny:1b", "context_length": 8192, "load_delay_ms": 600000}]}
JSON
  start_standin "$WORK/hang.json" HANG
  mkdir -p "$WORK/hang"
  write_settings "$WORK/hang" "$HANG_URL" tiny:1b

  tmux_start_pane 100 30 "$WORK/hang" hang
  wait_prompt 10
  pass "the framed prompt appears while the server is still loading the model"
  submit "first question"
  wait_for "Thinking"
  tmux_keys C-c
  wait_prompt 10
  tmux_type "/quit"
  tmux_keys Enter
  pane_finished hang 10 '^turn error: context canceled$'
  [ "$(grep -c '"/api/generate"' "$HANG_LOG")" = 1 ] || fail "warm start not sent once: $(cat "$HANG_LOG")"
  ! grep -q '"/api/chat"' "$HANG_LOG" || fail "a chat was sent beside the loading model"
  pass "a turn waits for the load instead of running beside it, and Ctrl+C ends the wait"
  tmux -L "$TMUX_SOCKET" kill-server
fi

# A file of 9000 bytes makes the first turn too large to keep verbatim, so
# /compact has something to condense after the second turn.
cat >"$WORK/calls.json" <<'JSON'
{"models": [{"name": "tiny:1b", "context_length": 8192, "load_status": 500,
             "load_body": "{\"error\":\"model requires more system memory than is available\"}"}],
 "replies": [
   {"text": "{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}",
    "prompt_eval_count": 2800, "eval_count": 20},
   {"text": "The file holds the letter a, many times.", "prompt_eval_count": 5100, "eval_count": 9},
   {"text": "Second answer.", "prompt_eval_count": 5200, "eval_count": 3},
   {"text": "The user asked what a.txt holds; it holds the letter a.", "prompt_eval_count": 5000,
    "eval_count": 12}
 ]}
JSON
start_standin "$WORK/calls.json" OLLAMA
mkdir -p "$WORK/proj"
head -c 9000 /dev/zero | tr '\0' a >"$WORK/proj/a.txt"
write_settings "$WORK/proj" "$OLLAMA_URL" tiny:1b

tmux_start_pane 120 40 "$WORK/proj" calls
submit "what is in a.txt?"
wait_for_history "The file holds the letter a, many times."
wait_prompt 10
tmux_history >"$WORK/calls.screen"
grep -qF "recovered a tool call written as text" "$WORK/calls.screen" ||
  fail "no recovery notice: $(cat "$WORK/calls.screen")"
grep -qF '⚙ read_file {"path":"a.txt"}' "$WORK/calls.screen" || fail "no tool line"
! grep -qF '"name": "read_file"' "$WORK/calls.screen" || fail "the call was shown as answer text"
grep -qF "[5100 prompt / 9 completion tokens / 0m " "$WORK/calls.screen" || fail "no usage line"
# The speed comes from Ollama's eval_duration; an OpenAI-protocol server reports none.
speed=" · 5 tok/s"
if openai; then speed=""; fi
grep -qF " · 62% of 8k$speed]" "$WORK/calls.screen" ||
  fail "usage line without share and speed: $(grep -F ' completion tokens' "$WORK/calls.screen")"
python3 - "$OLLAMA_LOG" <<'PY' || fail "the tool result did not reach the model"
import json, sys
from e2e_log import OPENAI, chats, requests, tool_calls
chats = chats(sys.argv[1])
assert len(chats) == 2, len(chats)
msgs = chats[1]["messages"]
# An assistant message of calls alone: empty content for Ollama, none for the OpenAI protocol.
assert msgs[-2]["role"] == "assistant" and msgs[-2]["content"] == (None if OPENAI else ""), msgs[-2]
assert tool_calls(msgs[-2]) == [("read_file", {"path": "a.txt"})], msgs[-2]
if OPENAI:
    assert msgs[-1]["role"] == "tool" and msgs[-1]["tool_call_id"] == msgs[-2]["tool_calls"][0]["id"], msgs[-1]
else:
    assert msgs[-2]["tool_calls"] == [{"function": {"name": "read_file", "arguments": {"path": "a.txt"}}}], msgs[-2]
    assert msgs[-1]["role"] == "tool" and msgs[-1]["tool_name"] == "read_file", msgs[-1]
assert msgs[-1]["content"] == "a" * 9000, msgs[-1]["content"][:40]
loads = [r for r in requests(sys.argv[1]) if r["path"] == "/api/generate"]
if OPENAI:
    assert not loads, loads
else:
    assert len(loads) == 1, loads
    assert json.loads(loads[0]["body"]) == {"model": "tiny:1b", "options": {"num_ctx": 8192}, "stream": False}, loads[0]
PY
pass "a call written as text reads the file and the next request carries the result"

# The failed warm start is Ollama's failed model load; the OpenAI protocol has none.
if ! openai; then
  tmux_type "/context"
  tmux_keys Enter
  wait_for "warm start (failed: ollama returned 500 Internal Server Error:"
  pass "the failed warm start shows in /context only"
fi

submit "second question"
wait_for_history "Second answer."
tmux_type "/compact"
tmux_keys Enter
wait_for "compacted earlier turns"
wait_for "(no turn yet)"
wait_prompt 10
python3 - "$OLLAMA_LOG" <<'PY' || fail "the summary request is not as expected"
import sys
from e2e_log import chats
chats = chats(sys.argv[1])
assert len(chats) == 4, len(chats)
s = chats[3]
assert "tools" not in s, "summary request offers tools"
assert [m["role"] for m in s["messages"]] == ["system", "user"], s["messages"]
assert s["messages"][1]["content"].startswith("User: what is in a.txt?"), s["messages"][1]["content"][:40]
assert "Assistant called read_file" in s["messages"][1]["content"]
PY
submit "/quit"
pane_finished calls 10
pass "/compact sends the summary request and prints the context view"
