#!/usr/bin/env bash
# Prompt history across runs, in a private tmux server against the stand-in
# Ollama: a first run records what is typed (a prompt, a two-line prompt, a
# command) in $XDG_STATE_HOME/nimbrel/history.jsonl, private to the user;
# piped input and NIMBREL_HISTORY_FILE= (empty) record nothing; a second run
# recalls the previous prompt with Up and finds one with Ctrl+R.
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
ROOT=$(cd "$WORK/proj" && pwd -P)
HIST="$XDG_STATE_HOME/nimbrel/history.jsonl"

# chats_with TEXT: how many chat requests carried TEXT.
chats_with() { grep '"/api/chat"' "$OLLAMA_LOG" | grep -cF -- "$1" || true; }

# --- the first run records ---------------------------------------------------------
tmux_start_pane 80 30 "$WORK/proj" first
submit "explain the build"
wait_for_history "explain the build" 10
wait_prompt
tmux_type "line one"
tmux_keys M-Enter
tmux_type "line two"
tmux_keys Enter
wait_prompt 10
submit "/help"
wait_for "/reasoning toggle"
wait_prompt
tmux_keys C-d
pane_finished first 10
tmux -L "$TMUX_SOCKET" kill-server

[ -f "$HIST" ] || fail "no history file at $HIST"
[ "$(stat -c %a "$HIST")" = 600 ] || fail "history file mode $(stat -c %a "$HIST")"
[ "$(stat -c %a "$XDG_STATE_HOME/nimbrel")" = 700 ] || fail "history directory mode"
python3 - "$HIST" "$ROOT" <<'PY' || fail "history file: $(cat "$HIST")"
import json, re, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert lines[-1] == "", "no newline at the end"
entries = [json.loads(l) for l in lines[:-1]]
assert [e["text"] for e in entries] == ["explain the build", "line one\nline two", "/help"], entries
for e in entries:
    assert e["root"] == sys.argv[2], e
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", e["time"]), e
PY
pass "typed prompts, a two-line prompt and a command are kept, one JSON line each, mode 0600"

# --- what is not recorded ------------------------------------------------------------
before=$(cat "$HIST")
(cd "$WORK/proj" && printf 'piped prompt\n' | "$NIMBREL" >/dev/null 2>"$WORK/piped.err") ||
  fail "piped run: $(cat "$WORK/piped.err")"
[ "$(chats_with "piped prompt")" -ge 1 ] || fail "the piped prompt did not reach the server"
[ "$(cat "$HIST")" = "$before" ] || fail "a piped prompt was recorded"
pass "prompts from a pipe are not recorded"

export NIMBREL_HISTORY_FILE=
tmux_start_pane 80 30 "$WORK/proj" off
submit "not to be kept"
wait_for_history "not to be kept" 10
wait_prompt
tmux_keys C-d
pane_finished off 10
tmux -L "$TMUX_SOCKET" kill-server
unset NIMBREL_HISTORY_FILE
[ "$(cat "$HIST")" = "$before" ] || fail "recorded with NIMBREL_HISTORY_FILE empty"
[ "$(find "$XDG_STATE_HOME" -type f | wc -l)" = 1 ] || fail "another file appeared: $(find "$XDG_STATE_HOME")"
pass "an empty NIMBREL_HISTORY_FILE turns history off"

# --- the second run recalls ------------------------------------------------------------
tmux_start_pane 80 30 "$WORK/proj" second
wait_prompt
tmux_keys Up
wait_for "│ › /help"
tmux_keys Up
wait_for "│ › line one"
wait_for "line two"
pass "Up recalls the previous prompts of the workspace, a two-line one whole"

tmux_keys C-c
wait_prompt
tmux_keys C-r
tmux_type "expl"
wait_for "explain the build"
tmux_keys Enter
wait_for "│ › explain the build"
before=$(chats_with "explain the build")
tmux_keys Enter
for _ in $(seq 200); do [ "$(chats_with "explain the build")" -gt "$before" ] && break; sleep 0.05; done
[ "$(chats_with "explain the build")" -gt "$before" ] || fail "the found prompt was not sent"
pass "Ctrl+R finds an earlier prompt, Enter takes it, Enter sends it"

wait_prompt 10
tmux_keys C-d
pane_finished second 10
echo "$pass_count passed, 0 failed"
