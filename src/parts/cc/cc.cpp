/*
 * Turns cloud command messages into actions on the device and starts the background work behind
 * that link. Start-up runs through initialize(), which prepares one shared channel manager and
 * then hands it, with the connection mode and the log-refresh handle, to the long-running tasks.
 * Each incoming text goes through parse_and_switch_message(), which picks a handler by the
 * message's "type" and awaits it. Handler failures don't reach the caller, since the handlers
 * return nothing.
 */
#include "parts/cc/cc.hpp"

#include "parts/logs/api.hpp"
#include "parts/logs/manager.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/logs/supervisor.hpp"
#include "parts/cc/deployment_channels.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/self_update.hpp"
#include "parts/deploy/service.hpp"
#include "parts/manifest.hpp"
#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>
#include "platform/logging.hpp"
#include "platform/runtime.hpp"

namespace korvane::parts::cc {

namespace {
constexpr logging::Target TARGET{"korvane::parts::cc"};
}  // namespace

// Builds a new deployment service for each advisory. A manifest that does not deserialize or a
// service that cannot be created ends the work with a log line, and the dispatcher still reports
// the message as handled.
boost::asio::awaitable<void> handle_deployment_advise_message(
    nlohmann::json data, const channel_manager::manager::SharedChannelManager& channel_manager,
    const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  auto manifest = manifest::DeploymentManifest::from_json(data);
  if (!manifest) {
    ZLOG_ERROR(TARGET, "Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  ZLOG_INFO(TARGET, "Parsing manifest as part of advisory to start deployment.");
  auto service =
      deploy::service::DeploymentService::new_(deployment_channels(channel_manager), refresh_program_logs);
  if (!service) {
    ZLOG_ERROR(TARGET, "Could not create Docker client for the deployment: {}", service.error().display());
    co_return;
  }
  // Awaited rather than spawned: the service and the manifest live in this coroutine's frame and
  // must outlast the deployment.
  co_await service->deploy(*manifest);
}

// The result tells whether the message had a usable envelope, not whether the command worked. Text
// that does not parse, a non-object, or {"type":5} gives false; {"type":"foo"} is logged and gives
// true, as does a deployment that fails.
boost::asio::awaitable<bool> parse_and_switch_message(const std::string& message,
                                                      const channel_manager::manager::SharedChannelManager& channel_manager,
                                                      const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  // A repeated key keeps its last value, for "type" and "data" alike.
  auto command = platform::json::parse_lenient(message);
  if (!command) {
    ZLOG_ERROR(TARGET, "A malformed message arrived.");
    co_return false;
  }
  // This check must come before value() below, which throws on anything but an object.
  if (!command->is_object()) co_return false;
  auto type = command->find("type");
  if (type == command->end() || !type->is_string()) co_return false;
  // A copy, so moving it into a handler leaves the parsed command intact. Without a "data" key the
  // handler receives JSON null.
  nlohmann::json data = command->value("data", nlohmann::json());

  using Manager = channel_manager::manager::SharedChannelManager;
  using Refresh = cc_global::RefreshProgramLogsHandle;
  using Handler = boost::asio::awaitable<void> (*)(nlohmann::json, const Manager&, const Refresh&);
  // Names are matched exactly, case included. The lambdas must stay free of captures to convert to
  // the plain function pointer; they adapt handlers that take fewer arguments to the common
  // signature.
  static const std::pair<std::string_view, Handler> HANDLERS[] = {
      {"deploy:advise", &handle_deployment_advise_message},
      {"request:stop-program",
       [](nlohmann::json data, const Manager&, const Refresh& refresh) -> boost::asio::awaitable<void> {
         co_await program_control::handle_stop_program_message(std::move(data), refresh);
       }},
      {"request:start-program",
       [](nlohmann::json data, const Manager&, const Refresh& refresh) -> boost::asio::awaitable<void> {
         co_await program_control::handle_start_program_message(std::move(data), refresh);
       }},
      {"request:remove-program",
       [](nlohmann::json data, const Manager&, const Refresh& refresh) -> boost::asio::awaitable<void> {
         co_await program_control::handle_remove_program_message(std::move(data), refresh);
       }},
      {"request:program-overview",
       [](nlohmann::json, const Manager&, const Refresh&) -> boost::asio::awaitable<void> {
         (void)co_await handle_request_program_overview_message();  // failures are logged where they happen
       }},
      {"request:self-update",
       [](nlohmann::json, const Manager&, const Refresh&) -> boost::asio::awaitable<void> {
         co_await program_control::handle_self_update_message();
       }},
  };
  // Refers into `command`, which stays alive in this frame across the await below.
  const std::string& name = type->get_ref<const std::string&>();
  for (const auto& [key, handler] : HANDLERS) {
    if (key == name) {
      // The return waits for the handler, so a long deployment holds up whoever awaits this
      // function.
      co_await handler(std::move(data), channel_manager, refresh_program_logs);
      co_return true;
    }
  }
  ZLOG_ERROR(TARGET, "A message with an unsupported type arrived.");
  co_return true;
}

CommandControl CommandControl::new_() { return CommandControl(config::AgentConfig::new_()); }

// Completes once the background tasks are started, not when they end. The online probe is spawned
// first, so it does not wait for the channel set-up.
boost::asio::awaitable<void> CommandControl::initialize(
    const cc_global::ConnectionModeHandle& connection_mode,
    const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  ZLOG_INFO(TARGET, "Parameter 'c2c_reconnect_time' set to {} seconds", cc_handler::C2C_RECONNECT_TIME_SECONDS);
  platform::spawn_task("online probe", cc_handler::periodically_check_online_state(connection_mode));

  // The program-log channels: their grants come before the link, the logs
  // supervisor and the state loop start.
  auto channel_api = channel_manager::api::ChannelApiClient::new_(config::AgentConfig::new_());
  // One manager behind an async mutex, shared by the worker loop and the logs supervisor; each
  // must take the lock before using it.
  auto shared_channels = std::make_shared<platform::AsyncMutex<channel_manager::manager::ChannelManager>>(
      channel_manager::manager::ChannelManager::new_(std::move(channel_api)));
  {
    // The enclosing braces release the lock before the tasks that share the manager are started.
    auto manager = co_await shared_channels->lock();
    auto initialized = co_await manager->initialize(refresh_program_logs);
    if (initialized) {
      ZLOG_INFO(TARGET, "Channel manager initialized successfully.");
    } else {
      // Not fatal: start-up goes on, so the link and the state loop run even without initialized
      // log channels.
      ZLOG_ERROR(TARGET, "Failed to initialize channel manager: {}", initialized.error().debug());
    }
  }

  cc_handler::start_tolv_worker_loop(connection_mode, shared_channels, refresh_program_logs);
  platform::spawn_task("program-logs supervisor",
                       cc_handler::send_program_logs(connection_mode, refresh_program_logs, shared_channels));
  platform::spawn_task("program-state loop", cc_handler::send_program_state_to_cloud(connection_mode));
  co_return;
}

}  // namespace korvane::parts::cc
