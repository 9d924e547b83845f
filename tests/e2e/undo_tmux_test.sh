#!/usr/bin/env bash
# A person's view of saved conversations in a private tmux server: a turn
# that rewrites one file and creates another, leave, `nimbrel --continue`
# shows where the conversation stopped, /undo shows the diff, asks, and puts
# the files back (the created one removed, the old content and mode
# restored); a second /undo has nothing left; --resume's menu cancelled
# starts a new conversation.
source "$(dirname "$0")/lib.sh"
export LANG=C.UTF-8 LC_ALL=C.UTF-8

cat >"$WORK/script.json" <<'JSON'
{
  "models": [{"name": "m:1b", "size": 1000, "capabilities": ["completion", "tools"],
              "context_length": 8192}],
  "replies": [
    {"chunks": [{"tool_calls": [
        {"name": "write_file", "arguments": {"path": "keep.txt", "content": "rewritten by the model\n"}},
        {"name": "write_file", "arguments": {"path": "fresh/made.txt", "content": "brand new\n"}}],
      "done": true, "prompt_eval_count": 300, "eval_count": 9}]},
    {"text": "Changed **both** files.", "prompt_eval_count": 320, "eval_count": 4},
    {"text": "Noted.", "prompt_eval_count": 340, "eval_count": 4}
  ]
}
JSON
start_standin "$WORK/script.json" OLLAMA
mkdir -p "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "m:1b"
printf 'the original text\n' >"$WORK/proj/keep.txt"
chmod 640 "$WORK/proj/keep.txt"

# --- a turn that changes files ----------------------------------------------------
tmux_start_pane 80 40 "$WORK/proj" first
submit "please change the files"
wait_for "❯ 1 Yes"
tmux_keys Enter
wait_for "❯ 1 Yes"
tmux_keys Enter
wait_for_history "Changed both files."
submit "/quit"
pane_finished first
[ "$(cat "$WORK/proj/keep.txt")" = "rewritten by the model" ] || fail "keep.txt not written"
[ -f "$WORK/proj/fresh/made.txt" ] || fail "made.txt not written"
tmux -L "$TMUX_SOCKET" kill-server
pass "a turn rewrote one file and created another"

# --- --continue shows where it stopped; /undo puts the files back -------------------
tmux_start_pane 80 40 "$WORK/proj" second --continue
wait_for "please change the files"
wait_for "Changed both files."
submit "/undo"
wait_for "remove fresh/made.txt"
wait_for "Put these files back?"
tmux_history | grep -qF -- "- rewritten by the model" || fail "the diff does not show the change"
tmux_history | grep -qF -- "+ the original text" || fail "the diff does not show the old text"
tmux_keys Enter
wait_for "undid turn 1: restored 1 file, removed 1 file"
[ "$(cat "$WORK/proj/keep.txt")" = "the original text" ] || fail "keep.txt not restored"
[ "$(stat -c %a "$WORK/proj/keep.txt")" = 640 ] || fail "keep.txt mode not restored"
[ ! -e "$WORK/proj/fresh/made.txt" ] || fail "made.txt not removed"
submit "/undo"
wait_for "(nothing to undo)"
submit "what now"
wait_for "Noted."
submit "/quit"
pane_finished second
tmux -L "$TMUX_SOCKET" kill-server
python3 - "$OLLAMA_LOG" <<'PY' || fail "the model was not told about the undo"
import json, sys
body = json.loads([json.loads(l)["body"] for l in open(sys.argv[1])
                   if json.loads(l)["path"] == "/api/chat"][-1])
told = [m["content"] for m in body["messages"] if m["content"].startswith("[The user undid")]
assert len(told) == 1 and "fresh/made.txt" in told[0], told
PY
[ "$(ls "$WORK/proj/.nimbrel/sessions/"*.jsonl | wc -l)" = 1 ] || fail "--continue started a new file"
pass "--continue shows the last exchange; /undo restores content and mode, removes the new file"

# --- --resume: the menu, cancelled, starts anew -----------------------------------------
tmux_start_pane 80 40 "$WORK/proj" third --resume
wait_for "Resume a conversation:"
wait_for "please change the files"
tmux_screen | grep -F "please change the files" | grep -qF "(2 prompts)" ||
  fail "the menu row does not count the prompts"
tmux_keys q
wait_prompt
! tmux_screen | grep -qF "Changed both files." || fail "a cancelled menu resumed anyway"
submit "/quit"
pane_finished third
pass "--resume lists the session and a cancel starts a new conversation"
