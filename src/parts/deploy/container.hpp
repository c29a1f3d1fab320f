#pragma once
// The last stage of every deployment: the program's container is created from
// the image, started, announced on the program's log channel and reported to
// the cloud as done.
#include "parts/cc_global.hpp"
#include "parts/deploy/service.hpp"
#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"
#include "platform/encoding.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::parts::deploy::container {

// Privileged, host network, restart policy "always"; "Binds" only when given.
nlohmann::ordered_json build_host_config(const std::optional<std::vector<std::string>>& binds);

// The app labels; an absent URL or icon becomes "none".
std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest);

// The create request's body: "Env" only with variables, "Cmd" only with a
// command.
nlohmann::ordered_json build_create_body(const std::map<std::string, std::string>& environment,
                                         const std::optional<std::vector<std::string>>& cmd, const std::string& image,
                                         const std::map<std::string, std::string>& labels,
                                         const nlohmann::ordered_json& host_config);

// "<time> ########### Deployment ID <build id> Deployed #############", the
// time in RFC 3339 with "+00:00" and a 3, 6 or 9 digit fraction when not zero.
std::string banner_line(const std::string& build_id, platform::encoding::Instant now);

// A failed create or start is reported to the cloud with this error line,
// which marks the build failed: a build never stays open.
inline constexpr const char* CONTAINER_FAILED_LINE =
    "Deployment failed. Could not create or start the program's container.";

boost::asio::awaitable<void> create_and_start_container(
    nlohmann::ordered_json host_config, std::map<std::string, std::string> labels, std::string image,
    std::optional<std::vector<std::string>> cmd, platform::docker::Client docker,
    const manifest::DeploymentManifest& manifest, std::shared_ptr<service::DeploymentChannels> channels,
    cc::cc_global::RefreshProgramLogsHandle refresh_program_logs);

}  // namespace korvane::parts::deploy::container
