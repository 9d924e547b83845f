#!/usr/bin/env bash
# Screens that must not break, tried in a private tmux server against the
# stand-in Ollama as a person would: Ctrl+C in the middle of a streamed answer
# and the next answer alone below it; a 200-line streamed answer that ends
# rendered; keys typed during a turn kept for the next prompt; Ctrl+C while
# /backend waits on a server that never answers; the window widened and
# narrowed during an approval; a 150-line write asked in one row; and
# onboarding's model menu left with q when the server is preset.
source "$(dirname "$0")/lib.sh"
# tmux and this script read the screen as UTF-8 whatever the caller's locale.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# The replies, in the order the turns below ask for them.
list=$(for i in $(seq 200); do jq -n --arg c "- item **$i**"$'\n' '{content: $c, delay_ms: 5}'; done | jq -s .)
small=$(for i in $(seq 12); do printf 'alpha %d\n' "$i"; done)
big=$(for i in $(seq 150); do printf 'line %d of the new file\n' "$i"; done)
jq -n --argjson list "$list" --arg small "$small" --arg big "$big" '{
  models: [{name: "tiny:1b", size: 815319791, modified_at: "2024-03-17T08:30:00Z", family: "llama",
            capabilities: ["completion", "tools"], context_length: 8192}],
  echo: true,
  replies: [
    {chunks: [{content: "partial word "}, {content: "partial word ", delay_ms: 150, repeat: 400}]},
    {text: "Fresh answer here."},
    {chunks: ($list + [{done: true, prompt_eval_count: 10, eval_count: 200}])},
    {chunks: [{content: "tick "}, {content: "tick ", delay_ms: 150, repeat: 20},
              {done: true, prompt_eval_count: 10, eval_count: 20}]},
    {text: "Got the typed line."},
    {text: "Still here."},
    {chunks: [{tool_calls: [{name: "write_file", arguments: {path: "small.txt", content: $small}}],
               done: true}]},
    {text: "Fine, not written."},
    {chunks: [{tool_calls: [{name: "write_file", arguments: {path: "big.txt", content: $big}}],
               done: true}]},
    {text: "Fine, big not written."}
  ]}' >"$WORK/script.json"
cat >"$WORK/silent.json" <<'JSON'
{"models": [{"name": "other:3b", "capabilities": ["completion", "tools"]}],
 "tags": {"delay_ms": 120000}}
JSON
start_standin "$WORK/script.json" OLLAMA
start_standin "$WORK/silent.json" SILENT
mkdir -p "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "tiny:1b"

tmux_start_pane 80 40 "$WORK/proj" session
wait_prompt
submit /stream
wait_for "(streaming on)"

# Every frame drawn on the screen is whole: as many tops as bottoms, and every
# line between them has its two sides.
frames_whole() {
  local text=$1
  local tops bottoms
  tops=$(grep -c '^╭─*╮$' <<<"$text" || true)
  bottoms=$(grep -c '^╰─*╯$' <<<"$text" || true)
  [ "$tops" = "$bottoms" ] || return 1
  awk '/^╭/ {inside=1; next} /^╰/ {inside=0; next} inside && !/^│.*│$/ {bad=1} END {exit bad}' <<<"$text"
}

# --- Ctrl+C mid-stream, then a fresh answer ----------------------------------------
submit "first question"
wait_for "partial word partial word partial word"
tmux_keys C-c
wait_prompt 15
wait_for "(interrupted)"
submit "hello"
wait_for "Fresh answer here."
wait_prompt
history=$(tmux_history)
line=$(grep -F "Fresh answer here." <<<"$history")
! grep -qF "partial" <<<"$line" || fail "the interrupted answer is glued to the next: $line"
frames_whole "$(tmux_history)" || { tmux_history >&2; fail "a frame lost a border"; }
pass "after Ctrl+C mid-stream the next answer stands alone and every frame is whole"

# --- a 200-line streamed answer ends rendered ---------------------------------------
submit "a long list"
wait_for "[10 prompt / 200 completion tokens" 30
history=$(tmux_history)
grep -qF "• item 1" <<<"$history" || fail "first item not rendered"
grep -qF "• item 200" <<<"$history" || fail "last item not rendered"
! grep -qE '^ *- item|\*\*' <<<"$history" || fail "raw Markdown left: $(grep -E '^ *- item|\*\*' <<<"$history" | head -3)"
[ "$(grep -c '• item ' <<<"$history")" = 200 ] || fail "items shown more or less than once"
pass "a 200-line streamed answer ends fully rendered, each item once"

# --- keys typed during a turn wait for the next prompt -------------------------------
submit "tick please"
wait_for "tick tick"
tmux_type "typed ahead"
# Two more pieces of the answer arrive while the keys wait unseen.
ticks=$(tmux_screen | grep -o tick | wc -l)
for _ in $(seq 100); do
  [ "$(tmux_screen | grep -o tick | wc -l)" -ge $((ticks + 2)) ] && break
  sleep 0.05
done
# Outside the prompt's frame (where they belong once the turn is over).
! tmux_screen | grep -v '^│' | grep -qF "typed ahead" ||
  fail "typed keys echoed during the turn: $(tmux_screen | grep -F typed)"
wait_for "[10 prompt / 20 completion tokens" 20
wait_for "│ › typed ahead"
answer=$(tmux_history | grep -F "tick tick" || true)
! grep -qF "typed" <<<"$answer" || fail "typed keys echoed into the answer: $answer"
tmux_keys Enter
wait_for "Got the typed line."
grep -qF 'typed ahead' "$OLLAMA_LOG" || fail "the typed line was not sent"
pass "keys typed during a turn are not echoed and appear in the next prompt"

# --- Ctrl+C while /backend waits on a silent server ----------------------------------
submit /backend
wait_for "Ollama backend:"
menu_pick "Enter a custom host…"
wait_for "host:"
tmux_type "$SILENT_URL"
tmux_keys Enter
wait_for "connecting to $SILENT_URL"
tmux_keys C-c
wait_for "interrupted; backend unchanged"
wait_prompt
submit "are you there"
wait_for "Still here."
last=$(grep "\"$CHAT_PATH\"" "$OLLAMA_LOG" | tail -1)
grep -qF "first question" <<<"$last" || fail "the conversation was lost: $last"
! grep -q "$CHAT_PATH" "$SILENT_LOG" || fail "a chat went to the silent server"
pass "Ctrl+C during /backend connecting returns to the prompt with the conversation intact"

# --- resizing during an approval keeps the diff whole --------------------------------
submit /stream
wait_for "(streaming off)"
submit "write a small file"
wait_for "❯ 1 Yes"
for size in "120 40" "60 40" "100 40" "80 40"; do
  # shellcheck disable=SC2086
  tmux_resize $size
  tmux_keys Down
  sleep 0.2
  tmux_keys Up
  sleep 0.2
done
wait_for "❯ 1 Yes"
screen=$(tmux_screen)
for i in $(seq 12); do
  [ "$(grep -cxF " + alpha $i" <<<"$screen")" = 1 ] || { echo "$screen" >&2; fail "diff line $i lost or doubled"; }
done
[ "$(grep -c "Allow write_file" <<<"$screen")" = 1 ] || { echo "$screen" >&2; fail "question stacked up"; }
menu_pick "No"
wait_for "✗ denied by user"
wait_for "Fine, not written."
[ ! -e "$WORK/proj/small.txt" ] || fail "denied file written"
pass "widening and narrowing during an approval leaves the diff whole and one question"

# --- a 150-line write asks in one row ------------------------------------------------
submit "write a big file"
wait_for "❯ 1 Yes"
screen=$(tmux_screen)
question=$(grep -F "Allow write_file(" <<<"$screen")
[ "$(wc -l <<<"$question")" = 1 ] || fail "question takes more than one row: $question"
[ "$(printf '%s' "$question" | wc -m)" -lt 80 ] || fail "question wider than the window: $question"
grep -q '…$' <<<"$question" || fail "question not cut with …: $question"
grep -qxF " + line 150 of the new file" <<<"$screen" || fail "the diff's end is not above the question"
menu_pick "No"
wait_for "Fine, big not written."
summary=$(tmux_history | grep -F "Allow write_file(" | tail -1)
[ "$(printf '%s' "$summary" | wc -m)" -lt 80 ] || fail "summary line wider than the window: $summary"
pass "a 150-line write's question and summary are one row each"

wait_prompt
tmux_keys C-d
pane_finished session 10 '^turn error: '
pass "Ctrl+D leaves with status 0 and the terminal mode restored"

# --- onboarding's model menu can be left with the server preset -----------------------
tmux -L "$TMUX_SOCKET" kill-session -t e2e
mkdir -p "$WORK/fresh"
script=$(pane_script fresh)
tmux -u -L "$TMUX_SOCKET" -f /dev/null new-session -d -s e2e -x 80 -y 30 -c "$WORK/fresh" \
  "env NIMBREL_OLLAMA_HOST_URL='$OLLAMA_URL' $script"
wait_for "Select a model:"
tmux_keys q
for _ in $(seq 200); do [ -f "$WORK/fresh.rc" ] && break; sleep 0.05; done
[ "$(cat "$WORK/fresh.rc" 2>/dev/null)" = 1 ] || { tmux_screen >&2; fail "q did not end setup with status 1"; }
grep -qx 'setup: cancelled' "$WORK/fresh.err" || fail "setup: $(cat "$WORK/fresh.err")"
cmp -s "$WORK/fresh.stty_before" "$WORK/fresh.stty_after" || fail "terminal mode changed"
pass "q in onboarding's model menu with the server preset ends setup: cancelled, status 1"

echo "$pass_count passed, 0 failed"
