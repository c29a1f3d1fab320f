#pragma once
// The handlers of the start, stop and remove commands.
#include "parts/cc_global.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace korvane::parts::cc::program_control {

// The "data" of a start, stop or remove command: {"programId": "..."}, or a
// one-element array holding the id. Nothing when it cannot be read or the id
// is not a valid program id.
std::optional<std::string> read_program_id(const nlohmann::json& data);

boost::asio::awaitable<void> handle_stop_program_message(nlohmann::json data,
                                                         const cc_global::RefreshProgramLogsHandle& refresh_program_logs);
boost::asio::awaitable<void> handle_start_program_message(nlohmann::json data,
                                                          const cc_global::RefreshProgramLogsHandle& refresh_program_logs);
boost::asio::awaitable<void> handle_remove_program_message(nlohmann::json data,
                                                           const cc_global::RefreshProgramLogsHandle& refresh_program_logs);

}  // namespace korvane::parts::cc::program_control
