#pragma once
// The online probe and the command-and-control link worker.
#include "parts/logs/manager.hpp"
#include "parts/cc_global.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::parts::cc::cc_handler {

using platform::Result;

// The link's credentials, copied out of a login reply.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

inline constexpr int C2C_RECONNECT_TIME_SECONDS = 4;

// One login with a fresh configuration handle, or why it failed.
boost::asio::awaitable<Result<ApiSocketCreds>> authenticate_to_cloud();

// Logs in every 4 s and records the outcome in `connection_mode`. Never returns.
boost::asio::awaitable<void> periodically_check_online_state(cc_global::ConnectionModeHandle connection_mode);

// Reports the programs' state every 5 s while online. Never returns.
boost::asio::awaitable<void> send_program_state_to_cloud(cc_global::ConnectionModeHandle connection_mode);

// The consumer frame of the command-and-control link.
struct MessageEnvelope {
  std::string message_id;
  std::string payload;

  // Reads a frame; nothing when it is not an envelope (a member missing, not a
  // string, or given twice).
  static std::optional<MessageEnvelope> from_json(std::string_view text);
  // The command text, or why the payload is not one (Parse).
  Result<std::string> decode_payload() const;
};

// The consumer URL for a channel, with a fresh subscription name. Fails when a
// segment of the channel is empty, "." or ".." (Invalid).
Result<std::string> consumer_url(const std::string& channel, const std::string& token,
                                 const std::string& subscription);

// The acknowledgment frame for a message id.
std::string ack_frame(const std::string& message_id);

// Starts the link's ping, connect and reader loops.
// The reader hands the channel manager to the commands it runs.
void start_tolv_worker_loop(cc_global::ConnectionModeHandle connection_mode,
                            channel_manager::manager::SharedChannelManager channel_manager,
                            cc_global::RefreshProgramLogsHandle refresh_program_logs);


}  // namespace korvane::parts::cc::cc_handler
