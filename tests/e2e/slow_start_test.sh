#!/usr/bin/env bash
# A server that accepts connections and then keeps silent must not hold up
# start-up: the framed prompt comes first, the context-window question goes on
# behind it. The first turn waits for that question and can be interrupted
# with Ctrl+C; a later turn reports the silent stream once the idle limit
# (shortened through the environment) passes, and the prompt comes back.
source "$(dirname "$0")/lib.sh"

cat >"$WORK/silent.json" <<'JSON'
{"models": [{"name": "tiny:1b", "context_length": 8192, "show_delay_ms": 600000}],
 "replies": [{"chunks": [], "end": "stall"}]}
JSON
start_standin "$WORK/silent.json" SILENT

mkdir -p "$WORK/ws"
write_settings "$WORK/ws" "$SILENT_URL" tiny:1b
cat >"$WORK/idle.sh" <<SH
#!/bin/sh
export NIMBREL_STREAM_IDLE_TIMEOUT_MS=700
exec '$NIMBREL' "\$@"
SH
chmod +x "$WORK/idle.sh"
NIMBREL="$WORK/idle.sh"

tmux_start_pane 100 30 "$WORK/ws" slow
# A bound far above any normal start, far below the 15 s the question may take.
wait_prompt 5
pass "the framed prompt appears while the server keeps the context-window question unanswered"

submit "first question"
wait_for "Thinking…"
tmux_keys C-c
wait_prompt 5
pass "Ctrl+C ends a first turn that waits for the server and returns to the prompt"

submit "second question"
# The window question gives up after its own limit; then the chat stream
# stays silent and the idle limit ends the turn.
wait_prompt 60
tmux_type "/quit"
tmux_keys Enter
pane_finished slow 10 '^turn error: '
grep -qx 'turn error: context canceled' "$WORK/slow.err" ||
  { cat "$WORK/slow.err" >&2; fail "no cancelled turn reported"; }
grep -q '^turn error: stream: stream idle for 700ms' "$WORK/slow.err" ||
  { cat "$WORK/slow.err" >&2; fail "no idle error reported"; }
pass "a later turn reports the silent stream after the idle limit and the program ends normally"
