#pragma once
// Docker Hub and other registries that take a user name and an access token.
#include "parts/deploy/registry/registry.hpp"

namespace korvane::parts::deploy::registry::docker_compatible {

// The server address of Docker Hub's credentials: its registry index.
inline constexpr const char* DOCKER_HUB_INDEX = "https://index.docker.io/v1/";

// No record without credentials; otherwise "username" and "accessToken" are
// required. "docker-hub" always names Docker Hub's index as the server.
CredentialsResult credentials(const ExternalContainerImageSource& source);

}  // namespace korvane::parts::deploy::registry::docker_compatible
