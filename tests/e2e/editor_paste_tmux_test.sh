#!/usr/bin/env bash
# Pasting and the editing keys in a real terminal: the editor driver in a
# private tmux server, text pasted with bracketed paste (paste-buffer -p) and
# keys sent as a person would type them. Each submitted line comes back as
# ` got: "..."` (Go-style quoting), so the exact text, tabs included, is seen.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DRIVER="$BUILD_DIR/tests/editor_driver"
[ -x "$DRIVER" ] || fail "$DRIVER is not built"
command -v tmux >/dev/null || fail "tmux is not installed"
export LANG=C.UTF-8 LC_ALL=C.UTF-8

tmux_start 100 30 "$WORK" "$DRIVER"
wait_for "╯"

# Submits the prompt and waits for what the driver got.
expect_got() {
  tmux_keys Enter
  wait_for " got: $1"
  pass "$2"
}

# A three-line paste with tabs is one prompt, byte for byte; nothing in it
# submits, completes or opens the chooser.
printf 'first line\n\tsecond\twith tabs\n/he @x third' >"$WORK/paste.txt"
tmux -L "$TMUX_SOCKET" load-buffer "$WORK/paste.txt"
tmux -L "$TMUX_SOCKET" paste-buffer -p -t e2e
wait_for "/he @x third"
expect_got '"first line\n\tsecond\twith tabs\n/he @x third"' "three-line paste is one prompt"

# Escape, then Left a moment later: the cursor moves, nothing is inserted.
tmux_type "abc"
tmux_keys Escape
sleep 0.2 # past the Escape time-out, as a person would be
tmux_keys Left
tmux_type "X"
expect_got '"abXc"' "Escape then Left moves without inserting"

# Ctrl+J and Escape then Enter insert new lines.
tmux_type "a"
tmux_keys C-j
tmux_type "b"
tmux_keys Escape Enter
tmux_type "c"
expect_got '"a\nb\nc"' "Ctrl+J and Escape then Enter"

# Kills, yank and word moves.
tmux_type "one two three"
tmux_keys C-w
tmux_keys M-b
tmux_keys C-k C-a C-y
expect_got '"two one "' "Ctrl+W, Alt+B, Ctrl+K, Ctrl+A, Ctrl+Y"
tmux_type "keep this"
tmux_keys C-u
tmux_type "x"
expect_got '"x"' "Ctrl+U"
tmux_type "abc def"
tmux_keys Home M-d
expect_got '" def"' "Alt+D"
tmux_type "ab"
tmux_keys Left DC
expect_got '"a"' "Delete"

# Backspace takes a whole emoji with its skin tone, and an accent with its letter.
tmux_type "x👍🏽é"
tmux_keys BSpace BSpace
expect_got '"x"' "Backspace over grapheme clusters"

# Ctrl+C clears the prompt; Ctrl+D on an empty prompt ends.
tmux_type "junk"
tmux_keys C-c
wait_for ' got: ""'
pass "Ctrl+C clears"
tmux_keys C-d
wait_for " bye: EOF"
pass "Ctrl+D ends"

echo "PASS: $pass_count checks"
