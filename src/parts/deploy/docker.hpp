#pragma once
// The agent's layer over the Docker Engine client: the container operations the
// rest of the agent needs, by program id (a program's container bears its id
// as its name).
#include "parts/cc_global.hpp"
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvane::parts::deploy::docker {

using platform::docker::EngineError;
using platform::Result;
using platform::Status;

struct ProgramStatus {
  std::string name;
  std::string state;
  std::optional<std::int64_t> created;
};

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

// The outcome's name ("Started", ...).
const char* outcome_name(ContainerLifecycleOutcome outcome);

class DockerManager {
 public:
  static Result<DockerManager, EngineError> new_();
  explicit DockerManager(platform::docker::Client docker) : docker_(std::move(docker)) {}

  // Every container, running or not, by name (the first entry of a name wins).
  boost::asio::awaitable<Result<std::map<std::string, ProgramStatus>, EngineError>> list_containers();
  // The engine's list entry of the container named `name`, if any.
  boost::asio::awaitable<Result<std::optional<nlohmann::json>, EngineError>> find_container_by_name(
      const std::string& name);
  boost::asio::awaitable<Result<ContainerLifecycleOutcome, EngineError>> start_container(
      const std::string& name, const cc::cc_global::RefreshProgramLogsHandle& refresh_program_logs);
  boost::asio::awaitable<Result<ContainerLifecycleOutcome, EngineError>> stop_container(
      const std::string& name, const cc::cc_global::RefreshProgramLogsHandle& refresh_program_logs);
  boost::asio::awaitable<Status<EngineError>> remove_container(
      const std::string& name, const cc::cc_global::RefreshProgramLogsHandle& refresh_program_logs);
  boost::asio::awaitable<Status<EngineError>> pull_image(const std::string& registry_host,
                                                         const std::string& image_name,
                                                         const std::string& username,
                                                         const std::string& password);
  // With credentials the raw pull over /var/run/docker.sock
  // (pull_image_reference_with_registry_auth), without them the pull through
  // this manager's engine client.
  boost::asio::awaitable<Status<EngineError>> pull_image_reference(
      const std::string& reference, const std::optional<platform::docker::RegistryCredentials>& credentials);
  boost::asio::awaitable<Status<EngineError>> pull_image_reference_anonymous(const std::string& reference);

 private:
  // find_container_by_name, logging the lack of a container.
  boost::asio::awaitable<Result<std::optional<nlohmann::json>, EngineError>> find_or_report_missing(
      const std::string& name);

  platform::docker::Client docker_;
};

// The image reference to pull: a reference with neither tag nor digest gets
// ":latest" (the engine would otherwise pull every tag of the repository).
std::string with_default_tag(const std::string& reference);

}  // namespace korvane::parts::deploy::docker
