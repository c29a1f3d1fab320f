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

Result<std::string, SystemError> run_uname(const char* flag) {
  auto out = platform::run_process({"uname", flag}, {});
  if (!out) return Err{SystemError{out.error().message()}};
  return platform::encoding::to_utf8_lossy(out->stdout_text);
}

}  // namespace

boost::asio::awaitable<Result<std::pair<std::string, std::string>, SystemError>> get_uname_info() {
  auto both = []() -> Result<std::pair<std::string, std::string>, SystemError> {
    auto all = run_uname("-a");
    if (!all) return Err{all.error()};
    auto release = run_uname("-r");
    if (!release) return Err{release.error()};
    return std::make_pair(std::move(*all), std::move(*release));
  };
  co_return co_await platform::run_blocking(both);
}

Result<std::string, SystemError> get_kernel_config(const std::string& release, const std::string& boot_dir) {
  std::string path = boot_dir + "/config-" + std::string(platform::trim(release));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{SystemError{"Kernel config not found"}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err{SystemError{"Could not open " + path}};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Err{SystemError{"Could not read " + path}};
  std::string content = text.str();
  if (!platform::encoding::is_valid_utf8(content)) return Err{SystemError{"stream did not contain valid UTF-8"}};
  return content;
}

}  // namespace korvane::parts::system_info
