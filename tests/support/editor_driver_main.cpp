// A small program around the line editor for end-to-end tests in a real
// terminal (tmux): a header, the framed prompt with slash-command completion
// and the "@" chooser, and a menu on "/menu". Every submitted line is echoed
// as " got: %q"; end of input or "/quit" ends it.
//
//   editor_driver [--plain] [--mdroot DIR]
//
// --plain draws the prompt without the frame and header.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "term/line_reader.h"

namespace {

void header(std::ostream& w) {
  w << "\n  Editor driver\n  type, complete with Tab, submit with Enter\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  using nimbrel::term::LineReader;
  bool plain = false;
  std::string mdRoot;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--plain") {
      plain = true;
    } else if (arg == "--mdroot" && i + 1 < argc) {
      mdRoot = argv[++i];
    } else {
      std::cerr << "usage: editor_driver [--plain] [--mdroot DIR]\n";
      return 2;
    }
  }

  LineReader lr(0, std::cout);
  lr.Commands = {"/backend", "/banner", "/context", "/exit",     "/help",  "/menu",
                 "/model",   "/quit",   "/reset",   "/settings", "/stream"};
  lr.MdRoot = mdRoot;
  if (!plain) {
    lr.Frame = true;
    lr.FrameStyle = "38;5;111";
    lr.Header = header;
    header(std::cout);
  }
  for (;;) {
    auto line = lr.ReadLine("› ");
    if (!line) {
      std::cout << " bye: " << line.error().Message() << "\n";
      return 0;
    }
    if (*line == "/quit") return 0;
    if (*line == "/menu") {
      nimbrel::term::SelectStyle style{"37", "37", "38;5;215", "", 0};
      auto choice = lr.Select("Pick a colour:", {"red", "green", "blue"}, 0, style);
      if (choice) {
        std::cout << " chose " << *choice << "\n";
      } else {
        std::cout << " menu: " << choice.error().Message() << "\n";
      }
      continue;
    }
    std::cout << " got: " << nimbrel::Quote(*line) << "\n";
  }
}
