#pragma once
// The external-image path of a deployment: registry credentials by provider,
// the pull, then the program's old container replaced by one of the image.
#include "parts/deploy/registry/registry.hpp"
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace korvane::parts::deploy::service {

enum class BuildLogType { Info, Error };

// What the path asks of the deployment around it: the build-log calls (with
// the manifest's build id), the engine and the container steps (with the
// manifest's program).
class ExternalImageSteps {
 public:
  virtual ~ExternalImageSteps() = default;
  // One build-log line; its delivery does not change the course of the path.
  virtual boost::asio::awaitable<void> build_log(std::string message, BuildLogType type) = 0;
  // DockerManager::pull_image_reference.
  virtual boost::asio::awaitable<platform::Status<platform::docker::EngineError>> pull_image_reference(
      const std::string& reference, const std::optional<platform::docker::RegistryCredentials>& credentials) = 0;
  // Removes the program's old container; a failure is only logged there.
  virtual boost::asio::awaitable<void> remove_old_container() = 0;
  // Creates and starts the program's container from `image` with the image's
  // own command and no bind mount.
  virtual boost::asio::awaitable<void> create_and_start_container(const std::string& image) = 0;
};

boost::asio::awaitable<void> deploy_external_container_image(
    const std::optional<registry::ExternalContainerImageSource>& image_source, ExternalImageSteps& steps);

}  // namespace korvane::parts::deploy::service
