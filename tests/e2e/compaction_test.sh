#!/usr/bin/env bash
# A long conversation in a small context window: the program condenses older
# turns several times and goes on. Every request the stand-in saw is checked:
# the system block intact, no turn split, summary requests well formed.
source "$(dirname "$0")/lib.sh"

cat >"$WORK/script.json" <<'JSON'
{
  "models": [{"name": "small:1b", "size": 1000, "family": "llama",
              "capabilities": ["completion", "tools"], "context_length": 1000}],
  "replies": [
    {"text": "Answer one.", "prompt_eval_count": 800, "eval_count": 5},
    {"text": "SUMMARY ONE", "prompt_eval_count": 300, "eval_count": 5},
    {"text": "Answer two.", "prompt_eval_count": 800, "eval_count": 5},
    {"text": "SUMMARY TWO", "prompt_eval_count": 300, "eval_count": 5},
    {"text": "Answer three.", "prompt_eval_count": 800, "eval_count": 5},
    {"text": "SUMMARY THREE", "prompt_eval_count": 300, "eval_count": 5},
    {"text": "Answer four.", "prompt_eval_count": 800, "eval_count": 5}
  ]
}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/proj"
cd "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "small:1b"

# Four prompts of 4000 bytes each: two of them no longer fit the 8000 bytes
# kept verbatim, so from the second turn on the older turn is condensed.
for n in 1 2 3 4; do
  printf 'prompt %s %s\n' "$n" "$(head -c 3990 /dev/zero | tr '\0' "$n")"
done >"$WORK/input"
set +e
timeout 60 "$NIMBREL" <"$WORK/input" >"$WORK/out" 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$WORK/err" >&2; fail "status $rc"; }
for a in "Answer one." "Answer two." "Answer three." "Answer four."; do
  grep -qF "$a" "$WORK/out" || { cat "$WORK/out" >&2; fail "missing answer: $a"; }
done
[ "$(grep -c 'compacted earlier turns (prompt was ~800 tokens)' "$WORK/out")" = 3 ] ||
  { cat "$WORK/out" >&2; fail "expected three compaction notices"; }
if grep -q "turn error" "$WORK/err"; then fail "a turn failed: $(cat "$WORK/err")"; fi
pass "four turns answered with three compactions"

python3 - "$OLLAMA_LOG" <<'PY' || fail "requests not as expected"
import sys
from e2e_log import chats, check_window
chats = chats(sys.argv[1])
assert len(chats) == 7, len(chats)
summaries = chats[1::2]
turns = chats[0::2]
for s in summaries:
    assert "tools" not in s, "summary request offers tools"
    check_window(s, 1000)
    roles = [m["role"] for m in s["messages"]]
    assert roles == ["system", "user"], roles
    assert s["messages"][0]["content"].startswith(
        "You are condensing an earlier portion of a coding session"), s["messages"][0]["content"][:60]
    assert s["messages"][1]["content"].startswith("User: "), s["messages"][1]["content"][:30]
for i, t in enumerate(turns):
    msgs = t["messages"]
    assert msgs[0]["role"] == "system" and msgs[0]["content"].startswith("# SYSTEM.md"), i
    assert msgs[1] == {"role": "system", "content": ""}, (i, msgs[1])
    assert all(m["role"] != "system" for m in msgs[2:]), i
    assert msgs[2]["role"] == "user", (i, msgs[2]["role"])
    assert msgs[-1]["role"] == "user" and msgs[-1]["content"].startswith(f"prompt {i + 1} "), i
    assert len(t["tools"]) == 8
    if i > 0:
        # The condensed part is one summary message right after the system block,
        # holding the model's summary; the current turn follows whole.
        assert msgs[2]["content"].startswith(
            "Summary of the earlier part of this conversation (older messages were condensed "
            "to save context):\n\n"), msgs[2]["content"][:80]
        want = ["SUMMARY ONE", "SUMMARY TWO", "SUMMARY THREE"][i - 1]
        assert msgs[2]["content"].endswith(want), msgs[2]["content"][-40:]
        assert [m["role"] for m in msgs[2:]] == ["user", "user"], [m["role"] for m in msgs]
# The second summary condenses the first summary together with the turn after it.
assert "SUMMARY ONE" in summaries[1]["messages"][1]["content"]
PY
pass "summary requests and rebuilt histories are well formed"

echo "$pass_count passed, 0 failed"
