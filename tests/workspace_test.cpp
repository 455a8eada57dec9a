#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "joxlib/workspace.hpp"

using joxlib::MappingItem;
using joxlib::WorkspaceItem;

namespace {

WorkspaceItem workspace_with(std::string root, std::string mapping) {
  WorkspaceItem item;
  item.name = "ws";
  item.root = std::move(root);
  item.mapping = std::move(mapping);
  return item;
}

}  // namespace

TEST(WorkspaceMapping, ParsesLinesUnderTheRoot) {
  const std::optional<std::string> none;
  struct Case {
    const char* mapping;
    std::vector<MappingItem> items;
  } cases[] = {
      {"//a/... --> a/...\n-//a/b/...\n# note\n\n//c/x.txt --> ./c/x.txt",
       {{"//a/", "/w/a/", true}, {"//a/b/", none, false}, {"//c/x.txt", "/w/c/x.txt", true}}},
      // The last line naming a pattern wins, in its own place.
      {"//a/ --> one/\n//b/ --> b/\n//a/ --> two/", {{"//b/", "/w/b/", true}, {"//a/", "/w/two/", true}}},
      {"//a/ --> x/\n-//a/", {{"//a/", none, false}}},
      {"-//a/ --> ./a/", {{"//a/", "/w/a/", false}}},
      // Lines of no known form.
      {"//a/b\n//a --> b --> c\n   \t ", {}},
      {"-//a --> b --> c", {}},
      {"--> x/", {}},
      {"-->", {}},
      // The leading "./" goes before the backslashes become "/".
      {"  //a/  -->  .\\a\\  ", {{"//a/", "/w/./a/", true}}},
      {"//x/ --> /abs/", {{"//x/", "/w//abs/", true}}},
      // Carriage returns, repeated "./", a local part of dots only, backslashes in patterns.
      {"//a/ --> ././a/\r\n\\\\b\\ --> .\r\n", {{"//a/", "/w/a/", true}, {"//b/", "/w/", true}}},
      {"#//a/ --> a/\n  # //b/ --> b/", {}},
      // An inclusion and an exclusion of one pattern are duplicates.
      {"-//a/\n//a/ --> a/", {{"//a/", "/w/a/", true}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::workspace::get_mapping_items(workspace_with("/w/", c.mapping)), c.items)
        << c.mapping;
  }
}

TEST(WorkspaceMapping, RootNormalisation) {
  struct Case {
    const char* root;
    const char* stored;
  } cases[] = {
      {"C:\\ws\\", "C:/ws/"}, {"C:/ws", "C:/ws/"},   {" D:\\work\\ws\\\\\\ ", "D:/work/ws/"},
      {"///", "/"},           {"", "/"},             {"/home/u/ws//", "/home/u/ws/"},
      {"/a b/", "/a b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::workspace::normalize_root(c.root), c.stored) << c.root;
  }
}
