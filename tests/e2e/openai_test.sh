#!/usr/bin/env bash
# The program against the stand-in speaking the OpenAI protocol: a piped
# session with tool calls answered by approval (each result carries its call's
# id back), a long conversation condensed in a small window, the API key sent
# as a bearer token and never written; then, in tmux, onboarding that finds
# the OpenAI server by itself, a turn, /model, Ctrl+C during a long reply and
# /backend to an Ollama server and back, with the terminal mode checked.
source "$(dirname "$0")/lib.sh"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export NIMBREL_API_KEY="sk-e2e-secret-4242"

# --- piped: tools with approval ---------------------------------------------------
cat >"$WORK/tools.json" <<'JSON'
{
  "protocol": "openai",
  "models": [{"name": "tiny:1b", "context_length": 8192}],
  "replies": [
    {"chunks": [{"thinking": "I should write it."},
                {"tool_calls": [{"name": "write_file", "arguments": {"path": "yes.txt", "content": "approved\n"}},
                                {"name": "write_file", "arguments": {"path": "no.txt", "content": "refused\n"}}],
                 "done": true, "prompt_eval_count": 100, "eval_count": 5}],
     "argument_pieces": 5, "keep_alive": true},
    {"text": "Wrote yes.txt only.", "prompt_eval_count": 120, "eval_count": 4, "omit_done": true}
  ]
}
JSON
start_standin "$WORK/tools.json" TOOLS
mkdir -p "$WORK/piped"
cd "$WORK/piped"
write_settings "$WORK/piped" "$TOOLS_URL/v1" "tiny:1b" "" openai
set +e
printf 'write two files\n1\n3\n/context\n/quit\n' | "$NIMBREL" >"$WORK/piped.out" 2>"$WORK/piped.err"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/piped.err" >&2; fail "piped session: status $rc"; }
[ ! -s "$WORK/piped.err" ] || fail "standard error: $(cat "$WORK/piped.err")"
[ "$(cat yes.txt)" = approved ] || fail "approved file not written"
[ ! -e no.txt ] || fail "refused file written"
grep -qF "Wrote yes.txt only." "$WORK/piped.out" || fail "answer missing: $(cat "$WORK/piped.out")"
sed "s/\x1b\[[0-9;]*m//g" "$WORK/piped.out" | grep -qF "used       120 tokens" ||
  fail "usage of the final chunk not counted: $(tail -5 "$WORK/piped.out")"
pass "tool calls assembled from fragments are approved one by one, and the answer follows"

python3 - "$TOOLS_LOG" "$NIMBREL_API_KEY" <<'PY' || fail "requests not as expected"
import json, sys
log, key = sys.argv[1:]
reqs = [json.loads(l) for l in open(log)]
chats = [r for r in reqs if r["path"] == "/v1/chat/completions"]
assert len(chats) == 2, [r["path"] for r in reqs]
assert all(r["authorization"] == "Bearer " + key for r in chats), chats[0].get("authorization")
first, second = (json.loads(r["body"]) for r in chats)
assert first["stream"] is True and first["stream_options"] == {"include_usage": True}, first
assert "options" not in first, first.get("options")
assert len(first["tools"]) == 8 and first["tools"][0]["type"] == "function"
msgs = second["messages"]
calls = msgs[-3]["tool_calls"]
assert [c["id"] for c in calls] == ["call_standin_0", "call_standin_1"], calls
assert json.loads(calls[0]["function"]["arguments"]) == {"path": "yes.txt", "content": "approved\n"}
results = msgs[-2:]
assert [m["role"] for m in results] == ["tool", "tool"], results
assert [m["tool_call_id"] for m in results] == ["call_standin_0", "call_standin_1"], results
assert "yes.txt" in results[0]["content"] and "no.txt" not in results[0]["content"], results
PY
grep -qF "$NIMBREL_API_KEY" "$WORK/piped/.nimbrel/settings.json" && fail "the API key was written"
grep -qF '"api": "openai"' "$WORK/piped/.nimbrel/settings.json" || fail "the protocol was not kept"
pass "the request speaks the protocol: bearer key, usage asked for, results carry their call ids"

# --- piped: compaction in a small window --------------------------------------------
cat >"$WORK/compact.json" <<'JSON'
{
  "protocol": "openai",
  "models": [{"name": "small:1b", "context_length": 1000}],
  "replies": [
    {"text": "Answer one.", "prompt_eval_count": 800, "eval_count": 5},
    {"text": "SUMMARY ONE", "prompt_eval_count": 300, "eval_count": 5},
    {"text": "Answer two.", "prompt_eval_count": 800, "eval_count": 5}
  ]
}
JSON
start_standin "$WORK/compact.json" COMPACT
mkdir -p "$WORK/compact"
cd "$WORK/compact"
write_settings "$WORK/compact" "$COMPACT_URL" "small:1b" "" openai
for n in 1 2; do printf 'prompt %s %s\n' "$n" "$(head -c 3990 /dev/zero | tr '\0' "$n")"; done >"$WORK/input"
set +e
timeout 60 "$NIMBREL" <"$WORK/input" >"$WORK/compact.out" 2>"$WORK/compact.err"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/compact.err" >&2; fail "status $rc"; }
grep -qF "Answer two." "$WORK/compact.out" || fail "second answer missing"
grep -qF 'compacted earlier turns (prompt was ~800 tokens)' "$WORK/compact.out" ||
  { cat "$WORK/compact.out" >&2; fail "no compaction with the window the server reports"; }
python3 - "$COMPACT_LOG" <<'PY' || fail "compaction requests not as expected"
import json, sys
chats = [json.loads(json.loads(l)["body"]) for l in open(sys.argv[1])
         if json.loads(l)["path"] == "/v1/chat/completions"]
assert len(chats) == 3, len(chats)
assert "tools" not in chats[1] and [m["role"] for m in chats[1]["messages"]] == ["system", "user"]
assert chats[2]["messages"][2]["content"].endswith("SUMMARY ONE"), chats[2]["messages"][2]
PY
pass "the window from /v1/models drives compaction as Ollama's does"

# --- tmux: onboarding finds the OpenAI server, a turn, /model, Ctrl+C, /backend ------
cat >"$WORK/session.json" <<'JSON'
{
  "protocol": "openai",
  "models": [{"name": "qwen3-32b"}, {"name": "llama-70b", "context_length": 131072}],
  "echo": true,
  "replies": [
    {"chunks": [{"thinking": "Greeting back."}, {"content": "# Hello\n\nFrom **vLLM**."},
                {"done": true, "prompt_eval_count": 50, "eval_count": 6}]},
    {"chunks": [{"content": "A very long answer begins"},
                {"content": " and goes on", "delay_ms": 200, "repeat": 250}]}
  ]
}
JSON
cat >"$WORK/ollama.json" <<'JSON'
{"models": [{"name": "other:3b", "size": 2000000000, "modified_at": "2024-06-02T00:00:00Z",
             "family": "llama", "capabilities": ["completion", "tools"], "context_length": 4096}],
 "echo": true}
JSON
start_standin "$WORK/session.json" OPENAI
start_standin "$WORK/ollama.json" OLLAMA
mkdir -p "$WORK/proj"
tmux_start_pane 80 40 "$WORK/proj" session
wait_for "Backend:"
menu_pick "Enter a custom backend…"
wait_for "host:"
tmux_type "$OPENAI_URL"
tmux_keys Enter
wait_for "Select a model:"
screen=$(tmux_screen)
grep -qE "❯ 1 llama-70b +2024-05-01" <<<"$screen" || fail "llama row: $screen"
grep -qE "  2 qwen3-32b +2024-05-01" <<<"$screen" || fail "qwen row: $screen"
pass "an address that answers only /v1/models is taken as an OpenAI server and lists its models"
menu_pick "qwen3-32b"
wait_for "Configure web search (SearXNG)?"
menu_pick "No, skip for now"
wait_prompt
grep -qF '"api": "openai"' "$WORK/proj/.nimbrel/settings.json" || fail "onboarding did not set the protocol"
grep -qF "$NIMBREL_API_KEY" "$WORK/proj/.nimbrel/settings.json" && fail "the API key was written"
pass "onboarding stores the protocol and not the key"

submit "say hello"
wait_for "From vLLM."
wait_prompt
pass "a turn streams the answer from the OpenAI server"

submit /model
wait_for "Select a model:"
menu_pick "llama-70b"
wait_for "Model changed to: llama-70b"
submit /context
wait_for "131072 tokens"
pass "/model lists the server's models and takes the window it reports"

submit /stream
wait_for "(streaming on)"
submit "go on"
wait_for "A very long answer begins"
wait_for "and goes on and goes on"
tmux_keys C-c
wait_prompt 15
grep -q '^turn error: .*context canceled' "$WORK/session.err" ||
  fail "no turn error on standard error: $(cat "$WORK/session.err")"
pass "Ctrl+C ends a long streamed reply and the prompt comes back"

submit /backend
wait_for "Ollama backend:"
menu_pick "Enter a custom host…"
wait_for "host:"
tmux_type "$OLLAMA_URL"
tmux_keys Enter
wait_for "Select a model:"
menu_pick "other:3b"
wait_for "✓ other:3b on $OLLAMA_URL"
submit "ping from ollama"
wait_for_history "ping from ollama" 10
wait_prompt
grep -qF '"api": "ollama"' "$WORK/proj/.nimbrel/settings.json" || fail "/backend did not switch the protocol"
grep -q '"/api/chat"' "$OLLAMA_LOG" || fail "the turn did not go to the Ollama server"
pass "/backend to an Ollama server switches the protocol and the next turn goes there"

tmux_keys C-d
pane_finished session 10 '^turn error: '
pass "the session ends cleanly with the terminal as it was"

echo "$pass_count passed, 0 failed"
