#!/usr/bin/env bash
# The real program in tmux against the stand-in Ollama: a three-line paste
# with tabs (tmux's bracketed paste, paste-buffer -p) becomes one prompt that
# reaches the server byte for byte; Escape then Left moves the cursor without
# inserting anything.
source "$(dirname "$0")/lib.sh"
export LANG=C.UTF-8 LC_ALL=C.UTF-8

cat >"$WORK/script.json" <<'JSON'
{"models": [{"name": "tiny:1b", "size": 815319791, "family": "llama",
             "capabilities": ["completion", "tools"], "context_length": 8192}],
 "echo": true}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "tiny:1b"

# sent N: the last user message of the Nth chat request (1-based), as JSON.
sent() {
  python3 - "$OLLAMA_LOG" "$1" <<'PY'
import json, sys
chats = []
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if r.get("path") == "/api/chat":
        chats.append(json.loads(r["body"]))
n = int(sys.argv[2])
if len(chats) < n:
    sys.exit(1)
users = [m for m in chats[n - 1]["messages"] if m["role"] == "user"]
print(json.dumps(users[-1]["content"]))
PY
}
# wait_sent N WANT: waits for the Nth chat request and compares its prompt.
wait_sent() {
  local got=""
  for _ in $(seq 200); do got=$(sent "$1") && break; sleep 0.05; done
  [ "$got" = "$2" ] || fail "chat $1 carried $got, want $2"
}

tmux_start_pane 100 30 "$WORK/proj" paste
wait_prompt
tmux -L "$TMUX_SOCKET" set-buffer -- "$(printf 'alpha\tone\nbeta\t\ttwo\ngamma')"
tmux -L "$TMUX_SOCKET" paste-buffer -p -t e2e
wait_for "gamma"
tmux_keys Enter
wait_sent 1 '"alpha\tone\nbeta\t\ttwo\ngamma"'
pass "a three-line paste with tabs is one prompt, byte for byte"

wait_prompt 10
tmux_type "abc"
tmux_keys Escape
# Slower than the Escape time-out, as a person is.
sleep 0.2
tmux_keys Left
tmux_type "X"
tmux_keys Enter
wait_sent 2 '"abXc"'
pass "Escape then Left moves left without inserting"

wait_prompt 10
tmux_keys C-d
pane_finished paste 10
echo "$pass_count passed, 0 failed"
