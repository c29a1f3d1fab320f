/*
 * Starts the worker pool once per process behind a function-local static, builds log frames byte
 * by byte, and reads and writes whole files as raw bytes.
 */
#include "test_support.hpp"

#include <fstream>
#include <sstream>

namespace korvane::test {

void ensure_workers() {
  static const bool started = [] {
    platform::start_workers();
    return true;
  }();
  (void)started;
}

std::string docker_frame(unsigned char stream, const std::string& payload) {
  std::string out{static_cast<char>(stream), 0, 0, 0};
  auto n = static_cast<std::uint32_t>(payload.size());
  // The length follows the stream byte and three zeros, high byte first: a 258-byte payload gives
  // 0, 0, 1, 2.
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + payload;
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
