#pragma once
// What the login tells the cloud about the device.
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace korvane::parts::system_info {

// Output of "uname -a" and of "uname -r", each as lossy UTF-8, untrimmed.
boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>> get_uname_info();

// Content of "/boot/config-" followed by the trimmed release.
platform::Result<std::string> get_kernel_config(const std::string& release,
                                                const std::string& boot_dir = "/boot");

}  // namespace korvane::parts::system_info
