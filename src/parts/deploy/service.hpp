#pragma once
// The deployment service: turns a deployment manifest into a running
// container named after the program id, reporting its progress to the cloud
// as build-log lines.
#include "parts/cc_global.hpp"
#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace korvane::parts::deploy::service {

using platform::Status;

// What a deployment needs of the program-log channels: a refresh of the
// channel list at its start, and the deployment banner on the program's
// channel. The command switch binds it to the shared channel manager.
class DeploymentChannels {
 public:
  virtual ~DeploymentChannels() = default;
  // Fetches fresh channel grants and opens the channels that are new, under
  // the channel manager's lock. The error's text is logged by the caller.
  virtual boost::asio::awaitable<Status<>> refresh_channels(
      const cc::cc_global::RefreshProgramLogsHandle& refresh_program_logs) = 0;
  // Sends one log line ("<RFC 3339 time> <message>") to the program's log
  // channel when one is open; without one the line is dropped and that is a
  // success. The error's text is for a debug record.
  virtual boost::asio::awaitable<Status<>> send_program_log(const std::string& program_id,
                                                            const std::string& line) = 0;
};

// The container command for hard-real-time programs.
const std::vector<std::string>& hard_realtime_command();

class DeploymentService {
 public:
  // Creates the service's own engine client from the local defaults.
  static platform::Result<DeploymentService, platform::docker::EngineError> new_(
      std::shared_ptr<DeploymentChannels> channels, cc::cc_global::RefreshProgramLogsHandle refresh_program_logs);

  // Runs the whole deployment; every outcome is reported through the device
  // log and the build log.
  boost::asio::awaitable<void> deploy(const manifest::DeploymentManifest& manifest);

 private:
  DeploymentService(platform::docker::Client docker, std::shared_ptr<DeploymentChannels> channels,
                    cc::cc_global::RefreshProgramLogsHandle refresh_program_logs)
      : docker_(std::move(docker)), channels_(std::move(channels)), refresh_(std::move(refresh_program_logs)) {}

  boost::asio::awaitable<void> deploy_user_defined_program(const manifest::DeploymentManifest& manifest,
                                                           bool hard_realtime);
  boost::asio::awaitable<void> deploy_external_container_image(const manifest::DeploymentManifest& manifest);

  platform::docker::Client docker_;
  std::shared_ptr<DeploymentChannels> channels_;
  cc::cc_global::RefreshProgramLogsHandle refresh_;
};

}  // namespace korvane::parts::deploy::service
