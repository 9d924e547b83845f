#!/usr/bin/env bash
# First and second start as a person meets them, in a private tmux server
# against the stand-in Ollama: onboarding in an empty directory (the server
# menu, a custom host typed without a scheme, the model menu with sizes and
# dates, web search skipped), the files it writes, then a second start that
# greets at 120 columns without asking again. Each run records the terminal
# mode before and after the program and must leave it unchanged.
source "$(dirname "$0")/lib.sh"
# tmux and this script read the screen as UTF-8 whatever the caller's locale.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

cat >"$WORK/script.json" <<'JSON'
{
  "models": [
    {"name": "qwen3:8b", "size": 5225376047, "modified_at": "2024-05-01T10:00:00Z", "family": "qwen3",
     "capabilities": ["completion", "tools"], "context_length": 40960},
    {"name": "tiny:1b", "size": 815319791, "modified_at": "2024-03-17T08:30:00Z", "family": "llama",
     "capabilities": ["completion", "tools"], "context_length": 8192},
    {"name": "embed:small", "size": 1000, "family": "bert", "capabilities": ["embedding"]}
  ],
  "echo": true
}
JSON
start_standin "$WORK/script.json" OLLAMA
PORT=${OLLAMA_URL##*:}
mkdir -p "$WORK/proj"

# --- first start: onboarding ----------------------------------------------------
tmux_start_pane 80 40 "$WORK/proj" first
wait_for "Welcome to Nimbrel Daro — let's get you set up."
wait_for "Backend:"
screen=$(tmux_screen)
grep -qF "❯ 1 http://localhost:11434" <<<"$screen" || fail "default server not first and selected"
grep -qF "2 Enter a custom backend…" <<<"$screen" || fail "no custom entry"
pass "onboarding greets and offers the default server and a custom entry"

menu_pick "Enter a custom backend…"
wait_for "host:"
tmux_type "127.0.0.1:$PORT"
tmux_keys Enter
wait_for "connecting to $OLLAMA_URL …"
wait_for "Select a model:"
screen=$(tmux_screen)
grep -qF "host: 127.0.0.1:$PORT" <<<"$screen" || fail "typed host not echoed"
if openai; then
  # /v1/models says nothing of what a model can do: every model is offered, in name order.
  grep -qE "❯ 1 $(model_row embed:small)" <<<"$screen" || fail "embed row: $screen"
  grep -qE "  2 $(model_row qwen3:8b)" <<<"$screen" || fail "qwen3 row: $screen"
  grep -qE "  3 $(model_row tiny:1b)" <<<"$screen" || fail "tiny row: $screen"
else
  grep -qF "❯ 1 qwen3:8b     4.9 GB   2024-05-01" <<<"$screen" || fail "qwen3 row: $screen"
  grep -qF "  2 tiny:1b    777.5 MB   2024-03-17" <<<"$screen" || fail "tiny row: $screen"
  ! grep -qF "embed:small" <<<"$screen" || fail "a model without tools is offered"
fi
pass "a host typed without a scheme gets http://, and the model menu shows sizes and dates"

menu_pick "tiny:1b"
wait_for "✓ tiny:1b on $OLLAMA_URL"
wait_for "Configure web search (SearXNG)?"
grep -qF "Select a model: tiny:1b" <<<"$(tmux_screen)" || fail "the model choice is not echoed"
menu_pick "No, skip for now"
wait_prompt
screen=$(tmux_screen)
grep -qF "model      tiny:1b" <<<"$screen" || fail "greeting lacks the model"
grep -qF "backend    $OLLAMA_URL" <<<"$screen" || fail "greeting lacks the server"
! grep -q "SearXNG URL" <<<"$screen" || fail "web search asked for an address after skipping"
pass "choosing a model and skipping web search leads to the greeting and the prompt"

python3 - "$WORK/proj/.nimbrel/settings.json" "$OLLAMA_URL" "$XDG_CONFIG_HOME/nimbrel/global-settings.json" "$E2E_API" <<'PY' ||
import json, os, stat, sys
path, url, glob, api = sys.argv[1:]
text = open(path).read()
want = {"backend": {"url": url, "model": "tiny:1b", "ctx_size": 0, "api": api},
        "max_tool_iterations": 100, "web_search": {"url": ""}}
assert json.loads(text) == want, text
assert text == json.dumps(want, indent=2) + "\n", repr(text)
assert stat.S_IMODE(os.stat(path).st_mode) == 0o644, oct(os.stat(path).st_mode)
g = json.load(open(glob))
assert g == {"backend_urls": ["http://localhost:11434", url], "web_search_urls": []}, g
PY
  fail "files written by onboarding are not as expected"
[ -f "$WORK/proj/.nimbrel/AGENTS.md" ] || fail "AGENTS.md not created"
pass "onboarding writes the settings, the instructions file and the per-user server list"

tmux_keys C-d
pane_finished first
tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null || true
pass "Ctrl+D leaves with status 0 and the terminal mode restored"

# --- second start at 120 columns: no questions, a wide greeting -----------------
tmux_start_pane 120 40 "$WORK/proj" second
wait_prompt
screen=$(tmux_screen)
! grep -q "Welcome to Nimbrel" <<<"$screen" || fail "onboarding ran again"
top=$(grep -m1 '^╭' <<<"$screen")
[ "$(printf '%s' "$top" | wc -m)" = 118 ] || fail "top border is not 118 columns: $top"
[[ $top == ╭───────────────────┬* ]] || fail "left cell not 19 columns: $top"
grep -qF "Enter to send · Ctrl+J for a new line" <<<"$screen" ||
  fail "hint line cut at 120 columns"
grep -qF "workspace  $WORK/proj" <<<"$screen" || fail "greeting lacks the workspace"
pass "a second start greets at once, 118 columns wide in a 120-column terminal"

tmux_keys C-d
pane_finished second
pass "the second run leaves the terminal as it found it"

echo "$pass_count passed, 0 failed"
