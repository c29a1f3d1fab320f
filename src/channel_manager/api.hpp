#pragma once
// The REST source of the channel grants.
#include "channel_manager/manager.hpp"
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

  boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>> get_channel_grants() override;

  ChannelApiClient(std::string base_url, std::string agent_id, std::string agent_secret)
      : base_url_(std::move(base_url)), agent_id_(std::move(agent_id)), agent_secret_(std::move(agent_secret)) {}

 private:
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_line_text(unsigned status);

// A reply body as text in the character set its Content-Type names (UTF-8
// when it names none); undecodable bytes become U+FFFD, an unreadable body
// an empty text.
std::string body_text(const platform::http::Response& response);

// What a grants reply means: the grants, or nothing after logging why.
std::optional<std::vector<api_response::ChannelGrant>> read_grants_reply(const platform::http::Response& response);

}  // namespace korvane::channel_manager::api
