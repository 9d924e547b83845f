#include "tools/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nimbrel::tools {
namespace {

// A tool that only has a name and an identity; `id` tells two tools of the
// same name apart.
class fakeTool : public Tool {
 public:
  fakeTool(std::string name, std::string id) : name_(std::move(name)), id_(std::move(id)) {}
  std::string Description() const override { return id_; }
  ToolOutput Execute(const Ctx&, const std::string&) override { return {id_, std::nullopt}; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return "{}"; }

 private:
  std::string name_, id_;
};

class fakeAliased : public fakeTool, public Aliaser {
 public:
  fakeAliased(std::string name, std::string id, std::vector<std::string> aliases)
      : fakeTool(std::move(name), std::move(id)), aliases_(std::move(aliases)) {}
  std::vector<std::string> Aliases() const override { return aliases_; }

 private:
  std::vector<std::string> aliases_;
};

// The id of the tool Get finds, or "" when it finds none.
std::string found(const Registry& r, const std::string& name) {
  Tool* t = r.Get(name);
  return t ? t->Description() : "";
}

std::vector<std::string> listed(const Registry& r) {
  std::vector<std::string> ids;
  for (Tool* t : r.List()) ids.push_back(t->Description());
  return ids;
}

TEST(Registry, EmptyRegistryFindsNothing) {
  Registry r;
  EXPECT_TRUE(r.List().empty());
  EXPECT_EQ(r.Get("read_file"), nullptr);
  EXPECT_EQ(r.Get(""), nullptr);
}

TEST(Registry, ListKeepsFirstRegistrationOrderAndLaterToolReplaces) {
  Registry r;
  r.Register(std::make_shared<fakeTool>("read_file", "read1"));
  r.Register(std::make_shared<fakeTool>("list_dir", "list"));
  r.Register(std::make_shared<fakeTool>("write_file", "write"));
  r.Register(std::make_shared<fakeTool>("read_file", "read2"));
  EXPECT_EQ(listed(r), (std::vector<std::string>{"read2", "list", "write"}));
  EXPECT_EQ(found(r, "read_file"), "read2");
}

TEST(Registry, Aliases) {
  Registry r;
  // The start-up order: the content search first, the web search last with
  // an alias that equals the content search's name.
  r.Register(std::make_shared<fakeAliased>(
      "search", "local", std::vector<std::string>{"localsearch", "fssearch", "", "search"}));
  r.Register(std::make_shared<fakeTool>("find", "find"));
  r.Register(std::make_shared<fakeAliased>("web_search", "web",
                                           std::vector<std::string>{"search", "web"}));
  struct Case {
    std::string name, want;
  };
  const Case kCases[] = {
      {"search", "local"},  // a tool name wins over an alias spelled the same
      {"localsearch", "local"},
      {"fssearch", "local"},
      {"web", "web"},
      {"web_search", "web"},
      {"", ""},  // an empty alias is ignored
      {"unknown", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(r, c.name), c.want);
  }
  // Aliases add no entries to the list.
  EXPECT_EQ(listed(r), (std::vector<std::string>{"local", "find", "web"}));
}

TEST(Registry, AliasDeclaredTwiceMapsToTheLastTool) {
  Registry r;
  r.Register(std::make_shared<fakeAliased>("one", "one", std::vector<std::string>{"x"}));
  r.Register(std::make_shared<fakeAliased>("two", "two", std::vector<std::string>{"x"}));
  EXPECT_EQ(found(r, "x"), "two");
  // A replacement under the same name is found through the old alias too.
  r.Register(std::make_shared<fakeTool>("two", "two-b"));
  EXPECT_EQ(found(r, "x"), "two-b");
}

}  // namespace
}  // namespace nimbrel::tools
