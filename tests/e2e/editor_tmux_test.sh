#!/usr/bin/env bash
# The line editor in a real terminal: the editor driver runs in a private tmux
# server at 80 and 100 columns, keys are sent as a person would type them, and
# each screen (with the cursor position) is compared with the expected one
# under editor_screens/<columns>/. Covers typing, Alt+Enter line breaks,
# Up/Down/Home/End, Tab listing and completing commands, a line of CJK text
# inside the frame, the "@" Markdown chooser, a resize redraw and a menu.
#
# NIMBREL_UPDATE_SCREENS=1 writes the screens instead of comparing them
# (look at every one before committing it).
set -euo pipefail

BUILD_DIR=${NIMBREL_BUILD_DIR:?NIMBREL_BUILD_DIR must point at the build directory}
SOURCE_DIR=${NIMBREL_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
DRIVER="$BUILD_DIR/tests/editor_driver"
SCREENS="$SOURCE_DIR/tests/e2e/editor_screens"
UPDATE=${NIMBREL_UPDATE_SCREENS:-}

[ -x "$DRIVER" ] || { echo "FAIL: $DRIVER is not built" >&2; exit 1; }
command -v tmux >/dev/null || { echo "FAIL: tmux is not installed" >&2; exit 1; }

SOCKET="nimbrel-test-$$"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-editor-e2e-XXXXXX")
cleanup() {
  for s in "$SOCKET-80" "$SOCKET-100"; do
    tmux -L "$s" kill-server 2>/dev/null || true
    # tmux leaves its socket file behind.
    rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$s"
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The chooser's files.
mkdir -p "$WORK/md/docs"
echo "# readme" >"$WORK/md/README.md"
echo "# readme" >"$WORK/md/docs/Readme.md"
echo "notes" >"$WORK/md/docs/notes.txt"

export LANG=C.UTF-8 LC_ALL=C.UTF-8

# Each width gets its own tmux server: a server that is still shutting down
# must not be mistaken for the next one.
T() { tmux -u -L "$SOCKET-$cols" "$@"; }
keys() { T send-keys -t e2e "$@"; }
type_text() { T send-keys -t e2e -l -- "$1"; }

# The visible screen with trailing blanks removed, and the cursor position.
capture() {
  T capture-pane -p -t e2e | sed -e 's/[[:space:]]*$//' | awk '
    { lines[NR] = $0; if ($0 != "") last = NR }
    END { for (i = 1; i <= last; i++) print lines[i] }'
  echo "@cursor $(T display-message -p -t e2e '#{cursor_x},#{cursor_y}')"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect NAME: waits (up to 10 s) until the screen equals the expected one and
# fails with a diff when it does not. In update mode it waits until the
# screen has been still for a moment and writes it.
expect() {
  local name=$1 file="$SCREENS/$cols/$1.txt" got="$WORK/got.txt" prev=""
  if [ -n "$UPDATE" ]; then
    mkdir -p "$SCREENS/$cols"
    for _ in $(seq 50); do
      sleep 0.2
      capture >"$got"
      [ "$(cat "$got")" = "$prev" ] && break
      prev=$(cat "$got")
    done
    cp "$got" "$file"
    echo "wrote $file"
    return 0
  fi
  [ -f "$file" ] || fail "no expected screen $file"
  for _ in $(seq 100); do
    capture >"$got"
    cmp -s "$got" "$file" && {
      echo "ok: $cols columns: $name"
      return 0
    }
    sleep 0.1
  done
  echo "---- $cols columns, screen $name: expected (-) and shown (+) ----" >&2
  diff -u "$file" "$got" >&2 || true
  fail "$cols columns: screen $name differs"
}

run_at() {
  cols=$1
  local wider=$2
  # The pane stays after the driver ends, showing how it ended.
  T -f /dev/null new-session -d -s e2e -x "$cols" -y 32 \
    "env TERM=xterm-256color LANG=C.UTF-8 '$DRIVER' --mdroot '$WORK/md'; echo \" exit \$?\"; sleep 600"

  expect start

  type_text "hello world"
  keys M-Enter
  type_text "second line"
  expect typing

  # Up to the first line, Home, End, Down.
  keys Up Home
  type_text ">"
  keys End
  type_text "<"
  keys Down Home
  type_text "2:"
  keys End
  expect moves

  keys Enter
  expect submitted

  type_text "/"
  keys Tab
  expect tab_list
  type_text "mo"
  keys Tab
  expect tab_complete
  keys Enter

  type_text "中文输入测试：你好，世界！这是一行很长的中文文字，用来检查边框是否仍然对齐，光标是否落在文字的末尾。"
  expect cjk
  keys Left Left Left
  type_text "ab"
  expect cjk_edit
  keys Enter

  type_text "see @read"
  keys Tab
  expect md_menu
  keys Down Enter
  expect md_chosen
  keys Enter

  type_text "resize me"
  T resize-window -t e2e -x "$wider" -y 32
  expect resized
  type_text " now"
  expect resized_typing
  keys Enter

  type_text "/menu"
  keys Enter
  expect menu
  keys Down Enter
  expect menu_chosen

  keys C-d
  expect bye
  T kill-server 2>/dev/null || true
}

run_at 80 100
run_at 100 80
echo "editor e2e: all screens match"
