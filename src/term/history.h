#pragma once
// Earlier prompts the editor can recall: Up on the first row and Down on the
// last row walk them, Ctrl+R searches them. The editor only reads; the shell
// owns the store (kept on disk, per user) and adds to it.

#include <string>
#include <vector>

namespace nimbrel::term {

class PromptHistory {
 public:
  virtual ~PromptHistory() = default;
  // The prompts that can be recalled, oldest first. Called when the editor
  // starts reading a prompt, so entries added meanwhile by another program
  // appear at the next prompt.
  virtual std::vector<std::string> Entries() const = 0;
};

}  // namespace nimbrel::term
