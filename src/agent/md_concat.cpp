#include "agent/md_concat.h"

#include <optional>
#include <vector>

#include "base/fs_path.h"
#include "config/agents.h"

namespace nimbrel::agent {

std::string extractMarkdown(const std::string& userInput, const tools::Workspace& ws) {
  const std::vector<config::MdRef> refs = config::findMdRefs(userInput);
  if (refs.empty()) return userInput;

  const std::string real = RealPath(ws.Root());
  config::MdRefLoader loader(real.empty() ? ws.Root() : real, true);
  std::vector<std::optional<std::string>> contents(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    Result<std::string> loaded = loader.Load(config::refRelPath(refs[i].raw));
    if (loaded) contents[i] = std::move(*loaded);
  }

  std::string text = userInput;
  if (!loader.Warnings().empty()) {
    for (const std::string& line : loader.Warnings()) text += line + "\n";
    text += "\n";
  }
  // From the last reference to the first, so the offsets of the earlier ones
  // still hold. An empty file leaves its reference as typed at this level.
  for (size_t i = refs.size(); i-- > 0;) {
    if (!contents[i] || contents[i]->empty()) continue;
    text.replace(refs[i].pos, refs[i].anchor.size(),
                 "\n--- " + refs[i].anchor + " ---\n" + *contents[i] + "\n");
  }
  return text;
}

}  // namespace nimbrel::agent
