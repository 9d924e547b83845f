#!/usr/bin/env bash
# A scripted session with standard input and output redirected: prompts,
# approvals answered by number (Yes to one write, No to the next), a slash
# command and /quit; the output carries no screen-clearing sequence and only
# the approved file is written.
source "$(dirname "$0")/lib.sh"

cat >"$WORK/script.json" <<'JSON'
{
  "models": [{"name": "tiny:1b", "size": 815319791, "family": "llama",
              "capabilities": ["completion", "tools"], "context_length": 8192}],
  "replies": [
    {"chunks": [{"tool_calls": [{"name": "write_file", "arguments": {"path": "yes.txt", "content": "approved\n"}}],
      "done": true, "prompt_eval_count": 100, "eval_count": 5}]},
    {"text": "Wrote yes.txt.", "prompt_eval_count": 120, "eval_count": 4},
    {"chunks": [{"tool_calls": [{"name": "write_file", "arguments": {"path": "no.txt", "content": "refused\n"}}],
      "done": true, "prompt_eval_count": 140, "eval_count": 5}]},
    {"text": "Left no.txt alone.", "prompt_eval_count": 160, "eval_count": 4}
  ]
}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/proj"
cd "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "tiny:1b"

set +e
printf 'write yes.txt\n1\nwrite no.txt\n3\n/context\n/quit\n' | "$NIMBREL" >"$WORK/out" 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/err" >&2; fail "piped session: status $rc"; }
[ ! -s "$WORK/err" ] || fail "standard error: $(cat "$WORK/err")"
pass "a piped session with approvals ends with status 0 at /quit and nothing on standard error"

[ "$(cat "$WORK/proj/yes.txt")" = approved ] || fail "approved file not written"
[ ! -e "$WORK/proj/no.txt" ] || fail "refused file written"
grep -qF "Wrote yes.txt." "$WORK/out" || fail "first answer missing"
grep -qF "Left no.txt alone." "$WORK/out" || fail "second answer missing"
[ "$(grep -c 'Allow write_file' "$WORK/out")" = 2 ] || fail "expected two approval questions"
grep -qF -- "--- yes.txt" "$WORK/out" || fail "diff of yes.txt not shown"
sed "s/\x1b\[[0-9;]*m//g" "$WORK/out" | grep -qF "used       160 tokens" || fail "/context not answered: $(tail -5 "$WORK/out")"
pass "approvals answered by number: 1 writes the file, 3 refuses it"

python3 - "$OLLAMA_LOG" <<'PY' || fail "the refusal did not reach the model"
import sys
from e2e_log import chats
chats = chats(sys.argv[1])
assert len(chats) == 4, len(chats)
tools = [m for m in chats[3]["messages"] if m["role"] == "tool"]
assert len(tools) == 2, tools
assert "yes.txt" in tools[0]["content"], tools[0]
assert "yes.txt" not in tools[1]["content"] and tools[1]["content"], tools[1]
PY
pass "both tool outcomes go back to the model"

if grep -q $'\e\[2J\|\e\[3J\|\e\[H' "$WORK/out"; then fail "piped output clears the screen"; fi
if grep -q $'\e\[?1049h\|\e\[?2004h\|\e\[>1u' "$WORK/out"; then fail "piped output switches terminal modes"; fi
pass "no screen-clearing or terminal-mode sequence in piped output"

echo "$pass_count passed, 0 failed"
