#pragma once
// Reading the terminal's answer to the background-colour query: the bytes
// that come back while waiting are split into the answers (the OSC 11 colour
// and the device-attributes answer that closes the wait) and the keys the
// user typed meanwhile, which must reach the editor unchanged; and the
// colour is judged dark or light. Pure: the query itself is in LineReader.

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::term {

struct terminalAnswers {
  // The text of an OSC 11 answer between "11;" and its terminator
  // ("rgb:ffff/ffff/ffff"); empty when none came.
  std::optional<std::string> background;
  // The device-attributes answer came: nothing more is on its way.
  bool deviceAttributes = false;
  // Everything else, in order: keys typed while waiting.
  std::string typed;
};

// Splits what the terminal sent while the queries were out. An answer cut
// off at the end is dropped, not taken for keys.
terminalAnswers splitAnswers(std::string_view bytes);

// Whether "rgb:R/G/B" (each one to four hex digits) is a dark colour: its
// relative luminance below one half. Empty when the text is no such colour.
std::optional<bool> darkColour(std::string_view rgb);

}  // namespace nimbrel::term
