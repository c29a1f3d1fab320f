#pragma once
// The web page's files, built into the executable from src/web_server/ui by a
// generated source file.
#include <span>
#include <string_view>

namespace korvane::web_server::embedded {

struct Entry {
  std::string_view path;  // relative to the root, "/" between components
  bool is_dir;
  std::string_view data;  // empty for a directory
};

// Every entry in walking order: the root's entries by name, a directory
// followed by its own entries. Generated.
std::span<const Entry> entries();

// The entry at `path`, compared component by component: repeated "/", "."
// segments and a trailing "/" do not matter. Null when there is none.
const Entry* find(std::string_view path);

}  // namespace korvane::web_server::embedded
