#pragma once
// Azure Container Registry: a service principal's client id and secret are
// the registry's user name and password.
#include "parts/deploy/registry/registry.hpp"

namespace korvane::parts::deploy::registry::azure {

// Credentials are required, and so are "clientId" and "clientSecret". The
// record has no `auth`.
CredentialsResult credentials(const ExternalContainerImageSource& source);

}  // namespace korvane::parts::deploy::registry::azure
