// docs/commands.md against the dispatcher's table: every command on the page is
// in the table and every command of the table is on the page, each with the same
// mode and the same arguments (name, and whether it is required) in the same order.

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/command_table.hpp"
#include "plugin/modules.hpp"

namespace korvidane::host {
namespace {

struct PageCommand {
  std::string mode;                // "Inline" or "Task"
  std::vector<std::string> args;   // "name" or "name?" when not required
};

std::string page_trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> page_cells(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) out.push_back(page_trim(cell));
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string page_unquote(const std::string& s) {
  return s.size() >= 2 && s.front() == '`' && s.back() == '`' ? s.substr(1, s.size() - 2) : s;
}

// The page's sections "### `name`", each with its mode line and argument table.
std::map<std::string, PageCommand> read_page(const std::string& path) {
  std::ifstream f(path);
  std::map<std::string, PageCommand> out;
  PageCommand* current = nullptr;
  bool in_arguments = false;  // inside a section's "| argument | type | required |" table
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("### `", 0) == 0) {
      std::string name = page_unquote(page_trim(line.substr(4)));
      current = &out[name];
      in_arguments = false;
      continue;
    }
    if (line.rfind("## ", 0) == 0) current = nullptr;
    if (current == nullptr) continue;
    if (current->mode.empty() && (line.rfind("Inline.", 0) == 0 || line.rfind("Task.", 0) == 0)) {
      current->mode = line.substr(0, line.find('.'));
    }
    if (line.rfind("| argument |", 0) == 0) in_arguments = true;
    if (line.rfind("|", 0) != 0) in_arguments = false;
    if (in_arguments && line.rfind("| `", 0) == 0) {
      auto c = page_cells(line);
      if (c.size() == 3) current->args.push_back(page_unquote(c[0]) + (c[2] == "no" ? "?" : ""));
    }
  }
  return out;
}

std::map<std::string, PageCommand> table_commands(const CommandTable& table) {
  std::map<std::string, PageCommand> out;
  for (const auto& e : table.entries()) {
    PageCommand& c = out[std::string(e.name)];
    c.mode = e.mode == CommandMode::Inline ? "Inline" : "Task";
    for (const auto& a : e.args) c.args.push_back(std::string(a.name) + (a.required() ? "" : "?"));
  }
  return out;
}

TEST(CommandsPage, ListsEveryCommandOfTheTableWithItsArguments) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "KV_SOURCE_DIR is not set";
  auto page = read_page(std::string(src) + "/docs/commands.md");
  auto modules = load_modules(register_linked_modules);
  CommandTable table = build_command_table(modules.commands);
  ASSERT_TRUE(table.problems().empty()) << fmt::format("{}", fmt::join(table.problems(), "; "));
  auto registered = table_commands(table);

  for (const auto& [name, cmd] : registered) {
    auto it = page.find(name);
    if (it == page.end()) {
      ADD_FAILURE() << name << " is a command without a section in docs/commands.md";
      continue;
    }
    EXPECT_EQ(it->second.mode, cmd.mode) << name;
    EXPECT_EQ(it->second.args, cmd.args) << name << ": the page's arguments differ from the table's";
  }
  for (const auto& [name, cmd] : page) {
    EXPECT_TRUE(registered.contains(name)) << "docs/commands.md describes " << name << ", which is no command";
  }
}

}  // namespace
}  // namespace korvidane::host
