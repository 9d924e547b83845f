#!/usr/bin/env bash
# Faults a user's servers can throw at a piped session: a refused connection,
# a connection cut in the middle of a value, a server that falls silent, one
# enormous chunk, a stream split at every byte, malformed data, error statuses,
# a slow /api/show while models are listed, and a SearXNG instance answering
# with HTML. In each the program must neither crash nor hang, must report the
# fault as a turn error (or, for a tool, as the tool's result), and the session
# must go on: the next prompt gets the next scripted answer.
source "$(dirname "$0")/lib.sh"

# Every run is bounded; a run that needs the bound is a hang.
RUN_LIMIT=${NIMBREL_FAULTS_LIMIT:-120}

# run_session NAME URL MODEL INPUT [WEB_URL]: runs the program in a fresh
# workspace $WORK/NAME with INPUT on standard input; leaves NAME's output in
# $WORK/NAME.out and $WORK/NAME.err. Fails on a hang, a non-zero status or a
# sanitizer report.
run_session() {
  local name=$1 url=$2 model=$3 input=$4 web=${5:-}
  local dir="$WORK/$name"
  mkdir -p "$dir"
  write_settings "$dir" "$url" "$model" "$web"
  local rc
  set +e
  (cd "$dir" && printf '%s' "$input" | timeout -k 5 "$RUN_LIMIT" "$NIMBREL" \
    >"$WORK/$name.out" 2>"$WORK/$name.err")
  rc=$?
  set -e
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    tail -c 2000 "$WORK/$name.err" >&2
    fail "$name: still running after ${RUN_LIMIT}s"
  fi
  [ "$rc" = 0 ] || { tail -c 4000 "$WORK/$name.err" >&2; fail "$name: status $rc"; }
  if grep -q 'Sanitizer\|runtime error:' "$WORK/$name.err"; then
    cat "$WORK/$name.err" >&2
    fail "$name: sanitizer report"
  fi
}

# expect_out NAME TEXT / expect_err NAME TEXT: a fixed string in the output.
expect_out() {
  grep -qF -- "$2" "$WORK/$1.out" || { tail -c 3000 "$WORK/$1.out" >&2; fail "$1: no \"$2\" on standard output"; }
}
expect_err() {
  grep -qF -- "$2" "$WORK/$1.err" || { cat "$WORK/$1.err" >&2; fail "$1: no \"$2\" on standard error"; }
}
# turn_errors NAME: the number of turn errors reported.
turn_errors() { grep -c '^turn error: ' "$WORK/$1.err" || true; }

# chat_roles LOG N: the roles of the N-th (1-based) recorded chat request,
# comma-separated.
chat_roles() {
  python3 - "$1" "$2" <<'PY'
import json, sys
chats = [json.loads(l) for l in open(sys.argv[1]) if json.loads(l)["path"] == "/api/chat"]
body = json.loads(chats[int(sys.argv[2]) - 1]["body"])
print(",".join(m["role"] for m in body["messages"]))
PY
}

MODELS='[{"name": "tiny:1b", "context_length": 8192}]'

# start_big_standin SCRIPT_JSON NAME: start_standin for a script of many
# megabytes, which a sanitizer build needs far longer than usual to read.
start_big_standin() {
  local script=$1 name=$2
  local portfile="$WORK/$name.port" log="$WORK/$name.log"
  "$STANDIN" --script "$script" --port-file "$portfile" --log "$log" &
  PIDS+=($!)
  for _ in $(seq 1200); do [ -s "$portfile" ] && break; sleep 0.05; done
  [ -s "$portfile" ] || fail "stand-in $name did not start"
  printf -v "${name}_URL" 'http://127.0.0.1:%s' "$(cat "$portfile")"
  printf -v "${name}_LOG" '%s' "$log"
}

# --- connection refused ---------------------------------------------------------
# A port that was free a moment ago and has no listener now.
dead_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run_session refused "http://127.0.0.1:$dead_port" tiny:1b $'first\nsecond\n'
[ "$(turn_errors refused)" = 2 ] || { cat "$WORK/refused.err" >&2; fail "refused: expected two turn errors"; }
[ "$(grep -c '^turn error: backend chat: post to ollama: ' "$WORK/refused.err")" = 2 ] ||
  { cat "$WORK/refused.err" >&2; fail "refused: not a post to ollama error"; }
pass "connection refused: each prompt ends with 'backend chat: post to ollama:', the session goes on"

# --- a reset in the middle of a value ------------------------------------------------
cat >"$WORK/cut.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"content": "partial "}], "tail": "{\"message\":{\"role\":\"assistant\",\"content\":\"tru", "end": "cut"},
   {"text": "Second answer after the cut."}
 ]}
JSON
start_standin "$WORK/cut.json" CUT
run_session cut "$CUT_URL" tiny:1b $'first\nsecond\n'
expect_err cut "turn error: stream: decode stream: "
expect_out cut "Second answer after the cut."
[ "$(turn_errors cut)" = 1 ] || fail "cut: expected one turn error"
# The partial reply is dropped; the failed turn's prompt stays.
[ "$(chat_roles "$CUT_LOG" 2)" = "system,system,user,user" ] || fail "cut: history $(chat_roles "$CUT_LOG" 2)"
pass "a connection cut mid-value ends the turn with 'stream: decode stream:'; the partial reply is dropped"

# --- a server that stalls -----------------------------------------------------------
# First a stall the server ends itself: silence in the middle of the reply,
# then half a value and a dropped connection. The next reply stalls before its
# headers and then answers normally.
cat >"$WORK/stall.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"content": "waiting "},
               {"raw": "{\"message\":{\"role\":\"assistant\",\"content\":\"nev", "delay_ms": 1500}],
    "end": "cut"},
   {"text": "Answer after a slow start.", "header_delay_ms": 1000}
 ]}
JSON
start_standin "$WORK/stall.json" STALL
run_session stall "$STALL_URL" tiny:1b $'first\nsecond\n'
expect_err stall "turn error: stream: decode stream: "
expect_out stall "Answer after a slow start."
[ "$(turn_errors stall)" = 1 ] || fail "stall: expected one turn error"
pass "a stream that stalls and is then cut, and a reply whose headers are late, end as they should"

# A server that falls silent and stays silent: with the idle limit shortened
# through the environment, the turn ends with the idle error and the next
# prompt is answered by the next reply.
cat >"$WORK/silent.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"content": "thinking about it "}], "end": "stall"},
   {"text": "Answer after the silence."}
 ]}
JSON
start_standin "$WORK/silent.json" SILENT
NIMBREL_STREAM_IDLE_TIMEOUT_MS=700 run_session silent "$SILENT_URL" tiny:1b $'first\nsecond\n'
expect_err silent "turn error: stream: stream idle for 700ms: context deadline exceeded"
expect_out silent "Answer after the silence."
[ "$(turn_errors silent)" = 1 ] || fail "silent: expected one turn error"
pass "a server that stalls is cut off after the idle limit and the conversation goes on"

# --- one 10 MB chunk ------------------------------------------------------------------
python3 - "$WORK/big.json" "$MODELS" <<'PY'
import json, sys
words = ("alpha beta gamma delta " * 500000)[: 10 * 1024 * 1024]
script = {"models": json.loads(sys.argv[2]),
          "replies": [{"chunks": [{"content": "BIGSTART " + words + " BIGEND",
                                   "done": True, "prompt_eval_count": 9, "eval_count": 8}]},
                      {"text": "Small answer after the big one."}]}
open(sys.argv[1], "w").write(json.dumps(script))
PY
start_big_standin "$WORK/big.json" BIG
run_session big "$BIG_URL" tiny:1b $'first\nsecond\n'
expect_out big "BIGSTART"
expect_out big "BIGEND"
expect_out big "Small answer after the big one."
[ "$(turn_errors big)" = 0 ] || { cat "$WORK/big.err" >&2; fail "big: turn error"; }
[ "$(stat -c %s "$WORK/big.out")" -gt $((10 * 1024 * 1024)) ] || fail "big: answer shortened"
pass "a 10 MB single chunk is shown whole and the next prompt is answered"

# --- a stream split at every byte boundary ----------------------------------------------
# Escapes (a surrogate pair among them) keep the bytes ASCII, so every split
# also falls inside an escape sequence somewhere.
python3 - "$WORK/bytes.json" "$MODELS" <<'PY'
import json, sys
lines = [
    '{"model":"tiny:1b","created_at":"2024-05-01T10:00:00Z","message":{"role":"assistant","thinking":"hmm"},"done":false}\n',
    '{"model":"tiny:1b","message":{"role":"assistant","content":"Gr\\u00fc\\u00dfe "},"done":false}\n',
    '{"model":"tiny:1b","message":{"role":"assistant","content":"Rakete \\ud83d\\ude80 "},"done":false}\r\n\n',
    '  {"model":"tiny:1b","message":{"role":"assistant","content":"byteweise."},"done":false}',
    '{"model":"tiny:1b","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":31,"eval_count":4}\n',
]
stream = "".join(lines)
script = {"models": json.loads(sys.argv[2]),
          "replies": [{"chunks": [{"raw": b} for b in stream], "chunk_delay_ms": 1},
                      {"text": "Whole answer after the bytes."}]}
open(sys.argv[1], "w").write(json.dumps(script))
PY
start_standin "$WORK/bytes.json" BYTES
run_session bytes "$BYTES_URL" tiny:1b $'first\nsecond\n'
expect_out bytes "Grüße Rakete 🚀 byteweise."
expect_out bytes "[31 prompt / 4 completion tokens"
expect_out bytes "Whole answer after the bytes."
[ "$(turn_errors bytes)" = 0 ] || { cat "$WORK/bytes.err" >&2; fail "bytes: turn error"; }
pass "a stream split at every byte decodes to the same answer and usage"

# --- malformed data -------------------------------------------------------------------
# A chunk holding only keys the client does not read (an error object) is
# passed over; text that is not JSON ends the turn.
cat >"$WORK/malformed.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"content": "before "}, {"raw": "{\"error\":\"overloaded\"}\n"},
               {"content": "after.", "done": true}]},
   {"chunks": [{"content": "doomed "}, {"raw": "{not json\n"}, {"content": "never shown"}]},
   {"text": "Third answer after bad data."}
 ]}
JSON
start_standin "$WORK/malformed.json" BAD
run_session malformed "$BAD_URL" tiny:1b $'first\nsecond\nthird\n'
expect_out malformed "before after."
expect_err malformed "turn error: stream: decode stream: "
expect_out malformed "Third answer after bad data."
if grep -qF "never shown" "$WORK/malformed.out"; then fail "malformed: text after the bad value shown"; fi
[ "$(turn_errors malformed)" = 1 ] || fail "malformed: expected one turn error"
pass "an error object mid-stream is passed over; malformed JSON ends only its own turn"

# --- HTTP 500 and 404 with bodies ----------------------------------------------------------
python3 - "$WORK/status.json" "$MODELS" <<'PY'
import json, sys
long_body = '{"error":"model crashed"}' + " " + "x" * 5000 + "TAILMARK"
script = {"models": json.loads(sys.argv[2]),
          "replies": [{"status": 500, "body": long_body},
                      {"status": 404, "body": "  {\"error\":\"model 'tiny:1b' not found\"}\n"},
                      {"text": "Third answer after the errors."}]}
open(sys.argv[1], "w").write(json.dumps(script))
PY
start_standin "$WORK/status.json" STATUS
run_session status "$STATUS_URL" tiny:1b $'first\nsecond\nthird\n'
expect_err status 'turn error: backend chat: ollama returned 500 Internal Server Error: {"error":"model crashed"} xxx'
expect_err status "turn error: backend chat: ollama returned 404 Not Found: {\"error\":\"model 'tiny:1b' not found\"}"
expect_out status "Third answer after the errors."
if grep -qF TAILMARK "$WORK/status.err"; then fail "status: error body not cut at 2048 bytes"; fi
line500=$(grep '^turn error: backend chat: ollama returned 500' "$WORK/status.err")
prefix500='turn error: backend chat: ollama returned 500 Internal Server Error: '
[ "${#line500}" -le $((${#prefix500} + 2048)) ] || fail "status: 500 line is ${#line500} bytes"
[ "$(turn_errors status)" = 2 ] || fail "status: expected two turn errors"
pass "500 and 404 answers are reported with their status line and at most 2048 bytes of body"

# --- a slow /api/show while models are listed --------------------------------------------
# One model's /api/show takes 1 s, one fails, one cannot call tools. "/model"
# still lists the slow and the failing one, and switching to the slow one works.
cat >"$WORK/slowshow.json" <<'JSON'
{"models": [
   {"name": "tiny:1b", "context_length": 8192},
   {"name": "slow:7b", "context_length": 4096, "show_delay_ms": 1000},
   {"name": "broken:3b", "show_status": 500, "show_body": "boom"},
   {"name": "chat:1b", "capabilities": ["completion"]}
 ],
 "replies": [{"text": "Answer from the slow model."}]}
JSON
start_standin "$WORK/slowshow.json" SHOW
run_session slowshow "$SHOW_URL" tiny:1b $'/model\n2\nhello\n'
expect_out slowshow "1 broken:3b"
expect_out slowshow "2 slow:7b"
expect_out slowshow "3 tiny:1b"
if grep -qF "chat:1b" "$WORK/slowshow.out"; then fail "slowshow: a model without tools listed"; fi
expect_out slowshow "Model changed to: slow:7b"
expect_out slowshow "Answer from the slow model."
[ "$(turn_errors slowshow)" = 0 ] || { cat "$WORK/slowshow.err" >&2; fail "slowshow: turn error"; }
python3 - "$SHOW_LOG" <<'PY' || fail "slowshow: chat request not for the slow model"
import json, sys
chats = [json.loads(l) for l in open(sys.argv[1]) if json.loads(l)["path"] == "/api/chat"]
body = json.loads(chats[-1]["body"])
assert body["model"] == "slow:7b", body["model"]
assert body["options"] == {"num_ctx": 4096}, body["options"]
PY
pass "a slow /api/show delays the listing but loses no model; the switch to it works"

# --- SearXNG answering with HTML ------------------------------------------------------------
cat >"$WORK/searx.json" <<'JSON'
{"status": 200, "content_type": "text/html; charset=utf-8",
 "body": "<!DOCTYPE html>\n<html><head><title>SearXNG</title></head><body><p>Too many requests</p></body></html>\n"}
JSON
"$SEARXNG_STANDIN" --port-file "$WORK/searx.port" --script "$WORK/searx.json" --log "$WORK/searx.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/searx.port" ] && break; sleep 0.05; done
[ -s "$WORK/searx.port" ] || fail "searxng stand-in did not start"
SEARX_URL="http://127.0.0.1:$(cat "$WORK/searx.port")"
cat >"$WORK/web.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"tool_calls": [{"name": "web_search", "arguments": {"query": "nimbrel daro"}}]},
               {"done": true}]},
   {"text": "The search did not work."},
   {"text": "Second prompt answered."}
 ]}
JSON
start_standin "$WORK/web.json" WEB
run_session web "$WEB_URL" tiny:1b $'search the web\nsecond\n' "$SEARX_URL"
grep -q '^/search?format=json&q=nimbrel' "$WORK/searx.log" || fail "web: no search request"
expect_out web "The search did not work."
expect_out web "Second prompt answered."
[ "$(turn_errors web)" = 0 ] || { cat "$WORK/web.err" >&2; fail "web: turn error"; }
python3 - "$WEB_LOG" <<'PY' || fail "web: the tool result sent to the model is not the decoding error"
import json, sys
chats = [json.loads(l) for l in open(sys.argv[1]) if json.loads(l)["path"] == "/api/chat"]
assert len(chats) == 3, len(chats)
msgs = json.loads(chats[1]["body"])["messages"]
tool = msgs[-1]
assert tool["role"] == "tool", tool
assert tool.get("tool_name") == "web_search", tool
assert "decoding searxng response" in tool["content"], tool["content"]
PY
pass "SearXNG answering with HTML becomes the tool's error result; the turn and session go on"

echo "$pass_count passed, 0 failed"
