// After a successful start the deployment sends its banner through the
// deployment's channels and asks for a restart of the log forwarding.
#include "parts/deploy/container.hpp"
#include "fake_server.hpp"
#include "test_support.hpp"

#include <atomic>
#include <mutex>
#include <regex>

using namespace korvane;
using namespace korvane::parts;

namespace {

// An engine that creates and starts anything: just enough for one deployment.
test::Canned create_and_start(const std::string& head) {
  // Only the create path gets a 201 with an id. Any other request, the start among them, gets an
  // empty 204, the engine's answer to a start that worked.
  if (head.find("/containers/create") != std::string::npos) {
    return {{test::engine_reply(201, {}, R"({"Id":"cid-123","Warnings":[]})")}};
  }
  return {{test::engine_reply(204, {}, "")}};
}

// Stands in for the deployment's channels: it sends nothing and keeps what it was asked to send,
// for the test to look at afterwards.
class FakeChannels : public deploy::service::DeploymentChannels {
 public:
  boost::asio::awaitable<deploy::service::Status<>> refresh_channels(
      const cc::cc_global::RefreshProgramLogsHandle&) override {
    ++refreshes;
    co_return platform::Unit{};
  }
  boost::asio::awaitable<deploy::service::Status<>> send_program_log(const std::string& program_id,
                                                                     const std::string& line) override {
    // The coroutine may run on another thread than the test, which takes the same mutex before it
    // reads the banners. Nothing is awaited while the lock is held.
    std::lock_guard g(m);
    banners.emplace_back(program_id, line);
    co_return platform::Unit{};
  }
  std::atomic<int> refreshes{0};
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> banners;
};

}  // namespace

TEST(DeployBanner, SentOnTheProgramsChannelAfterTheStart) {
  // The build-log calls read the configuration; with no cloud listening they
  // fail to connect, which the deployment ignores.
  test::ScratchDir dir;
  test::write_file(dir.path() / "config" / "default.yml", "agent_id: a\nagent_secret: s\n");
  // The version given here comes back as the /v1.41 prefix of the request paths checked below.
  test::FakeEngine engine("1.41", create_and_start);
  auto client = platform::docker::Client::at_socket(engine.path());
  ASSERT_TRUE(client);
  auto channels = std::make_shared<FakeChannels>();
  auto refresh = cc::cc_global::make_refresh_program_logs();
  manifest::DeploymentManifest m;
  // The build id must turn up in the banner and the program id as both container name and channel;
  // the program's display name appears in neither.
  m.build_id = "b-77";
  m.program.id = "p1";
  m.program.name = "Counter";
  auto host = deploy::container::build_host_config(std::nullopt);
  auto labels = deploy::container::build_container_labels(m);
  auto task = deploy::container::create_and_start_container(host, labels, "img", std::nullopt, *client, m, channels,
                                                            refresh);
  test::run(std::move(task));

  auto lines = engine.request_lines();
  // Guards the index size() - 2 below. Only the last two requests are looked at, so others may
  // come before them.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("POST /v1.41/containers/create?name=p1"), std::string::npos);
  EXPECT_NE(lines.back().find("POST /v1.41/containers/p1/start"), std::string::npos);
  std::lock_guard g(channels->m);
  ASSERT_EQ(channels->banners.size(), 1u);
  EXPECT_EQ(channels->banners[0].first, "p1");
  // The time is that of the real run, so the pattern takes each length the fraction can have, or
  // none.
  std::regex banner(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 )"
                    R"(########### Deployment ID b-77 Deployed #############$)");
  EXPECT_TRUE(std::regex_match(channels->banners[0].second, banner)) << channels->banners[0].second;
  // Awaiting lock() gives a guard, and the star reads the flag behind it.
  EXPECT_EQ(*test::run(refresh->lock()), cc::cc_global::RefreshProgramLogs::Requested);
}
