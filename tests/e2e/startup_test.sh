#!/usr/bin/env bash
# Start-up as a user meets it: the command line, fatal start-up errors, and a
# piped session against the stand-in Ollama server whose recorded request is
# checked member by member.
source "$(dirname "$0")/lib.sh"

# --- the command line -------------------------------------------------------
cd "$WORK"
for flag in -h -help --h --help; do
  set +e
  "$NIMBREL" "$flag" >"$WORK/out" 2>"$WORK/err"
  rc=$?
  set -e
  [ "$rc" = 0 ] || fail "$flag: status $rc"
  [ ! -s "$WORK/out" ] || fail "$flag: wrote to standard output"
  grep -qx "Usage: $NIMBREL \[options\] \[workspace-dir\]" "$WORK/err" || fail "$flag: no usage line"
  grep -qx "Configuration lives in .nimbrel/settings.json and .nimbrel/AGENTS.md," "$WORK/err" ||
    fail "$flag: no configuration line"
done
pass "help flags print the usage on standard error with status 0"

set +e
"$NIMBREL" -x >/dev/null 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 2 ] || fail "-x: status $rc"
[ "$(head -1 "$WORK/err")" = "flag provided but not defined: -x" ] || fail "-x: $(head -1 "$WORK/err")"
[ ! -e "$WORK/.nimbrel" ] || fail "-x created files"
pass "an undefined option ends with status 2 before anything is loaded"

mkdir -p "$WORK/cli"
cd "$WORK/cli"
set +e
"$NIMBREL" -- -x </dev/null >/dev/null 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "-- -x: status $rc"
grep -q '^workspace: ' "$WORK/err" || fail "-- -x: $(cat "$WORK/err")"
pass "'--' ends the options: -x becomes a (missing) workspace"

echo "not a directory" >"$WORK/cli/file"
set +e
"$NIMBREL" file </dev/null >/dev/null 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "file workspace: status $rc"
grep -q '^workspace: ' "$WORK/err" || fail "file workspace: $(cat "$WORK/err")"
pass "a workspace that is a file ends with a workspace: line and status 1"

mkdir -p "$WORK/empty/.nimbrel"
: >"$WORK/empty/.nimbrel/settings.json"
cd "$WORK/empty"
set +e
"$NIMBREL" </dev/null >/dev/null 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "zero-byte settings: status $rc"
grep -q '^settings: .nimbrel/settings.json: ' "$WORK/err" || fail "zero-byte settings: $(cat "$WORK/err")"
pass "a zero-byte settings file stops start-up with a settings: line"

# --- a piped session -----------------------------------------------------------
cat >"$WORK/script.json" <<'JSON'
{
  "models": [{"name": "tiny:1b", "size": 1000, "family": "llama",
              "capabilities": ["completion", "tools"], "context_length": 8192}],
  "replies": [{"text": "Hello from the stand-in.", "prompt_eval_count": 42, "eval_count": 7}]
}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/proj"
cd "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL/" "tiny:1b"
set +e
printf 'hello\n' | "$NIMBREL" >"$WORK/out" 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/err" >&2; fail "piped session: status $rc"; }
grep -q "Hello from the stand-in." "$WORK/out" || { cat "$WORK/out" >&2; fail "answer not printed"; }
if grep -q $'\e\[2J\|\e\[3J' "$WORK/out"; then fail "piped output clears the screen"; fi
pass "a piped session prints the streamed answer and exits 0 at end of input"

python3 - "$OLLAMA_LOG" <<'PY' || fail "recorded chat request is not as expected"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
chats = [r for r in reqs if r["path"] == "/api/chat"]
assert len(chats) == 1, f"{len(chats)} chat requests"
raw = chats[0]["body"]
body = json.loads(raw)
assert list(body) == ["model", "messages", "tools", "stream", "options"], list(body)
assert body["model"] == "tiny:1b"
assert body["stream"] is True
assert body["options"] == {"num_ctx": 8192}, body["options"]
msgs = body["messages"]
assert [m["role"] for m in msgs] == ["system", "system", "user"], msgs
assert msgs[0]["content"].startswith("# SYSTEM.md\n"), msgs[0]["content"][:40]
assert "You are a coding assistant operating inside a user's workspace via tools." in msgs[0]["content"]
assert msgs[1] == {"role": "system", "content": ""}, msgs[1]
assert msgs[2] == {"role": "user", "content": "hello"}, msgs[2]
names = [t["function"]["name"] for t in body["tools"]]
assert names == ["read_file", "list_dir", "print_tree", "edit_file", "write_file", "run_bash",
                 "search", "find"], names
assert all(t["type"] == "function" for t in body["tools"])
PY
pass "the chat request carries the system block, the prompt, eight tools and num_ctx"

# The settings file is rewritten in its written form at every start (trailing
# slash of the address kept as typed in the file).
[ "$(wc -l <"$WORK/proj/.nimbrel/settings.json")" = 12 ] || fail "settings file not twelve lines"
[ -f "$WORK/proj/.nimbrel/AGENTS.md" ] || fail "AGENTS.md not created"
pass "settings and instructions files in place"

# With a SearXNG address in the settings the model is offered nine tools, the
# last being web_search (nothing is searched here).
mkdir -p "$WORK/web"
cd "$WORK/web"
write_settings "$WORK/web" "$OLLAMA_URL" "tiny:1b" "http://127.0.0.1:9"
printf 'hi\n' | "$NIMBREL" >/dev/null 2>"$WORK/err" || fail "web session: $(cat "$WORK/err")"
python3 - "$OLLAMA_LOG" <<'PY' || fail "web_search not offered as the ninth tool"
import json, sys
chats = [json.loads(json.loads(l)["body"]) for l in open(sys.argv[1])
         if json.loads(l)["path"] == "/api/chat"]
names = [t["function"]["name"] for t in chats[-1]["tools"]]
assert len(names) == 9 and names[-1] == "web_search", names
PY
pass "a configured SearXNG address adds web_search as the ninth tool"

echo "$pass_count passed, 0 failed"
