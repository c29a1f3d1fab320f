/*
 * Carries out the start, stop and remove commands against Docker. Each handler first gets a
 * checked program id out of the command's JSON, then creates a Docker manager for this one command
 * and awaits the operation. Start and stop share one routine, driven by a table of texts and a
 * pointer to the manager's method; remove follows its own path. Nothing is returned to the caller:
 * an unreadable request or a missing Docker client is logged and ends the command.
 */
#include "parts/cc/program_control.hpp"

#include "parts/deploy/docker.hpp"
#include "platform/logging.hpp"
#include "platform/program_id.hpp"

namespace korvane::parts::cc::program_control {

using deploy::docker::ContainerLifecycleOutcome;
using deploy::docker::DockerManager;

namespace {

constexpr logging::Target TARGET{"korvane::parts::cc::program_control"};

// The texts of one lifecycle command; the two tables differ only in words.
struct Texts {
  // Logged as an argument, not as a format, since no id is known yet. The other texts are formats:
  // each takes the id first, and no_client, unexpected and failed take a second value for the
  // reason.
  const char* unreadable;
  const char* attempting;
  const char* no_client;
  ContainerLifecycleOutcome done;
  const char* done_text;
  ContainerLifecycleOutcome already;
  const char* already_text;
  const char* not_found;
  const char* unexpected;
  const char* failed;
};

// The initializers are matched by position, and neighbouring texts have the same type, so a
// swapped pair would still compile. The formats are passed through fmt::runtime, so their
// placeholders are not checked at compile time either.
constexpr Texts START_TEXTS{
    "Got an advisory to start a program but could not deserialize the request.",
    "Attempting to start program '{}'.",
    "Could not create Docker client to start program '{}': {}",
    ContainerLifecycleOutcome::Started,
    "Started program '{}'.",
    ContainerLifecycleOutcome::AlreadyRunning,
    "Program '{}' is already running.",
    "Cannot start program '{}': container not found.",
    "Unexpected start outcome for program '{}': {}",
    "Failed to start program '{}': {}",
};

constexpr Texts STOP_TEXTS{
    "Got an advisory to stop a program but could not deserialize the request.",
    "Attempting to stop program '{}'.",
    "Could not create Docker client to stop program '{}': {}",
    ContainerLifecycleOutcome::Stopped,
    "Stopped program '{}'.",
    ContainerLifecycleOutcome::AlreadyStopped,
    "Program '{}' is already stopped.",
    "Cannot stop program '{}': container not found.",
    "Unexpected stop outcome for program '{}': {}",
    "Failed to stop program '{}': {}",
};

using Operation = boost::asio::awaitable<platform::Result<ContainerLifecycleOutcome, deploy::docker::EngineError>> (
    DockerManager::*)(const std::string&, const cc_global::RefreshProgramLogsHandle&);

// Takes `data` by reference, which holds because the handlers own the JSON in their coroutine
// frames and await this to its end.
boost::asio::awaitable<void> run_lifecycle(const Texts& texts, Operation operation, const nlohmann::json& data,
                                           const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  auto id = read_program_id(data);
  if (!id) {
    ZLOG_ERROR(TARGET, "{}", texts.unreadable);
    co_return;
  }
  ZLOG_INFO(TARGET, fmt::runtime(texts.attempting), *id);
  auto manager = DockerManager::new_();
  if (!manager) {
    ZLOG_ERROR(TARGET, fmt::runtime(texts.no_client), *id, manager.error().display());
    co_return;
  }
  // The manager is a local of this coroutine, so it lives until the awaited operation has
  // finished.
  auto result = co_await ((*manager).*operation)(*id, refresh_program_logs);
  if (!result) {
    ZLOG_ERROR(TARGET, fmt::runtime(texts.failed), *id, result.error().display());
  } else if (*result == texts.done) {
    ZLOG_INFO(TARGET, fmt::runtime(texts.done_text), *id);
  } else if (*result == texts.already) {
    ZLOG_INFO(TARGET, fmt::runtime(texts.already_text), *id);
  } else if (*result == ContainerLifecycleOutcome::NotFound) {
    ZLOG_ERROR(TARGET, fmt::runtime(texts.not_found), *id);
  } else {
    // Reached by an outcome that belongs to the other command, such as Stopped after a start.
    ZLOG_ERROR(TARGET, fmt::runtime(texts.unexpected), *id, deploy::docker::outcome_name(*result));
  }
}

}  // namespace

// {"programId": "x"} and ["x"] both yield the candidate "x". A bare string, an empty array, a
// longer array or an object without the key leaves the pointer null and gives nothing.
std::optional<std::string> read_program_id(const nlohmann::json& data) {
  const nlohmann::json* id = nullptr;
  if (data.is_object()) {
    auto it = data.find("programId");
    if (it != data.end()) id = &*it;
  } else if (data.is_array() && data.size() == 1) {
    id = &data[0];
  }
  // The type test must come first, because get_ref throws when the value is not a string.
  if (!id || !id->is_string()) return std::nullopt;
  // The id becomes a container name, a URL segment and a file name.
  if (!platform::is_valid_program_id(id->get_ref<const std::string&>())) return std::nullopt;
  return id->get<std::string>();
}

boost::asio::awaitable<void> handle_start_program_message(nlohmann::json data,
                                                          const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  co_await run_lifecycle(START_TEXTS, &DockerManager::start_container, data, refresh_program_logs);
}

boost::asio::awaitable<void> handle_stop_program_message(nlohmann::json data,
                                                         const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  co_await run_lifecycle(STOP_TEXTS, &DockerManager::stop_container, data, refresh_program_logs);
}

boost::asio::awaitable<void> handle_remove_program_message(nlohmann::json data,
                                                           const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  auto id = read_program_id(data);
  if (!id) {
    ZLOG_ERROR(TARGET, "Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  auto manager = DockerManager::new_();
  if (!manager) {
    ZLOG_ERROR(TARGET, "Could not create Docker client to remove program '{}': {}", *id, manager.error().display());
    co_return;
  }
  // No outcome is examined here, unlike start and stop, so this handler logs nothing after the
  // call.
  co_await manager->remove_container(*id, refresh_program_logs);
}

}  // namespace korvane::parts::cc::program_control
