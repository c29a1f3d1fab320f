/*
 * Shared helpers for the tests: whole-file reading and writing, and a start of the runtime's
 * workers that can be requested repeatedly.
 */
#include "test_support.hpp"

#include <fstream>
#include <sstream>

namespace korvane::test {

void ensure_workers() {
  // A static's initializer runs once, even when several threads arrive together.
  static const bool started = [] {
    platform::start_workers();
    return true;
  }();
  (void)started;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace korvane::test
