/*
 * Turns a deployment manifest into a running container: small builders make the JSON of the
 * engine's create request, and one coroutine creates the container, starts it and reports the
 * result. The container is named after the program's id, and the start request finds it again by
 * that name. A failed create or start reports the error line for the build and ends the sequence
 * there. After a good start, the banner goes out in a task of its own, while the coroutine pauses,
 * asks for a log refresh and then closes the build.
 */
#include "parts/deploy/container.hpp"

#include "parts/api/add_build_log.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"

#include <fmt/format.h>

namespace korvane::parts::deploy::container {

namespace {

constexpr logging::Target TARGET{"korvane::parts::deploy::container"};
constexpr long SETTLE_PAUSE_MS = 3000;

// Takes its arguments by value because it runs as a detached task: the copies live in its own
// frame, whatever becomes of the caller's variables.
boost::asio::awaitable<void> send_banner(std::shared_ptr<service::DeploymentChannels> channels,
                                         std::string program_id, std::string line) {
  auto sent = co_await channels->send_program_log(program_id, line);
  if (!sent) ZLOG_DEBUG(TARGET, "Error while sending log: {}", sent.error().text);
}

boost::asio::awaitable<void> report_failure(const std::string& build_id) {
  const std::string line = CONTAINER_FAILED_LINE;
  (void)co_await api::add_build_log::add_log_to_build_deployment(build_id, line, true);  // best effort
}

}  // namespace

nlohmann::ordered_json build_host_config(const std::optional<std::vector<std::string>>& binds) {
  nlohmann::ordered_json config;
  if (binds) config["Binds"] = *binds;
  config["NetworkMode"] = "host";
  config["RestartPolicy"] = {{"Name", "always"}, {"MaximumRetryCount", 0}};
  config["Privileged"] = true;
  return config;
}

std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest) {
  const auto& a = manifest.accessibility;
  return {
      {"zbk.app.isVisible", a.is_visible_on_device_app_screen ? "true" : "false"},
      {"zbk.app.appUrl", a.device_screen_app_url.value_or("none")},
      {"zbk.app.appIcon", a.app_icon.value_or("none")},
      {"zbk.app.appName", manifest.program.name},
  };
}

nlohmann::ordered_json build_create_body(const std::map<std::string, std::string>& environment,
                                         const std::optional<std::vector<std::string>>& cmd, const std::string& image,
                                         const std::map<std::string, std::string>& labels,
                                         const nlohmann::ordered_json& host_config) {
  nlohmann::ordered_json body;
  if (!environment.empty()) {
    // The reference must not be used once another key is added: ordered_json keeps its members in
    // a vector, so growing the body can move them. The block ends it before "Cmd" is set.
    auto& env = body["Env"] = nlohmann::ordered_json::array();
    for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
  }
  // Without "Cmd" the engine runs the command built into the image.
  if (cmd) body["Cmd"] = *cmd;
  body["Image"] = image;
  body["Labels"] = labels;
  body["HostConfig"] = host_config;
  return body;
}

std::string banner_line(const std::string& build_id, platform::encoding::Instant now) {
  std::string time = platform::encoding::format_rfc3339_seconds(now.seconds);
  time.pop_back();  // the "Z"
  if (now.nanos != 0) {
    // Padding to nine digits keeps the leading zeros of the fraction: 5000000 ns becomes
    // "005000000" and is cut to ".005".
    auto digits = fmt::format("{:09}", now.nanos);
    // Picks the shortest of the three lengths that loses nothing: 120000 ns is whole microseconds,
    // so six digits give ".000120", while 1500 ns needs all nine, ".000001500".
    std::size_t keep = now.nanos % 1000000 == 0 ? 3 : now.nanos % 1000 == 0 ? 6 : 9;
    time += "." + digits.substr(0, keep);
  }
  time += "+00:00";
  return fmt::format("{} ########### Deployment ID {} Deployed #############", time, build_id);
}

// The manifest is held by reference across every suspension, so the caller must keep it alive
// until this coroutine ends. Nothing is returned: a failure shows only in the log and in the
// build's report.
boost::asio::awaitable<void> create_and_start_container(
    nlohmann::ordered_json host_config, std::map<std::string, std::string> labels, std::string image,
    std::optional<std::vector<std::string>> cmd, platform::docker::Client docker,
    const manifest::DeploymentManifest& manifest, std::shared_ptr<service::DeploymentChannels> channels,
    cc::cc_global::RefreshProgramLogsHandle refresh_program_logs) {
  const auto& program = manifest.program;
  ZLOG_INFO(TARGET, "Applying {} runtime environment variable(s) for program {}.",
            program.environment_variables.size(), program.id);
  auto body = build_create_body(program.environment_variables, cmd, image, labels, host_config);
  auto created = co_await docker.create_container(program.id, body);
  if (!created) {
    ZLOG_ERROR(TARGET, "Failed to create container: {}", created.error().display());
    co_await report_failure(manifest.build_id);
    co_return;
  }
  std::string starting = fmt::format("Starting container {} on device.", *created);
  (void)co_await api::add_build_log::add_log_to_build_deployment(manifest.build_id, starting, false);
  auto started = co_await docker.start_container(program.id);
  if (!started) {
    ZLOG_ERROR(TARGET, "Failed to start container: {}", started.error().display());
    co_await report_failure(manifest.build_id);
    co_return;
  }
  ZLOG_INFO(TARGET, "Container started successfully.");

  auto banner = send_banner(channels, program.id, banner_line(manifest.build_id, platform::encoding::now_utc()));
  platform::spawn_task("deployment banner", std::move(banner));
  // The refresh request and the build's completion both wait for this pause, so a build stays open
  // for at least three seconds after its container has started.
  co_await platform::sleep_for_ms(SETTLE_PAUSE_MS);
  *co_await refresh_program_logs->lock() = cc::cc_global::RefreshProgramLogs::Requested;
  const std::string done = "Done.";
  // The container runs whatever the cloud makes of these: they are best effort.
  (void)co_await api::add_build_log::add_log_to_build_deployment(manifest.build_id, done, false);
  (void)co_await api::add_build_log::mark_build_deployment_as_completed(manifest.build_id);
}

}  // namespace korvane::parts::deploy::container
