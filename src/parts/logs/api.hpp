#pragma once
// The REST source of the channel grants.
#include "parts/logs/manager.hpp"
#include "parts/api/api.hpp"
#include "parts/config.hpp"

#include <memory>
#include <string>

namespace korvane::platform::http {
struct Response;
}

namespace korvane::channel_manager::api {

class ChannelApiClient final : public manager::ChannelApiProvider {
 public:
  // Reads the agent id and secret (fatal when absent) and the API origin.
  static std::shared_ptr<ChannelApiClient> new_(parts::config::AgentConfig config);

  boost::asio::awaitable<platform::Result<std::vector<api_response::ChannelGrant>>> get_channel_grants() override;

  explicit ChannelApiClient(parts::config::AgentConfig config) : api_(std::move(config)) {}

 private:
  parts::api::AgentApi api_;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_line_text(unsigned status);

// A reply body as text in the character set its Content-Type names (UTF-8
// when it names none); undecodable bytes become U+FFFD, an unreadable body
// an empty text.
std::string body_text(const platform::http::Response& response);

// What a grants reply means: the grants, or why there are none, which it has
// logged.
platform::Result<std::vector<api_response::ChannelGrant>> read_grants_reply(const platform::http::Response& response);

}  // namespace korvane::channel_manager::api
