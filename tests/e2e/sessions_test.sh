#!/usr/bin/env bash
# Saved conversations through the real program: killed with SIGKILL while the
# fourth answer streams, `--continue` sends every message of the first three
# turns and the fourth prompt exactly as before; a damaged journal resumes
# with one warning; two programs at once keep separate, complete journals.
source "$(dirname "$0")/lib.sh"

cat >"$WORK/script.json" <<'JSON'
{
  "models": [{"name": "m:1b", "size": 1000, "capabilities": ["completion", "tools"],
              "context_length": 8192}],
  "replies": [
    {"chunks": [{"tool_calls": [{"name": "list_dir", "arguments": {"path": "."}}]},
                {"done": true, "prompt_eval_count": 100, "eval_count": 5}]},
    {"text": "Turn one done.", "prompt_eval_count": 120, "eval_count": 5},
    {"chunks": [{"tool_calls": [{"name": "read_file", "arguments": {"path": "notes.txt"}}]},
                {"done": true, "prompt_eval_count": 140, "eval_count": 5}]},
    {"text": "Turn two <done> & \"quoted\".", "prompt_eval_count": 160, "eval_count": 5},
    {"chunks": [{"tool_calls": [{"name": "find", "arguments": {"pattern": "*.txt", "n": 1.50}}]},
                {"done": true, "prompt_eval_count": 180, "eval_count": 5}]},
    {"text": "Turn three done.", "prompt_eval_count": 200, "eval_count": 5},
    {"chunks": [{"content": "streaming ", "delay_ms": 100, "repeat": 3000}]},
    {"text": "Resumed fine.", "prompt_eval_count": 220, "eval_count": 5}
  ]
}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/proj"
cd "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "m:1b"
printf 'some notes\n' >notes.txt

chats() { cat "$OLLAMA_LOG" 2>/dev/null | grep -c "\"path\":\"$CHAT_PATH\"" || true; }

# --- kill -9 while the fourth reply streams -----------------------------------
mkfifo "$WORK/in"
"$NIMBREL" <"$WORK/in" >"$WORK/out1" 2>"$WORK/err1" &
pid=$!
PIDS+=("$pid")
exec 3>"$WORK/in"
printf 'first prompt\nsecond prompt\nthird prompt\nfourth prompt ünïcode\n' >&3
for _ in $(seq 400); do [ "$(chats)" -ge 7 ] && break; sleep 0.05; done
[ "$(chats)" -ge 7 ] || { cat "$WORK/err1" >&2; fail "the fourth turn never asked the server"; }
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
exec 3>&-
pass "killed while the fourth answer streamed"

ls .nimbrel/sessions/*.jsonl >/dev/null 2>&1 || fail "no journal written"
[ "$(stat -c %a .nimbrel/sessions)" = 700 ] || fail "sessions folder not 0700"
[ "$(stat -c %a .nimbrel/sessions/*.jsonl)" = 600 ] || fail "journal not 0600"
[ "$(cat .nimbrel/sessions/.gitignore)" = "*" ] || fail ".gitignore does not hold *"

set +e
printf 'fifth prompt\n' | timeout 60 "$NIMBREL" --continue >"$WORK/out2" 2>"$WORK/err2"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/err2" >&2; fail "--continue: status $rc"; }
grep -qF "Resumed fine." "$WORK/out2" || { cat "$WORK/out2" >&2; fail "no answer after resume"; }
grep -qF "Turn three done." "$WORK/out2" || fail "the last exchange was not shown again"
[ "$(ls .nimbrel/sessions/*.jsonl | wc -l)" = 1 ] || fail "resume started another file"

python3 - "$OLLAMA_LOG" <<'PY' || fail "the resumed request differs from the one before the crash"
import json, sys
from e2e_log import chat_requests
bodies = [r["body"] for r in chat_requests(sys.argv[1])]
assert len(bodies) == 8, len(bodies)
def messages(body):
    start = body.index('"messages":[') + len('"messages":[')
    end = body.index('],"tools":')
    return body[start:end]
before, after = messages(bodies[6]), messages(bodies[7])
tail = ',{"role":"user","content":"fifth prompt"}'
assert after == before + tail, (before[-200:], after[-200:])
assert json.loads("[" + before + "]")[-1]["content"] == "fourth prompt ünïcode"
PY
pass "--continue sends the three turns and the fourth prompt byte for byte"

# --- a damaged journal ---------------------------------------------------------
journal=$(ls .nimbrel/sessions/*.jsonl)
python3 - "$journal" <<'PY'
import sys
path = sys.argv[1]
lines = open(path, encoding="utf-8").read().split("\n")
lines.insert(3, "this is no JSON {{{")
text = "\n".join(lines).rstrip("\n") + '\n{"type":"message","message":{"role":"us'
open(path, "w", encoding="utf-8").write(text)
PY
cat >"$WORK/script2.json" <<'JSON'
{"models": [{"name": "m:1b", "capabilities": ["completion", "tools"]}], "echo": true}
JSON
start_standin "$WORK/script2.json" ECHO
write_settings "$WORK/proj" "$ECHO_URL" "m:1b"
set +e
printf 'after damage\n' | timeout 60 "$NIMBREL" -c >"$WORK/out3" 2>"$WORK/err3"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/err3" >&2; fail "damaged resume: status $rc"; }
[ "$(grep -c 'skipped 2 damaged lines of the saved conversation' "$WORK/out3")" = 1 ] ||
  { cat "$WORK/out3" >&2; fail "expected one warning about the damaged lines"; }
grep -qF "after damage" "$WORK/out3" || fail "no answer after the damaged resume"
python3 - "$ECHO_LOG" <<'PY' || fail "the damaged resume lost messages"
import sys
from e2e_log import chats
body = chats(sys.argv[1])[-1]
users = [m["content"] for m in body["messages"] if m["role"] == "user"]
assert users == ["first prompt", "second prompt", "third prompt", "fourth prompt ünïcode",
                 "fifth prompt", "after damage"], users
PY
pass "a damaged journal resumes with one warning and nothing else lost"

# --- two programs at once --------------------------------------------------------
rm -rf .nimbrel/sessions
mkfifo "$WORK/a" "$WORK/b"
"$NIMBREL" <"$WORK/a" >"$WORK/outa" 2>&1 &
pa=$!
"$NIMBREL" <"$WORK/b" >"$WORK/outb" 2>&1 &
pb=$!
PIDS+=("$pa" "$pb")
exec 4>"$WORK/a" 5>"$WORK/b"
for i in 1 2 3; do
  printf 'program A prompt %s\n' "$i" >&4
  printf 'program B prompt %s\n' "$i" >&5
done
exec 4>&- 5>&-
wait "$pa" "$pb"
python3 - .nimbrel/sessions <<'PY' || fail "journals of two programs mixed or incomplete"
import glob, json, sys
files = sorted(glob.glob(sys.argv[1] + "/*.jsonl"))
assert len(files) == 2, files
seen = set()
for f in files:
    lines = [json.loads(l) for l in open(f, encoding="utf-8")]
    assert lines[0]["type"] == "session"
    prompts = [l["message"]["content"] for l in lines if l.get("prompt")]
    who = prompts[0].split()[1]
    assert prompts == [f"program {who} prompt {i}" for i in (1, 2, 3)], prompts
    answers = [l for l in lines if l["type"] == "message" and l["message"]["role"] == "assistant"]
    assert len(answers) == 3, len(answers)
    seen.add(who)
assert seen == {"A", "B"}, seen
PY
pass "two programs in one workspace keep separate, complete journals"

# --- nothing to continue, and a newer format ------------------------------------------
rm -rf .nimbrel/sessions
printf '' | timeout 60 "$NIMBREL" --continue >"$WORK/out4" 2>&1 || fail "--continue without sessions failed"
grep -qF "(no saved conversation in this workspace: a new one starts)" "$WORK/out4" ||
  { cat "$WORK/out4" >&2; fail "--continue without sessions says nothing"; }
mkdir -p .nimbrel/sessions
printf '{"type":"session","version":9,"started":"2099-01-01T00:00:00Z"}\n' \
  >.nimbrel/sessions/20990101-000000-abcdef.jsonl
printf '' | timeout 60 "$NIMBREL" -c >"$WORK/out5" 2>&1 || fail "--continue of a newer format failed"
grep -qF "(could not resume: session 20990101-000000-abcdef.jsonl was written by a newer version of nimbrel (format 9); this version reads format 1 and older)" "$WORK/out5" ||
  { cat "$WORK/out5" >&2; fail "a newer format is not refused clearly"; }
pass "--continue says when there is nothing to continue and refuses a newer format"
