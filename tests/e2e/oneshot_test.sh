#!/usr/bin/env bash
# One-shot runs for scripts (nimbrel -p) against the stand-in Ollama server:
# plain and JSON Lines output (every line checked against the documented
# event schema, valid JSON and valid UTF-8 whatever the model sent), the
# --allow policy, -p -, the overrides that are never saved, and the exit
# status of every way a run can end. Piped input without -p is unchanged.
source "$(dirname "$0")/lib.sh"

MODELS='[{"name": "tiny:1b", "context_length": 8192}]'
mkdir -p "$WORK/proj"
cd "$WORK/proj"
printf 'alpha\nbeta\n' >notes.txt

# run NAME ARGS...: runs the program in $WORK/proj with standard input from
# $WORK/NAME.in when it exists (else /dev/null); output in NAME.out, NAME.err,
# status in NAME.rc.
run() {
  local name=$1
  shift
  local in=/dev/null
  [ -f "$WORK/$name.in" ] && in="$WORK/$name.in"
  set +e
  "$NIMBREL" "$@" <"$in" >"$WORK/$name.out" 2>"$WORK/$name.err"
  echo $? >"$WORK/$name.rc"
  set -e
}
# expect_rc NAME STATUS
expect_rc() {
  [ "$(cat "$WORK/$1.rc")" = "$2" ] ||
    { cat "$WORK/$1.err" >&2; fail "$1: status $(cat "$WORK/$1.rc"), want $2"; }
}
# check_events NAME [PYTHON]: every line of NAME.out is strict UTF-8 and one
# JSON object matching the event schema; start first, end last. PYTHON runs
# with `events` (the list of objects) in scope for further checks.
check_events() {
  python3 - "$WORK/$1.out" "${2:-}" <<'PY' || fail "$1: events: $(head -c 2000 "$WORK/$1.out")"
import json, sys
raw = open(sys.argv[1], "rb").read()
assert raw.endswith(b"\n"), "output does not end with a newline"
S, I, N = str, int, type(None)
schema = {
    "start": {"session_file": (S, N), "model": S, "server": S, "workspace": S},
    "reasoning": {"text": S},
    "text": {"text": S},
    "tool_call": {"id": S, "name": S, "arguments": (dict, list, S, I, float, bool, N)},
    "tool_result": {"id": S, "name": S, "status": S, "output": S},
    "usage": {"prompt_tokens": (I, N), "completion_tokens": (I, N), "duration_ms": I},
    "compaction": {"message": S},
    "error": {"message": S},
    "end": {"status": S, "answer": S},
}
events = []
for n, line in enumerate(raw.split(b"\n")[:-1], 1):
    e = json.loads(line.decode("utf-8", errors="strict"))
    assert isinstance(e, dict) and e.get("type") in schema, (n, e)
    want = schema[e["type"]]
    assert set(e) == set(want) | {"type"}, (n, sorted(e))
    for k, t in want.items():
        assert isinstance(e[k], t), (n, k, e[k])
    if e["type"] == "tool_result":
        assert e["status"] in ("ok", "denied", "error"), e
    if e["type"] == "end":
        assert e["status"] in ("ok", "error", "interrupted"), e
    events.append(e)
assert events and events[0]["type"] == "start", "start is not first"
assert events[-1]["type"] == "end", "end is not last"
assert sum(e["type"] in ("start", "end") for e in events) == 2
calls = {e["id"]: e["name"] for e in events if e["type"] == "tool_call"}
for e in events:
    if e["type"] == "tool_result" and e["id"] in calls:
        assert calls[e["id"]] == e["name"], e
exec(sys.argv[2])
PY
}
# chat_bodies LOG: the recorded chat request bodies, one JSON per line.
chat_bodies() {
  python3 - "$1" <<'PY'
import sys
from e2e_log import chat_requests
for r in chat_requests(sys.argv[1]):
    print(r["body"])
PY
}

# --- a read-only tool call: plain and JSON output -----------------------------------
cat >"$WORK/read.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"content": "Let me look. "},
               {"tool_calls": [{"name": "read_file", "arguments": {"path": "notes.txt"}}],
                "done": true, "prompt_eval_count": 100, "eval_count": 5}]},
   {"chunks": [{"thinking": "The file has two lines."},
               {"content": "It lists **alpha** and beta."},
               {"done": true, "prompt_eval_count": 120, "eval_count": 7}]},
   {"chunks": [{"content": "Let me look. "},
               {"tool_calls": [{"name": "read_file", "arguments": {"path": "notes.txt"}}],
                "done": true, "prompt_eval_count": 100, "eval_count": 5}]},
   {"chunks": [{"thinking": "The file has two lines."},
               {"content": "It lists **alpha** and beta."},
               {"done": true, "prompt_eval_count": 120, "eval_count": 7}]}
 ]}
JSON
start_standin "$WORK/read.json" READ
write_settings "$WORK/proj" "$READ_URL" "tiny:1b"
cp .nimbrel/settings.json "$WORK/settings.before"

run plain -p "what is in notes.txt?"
expect_rc plain 0
[ "$(cat "$WORK/plain.out")" = "It lists **alpha** and beta." ] ||
  fail "plain: standard output: $(cat "$WORK/plain.out")"
grep -qx '> read_file {"path":"notes.txt"}' "$WORK/plain.err" || fail "plain: no call line: $(cat "$WORK/plain.err")"
grep -qx '< read_file ok (2 lines, 11 bytes)' "$WORK/plain.err" || fail "plain: no result line: $(cat "$WORK/plain.err")"
[ "$(wc -l <"$WORK/plain.err")" = 2 ] || fail "plain: standard error: $(cat "$WORK/plain.err")"
pass "plain output: the final answer alone on standard output, one line per call and result on standard error"

run json -p "what is in notes.txt?" --output json
expect_rc json 0
check_events json '
types = [e["type"] for e in events]
assert types == ["start", "text", "tool_call", "tool_result", "reasoning", "text", "usage", "end"], types
s = events[0]
assert s["model"] == "tiny:1b" and s["server"].startswith("http://127.0.0.1:") and s["session_file"] is None, s
assert s["workspace"] == sys.argv[1].rsplit("/", 1)[0] + "/proj", s
assert events[2]["arguments"] == {"path": "notes.txt"}, events[2]
assert events[3] == {"type": "tool_result", "id": events[2]["id"], "name": "read_file", "status": "ok", "output": "alpha\nbeta\n"}, events[3]
assert events[4]["text"] == "The file has two lines."
assert events[6]["prompt_tokens"] == 120 and events[6]["completion_tokens"] == 7, events[6]
assert events[7] == {"type": "end", "status": "ok", "answer": "It lists **alpha** and beta."}, events[7]
'
pass "--output json: start, text, tool_call, tool_result (the whole output the model saw), reasoning, usage, end"
cmp -s .nimbrel/settings.json "$WORK/settings.before" || fail "a one-shot run rewrote the settings"
[ ! -s "$WORK/json.err" ] || fail "json: standard error: $(cat "$WORK/json.err")"

# --- approvals: denied without --allow, run with it ----------------------------------
write_reply() { # write_reply PATH: a write_file call, then a closing answer
  printf '{"chunks": [{"tool_calls": [{"name": "write_file", "arguments": {"path": "%s", "content": "hi\\n"}}], "done": true}]}, {"text": "Done."}' "$1"
}
cat >"$WORK/write.json" <<JSON
{"models": $MODELS,
 "replies": [$(write_reply denied.txt), $(write_reply one.txt), $(write_reply comma.txt),
             $(write_reply all.txt), $(write_reply other.txt),
             {"chunks": [{"tool_calls": [{"name": "run_bash", "arguments": {"command": "true"}}], "done": true}]},
             {"text": "Done."}]}
JSON
start_standin "$WORK/write.json" WRITE
write_settings "$WORK/proj" "$WRITE_URL" "tiny:1b"

run denied -p "write it" --output json
expect_rc denied 0
[ ! -e denied.txt ] || fail "denied: the file was written"
check_events denied '
r = [e for e in events if e["type"] == "tool_result"][0]
assert r["status"] == "denied" and r["name"] == "write_file", r
assert r["output"] == "The user denied permission to run this tool.", r
'
chat_bodies "$WRITE_LOG" | sed -n 2p | grep -qF 'The user denied permission to run this tool.' ||
  fail "denied: the refusal did not reach the model"
pass "without --allow a write is denied as a No would be: not run, the model told, the event says denied"

run one -p "write it" --allow write_file --output json
run comma -p "write it" --allow read_file,write_file
run all -p "write it" --allow all --output json
run other -p "write it" --allow run_bash --output json
run bash -p "run it" --allow=write_file --allow run_bash --output json
for name in one comma all other bash; do expect_rc $name 0; done
for f in one comma all; do [ "$(cat $f.txt)" = hi ] || fail "--allow ($f): file not written"; done
[ ! -e other.txt ] || fail "--allow run_bash approved a write"
check_events one 'assert [e["status"] for e in events if e["type"] == "tool_result"] == ["ok"]'
check_events other 'assert [e["status"] for e in events if e["type"] == "tool_result"] == ["denied"]'
check_events bash 'assert [e["status"] for e in events if e["type"] == "tool_result"] == ["ok"]'
grep -qx '< write_file ok (empty)\|< write_file ok .*' "$WORK/comma.err" || fail "comma: $(cat "$WORK/comma.err")"
pass "--allow write_file, a comma list, all, and repeated options approve exactly the named tools"

run unknown -p "x" --allow write_fil
expect_rc unknown 2
grep -q '^usage: --allow: unknown tool "write_fil"' "$WORK/unknown.err" || fail "unknown: $(cat "$WORK/unknown.err")"
pass "--allow with an unknown tool is a usage error (status 2)"

# --- -p -: a 1 MB prompt from standard input reaches the server intact --------------
cat >"$WORK/echo.json" <<JSON
{"models": $MODELS, "echo": true}
JSON
start_standin "$WORK/echo.json" ECHO
write_settings "$WORK/proj" "$ECHO_URL" "tiny:1b"
python3 -c '
import sys
line = "0123456789abcdefghijklmnopqrstuvwxyz ünïcödé \t\"quoted\" \\ <&>\n"
sys.stdout.write((line * (1048576 // len(line) + 1))[:1048576])' >"$WORK/big.in"
run big -p - --output json
expect_rc big 0
python3 - "$ECHO_LOG" "$WORK/big.in" <<'PY' || fail "big: the prompt did not arrive intact"
import sys
from e2e_log import chats
chats = chats(sys.argv[1])
user = [m for m in chats[-1]["messages"] if m["role"] == "user"]
assert user[-1]["content"] == open(sys.argv[2], encoding="utf-8").read(), len(user[-1]["content"])
PY
check_events big 'assert len(events[-1]["answer"]) > 1000000'
pass "-p - reads a 1 MB prompt from standard input to its end and sends it intact"

printf '' >"$WORK/empty.in"
run empty -p -
expect_rc empty 2
grep -qx 'prompt: empty' "$WORK/empty.err" || fail "empty: $(cat "$WORK/empty.err")"
pass "an empty prompt is a usage error"

mkdir -p .nimbrel && printf 'Remember the word heliotrope.\n' >.nimbrel/notes.md
run ref -p "see @notes.md"
expect_rc ref 0
chat_bodies "$ECHO_LOG" | tail -1 | grep -qF 'heliotrope' || fail "ref: the reference was not expanded"
pass "prompt references are expanded as in the interactive program"

# --- overrides for one run, never saved ---------------------------------------------
write_settings "$WORK/proj" "http://127.0.0.1:1" "other:7b"
cp .nimbrel/settings.json "$WORK/settings.before"
run override -p "hello" --host "$ECHO_URL/" --model tiny:1b --output json
expect_rc override 0
chat_bodies "$ECHO_LOG" | tail -1 | grep -qF '"model":"tiny:1b"' || fail "override: model not used"
cmp -s .nimbrel/settings.json "$WORK/settings.before" || fail "override: the settings were saved"
check_events override "assert events[0]['server'] == '$ECHO_URL' and events[0]['model'] == 'tiny:1b'"
pass "--host and --model apply to the run and are never saved"

# --- invalid UTF-8 and control characters from the model and from a tool -------------
# raw_content_hex CONTENT: one chunk of answer text, CONTENT being the inside
# of its JSON string with printf's %b escapes (\xHH bytes, \\ a backslash),
# in the wire format of the protocol in force, as hex for "raw_hex".
raw_content_hex() {
  if openai; then
    printf 'data: {"id":"chatcmpl-raw","object":"chat.completion.chunk","created":1714557600,"model":"tiny:1b","choices":[{"index":0,"delta":{"content":"%b"},"finish_reason":null}]}\n\n' "$1"
  else
    printf '{"model":"tiny:1b","created_at":"2024-05-01T10:00:00Z","message":{"role":"assistant","content":"%b"},"done":false}\n' "$1"
  fi | od -An -tx1 -v | tr -d ' \n'
}
printf 'bad \xff\xfe byte \x1b[2J clear \x07 bell\n' >binaryish.txt
cat >"$WORK/dirty.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"raw_hex": "$(raw_content_hex 'caf\xc3 \xff\xfe \\u001b]52;c;AAAA\\u0007 x\\u0000y \xe2\x82')"},
               {"thinking": "tab\\there \\u001b[31mred"},
               {"tool_calls": [{"name": "read_file", "arguments": {"path": "binaryish.txt"}}], "done": true}]},
   {"chunks": [{"raw_hex": "$(raw_content_hex 'end \xc0\xaf \\u001b[2J')"},
               {"done": true}]}
 ]}
JSON
start_standin "$WORK/dirty.json" DIRTY
write_settings "$WORK/proj" "$DIRTY_URL" "tiny:1b"
run dirty -p "read it" --output json
check_events dirty 'assert events[-1]["type"] == "end"'
python3 - "$WORK/dirty.out" <<'PY' || fail "dirty: raw control bytes in the output"
raw = open(__import__("sys").argv[1], "rb").read()
assert not any(b < 0x20 and b != 0x0a for b in raw), "a raw control byte"
PY
pass "invalid UTF-8 and control characters from the model and a tool still give valid JSON and UTF-8 lines (status $(cat "$WORK/dirty.rc"))"

# --- exit statuses -------------------------------------------------------------------
dead_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run refused -p "hello" --host "http://127.0.0.1:$dead_port" --output json
expect_rc refused 1
check_events refused '
assert events[-2]["type"] == "error" and "'"$POST_FAILED"'" in events[-2]["message"], events[-2]
assert events[-1]["status"] == "error"'
run refused_plain -p "hello" --host "http://127.0.0.1:$dead_port"
expect_rc refused_plain 1
[ ! -s "$WORK/refused_plain.out" ] || fail "refused_plain: standard output not empty"
grep -q "^error: backend chat: $POST_FAILED: " "$WORK/refused_plain.err" || fail "refused_plain: $(cat "$WORK/refused_plain.err")"
pass "a server that refuses connections: status 1 with an error event"

cat >"$WORK/faults.json" <<JSON
{"models": $MODELS,
 "replies": [
   {"chunks": [{"content": "partial "}], "tail": "{\"message\":{\"role\":\"assistant\",\"content\":\"tru", "end": "cut"},
   {"chunks": [{"tool_calls": [{"name": "list_dir", "arguments": {"path": "."}}], "done": true}]},
   {"chunks": [{"content": "half an answer "}], "end": "stall"}
 ]}
JSON
start_standin "$WORK/faults.json" FAULTS
write_settings "$WORK/proj" "$FAULTS_URL" "tiny:1b"
run cut -p "hello" --output json
expect_rc cut 1
check_events cut 'assert "stream: " in events[-2]["message"] and events[-1]["status"] == "error"'
pass "a stream cut mid-value: status 1"

sed -i 's/"max_tool_iterations": 100/"max_tool_iterations": 1/' .nimbrel/settings.json
run limit -p "hello"
expect_rc limit 1
grep -qx 'error: stopped after 1 tool iterations' "$WORK/limit.err" || fail "limit: $(cat "$WORK/limit.err")"
pass "the iteration limit: status 1"

# SIGINT while the stream is open: the partial answer and an interrupted end.
# A non-interactive shell starts background jobs with SIGINT ignored; the
# program takes the signal over for the turn, so it still arrives.
"$NIMBREL" -p "hello" --output json </dev/null >"$WORK/sigint.out" 2>"$WORK/sigint.err" &
pid=$!
for _ in $(seq 200); do grep -q '"type":"text"' "$WORK/sigint.out" && break; sleep 0.05; done
grep -q '"type":"text"' "$WORK/sigint.out" || fail "sigint: no text event"
kill -INT "$pid"
set +e
wait "$pid"
echo $? >"$WORK/sigint.rc"
set -e
expect_rc sigint 130
check_events sigint 'assert events[-1] == {"type": "end", "status": "interrupted", "answer": "half an answer "}, events[-1]'
pass "SIGINT during a stream: status 130, the partial answer in an interrupted end event"

# --- usage and configuration errors (status 2); onboarding never runs ---------------
mkdir -p "$WORK/fresh"
cd "$WORK/fresh"
run nosettings -p "hello"
expect_rc nosettings 2
grep -qx 'setup: no Ollama server set: set backend.url in .nimbrel/settings.json or pass --host' "$WORK/nosettings.err" ||
  fail "nosettings: $(cat "$WORK/nosettings.err")"
[ ! -s "$WORK/nosettings.out" ] || fail "nosettings: onboarding wrote: $(cat "$WORK/nosettings.out")"
write_settings "$WORK/fresh" "$ECHO_URL" ""
run nomodel -p "hello"
expect_rc nomodel 2
grep -qx 'setup: no model set: set backend.model in .nimbrel/settings.json or pass --model' "$WORK/nomodel.err" ||
  fail "nomodel: $(cat "$WORK/nomodel.err")"
run nomodel_ok -p "hello" --model tiny:1b
expect_rc nomodel_ok 0
[ "$(cat "$WORK/nomodel_ok.out")" = hello ] || fail "nomodel_ok: $(cat "$WORK/nomodel_ok.out")"
pass "a missing server or model is status 2 naming the setting; onboarding never runs"

while IFS='|' read -r name want args; do
  # shellcheck disable=SC2086
  run "$name" $args
  expect_rc "$name" 2
  [ "$(head -1 "$WORK/$name.err")" = "$want" ] || fail "$name: $(head -1 "$WORK/$name.err")"
done <<'CASES'
noarg|flag needs an argument: -p|-p
badout|invalid value "xml" for flag -output: want text or json|-p x --output xml
nop|--output, --allow, --model and --host need -p|--model tiny:1b
undefined|flag provided but not defined: -x|-p hello -x
CASES
run noworkspace -p hello "$WORK/missing"
expect_rc noworkspace 2
grep -q '^workspace: ' "$WORK/noworkspace.err" || fail "noworkspace: $(cat "$WORK/noworkspace.err")"
run help -h
expect_rc help 0
for opt in -p, --output --allow --model --host; do
  grep -q -- "  $opt" "$WORK/help.err" || fail "help does not list $opt"
done
pass "usage errors are status 2; -h lists every option"

# --- piped standard input without -p is unchanged ------------------------------------
cd "$WORK/proj"
write_settings "$WORK/proj" "$ECHO_URL" "tiny:1b"
printf 'piped hello\n/quit\n' >"$WORK/piped.in"
run piped
expect_rc piped 0
grep -qF 'piped hello' "$WORK/piped.out" || fail "piped: $(cat "$WORK/piped.out")"
if grep -q '"type":' "$WORK/piped.out"; then fail "piped: JSON events without --output json"; fi
pass "piped input without -p still runs the interactive program"

echo "$pass_count passed, 0 failed"
