// The external-image path of a deployment: its build-log lines and steps in
// order for each outcome (with the deployment's steps recorded), and the pull
// dispatch of the Docker manager against the real engine and a private
// registry on loopback.
#include "parts/deploy/external_image.hpp"

#include "parts/deploy/docker.hpp"
#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "loopback_registry.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace korvane::parts::deploy {
namespace {

namespace fs = std::filesystem;
using platform::docker::EngineError;
using platform::docker::RegistryCredentials;
using registry::ExternalContainerImageSource;
using service::BuildLogType;

// Records every step as one line of text, in order.
class RecordingSteps : public service::ExternalImageSteps {
 public:
  // The flag decides the pull alone, because it is the one step here that returns a status. The
  // other steps return nothing, so the path cannot learn of a failure from them.
  explicit RecordingSteps(bool pull_succeeds) : pull_succeeds_(pull_succeeds) {}

  // Everything that is not Error is recorded as "info:", so a build-log type added later would
  // show up here as info.
  boost::asio::awaitable<void> build_log(std::string message, BuildLogType type) override {
    events.push_back(fmt::format("{} {}", type == BuildLogType::Error ? "error:" : "info:", message));
    co_return;
  }
  boost::asio::awaitable<platform::Status<EngineError>> pull_image_reference(
      const std::string& reference, const std::optional<RegistryCredentials>& credentials) override {
    // The call is recorded before its outcome is decided, so a failed pull leaves an event too.
    // Credentials are reduced to the user name, or "?" if it is unset, which is enough to tell
    // both kinds of pull apart.
    events.push_back(fmt::format("pull {} {}", reference, credentials ? "with " + credentials->username.value_or("?")
                                                                      : std::string("anonymously")));
    if (pull_succeeds_) co_return platform::Unit{};
    // The word "denied" appears in none of the expected build-log lines: the path must report its
    // own fixed sentence and not the engine's message.
    co_return platform::Err{EngineError{EngineError::Cause::StreamError, 0, "denied"}};
  }
  boost::asio::awaitable<void> remove_old_container() override {
    events.push_back("remove old container");
    co_return;
  }
  // The image name is part of the event, so the table also checks that the container starts from
  // the same reference that was pulled.
  boost::asio::awaitable<void> create_and_start_container(const std::string& image) override {
    events.push_back("create and start " + image);
    co_return;
  }

  // Build-log lines and steps share one list, so a single comparison checks their order relative
  // to each other, for example that the pull comes before the removal.
  std::vector<std::string> events;

 private:
  bool pull_succeeds_;
};

// The path and tag are decoys. If the reference were put together from the parts and not taken
// from image_reference, "ignored" would appear in the recorded pull.
ExternalContainerImageSource image_source(std::string provider) {
  ExternalContainerImageSource s;
  s.provider = std::move(provider);
  s.registry_host = "registry.example:5000";
  s.repository_path = "ignored/path";
  s.image_tag = "ignored";
  s.image_reference = "registry.example:5000/team/app:1.0";
  return s;
}

TEST(ExternalImagePath, StepsAndBuildLogLinesInOrder) {
  const std::string pulling =
      "info: Pulling external container image registry.example:5000/team/app:1.0. This may take some time "
      "depending on its size.";
  // The token is a marker that the loop below searches for in the captured log. The user name is
  // expected in the pull event as "with u".
  auto custom_with_creds = image_source("custom");
  custom_with_creds.credentials.emplace();
  custom_with_creds.credentials->username = "u";
  custom_with_creds.credentials->access_token = "very-secret";
  // An emplaced but unfilled record differs from no record: it must fail on the missing user name
  // and must not fall back to an anonymous pull.
  auto custom_without_user = image_source("custom");
  custom_without_user.credentials.emplace();
  struct Case {
    const char* what;
    std::optional<ExternalContainerImageSource> source;
    bool pull_succeeds;
    std::vector<std::string> events;
    // An empty text means that stderr must stay completely empty, not that the log goes unchecked.
    std::string device_log;  // the path's own records
  };
  // The first three rows stop before the pull and leave one error line. The fourth stops after the
  // pull, with no "remove old container", so a bad pull does not cost the running program. The
  // last two run to the end. Where a reason is also logged, the build log puts "Deployment failed.
  // " before it and the log puts "ERROR: ".
  const Case cases[] = {
      {"no image source", std::nullopt, true,
       {"error: Deployment failed. External container image manifest did not include image source details."}, ""},
      {"credential failure: two records, no pull", custom_without_user, true,
       {"error: Deployment failed. imageSource.credentials.username is required."},
       "ERROR: imageSource.credentials.username is required.\n"},
      {"unsupported provider", image_source("Docker-Hub"), true,
       {"error: Deployment failed. Unsupported external container image provider 'Docker-Hub'."},
       "ERROR: Unsupported external container image provider 'Docker-Hub'.\n"},
      {"failed pull keeps the old container", image_source("docker-hub"), false,
       {pulling, "pull registry.example:5000/team/app:1.0 anonymously",
        "error: Deployment failed. Could not perform external image pull step successfully."},
       ""},
      {"anonymous pull", image_source("docker-hub"), true,
       {pulling, "pull registry.example:5000/team/app:1.0 anonymously", "info: Stopping existing program, if required.",
        "remove old container", "create and start registry.example:5000/team/app:1.0"},
       ""},
      {"pull with credentials", custom_with_creds, true,
       {pulling, "pull registry.example:5000/team/app:1.0 with u", "info: Stopping existing program, if required.",
        "remove old container", "create and start registry.example:5000/team/app:1.0"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSteps steps(c.pull_succeeds);
    // Trace lets records of low levels through as well, so an unexpected one breaks the comparison
    // instead of being filtered out.
    logging::init(logging::Level::Trace);
    ::testing::internal::CaptureStderr();
    test::run(service::deploy_external_container_image(c.source, steps));
    std::string log = ::testing::internal::GetCapturedStderr();
    logging::init(logging::Level::Off);
    EXPECT_EQ(steps.events, c.events);
    if (c.device_log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // One record: the time stamp, the agent's name, then the message.
      EXPECT_TRUE(log.ends_with(c.device_log)) << log;
      // The suffix check alone would accept further records in front of the expected one; one
      // newline means exactly one record.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    EXPECT_EQ(log.find("very-secret"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// DockerManager::pull_image_reference against a registry that asks for no
// credentials (anonymous pulls) and one that does.

using test::engine_present;
using test::image_present;
using test::LoopbackRegistry;
using test::untag;

// Both registries are started once for the suite and shared, while the pulled tags are removed
// around each test. A test therefore must not rely on an image that another one pulled.
class PullImageReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!engine_present()) return;
    open_.start(true);
    closed_.start(false);
  }
  static void TearDownTestSuite() {
    open_.stop();
    closed_.stop();
  }
  // A machine without an engine skips the test, but an engine without working registries fails it,
  // so a broken setup is not mistaken for a skip. GoogleTest runs TearDown after a skip too, so
  // untag is also called with no engine present.
  void SetUp() override {
    if (!engine_present()) GTEST_SKIP() << "no Docker Engine";
    ASSERT_TRUE(open_.ready && closed_.ready) << "tests/images/registry.sh could not set up the registries";
    untag_all();
  }
  void TearDown() override { untag_all(); }
  // Without this, an image left by an earlier pull would satisfy image_present, or break the
  // checks that a tag is absent.
  static void untag_all() {
    for (const auto* r : {&open_, &closed_}) {
      for (const char* tag : {":1.0", ":latest"}) untag(r->image(tag));
    }
  }
  static std::pair<platform::Status<EngineError>, std::string> logged_pull(
      const std::string& ref, const std::optional<RegistryCredentials>& creds) {
    logging::init(logging::Level::Info);
    ::testing::internal::CaptureStderr();
    // The manager is built anew for each call, after any change to the environment; the
    // DOCKER_HOST test below depends on that.
    auto manager = docker::DockerManager::new_();
    EXPECT_TRUE(manager.ok());
    auto pulled = test::run(manager->pull_image_reference(ref, creds));
    std::string log = ::testing::internal::GetCapturedStderr();
    logging::init(logging::Level::Off);
    // The moves are needed because locals named inside a braced return value are copied, not moved
    // implicitly.
    return {std::move(pulled), std::move(log)};
  }

  static inline LoopbackRegistry open_, closed_;
};

TEST_F(PullImageReference, AnonymousFromAnOpenRegistry) {
  auto [pulled, log] = logged_pull(open_.image(":1.0"), std::nullopt);
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  EXPECT_TRUE(image_present(open_.image(":1.0")));
  // The closing newline makes the reference match to its end, so a longer tag would not pass.
  EXPECT_NE(log.find("INFO: Attempting to pull image: " + open_.image(":1.0") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: Successfully pulled image: " + open_.image(":1.0") + "\n"), std::string::npos) << log;
}

// The open registry also holds ":1.0", as the test above shows. Its absence here proves that a
// missing tag is narrowed to "latest" and does not fetch every tag.
TEST_F(PullImageReference, AnonymousUntaggedPullsOnlyLatest) {
  auto [pulled, log] = logged_pull(open_.image(""), std::nullopt);
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  EXPECT_TRUE(image_present(open_.image(":latest")));
  EXPECT_FALSE(image_present(open_.image(":1.0")));
}

TEST_F(PullImageReference, AnonymousFromARegistryThatWantsCredentialsFails) {
  auto [pulled, log] = logged_pull(closed_.image(":1.0"), std::nullopt);
  ASSERT_FALSE(pulled.ok()) << log;
  const auto& e = pulled.error();
  // The engine may refuse with an HTTP status or in another way. The expected record is built from
  // the error actually returned, so either is accepted as long as the log matches its cause.
  std::string expected =
      e.cause == EngineError::Cause::ServerError
          ? fmt::format("ERROR: Failed to pull image: {}. Server responded with status code {}: {}\n",
                        closed_.image(":1.0"), e.status_code, e.message)
          : fmt::format("ERROR: Unexpected error while pulling image {}: {}\n", closed_.image(":1.0"), e.debug());
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_FALSE(image_present(closed_.image(":1.0")));
}

TEST_F(PullImageReference, CredentialsTakeTheRawPull) {
  RegistryCredentials creds;
  creds.username = "user";
  creds.password = "pass";
  creds.auth = platform::encoding::base64_encode("user:pass");
  creds.serveraddress = fmt::format("127.0.0.1:{}", closed_.port);
  auto [pulled, log] = logged_pull(closed_.image(":1.0"), creds);
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  EXPECT_TRUE(image_present(closed_.image(":1.0")));
}


TEST_F(PullImageReference, CredentialsPullAtTheLocalEngineWhateverDockerHostSays) {
  // The manager's own client would fail at this socket; the raw pull does not use it.
  ::setenv("DOCKER_HOST", "unix:///tmp/zembrik-no-engine-here.sock", 1);
  // Unlike the test above, auth stays unset, so the user name and password alone must be enough
  // for the pull.
  RegistryCredentials creds;
  creds.username = "user";
  creds.password = "pass";
  creds.serveraddress = fmt::format("127.0.0.1:{}", closed_.port);
  auto [pulled, log] = logged_pull(closed_.image(":1.0"), creds);
  // This pull would succeed at the usual engine, so its failure proves that DOCKER_HOST was in
  // force while the raw pull went through. Both pulls and the unsetenv come before the first
  // ASSERT, which could otherwise return with the variable still set for later tests.
  auto [anonymous, anonymous_log] = logged_pull(open_.image(":1.0"), std::nullopt);
  ::unsetenv("DOCKER_HOST");
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  EXPECT_TRUE(image_present(closed_.image(":1.0")));
  EXPECT_FALSE(anonymous.ok()) << anonymous_log;
}

}  // namespace
}  // namespace korvane::parts::deploy
