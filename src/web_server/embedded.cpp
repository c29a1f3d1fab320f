/*
 * Looks up a built-in file by scanning entries() in order, after reducing the requested path to
 * the form entry paths are written in.
 */
#include "web_server/embedded.hpp"

#include <string>
#include <vector>

namespace korvane::web_server::embedded {

namespace {

// "a//b/./c/" -> "a/b/c"
std::string normalise(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // ".." gets no special treatment: it stays a component and matches only an entry spelled that
    // way.
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

const Entry* find(std::string_view path) {
  std::string wanted = normalise(path);
  if (wanted.empty()) return nullptr;
  for (const Entry& e : entries()) {
    if (e.path == wanted) return &e;
  }
  return nullptr;
}

}  // namespace korvane::web_server::embedded
