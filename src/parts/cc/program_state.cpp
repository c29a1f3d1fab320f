/*
 * Answers a request for the device's program overview by joining two lists: the containers Docker
 * reports and the programs the cloud lists. The request handler asks Docker first and the cloud
 * second, and a failure of either ends it before anything is sent. Both results then go into one
 * JSON body, which is sent through the agent API. No state is kept between requests, so each
 * report starts from fresh lists.
 */
#include "parts/cc/program_state.hpp"

#include "parts/errors.hpp"
#include "platform/logging.hpp"

#include <nlohmann/json.hpp>

namespace korvane::parts::cc {

namespace {
constexpr logging::Target TARGET{"korvane::parts::cc::program_state"};
using Kind = platform::Error::Kind;
}

namespace program_state {

std::string program_overview_body(const std::vector<api::DeviceProgram>& programs,
                                  const std::map<std::string, deploy::docker::ProgramStatus>& containers) {
  // Created as an array, so that an empty program list gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& program : programs) {
    nlohmann::ordered_json entry;
    entry["id"] = program.id;
    entry["name"] = program.name;
    // The cloud's list drives the join: a container whose id is not in it is left out of the
    // report.
    auto it = containers.find(program.id);
    if (it != containers.end()) {
      entry["state"] = it->second.state;
      entry["createdAt"] = it->second.created ? nlohmann::ordered_json(*it->second.created) : nullptr;
    } else {
      entry["state"] = "not-deployed";
      entry["createdAt"] = nullptr;
    }
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json body;
  body["programs"] = std::move(list);
  // With the default handler, a name that is not valid UTF-8 would make dump throw; replace puts
  // U+FFFD in place of the bad bytes.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<platform::Status<>> push_local_programs_state_to_cloud(std::string body) {
  api::AgentApi api(config::AgentConfig::new_());
  auto sent = co_await api.report_program_state(std::move(body));
  if (sent) co_return platform::Unit{};
  const auto& failure = sent.error();
  // An Unsent failure is not logged here; it shows only as the Network error returned below.
  if (failure.cause != api::CallFailure::Cause::Unsent) {
    using errors::ErrorCode;
    if (failure.body_error) {
      ZLOG_ERROR(TARGET, "{} - {}. Could not read the reply body: {}", errors::code(ErrorCode::SystemStateNotifyFailed),
                 errors::description(ErrorCode::SystemStateNotifyFailed), failure.body_error->text);
    } else {
      ZLOG_ERROR(TARGET, "{} - {}. {}", errors::code(ErrorCode::SystemStateNotifyFailed),
                 errors::description(ErrorCode::SystemStateNotifyFailed), failure.body);
    }
  }
  const auto kind = failure.cause == api::CallFailure::Cause::Unsent ? Kind::Network : Kind::Refused;
  co_return platform::fail(kind, "Could not send local program state to API");
}

}  // namespace program_state

boost::asio::awaitable<platform::Status<>> handle_request_program_overview_message() {
  auto manager = deploy::docker::DockerManager::new_();
  if (!manager) {
    ZLOG_ERROR(TARGET, "Could not create Docker client to report program state: {}", manager.error().display());
    co_return platform::fail(Kind::Network, manager.error().display());
  }
  auto containers = co_await manager->list_containers();
  if (!containers) co_return platform::fail(Kind::Network, containers.error().display());

  api::AgentApi api(config::AgentConfig::new_());
  auto programs = co_await api.get_device_programs();
  if (!programs) {
    ZLOG_ERROR(TARGET, "Could not get remote state, so didn't check local program state.");
    co_return platform::fail(Kind::Network, "Could not get remote state");
  }
  // Both results were checked above, which the two dereferences need.
  co_return co_await program_state::push_local_programs_state_to_cloud(
      program_state::program_overview_body(*programs, *containers));
}

}  // namespace korvane::parts::cc
