/*
 * Manages program containers by name and pulls their images through the engine client. Starting,
 * stopping and removing share one path: look the container up in a fresh listing, return early if
 * there is nothing to do, set the shared log refresh flag, then make the engine call. A missing
 * container is therefore an ordinary outcome, while an engine error is passed back to the caller.
 * The pulls complete the image reference with a default tag first, and log failures under the name
 * the caller gave.
 */
#include "parts/deploy/docker.hpp"

#include "parts/logs/program_logs.hpp"
#include "parts/deploy/docker_pull.hpp"
#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace korvane::parts::deploy::docker {

using cc::cc_global::RefreshProgramLogs;
using nlohmann::json;

namespace {

constexpr logging::Target TARGET{"korvane::parts::deploy::docker"};
constexpr long REMOVAL_PAUSE_MS = 8000;

// The flag is set in a single statement, so the lock is not held on into the engine call or the
// pause that follows in the callers.
boost::asio::awaitable<void> request_refresh(const cc::cc_global::RefreshProgramLogsHandle& flag) {
  *co_await flag->lock() = RefreshProgramLogs::Requested;
}

// The failure record of a pull through the engine client; `image` as the
// caller named it.
void log_pull_failure(const std::string& image, const EngineError& e) {
  // Only an answer from the server has a status code worth logging; the other causes are logged in
  // their debug form.
  if (e.cause == EngineError::Cause::ServerError) {
    ZLOG_ERROR(TARGET, "Failed to pull image: {}. Server responded with status code {}: {}", image, e.status_code,
               e.message);
  } else {
    ZLOG_ERROR(TARGET, "Unexpected error while pulling image {}: {}", image, e.debug());
  }
}

// A missing or non-string state gives an empty string, which matches none of the states tested
// below, so start and stop then go ahead and ask the engine.
std::string state_of(const json& entry) {
  auto it = entry.find("State");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The switch has no default, so a compiler can warn when a new outcome is left out; the last
// return covers values outside the enumeration.
const char* outcome_name(ContainerLifecycleOutcome outcome) {
  switch (outcome) {
    case ContainerLifecycleOutcome::Started: return "Started";
    case ContainerLifecycleOutcome::Stopped: return "Stopped";
    case ContainerLifecycleOutcome::AlreadyRunning: return "AlreadyRunning";
    case ContainerLifecycleOutcome::AlreadyStopped: return "AlreadyStopped";
    case ContainerLifecycleOutcome::NotFound: return "NotFound";
  }
  return "Unknown";
}

// Adds ":latest" only where neither a digest nor a tag is present: "app" becomes "app:latest",
// while a reference containing "@" is returned as it is.
std::string with_default_tag(const std::string& reference) {
  if (reference.find('@') != std::string::npos) return reference;
  // A colon after the last slash is a tag; one before it belongs to a
  // registry host's port.
  auto slash = reference.rfind('/');
  auto colon = reference.rfind(':');
  // In "host:5000/app" the last colon is at 4 and the last slash at 9, so the colon belongs to the
  // port and the tag is added. In "host:5000/app:2" the colon at 13 comes after the slash, so the
  // reference stays. With no slash, as in "app:2", a colon is taken as the tag's.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return reference;
  return reference + ":latest";
}

// A client that cannot be made comes back as an error value, so callers get a manager only
// together with a working client object.
Result<DockerManager, EngineError> DockerManager::new_() {
  auto client = platform::docker::Client::from_local_defaults();
  if (!client) return platform::Err{client.error()};
  return DockerManager(std::move(*client));
}

boost::asio::awaitable<Result<std::map<std::string, ProgramStatus>, EngineError>> DockerManager::list_containers() {
  auto listed = co_await docker_.containers_by_name();
  if (!listed) co_return platform::Err{listed.error()};
  std::map<std::string, ProgramStatus> out;
  for (const auto& [name, entry] : *listed) {
    ProgramStatus status{name, state_of(entry), std::nullopt};
    auto created = entry.find("Created");
    // The creation time stays empty when the entry has none or it is not an integer; the container
    // is still listed.
    if (created != entry.end() && created->is_number_integer()) status.created = created->get<std::int64_t>();
    out.emplace(name, std::move(status));
  }
  co_return out;
}

// Has three results: an engine error, an empty optional when the listing worked but no name
// matches, and the matching entry. Callers must test the outer result before the inner one.
boost::asio::awaitable<Result<std::optional<json>, EngineError>> DockerManager::find_container_by_name(
    const std::string& name) {
  auto listed = co_await docker_.containers_by_name();
  // The engine reports names with a leading slash, so "web" has to be compared as "/web"; the
  // match is exact, never by prefix.
  if (!listed) co_return platform::Err{listed.error()};
  // Any of an entry's names counts, not only the one it is listed under.
  const std::string wanted = "/" + name;
  for (const auto& [listed_name, entry] : *listed) {
    for (const auto& n : entry.at("Names")) {
      if (n.is_string() && n.get_ref<const std::string&>() == wanted) co_return std::optional<json>(entry);
    }
  }
  co_return std::optional<json>();
}

boost::asio::awaitable<Result<std::optional<json>, EngineError>> DockerManager::find_or_report_missing(
    const std::string& name) {
  auto found = co_await find_container_by_name(name);
  // Logs a missing container only when the listing itself succeeded; an error goes back unlogged,
  // since it says nothing about whether the container exists.
  if (found && !*found) ZLOG_INFO(TARGET, "No container with name {} found.", name);
  co_return found;
}

boost::asio::awaitable<Result<ContainerLifecycleOutcome, EngineError>> DockerManager::start_container(
    const std::string& name, const cc::cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  auto found = co_await find_or_report_missing(name);
  if (!found) co_return platform::Err{found.error()};
  if (!*found) co_return ContainerLifecycleOutcome::NotFound;
  if (state_of(**found) == "running") {
    ZLOG_INFO(TARGET, "Container with name {} is already running.", name);
    co_return ContainerLifecycleOutcome::AlreadyRunning;
  }
  // Requested before the engine is asked to start, so the flag stays set even if the start then
  // fails.
  co_await request_refresh(refresh_program_logs);
  ZLOG_INFO(TARGET, "Container with name {} exists, starting.", name);
  // Taken just before the start request, so no line printed in between is
  // treated as already forwarded.
  std::string started_at = std::to_string(platform::encoding::to_unix_micros(platform::encoding::now_utc()));
  auto started = co_await docker_.start_container(name);
  if (!started) {
    ZLOG_ERROR(TARGET, "Failed to start container {}: {}", name, started.error().display());
    co_return platform::Err{started.error()};
  }
  // The lambda refers to the name and start time in this coroutine's frame. That holds because the
  // call is awaited right here; handing it to a detached task would leave the references dangling.
  std::function<void(cc::program_logs::LogPositions&)> record_start = [&](cc::program_logs::LogPositions& positions) {
    positions.set_position(name, started_at);
  };
  auto saved = co_await cc::program_logs::modify_log_positions(name, std::move(record_start));
  // The container is already running by now, so a position that cannot be saved does not change
  // the outcome: the caller still gets Started.
  if (!saved) ZLOG_DEBUG(TARGET, "Error saving log positions for program {}: {}", name, saved.error().text);
  ZLOG_INFO(TARGET, "Successfully started container {}.", name);
  co_return ContainerLifecycleOutcome::Started;
}

boost::asio::awaitable<Result<ContainerLifecycleOutcome, EngineError>> DockerManager::stop_container(
    const std::string& name, const cc::cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  auto found = co_await find_or_report_missing(name);
  if (!found) co_return platform::Err{found.error()};
  if (!*found) co_return ContainerLifecycleOutcome::NotFound;
  std::string state = state_of(**found);
  // These three states have no running process to stop. Any other, such as "paused" or
  // "restarting", goes on to the stop request.
  if (state == "created" || state == "exited" || state == "dead") {
    ZLOG_INFO(TARGET, "Container with name {} is already stopped.", name);
    co_return ContainerLifecycleOutcome::AlreadyStopped;
  }
  co_await request_refresh(refresh_program_logs);
  ZLOG_INFO(TARGET, "Container with name {} exists, stopping.", name);
  auto stopped = co_await docker_.stop_container(name);
  if (!stopped) {
    ZLOG_ERROR(TARGET, "Failed to stop container {}: {}", name, stopped.error().display());
    co_return platform::Err{stopped.error()};
  }
  ZLOG_INFO(TARGET, "Successfully stopped container {}.", name);
  co_return ContainerLifecycleOutcome::Stopped;
}

// A container that does not exist counts as success, so a caller can remove before creating
// without checking first, and repeating a removal does no harm.
boost::asio::awaitable<Status<EngineError>> DockerManager::remove_container(
    const std::string& name, const cc::cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  ZLOG_INFO(TARGET, "Attempting to remove container {}.", name);
  auto found = co_await find_or_report_missing(name);
  if (!found) co_return platform::Err{found.error()};
  if (!*found) co_return platform::Unit{};
  ZLOG_INFO(TARGET, "Container with name {} exists, starting removal.", name);
  co_await request_refresh(refresh_program_logs);
  ZLOG_INFO(TARGET, "Mandatory sleep of 8 seconds");
  // The refresh request goes out before this pause, so whoever watches the flag has eight seconds
  // while the container still exists. Only this coroutine is suspended, but its caller waits that
  // long for each container found.
  co_await platform::sleep_for_ms(REMOVAL_PAUSE_MS);
  auto removed = co_await docker_.remove_container(name, false, true, false);
  if (!removed) {
    ZLOG_ERROR(TARGET, "Failed to remove container {}: {}", name, removed.error().display());
    co_return platform::Err{removed.error()};
  }
  ZLOG_INFO(TARGET, "Successfully removed container {}.", name);
  co_return platform::Unit{};
}

boost::asio::awaitable<Status<EngineError>> DockerManager::pull_image(const std::string& registry_host,
                                                                      const std::string& image_name,
                                                                      const std::string& username,
                                                                      const std::string& password) {
  // The host and image name are joined with nothing between them, so one of them must bring the
  // slash: "host:5000/" and "app" give "host:5000/app:latest".
  std::string image = with_default_tag(registry_host + image_name);
  platform::docker::RegistryCredentials creds;
  creds.username = username;
  creds.password = password;
  creds.serveraddress = registry_host;
  ZLOG_INFO(TARGET, "Attempting to pull image: {}", image_name);
  auto pulled = co_await docker_.pull_image(image, creds);
  if (pulled) {
    ZLOG_INFO(TARGET, "Successfully pulled image: {}", image_name);
    co_return platform::Unit{};
  }
  log_pull_failure(image_name, pulled.error());
  co_return platform::Err{pulled.error()};
}

boost::asio::awaitable<Status<EngineError>> DockerManager::pull_image_reference(
    const std::string& reference, const std::optional<platform::docker::RegistryCredentials>& credentials) {
  if (credentials) co_return co_await pull_image_reference_with_registry_auth(reference, *credentials);
  co_return co_await pull_image_reference_anonymous(reference);
}

// Passes the client an empty optional instead of blank credentials. The tag is added only for the
// request; the log lines keep the reference as the caller wrote it.
boost::asio::awaitable<Status<EngineError>> DockerManager::pull_image_reference_anonymous(
    const std::string& reference) {
  ZLOG_INFO(TARGET, "Attempting to pull image: {}", reference);
  std::optional<platform::docker::RegistryCredentials> no_credentials;
  auto pulled = co_await docker_.pull_image(with_default_tag(reference), no_credentials);
  if (!pulled) {
    log_pull_failure(reference, pulled.error());
    co_return platform::Err{pulled.error()};
  }
  ZLOG_INFO(TARGET, "Successfully pulled image: {}", reference);
  co_return platform::Unit{};
}

}  // namespace korvane::parts::deploy::docker
