#include "test_support.hpp"

#include <fstream>
#include <sstream>

namespace korvane::test {

// The runtime's worker threads are alive in this process: death tests must
// re-execute the binary instead of forking it as it is.
static const bool threadsafe_death_tests = [] {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return true;
}();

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
