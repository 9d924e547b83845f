#pragma once
// The Markdown file chooser: finding the Markdown files under a directory,
// and offering them in a menu, either from the editor (Tab on a word that
// starts with "@") or on its own (LineReader::MdChooser).

#include <string>
#include <vector>

namespace nimbrel::term {

// Every file (not directory) under root, hidden directories included, whose
// name ends in ".md" in any letter case; paths relative to root, sorted by
// bytes. Entries and directories that cannot be read are passed over, and
// links to directories are not followed.
std::vector<std::string> findMdFiles(const std::string& root);

// The menu question of the chooser.
inline constexpr char kMdQuestion[] = "Choose a markdown file:";
// At most this many files are offered.
inline constexpr size_t kMdMaxChoices = 10;

}  // namespace nimbrel::term
