#!/usr/bin/env bash
# Commands the model asks for, approved by the user, run confined: through the
# real program, programs on the allow-list that could write outside the
# workspace or read the home directory are stopped by the kernel, while
# ordinary work inside the workspace goes on. Skipped where the kernel offers
# no Landlock (the program then says that commands are not sandboxed).
source "$(dirname "$0")/lib.sh"

OUT="$WORK/outside"
mkdir -p "$OUT" "$WORK/proj"
SECRET=$(mktemp "${HOME:-/root}/.nimbrel-e2e-secret-XXXXXX")
echo "secret words" >"$SECRET"
trap 'rm -f "$SECRET"; cleanup' EXIT

# The commands, in the order the model asks for them; each is answered Yes.
COMMANDS=(
  "cp --target-directory=$OUT in.txt"
  "sed -n w$OUT/sed.txt in.txt"
  "sort -o$OUT/sort.txt in.txt"
  "env sh -c echo\${IFS}x>$OUT/sh.txt"
  "env sh -c cat\${IFS}$SECRET"
  "make -s"
  "git init -q"
  "git status --short"
  "cp in.txt copy.txt"
)
python3 - "$WORK/script.json" "${COMMANDS[@]}" <<'PY'
import json, sys
replies = []
for i, cmd in enumerate(sys.argv[2:]):
    replies.append({"chunks": [{"tool_calls": [{"name": "run_bash", "arguments": {"command": cmd}}],
                                "done": True, "prompt_eval_count": 100 + i, "eval_count": 5}]})
    replies.append({"text": "step %d done" % i, "prompt_eval_count": 110 + i, "eval_count": 3})
json.dump({"models": [{"name": "tiny:1b", "size": 815319791, "family": "llama",
                       "capabilities": ["completion", "tools"], "context_length": 8192}],
           "replies": replies}, open(sys.argv[1], "w"))
PY
start_standin "$WORK/script.json" OLLAMA
cd "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "tiny:1b"
printf 'b\na\n' >in.txt
printf 'all:\n\tsort -o sorted.txt in.txt\n' >Makefile

input=""
for i in "${!COMMANDS[@]}"; do input+="step $i"$'\n'"1"$'\n'; done
set +e
printf '%s/settings\n/quit\n' "$input" | "$NIMBREL" >"$WORK/out" 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/err" >&2; fail "session: status $rc"; }
if grep -qF "commands are not sandboxed" "$WORK/out"; then
  echo "Landlock is not available here: the notice is shown and nothing is confined"
  echo "1 passed, 0 failed"
  exit 0
fi

[ -z "$(ls -A "$OUT")" ] || fail "written outside the workspace: $(ls -A "$OUT")"
pass "cp --target-directory, sed w, sort -o and a shell through env cannot write outside"

# What each command returned, as the model was told.
python3 - "$OLLAMA_LOG" "$SECRET" <<'PY' || fail "tool results"
import json, sys
chats = [json.loads(json.loads(l)["body"]) for l in open(sys.argv[1]) if json.loads(l)["path"] == "/api/chat"]
results = [m["content"] for m in chats[-1]["messages"] if m["role"] == "tool"]
assert len(results) == 9, len(results)
for r in results[:5]:
    assert "command exited with code" in r, r
assert "Permission denied" in results[4] and "secret words" not in results[4], results[4]
for r in results[5:]:
    assert "command exited" not in r and "command failed" not in r, r
assert "?? in.txt" in results[7], results[7]
PY
pass "reading a file of the home directory is refused; make, git and writes inside work"
[ "$(cat sorted.txt)" = "$(printf 'a\nb')" ] || fail "make did not sort"
[ "$(cat copy.txt)" = "$(printf 'b\na')" ] || fail "cp inside did not copy"
[ -d .git ] || fail "git init did not run"
pass "the files made inside the workspace are there"

echo "$pass_count passed, 0 failed"
