#include "parts/deploy/service.hpp"

#include "parts/api/add_build_log.hpp"
#include "parts/api/api.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/external_image.hpp"
#include "platform/logging.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace korvane::parts::deploy::service {

namespace {

constexpr logging::Target TARGET{"korvane::parts::deploy::service"};

using api::add_build_log::add_log_to_build_deployment;

// Build-log lines are best effort: a line the cloud refuses is logged where it
// is sent, and one that could not be sent changes nothing in the deployment.
boost::asio::awaitable<void> info_line(const std::string& build_id, std::string text) {
  (void)co_await add_log_to_build_deployment(build_id, text, false);
}

boost::asio::awaitable<void> error_line(const std::string& build_id, std::string text) {
  (void)co_await add_log_to_build_deployment(build_id, text, true);
}

// Whether the engine shows no container of the program's name, asked after a
// removal that reported a failure: the engine may have removed it all the
// same (its reply lost, a time limit passed). Not knowing counts as not gone.
boost::asio::awaitable<bool> container_is_gone(docker::DockerManager& manager, const std::string& program_id) {
  auto found = co_await manager.find_container_by_name(program_id);
  co_return found && !found->has_value();
}

// The external-image path's steps, bound to this deployment: its build, its
// engine client and its program.
class ServiceExternalImageSteps final : public ExternalImageSteps {
 public:
  ServiceExternalImageSteps(const manifest::DeploymentManifest& manifest, const platform::docker::Client& docker,
                            const std::shared_ptr<DeploymentChannels>& channels,
                            const cc::cc_global::RefreshProgramLogsHandle& refresh)
      : manifest_(manifest), docker_(docker), manager_(docker), channels_(channels), refresh_(refresh) {}

  boost::asio::awaitable<void> build_log(std::string message, BuildLogType type) override {
    (void)co_await add_log_to_build_deployment(manifest_.build_id, message, type == BuildLogType::Error);
  }

  boost::asio::awaitable<platform::Status<platform::docker::EngineError>> pull_image_reference(
      const std::string& reference, const std::optional<platform::docker::RegistryCredentials>& credentials) override {
    co_return co_await manager_.pull_image_reference(reference, credentials);
  }

  boost::asio::awaitable<void> remove_old_container() override {
    // A failure is logged by the manager; the new container's create then
    // reports the name clash.
    (void)co_await manager_.remove_container(manifest_.program.id, refresh_);
  }

  boost::asio::awaitable<void> create_and_start_container(const std::string& image) override {
    // The image's own command and no bind mount.
    auto host_config = container::build_host_config(std::nullopt);
    auto labels = container::build_container_labels(manifest_);
    std::optional<std::vector<std::string>> no_command;
    co_await container::create_and_start_container(std::move(host_config), std::move(labels), image,
                                                   std::move(no_command), docker_, manifest_, channels_, refresh_);
  }

 private:
  const manifest::DeploymentManifest& manifest_;
  const platform::docker::Client& docker_;
  docker::DockerManager manager_;
  std::shared_ptr<DeploymentChannels> channels_;
  cc::cc_global::RefreshProgramLogsHandle refresh_;
};

}  // namespace

const std::vector<std::string>& hard_realtime_command() {
  static const std::vector<std::string> command{"chrt", "-r", "99", "python", "-u", "./init.py"};
  return command;
}

platform::Result<DeploymentService, platform::docker::EngineError> DeploymentService::new_(
    std::shared_ptr<DeploymentChannels> channels, cc::cc_global::RefreshProgramLogsHandle refresh_program_logs) {
  auto client = platform::docker::Client::from_local_defaults();
  if (!client) return platform::Err{client.error()};
  return DeploymentService(std::move(*client), std::move(channels), std::move(refresh_program_logs));
}

boost::asio::awaitable<void> DeploymentService::deploy(const manifest::DeploymentManifest& manifest) {
  api::AgentApi api(config::AgentConfig::new_());
  auto programs = co_await api.get_device_programs();
  if (!programs) {
    ZLOG_ERROR(TARGET, "Could not get device programs.");
    co_return;
  }
  config::AgentConfig::new_().set_device_name(manifest.device_name);

  bool hard_realtime = false;
  for (const auto& program : *programs) {
    if (program.id == manifest.program.id) hard_realtime = program.hard_realtime;
  }
  ZLOG_INFO(TARGET, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);
  ZLOG_INFO(TARGET, "Fetching new program channels.");
  auto refreshed = co_await channels_->refresh_channels(refresh_);
  if (!refreshed) {
    ZLOG_ERROR(TARGET, "Unable to update managed channels: {}", refreshed.error().text);
    co_return;
  }
  ZLOG_INFO(TARGET, "Starting to process deployment manifest");
  co_await info_line(manifest.build_id,
                     fmt::format("Received deployment request. Agent version is {}.", constants::AGENT_VERSION));

  if (manifest.deployment_type && *manifest.deployment_type == manifest::EXTERNAL_CONTAINER_IMAGE) {
    co_await deploy_external_container_image(manifest);
  } else {
    co_await deploy_user_defined_program(manifest, hard_realtime);
  }
}

boost::asio::awaitable<void> DeploymentService::deploy_user_defined_program(
    const manifest::DeploymentManifest& manifest, bool hard_realtime) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& program = manifest.program;
  if (!manifest.registry) {
    co_await error_line(manifest.build_id,
                        "Deployment failed. Legacy deployment manifest did not include registry details.");
    co_return;
  }
  if (!program.bundle_url) {
    co_await error_line(manifest.build_id, "Deployment failed. Legacy deployment manifest did not include a bundle URL.");
    co_return;
  }
  const std::string registry = bundle::ZipManager::ensure_trailing_slash(manifest.registry->host);
  co_await info_line(manifest.build_id,
                     "Pulling down image from Zembrik's servers. This may take some time depending on their size.");

  // The bundle is unpacked into a staging directory while the image is
  // pulled; neither is cancelled when the other fails.
  docker::DockerManager manager(docker_);
  auto bundle_step = bundle::ZipManager::download_and_extract_zip(*program.bundle_url, program.id);
  auto pull_step = manager.pull_image(registry, program.image_name, manifest.registry->username,
                                      manifest.registry->password);
  auto both = std::move(bundle_step) && std::move(pull_step);
  auto [staged, pulled] = co_await std::move(both);
  if (!staged) {
    co_await error_line(manifest.build_id, "Deployment failed. Could not perform un-bundle step successfully.");
    co_return;
  }
  if (!pulled) {
    co_await bundle::discard(std::move(*staged));
    co_await error_line(manifest.build_id, "Deployment failed. Could not perform image pull step successfully.");
    co_return;
  }
  co_await info_line(manifest.build_id, "Stopping existing program, if required.");
  // The new code takes the program's place only once the old container is
  // gone: the engine binds the program's directory afresh whenever it starts
  // that container again (its restart policy is "always", and a reboot does
  // it), so until then the directory keeps the old code. Meanwhile the staged
  // code goes to the disk, so that the swap can be the commit point.
  std::shared_ptr<bundle::StagedBundle> staged_bundle = std::move(*staged);
  auto removal = manager.remove_container(program.id, refresh_);
  auto flush = bundle::flush(staged_bundle);
  auto both_done = std::move(removal) && std::move(flush);
  auto [removed, flushed] = co_await std::move(both_done);
  bool gone = removed.ok();
  if (!gone) gone = co_await container_is_gone(manager, program.id);
  if (!gone) {
    // The old container keeps the code it runs from. No create follows: one
    // that the engine still allowed (a removal it finished only after the
    // agent looked) would give the new container the old code.
    co_await bundle::discard(std::move(staged_bundle));
    co_await error_line(manifest.build_id, container::CONTAINER_FAILED_LINE);
    co_return;
  } else {
    platform::Status<> swapped = std::move(flushed);
    if (swapped) swapped = co_await bundle::swap_in(staged_bundle);
    if (!swapped) {
      // No container mounts the program's directory, whichever code it holds.
      ZLOG_ERROR(TARGET, "Failed to put the new bundle in place at '{}': {}", staged_bundle->program_dir(),
                 swapped.error().text);
      co_await bundle::discard(std::move(staged_bundle));
      co_await error_line(manifest.build_id, "Deployment failed. Could not perform un-bundle step successfully.");
      co_return;
    }
    co_await bundle::discard(std::move(staged_bundle));  // the previous code
  }

  std::vector<std::string> binds{bundle::ZipManager::get_program_base_path() + program.id + ":/usr/src/app:rw"};
  ZLOG_INFO(TARGET, "Setting bind path to {}", binds.front());
  std::optional<std::vector<std::string>> cmd;
  if (hard_realtime) {
    ZLOG_INFO(TARGET, "Hard realtime enabled.");
    cmd = hard_realtime_command();
  }
  std::string image = registry + program.image_name;
  auto host_config = container::build_host_config(binds);
  auto labels = container::build_container_labels(manifest);
  co_await container::create_and_start_container(std::move(host_config), std::move(labels), std::move(image),
                                                 std::move(cmd), docker_, manifest, channels_, refresh_);
}

boost::asio::awaitable<void> DeploymentService::deploy_external_container_image(
    const manifest::DeploymentManifest& manifest) {
  ServiceExternalImageSteps steps(manifest, docker_, channels_, refresh_);
  co_await service::deploy_external_container_image(manifest.image_source, steps);
}

}  // namespace korvane::parts::deploy::service
