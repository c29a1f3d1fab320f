#pragma once
// The deployment's view of the program-log channels, over the shared channel
// manager.
#include "parts/logs/manager.hpp"
#include "parts/deploy/service.hpp"

#include <memory>

namespace korvane::parts::cc {

// Shares the manager: the deployment's banner task may outlive the command
// that started it.
std::shared_ptr<deploy::service::DeploymentChannels> deployment_channels(
    channel_manager::manager::SharedChannelManager channel_manager);

}  // namespace korvane::parts::cc
