// The agent's Amazon ECR client at the test build's compiled-in endpoint, over
// TLS, against the fake cloud's ECR, which checks each request's Signature
// Version 4 on its own. Driven by tests/e2e/test_ecr_client.py, which starts
// the fake cloud and sets the variables below; it lives outside the unit
// suite because it needs that fake cloud on the compiled-in address.
//
// Asks for a token with the given keys, then with a wrong secret. Exits 0 only
// when the first yields the token's user and password and the second fails
// without naming its secret; prints what went wrong otherwise.
#include "parts/deploy/registry/registry.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace korvane;
using parts::deploy::registry::ExternalContainerImageCredentials;
using parts::deploy::registry::ExternalContainerImageSource;

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "ecr_client_check: %s\n", what.c_str());
  ++failures;
}

parts::deploy::registry::CredentialsResult credentials(const std::string& key_id, const std::string& secret) {
  ExternalContainerImageCredentials keys;
  keys.aws_account_id = "123456789012";
  keys.region = "eu-west-1";
  keys.aws_access_key_id = key_id;
  keys.aws_secret_access_key = secret;
  ExternalContainerImageSource source;
  source.provider = "amazon-ecr";
  source.registry_host = "registry.example:5000";
  source.image_reference = "registry.example:5000/team/app:1.0";
  source.credentials = keys;
  return boost::asio::co_spawn(platform::runtime(), parts::deploy::registry::external_image_credentials(source),
                               boost::asio::use_future)
      .get();
}

}  // namespace

int main() {
  const char* key_id = std::getenv("ZEMBRIK_FAKE_ECR_KEY_ID");
  const char* secret = std::getenv("ZEMBRIK_FAKE_ECR_SECRET");
  const char* token = std::getenv("ZEMBRIK_FAKE_ECR_TOKEN");
  if (!key_id || !secret || !token) {
    std::fprintf(stderr, "ecr_client_check: set ZEMBRIK_FAKE_ECR_KEY_ID, _SECRET and _TOKEN\n");
    return 2;
  }
  platform::start_workers();
  std::string text = token;
  auto colon = text.find(':');

  auto got = credentials(key_id, secret);
  expect(got.ok(), "the signed request failed: " + (got.ok() ? std::string() : got.error().text));
  if (got.ok()) {
    expect(got->has_value(), "no credentials record");
    if (got->has_value()) {
      const auto& r = **got;
      expect(r.username == text.substr(0, colon), "wrong user name");
      expect(r.password == text.substr(colon + 1), "wrong password");
      expect(r.auth == platform::encoding::base64_encode(text), "wrong auth value");
      expect(r.serveraddress == "registry.example:5000", "wrong server address");
    }
  }

  // A wrong secret is refused by the service, and the failure does not name it.
  auto refused = credentials(key_id, "not-the-secret");
  expect(!refused.ok(), "a wrong secret was accepted");
  if (!refused.ok()) {
    expect(refused.error().text.starts_with("Could not authenticate with Amazon ECR: "),
           "failure text: " + refused.error().text);
    expect(refused.error().text.find("not-the-secret") == std::string::npos, "the failure names the secret");
  }
  if (failures == 0) std::puts("ecr_client_check: passed");
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);
}
