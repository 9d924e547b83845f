/*
 * Keeps tools in a name map, aliases in a second map pointing to names, and first-registration
 * order in a list that List walks.
 */
#include "tools/registry.h"

namespace nimbrel::tools {

void Registry::Register(std::shared_ptr<Tool> tool) {
  const std::string name = tool->Name();
  // Only a new name is appended, so a replaced tool keeps its original place.
  if (!tools_.contains(name)) order_.push_back(name);
  if (auto* aliaser = dynamic_cast<Aliaser*>(tool.get())) {
    for (const std::string& alias : aliaser->Aliases()) {
      // An empty alias, or one equal to the tool's own name, adds nothing.
      if (alias.empty() || alias == name) continue;
      aliases_[alias] = name;
    }
  }
  tools_[name] = std::move(tool);
}

Tool* Registry::Get(const std::string& name) const {
  if (auto it = tools_.find(name); it != tools_.end()) return it->second.get();
  // A real tool name is tried first, so a tool name shadows an alias of the same spelling.
  if (auto it = aliases_.find(name); it != aliases_.end()) {
    if (auto t = tools_.find(it->second); t != tools_.end()) return t->second.get();
  }
  return nullptr;
}

std::vector<Tool*> Registry::List() const {
  std::vector<Tool*> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back(tools_.at(name).get());
  return out;
}

}  // namespace nimbrel::tools
