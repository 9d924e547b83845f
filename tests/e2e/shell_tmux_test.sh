#!/usr/bin/env bash
# A whole interactive session in a private tmux server against the stand-in
# Ollama and SearXNG, each screen read as a person would read it: the greeting
# at 80 columns, /help, /settings, /context before and after a turn, a turn
# with a rendered answer, a write_file call whose diff is shown and approved, a
# web search, /model, /stream, /reasoning, /reset, /backend (an unreachable
# server, then a good one, then a cancelled model menu, which keeps the old
# server), /banner after a resize to 120 columns, Ctrl+C during a long reply
# and Ctrl+D to leave, with the terminal mode checked before and after.
source "$(dirname "$0")/lib.sh"
# tmux and this script read the screen as UTF-8 whatever the caller's locale.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

cat >"$WORK/searx.json" <<'JSON'
{"results": [{"title": "Nimbrel Daro home", "url": "https://example.org/nimbrel",
              "content": "A terminal coding assistant"}]}
JSON
cat >"$WORK/script.json" <<'JSON'
{
  "models": [
    {"name": "qwen3:8b", "size": 5225376047, "modified_at": "2024-05-01T10:00:00Z", "family": "qwen3",
     "capabilities": ["completion", "tools"], "context_length": 40960},
    {"name": "tiny:1b", "size": 815319791, "modified_at": "2024-03-17T08:30:00Z", "family": "llama",
     "capabilities": ["completion", "tools"], "context_length": 8192}
  ],
  "echo": true,
  "replies": [
    {"text": "# Plan\n\nThis is **bold** and `code`.\n\n- first item\n- second item\n",
     "prompt_eval_count": 3000, "eval_count": 20},
    {"chunks": [{"tool_calls": [{"name": "write_file", "arguments":
        {"path": "notes/hello.txt", "content": "hello from the model\nsecond line\n"}}],
      "done": true, "prompt_eval_count": 3100, "eval_count": 9}]},
    {"text": "Wrote the file.", "prompt_eval_count": 3200, "eval_count": 4},
    {"chunks": [{"tool_calls": [{"name": "web_search", "arguments": {"query": "nimbrel daro"}}],
      "done": true, "prompt_eval_count": 3300, "eval_count": 5}]},
    {"text": "Found the home page.", "prompt_eval_count": 3400, "eval_count": 4},
    {"chunks": [{"content": "A very long answer begins"},
                {"content": " and goes on", "delay_ms": 200, "repeat": 250}]}
  ]
}
JSON
cat >"$WORK/other.json" <<'JSON'
{"models": [{"name": "other:3b", "size": 2000000000, "modified_at": "2024-06-02T00:00:00Z",
             "family": "llama", "capabilities": ["completion", "tools"], "context_length": 4096}]}
JSON
start_standin "$WORK/script.json" OLLAMA
start_standin "$WORK/other.json" OTHER
start_searxng "$WORK/searx.json" SEARX
mkdir -p "$WORK/proj"
write_settings "$WORK/proj" "$OLLAMA_URL" "tiny:1b" "$SEARX_URL"

tmux_start_pane 80 50 "$WORK/proj" session
wait_prompt

# --- the greeting at 80 columns -------------------------------------------------
screen=$(tmux_screen)
top=$(grep -m1 '^╭' <<<"$screen")
[ "$(printf '%s' "$top" | wc -m)" = 78 ] || fail "top border is not 78 columns: $top"
kind="Ollama backend"
openai && kind="OpenAI-compatible backend"
for want in "✻ Nimbrel Daro" "local coding agent · $kind" "model      tiny:1b" \
  "backend    $OLLAMA_URL" "workspace  $WORK/proj" "▄█▄▄▄█▄" "Enter to send · Ctrl+J for a new line"; do
  grep -qF -- "$want" <<<"$screen" || fail "greeting lacks: $want"
done
pass "the greeting at 80 columns: 78 wide, model, server, workspace, hints cut with …"

# --- /help, /settings, /context before a turn -----------------------------------
submit /help
wait_for " /help      this message"
screen=$(tmux_screen)
for want in " /model     pick the model (saved to settings)" " /backend   switch backend host and model" \
  " /settings  show the current settings" " /context   show context window usage" \
  " /reset     clear the conversation history" " /stream    toggle live answer streaming" \
  " /reasoning toggle showing the model's reasoning" " /banner    show the welcome banner" " /quit      exit"; do
  grep -qxF -- "$want" <<<"$screen" || fail "help lacks: $want"
done
pass "/help lists the commands"

submit /settings
wait_for " web_search            {$SEARX_URL}"
screen=$(tmux_screen)
grep -qxF " .nimbrel/settings.json" <<<"$screen" || fail "settings heading"
grep -qxF " backend               {$OLLAMA_URL tiny:1b 0 $E2E_API}" <<<"$screen" || fail "settings backend line"
grep -qxF " max_tool_iterations   100" <<<"$screen" || fail "settings iterations line"
pass "/settings shows the file's three entries"

submit /context
wait_for " model max  8192 tokens   (tiny:1b)"
screen=$(tmux_screen)
grep -qxF " used       (no turn yet)" <<<"$screen" || fail "context before a turn: $screen"
grep -qxF " configured 8192 tokens" <<<"$screen" || fail "configured window"
pass "/context before a turn: no turn yet, 8192 configured and the model's max"

# --- a turn with a rendered answer ---------------------------------------------
submit "make a plan"
wait_for "[3000 prompt / 20 completion tokens"
screen=$(tmux_screen)
grep -qF "This is bold and" <<<"$screen" || fail "answer not rendered: $screen"
grep -qF "• first item" <<<"$screen" || fail "list not rendered"
! grep -qF "**bold**" <<<"$screen" || fail "Markdown shown raw"
pass "a turn renders its Markdown answer and ends with the usage line"

submit /context
wait_for " used       3000 tokens   (36% of configured)"
pass "/context after a turn: 3000 tokens, 36% of the configured window"

# --- a write_file call, its diff, Yes ----------------------------------------------
submit "write a note"
wait_for "Allow write_file"
screen=$(tmux_history)
grep -qF "⚙ write_file" <<<"$screen" || fail "tool line missing"
grep -qxF " --- notes/hello.txt" <<<"$screen" || fail "diff header missing"
grep -qxF " + hello from the model" <<<"$screen" || fail "diff line missing"
grep -qxF " + second line" <<<"$screen" || fail "diff line missing"
[ ! -e "$WORK/proj/notes/hello.txt" ] || fail "file written before approval"
wait_for "❯ 1 Yes"
tmux_keys Enter
wait_for "✓ wrote 33 bytes to notes/hello.txt"
wait_for "Wrote the file."
[ "$(cat "$WORK/proj/notes/hello.txt")" = $'hello from the model\nsecond line' ] || fail "file content"
# The approval question is wider than the terminal: the menu and the echo of
# the answer each take one row, the question cut with "…".
grep -qE '^ Allow write_file\(.*… Yes$' <<<"$(tmux_history)" || fail "the answer is not echoed"
pass "write_file shows its diff, waits for Yes and writes the file"

# --- a web search runs at once against the SearXNG stand-in ----------------------
submit "search the web"
wait_for "Found the home page."
grep -qF "⚙ web_search" <<<"$(tmux_history)" || fail "web_search line missing"
grep -q "nimbrel" "$SEARX_LOG" || fail "SearXNG stand-in not asked: $(cat "$SEARX_LOG")"
! grep -qF "Allow web_search" <<<"$(tmux_history)" || fail "a read-only tool asked for approval"
pass "web_search runs without a question against the SearXNG stand-in"

# --- /model ---------------------------------------------------------------------
submit /model
wait_for "Select a model:"
wait_for "❯ 2 tiny:1b"
pass "/model preselects the model in force"
menu_pick "qwen3:8b"
wait_for "Model changed to: qwen3:8b"
grep -q '"model": "qwen3:8b"' "$WORK/proj/.nimbrel/settings.json" || fail "model not saved"
pass "/model switches the model and saves it"

# --- toggles and /reset ------------------------------------------------------------
submit /stream
wait_for "(streaming on)"
submit /stream
wait_for "(streaming off)"
submit /reasoning
wait_for "(reasoning on)"
submit /reasoning
wait_for "(reasoning off)"
pass "/stream and /reasoning toggle and say the new state"

submit /reset
wait_for " context cleared"
wait_for " model max  40960 tokens   (qwen3:8b)"
grep -qxF " used       (no turn yet)" <<<"$(tmux_screen | sed -n '/context cleared/,$p')" ||
  fail "/reset: used not cleared"
pass "/reset clears the conversation and shows the context view"

# --- /backend: unreachable, then a good one, then cancel its model menu -------------
submit /backend
wait_for "Ollama backend:"
menu_pick "Enter a custom host…"
wait_for "host:"
tmux_type "127.0.0.1:1"
tmux_keys Enter
wait_for_history "✗ couldn't reach http://127.0.0.1:1 ("
wait_for "Ollama backend:"
pass "/backend reports an unreachable server and shows the menu again"
menu_pick "Enter a custom host…"
wait_for "host:"
tmux_type "${OTHER_URL#http://}"
tmux_keys Enter
wait_for "connecting to $OTHER_URL …"
wait_for -E "❯ 1 $(model_row "other:3b   1.9 GB   2024-06-02")"
tmux_keys q
wait_for "(backend unchanged)"
grep -q "\"url\": \"$OLLAMA_URL\"" "$WORK/proj/.nimbrel/settings.json" || fail "settings name another server"
! grep -qF "$OTHER_URL" "$XDG_CONFIG_HOME/nimbrel/global-settings.json" || fail "cancelled server remembered"
pass "cancelling the model menu of /backend keeps the old server in the settings"

# --- /banner after a resize to 120 columns ----------------------------------------------
tmux_resize 120 50
submit /banner
wait_prompt
screen=$(tmux_screen)
top=$(grep '^╭─*┬' <<<"$screen" | tail -1)
[ "$(printf '%s' "$top" | wc -m)" = 118 ] || fail "banner not 118 columns after resize: $top"
grep -qF "model      qwen3:8b" <<<"$screen" || fail "banner lacks the new model"
grep -qF "backend    $OLLAMA_URL" <<<"$screen" || fail "banner names another server"
pass "/banner after a resize is 118 wide and names the model and the old server"

# The next turn goes to the old server.
chats_before=$(grep -c "\"$CHAT_PATH\"" "$OLLAMA_LOG" || true)

# --- Ctrl+C during a long reply ---------------------------------------------------------
submit /stream
wait_for "(streaming on)"
submit "tell me everything"
wait_for "A very long answer begins"
wait_for "and goes on and goes on"
tmux_keys C-c
wait_prompt 15
grep -q '^turn error: ' "$WORK/session.err" || fail "no turn error on standard error: $(cat "$WORK/session.err")"
[ "$(grep -c "\"$CHAT_PATH\"" "$OLLAMA_LOG")" -gt "$chats_before" ] || fail "turn did not go to the old server"
! grep -q "$CHAT_PATH" "$OTHER_LOG" || fail "a chat went to the cancelled server"
pass "Ctrl+C ends a long reply with turn error: on standard error and the prompt comes back"

submit "still there?"
wait_for_history "still there?" 
wait_prompt
[ "$(tmux_history | grep -cF 'still there?')" -ge 2 ] || fail "no answer after the interrupted turn"
pass "the next turn works after an interrupt"

# --- Ctrl+D ---------------------------------------------------------------------------
wait_prompt
tmux_keys C-d
pane_finished session 10 '^turn error: '
pass "Ctrl+D leaves with status 0, the terminal mode restored and nothing else on standard error"

echo "$pass_count passed, 0 failed"
