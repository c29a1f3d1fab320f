/*
 * Deploys a program from an external image: finds credentials, pulls, then replaces the container.
 * The steps run strictly in turn, and a missing source, a credentials error or a failed pull
 * writes an error line to the build log and ends the path before the old container is touched.
 * Nothing is returned, so the caller learns of such a failure only through `steps`.
 */
#include "parts/deploy/external_image.hpp"

#include "platform/logging.hpp"

#include <fmt/format.h>

namespace korvane::parts::deploy::service {

namespace {
constexpr logging::Target TARGET{"korvane::parts::deploy::service"};
}  // namespace

boost::asio::awaitable<void> deploy_external_container_image(
    const std::optional<registry::ExternalContainerImageSource>& image_source, ExternalImageSteps& steps) {
  if (!image_source) {
    co_await steps.build_log(
        "Deployment failed. External container image manifest did not include image source details.",
        BuildLogType::Error);
    co_return;
  }
  auto credentials = co_await registry::external_image_credentials(*image_source);
  if (!credentials) {
    ZLOG_ERROR(TARGET, "{}", credentials.error().text);
    std::string line = fmt::format("Deployment failed. {}", credentials.error().text);
    co_await steps.build_log(std::move(line), BuildLogType::Error);
    co_return;
  }
  // This refers into the caller's `image_source`, which must therefore outlive every suspension
  // below.
  const std::string& reference = image_source->image_reference;
  std::string pulling =
      fmt::format("Pulling external container image {}. This may take some time depending on its size.", reference);
  co_await steps.build_log(std::move(pulling), BuildLogType::Info);
  auto pulled = co_await steps.pull_image_reference(reference, *credentials);
  if (!pulled) {
    // The old container keeps running.
    co_await steps.build_log("Deployment failed. Could not perform external image pull step successfully.",
                             BuildLogType::Error);
    co_return;
  }
  co_await steps.build_log("Stopping existing program, if required.", BuildLogType::Info);
  // Removal must come before creation because a program's container bears its id as name, and the
  // engine refuses a second container of the same name. No result comes back, so creation is
  // attempted either way.
  co_await steps.remove_old_container();
  co_await steps.create_and_start_container(reference);
}

}  // namespace korvane::parts::deploy::service
