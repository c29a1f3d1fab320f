/*
 * Gathers the device's uname output and its kernel configuration, returning failures as a Result.
 * The two are independent: get_uname_info is awaited and starts its processes through
 * run_blocking, while get_kernel_config reads its file directly in the calling thread. The release
 * from the first can be passed to the second as it is.
 */
#include "parts/system_info.hpp"

#include "platform/encoding.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace korvane::parts::system_info {

namespace {

using platform::Err;
using platform::Result;

Err<platform::Error> io_error(std::string text) { return platform::fail(platform::Error::Kind::Io, std::move(text)); }

Result<std::string> run_uname(const char* flag) {
  auto out = platform::run_process({"uname", flag}, {});
  if (!out) return Err{std::move(out.error())};
  return platform::encoding::to_utf8_lossy(out->stdout_text);
}

}  // namespace

boost::asio::awaitable<Result<std::pair<std::string, std::string>>> get_uname_info() {
  auto both = []() -> Result<std::pair<std::string, std::string>> {
    auto all = run_uname("-a");
    if (!all) return Err{std::move(all.error())};
    // Runs only after the first call succeeded; a failure of either fails the pair.
    auto release = run_uname("-r");
    if (!release) return Err{std::move(release.error())};
    return std::make_pair(std::move(*all), std::move(*release));
  };
  co_return co_await platform::run_blocking(both);
}

Result<std::string> get_kernel_config(const std::string& release, const std::string& boot_dir) {
  // "uname -r" ends its output with a newline, which would otherwise become part of the file name.
  std::string path = boot_dir + "/config-" + std::string(platform::trim(release));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error("Kernel config not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_error("Could not open " + path);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return io_error("Could not read " + path);
  std::string content = text.str();
  // Unlike run_uname, which converts bad bytes lossily, this refuses the whole file.
  if (!platform::encoding::is_valid_utf8(content)) {
    return platform::fail(platform::Error::Kind::Invalid, "stream did not contain valid UTF-8");
  }
  return content;
}

}  // namespace korvane::parts::system_info
