#pragma once
// Registry holds the tools of a run by name and by alias, in the order of
// first registration, which is the order they are described to the model.
// Filled once at start-up and only read afterwards; it has no lock.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace nimbrel::tools {

class Registry {
 public:
  // Adds a tool. A later tool of the same name replaces the earlier one and
  // keeps its place; an alias maps to the tool that declared it last, but a
  // tool name always wins over an alias spelled the same way.
  void Register(std::shared_ptr<Tool> tool);
  // The tool registered under name or alias, or nullptr.
  Tool* Get(const std::string& name) const;
  std::vector<Tool*> List() const;

 private:
  std::map<std::string, std::shared_ptr<Tool>> tools_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace nimbrel::tools
