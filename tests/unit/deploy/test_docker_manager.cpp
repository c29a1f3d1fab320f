// DockerManager against the real engine at /var/run/docker.sock: container
// outcomes by name, the container list, and authenticated pulls from a private
// registry on 127.0.0.1 (tests/images/registry.sh).
#include "parts/deploy/docker.hpp"

#include "parts/logs/program_logs.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/logging.hpp"
#include "loopback_registry.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::parts::deploy::docker {
namespace {

namespace fs = std::filesystem;
namespace pl = cc::program_logs;
using cc::cc_global::make_refresh_program_logs;
using cc::cc_global::RefreshProgramLogs;
using cc::cc_global::RefreshProgramLogsHandle;
using Cause = EngineError::Cause;
using Outcome = ContainerLifecycleOutcome;
using nlohmann::json;
using test::run;

using test::TEST_IMAGE;
// The login the registry accepts. The failing cases below change one half of it at a time or leave
// both empty.
constexpr const char* REGISTRY_USER = "user";
constexpr const char* REGISTRY_PASSWORD = "pass";

using test::engine_present;
using test::ENGINE_SOCKET;
using test::image_present;
using test::images_dir;
using test::shell;
using test::shell_quoted;
using test::untag;

// Tries the lock instead of waiting for it, so an operation that returned while still holding the
// flag shows as a failed expectation and not as a test that hangs. Current is then returned just
// to let the test go on.
RefreshProgramLogs flag_value(const RefreshProgramLogsHandle& flag) {
  auto guard = flag->try_lock();
  EXPECT_TRUE(guard) << "the flag is still locked";
  return guard ? *guard : RefreshProgramLogs::Current;
}

// Turns the flag into text, so that a failed comparison prints words instead of raw enum values.
const char* flag_name(RefreshProgramLogs value) {
  return value == RefreshProgramLogs::Requested ? "Requested" : "Current";
}

// The client is moved into the manager, so each call gives a manager with a client of its own.
DockerManager manager() {
  auto client = platform::docker::Client::at_socket(ENGINE_SOCKET);
  EXPECT_TRUE(client.ok());
  return DockerManager(std::move(*client));
}

// ---------------------------------------------------------------------------

TEST(DockerManagerDefaultTag, OnlyAReferenceWithoutTagOrDigestGetsLatest) {
  // A SHA-256 digest is written as 64 hexadecimal digits, so this one has the right form though no
  // image has to exist for it.
  const std::string digest = "sha256:" + std::string(64, 'a');
  // A colon marks a tag only after the last slash: in host:5000/a it belongs to the port, so
  // :latest is added, while host:5000/a:2 has a tag and stays. A reference with a digest stays
  // too, since the digest already fixes the image.
  struct Case {
    std::string reference, want;
  } cases[] = {
      {"a", "a:latest"},
      {"a:1", "a:1"},
      {"zembrik/busybox", "zembrik/busybox:latest"},
      {"host:5000/a", "host:5000/a:latest"},
      {"host:5000/a:2", "host:5000/a:2"},
      {"127.0.0.1:5000/zembrik/busybox", "127.0.0.1:5000/zembrik/busybox:latest"},
      {"a@" + digest, "a@" + digest},
      {"host:5000/a@" + digest, "host:5000/a@" + digest},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_tag(c.reference), c.want) << c.reference;
}

// ---------------------------------------------------------------------------
// Pulls from a private registry with htpasswd authentication, holding the test
// image as zembrik/busybox:1.0 and zembrik/busybox:latest.

class DockerManagerPull : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One registry serves all tests of the suite. Without an engine it is not started, and SetUp
    // then skips each test before it looks at the registry.
    if (engine_present()) registry_.start();
  }

  static void TearDownTestSuite() { registry_.stop(); }

  void SetUp() override {
    if (!engine_present()) GTEST_SKIP() << "no Docker Engine at " << ENGINE_SOCKET;
    ASSERT_TRUE(registry_.ready) << "tests/images/registry.sh could not set up the registry";
    // Tags left by an earlier test or a run cut short would make an image look pulled, so they go
    // before the test as well as after it.
    untag_pulled();
  }

  void TearDown() override {
    // TearDown also runs when SetUp has skipped or failed, hence the check that there was a
    // registry to clean up after.
    if (registry_.ready) untag_pulled();
  }

  // The registry host as the deployment passes it: with the trailing "/".
  static std::string registry_host() { return registry_.host() + "/"; }
  // The full reference under which the engine holds a pulled image. The tests pass the manager the
  // host and the rest separately.
  static std::string local(const std::string& tag) { return registry_host() + "zembrik/busybox:" + tag; }

  static void untag_pulled() {
    for (const char* tag : {"1.0", "latest"}) untag(local(tag));
  }

  // Pulls with the agent's log switched on at information level and returns
  // the result together with what was logged.
  static std::pair<Status<EngineError>, std::string> logged_pull(const std::string& image,
                                                                 const std::string& user,
                                                                 const std::string& password) {
    logging::init(logging::Level::Info);
    ::testing::internal::CaptureStderr();
    // Made after the capture has begun, so anything logged while the manager is set up is in the
    // returned text too.
    auto dm = manager();
    auto pulled = run(dm.pull_image(registry_host(), image, user, password));
    // Ends the capture, which must happen before the next call: GoogleTest allows only one capture
    // of stderr at a time.
    std::string log = ::testing::internal::GetCapturedStderr();
    logging::init(logging::Level::Off);
    return {std::move(pulled), std::move(log)};
  }

  static inline test::LoopbackRegistry registry_;
};

TEST_F(DockerManagerPull, PullsATaggedImageWithCredentials) {
  // Shows that the tag is absent beforehand, so finding it afterwards can only be due to this
  // pull.
  ASSERT_FALSE(image_present(local("1.0")));
  auto [pulled, log] = logged_pull("zembrik/busybox:1.0", REGISTRY_USER, REGISTRY_PASSWORD);
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  EXPECT_TRUE(image_present(local("1.0")));
  EXPECT_NE(log.find("INFO: Attempting to pull image: zembrik/busybox:1.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: Successfully pulled image: zembrik/busybox:1.0\n"), std::string::npos) << log;
  // Only the tag asked for.
  EXPECT_FALSE(image_present(local("latest")));
}

TEST_F(DockerManagerPull, FailedPullsAreErrorsAndLeaveNoImage) {
  // Runs after a successful pull with the right password: the engine must not
  // have kept that login.
  struct Case {
    // The first three cases fail on the login. The last two have the right login and ask for
    // something the registry does not hold.
    const char* what;
    std::string image, user, password;
  } cases[] = {
      {"wrong password", "zembrik/busybox:1.0", REGISTRY_USER, "wrong"},
      {"unknown user", "zembrik/busybox:1.0", "nobody", REGISTRY_PASSWORD},
      {"no credentials", "zembrik/busybox:1.0", "", ""},
      {"unknown tag", "zembrik/busybox:9.9", REGISTRY_USER, REGISTRY_PASSWORD},
      {"unknown repository", "zembrik/nothing:1.0", REGISTRY_USER, REGISTRY_PASSWORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [pulled, log] = logged_pull(c.image, c.user, c.password);
    // Has to stop the test here if the pull worked, because the lines below read the error.
    ASSERT_FALSE(pulled.ok()) << log;
    const auto& e = pulled.error();
    // The engine can turn a pull down with an error status, or accept it and report the failure
    // later inside the progress stream. Which of the two happens is left open.
    EXPECT_TRUE(e.cause == Cause::ServerError || e.cause == Cause::StreamError) << e.debug();
    EXPECT_FALSE(image_present(registry_host() + c.image));
    EXPECT_NE(log.find("INFO: Attempting to pull image: " + c.image + "\n"), std::string::npos) << log;
    // The expected record follows the cause: an error status is logged with its code and message,
    // a failure in the stream with the error's debug text.
    std::string failure =
        e.cause == Cause::ServerError
            ? fmt::format("ERROR: Failed to pull image: {}. Server responded with status code {}: {}\n", c.image,
                          e.status_code, e.message)
            : fmt::format("ERROR: Unexpected error while pulling image {}: {}\n", c.image, e.debug());
    EXPECT_NE(log.find(failure), std::string::npos) << log;
    EXPECT_EQ(log.find("Successfully pulled"), std::string::npos) << log;
  }
}

TEST_F(DockerManagerPull, ImageWithoutTagPullsOnlyLatest) {
  // Without ":latest" added the engine would fetch every tag of the repository.
  auto [pulled, log] = logged_pull("zembrik/busybox", REGISTRY_USER, REGISTRY_PASSWORD);
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  // The registry holds both tags, so finding latest without 1.0 shows that a single tag was
  // fetched and not the whole repository.
  EXPECT_TRUE(image_present(local("latest")));
  EXPECT_FALSE(image_present(local("1.0")));
  // The log names the image as the caller gave it.
  EXPECT_NE(log.find("INFO: Successfully pulled image: zembrik/busybox\n"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Containers of the test image, labelled zembrik-test=1 and removed again.

class DockerManagerContainers : public test::EngineContainers {
 protected:
  // FailsToStart is a container that can be created but whose program does not exist in the image,
  // so the error comes only at the start. Missing is a name without any container.
  enum class Setup { Running, Exited, Created, FailsToStart, Missing };

  DockerManagerContainers() : EngineContainers("dm") {}

  // A container named `name` in the state `setup` asks for. A running one
  // leaves at once on SIGTERM, so stopping it does not wait out the engine's
  // grace period; an exited one exits on its first run only, so a later start
  // keeps it running.
  void make(const std::string& name, Setup setup) {
    if (setup == Setup::Missing) return;
    // The shell must sit in wait, not in sleep: a trap runs only once a foreground command has
    // ended, so a plain "sleep 60" would hold SIGTERM back for up to a minute, whereas wait is
    // interrupted at once.
    const std::string serve = "trap 'exit 0' TERM; sleep 60 & wait";
    json cmd = {"sh", "-c", serve};
    // The marker file lies in the container's own file system, which outlasts a stop. The first
    // run creates it and exits with 0; the next finds it and goes on to serve.
    if (setup == Setup::Exited) cmd = {"sh", "-c", "[ -e /tmp/ran ] || { touch /tmp/ran; exit 0; }; " + serve};
    if (setup == Setup::FailsToStart) cmd = {"/bin/zembrik-no-such-program"};
    json body = {{"Image", TEST_IMAGE}, {"Cmd", cmd}, {"Labels", {{"zembrik-test", "1"}}}};
    auto id = run(client_->create_container(name, body));
    ASSERT_TRUE(id.ok()) << id.error().display();
    // Both stay as created. For FailsToStart the start is the very step the test wants to see
    // fail.
    if (setup == Setup::Created || setup == Setup::FailsToStart) return;
    auto started = run(client_->start_container(name));
    ASSERT_TRUE(started.ok()) << started.error().display();
    // The engine answers a start once the process is launched, not when it has ended, so the exit
    // has to be waited for.
    if (setup == Setup::Exited) wait_for_status(name, "exited");
  }

  void wait_for_status(const std::string& name, const std::string& want) {
    // Polls up to 100 times, 50 ms apart: about five seconds plus the time the requests take.
    for (int i = 0; i < 100; ++i) {
      if (status(name) == want) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << name << " did not become " << want << " (is " << status(name) << ")";
  }

  // The engine's state of the container, "missing" when it has none.
  std::string status(const std::string& name) {
    auto info = run(client_->inspect_container(name));
    // Only a 404 means that there is no container. Another error comes back as its text, so it
    // fails the comparison and shows up in the message.
    if (!info.ok()) return info.error().status_code == 404 ? "missing" : info.error().display();
    return info->at("State").at("Status").get<std::string>();
  }

};

TEST_F(DockerManagerContainers, StartAndStopOutcomes) {
  enum class Op { Start, Stop };
  // The flag is expected to be Requested only where something was really stopped. A container that
  // never ran counts as already stopped and keeps the state "created".
  struct Case {
    const char* what;
    Op op;
    Setup setup;
    Outcome want;
    RefreshProgramLogs flag;
    const char* status_after;
  } cases[] = {
      {"start-running", Op::Start, Setup::Running, Outcome::AlreadyRunning, RefreshProgramLogs::Current, "running"},
      {"start-missing", Op::Start, Setup::Missing, Outcome::NotFound, RefreshProgramLogs::Current, "missing"},
      {"stop-running", Op::Stop, Setup::Running, Outcome::Stopped, RefreshProgramLogs::Requested, "exited"},
      {"stop-exited", Op::Stop, Setup::Exited, Outcome::AlreadyStopped, RefreshProgramLogs::Current, "exited"},
      {"stop-created", Op::Stop, Setup::Created, Outcome::AlreadyStopped, RefreshProgramLogs::Current, "created"},
      {"stop-missing", Op::Stop, Setup::Missing, Outcome::NotFound, RefreshProgramLogs::Current, "missing"},
  };
  auto dm = manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = unique_name(c.what);
    ASSERT_NO_FATAL_FAILURE(make(name, c.setup));
    // A new flag for each case, since a request left by an earlier one would hide that this one
    // made none.
    auto flag = make_refresh_program_logs();
    auto outcome = c.op == Op::Start ? run(dm.start_container(name, flag)) : run(dm.stop_container(name, flag));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_STREQ(outcome_name(*outcome), outcome_name(c.want));
    EXPECT_STREQ(flag_name(flag_value(flag)), flag_name(c.flag));
    EXPECT_EQ(status(name), c.status_after);
  }
}

TEST_F(DockerManagerContainers, StartOfAStoppedContainerRecordsTheLogPosition) {
  // Starting a container writes its log position below the state root. The test runs only with a
  // relative root, which is resolved against the working directory.
  if (fs::path(platform::endpoints::STATE_DIR).is_absolute()) {
    GTEST_SKIP() << "state root " << platform::endpoints::STATE_DIR
                 << " is absolute; configure with -DZEMBRIK_STATE_DIR=state to run this test";
  }
  test::ScratchDir scratch;
  struct Case {
    const char* what;
    Setup setup;
  } cases[] = {{"exited", Setup::Exited}, {"created", Setup::Created}};
  auto dm = manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = unique_name("start-" + std::string(c.what));
    ASSERT_NO_FATAL_FAILURE(make(name, c.setup));
    auto flag = make_refresh_program_logs();
    // The two clock readings enclose the start, so the recorded position must lie between them.
    auto before = platform::encoding::to_unix_micros(platform::encoding::now_utc());
    auto outcome = run(dm.start_container(name, flag));
    auto after = platform::encoding::to_unix_micros(platform::encoding::now_utc());
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_STREQ(outcome_name(*outcome), "Started");
    EXPECT_STREQ(flag_name(flag_value(flag)), "Requested");
    EXPECT_EQ(status(name), "running");

    // The container's name serves twice: it selects the stored positions, and it is the key of the
    // timestamp in them.
    auto positions = pl::LogPositions::load(name);
    ASSERT_TRUE(positions.ok()) << positions.error().text;
    auto ts = positions->get_timestamp(name);
    ASSERT_TRUE(ts.has_value());
    // Whole microseconds since the epoch, taken around the start.
    auto micros = std::stoll(*ts);
    // stoll stops at the first character that is not a digit, so "12.5" would pass as 12. Writing
    // the number out again and comparing shows that the text held nothing else.
    EXPECT_EQ(std::to_string(micros), *ts);
    EXPECT_GE(micros, before);
    EXPECT_LE(micros, after);
  }
}

TEST_F(DockerManagerContainers, FailedStartIsAnErrorWithoutLogPosition) {
  test::ScratchDir scratch;
  auto name = unique_name("fails-to-start");
  ASSERT_NO_FATAL_FAILURE(make(name, Setup::FailsToStart));
  auto flag = make_refresh_program_logs();
  auto dm = manager();
  auto outcome = run(dm.start_container(name, flag));
  // The outcome is dereferenced only when the assertion fails, which is when it holds a value.
  ASSERT_FALSE(outcome.ok()) << outcome_name(*outcome);
  EXPECT_EQ(outcome.error().cause, Cause::ServerError) << outcome.error().debug();
  // The flag is set before the engine is asked.
  EXPECT_STREQ(flag_name(flag_value(flag)), "Requested");
  // Only the look at the file depends on a relative state root; the checks above hold with either
  // kind.
  if (!fs::path(platform::endpoints::STATE_DIR).is_absolute()) {
    EXPECT_FALSE(fs::exists(fs::path(pl::log_positions_dir()) / (name + ".json")));
  }
}

// The engine's own name filter also matches parts of names, so a lookup that took its answer as it
// is would find web-2 when asked for web.
TEST_F(DockerManagerContainers, NamesMatchExactly) {
  auto web2 = unique_name("web-2");
  // Cutting the last two characters gives a name that is a prefix of an existing container's name
  // but belongs to no container.
  auto web = web2.substr(0, web2.size() - 2);
  ASSERT_NO_FATAL_FAILURE(make(web2, Setup::Running));
  auto dm = manager();

  // Besides the exact name these are a prefix of it, a longer name, the name with the slash the
  // engine puts before it, and the name without its first character.
  struct Lookup {
    std::string name;
    bool found;
  } lookups[] = {{web2, true}, {web, false}, {web2 + "0", false}, {"/" + web2, false}, {web2.substr(1), false}};
  for (const auto& l : lookups) {
    auto found = run(dm.find_container_by_name(l.name));
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(found->has_value(), l.found) << l.name;
    if (found->has_value()) {
      // In the engine's list State is plain text, unlike in the inspect answer, where status()
      // reads State.Status.
      EXPECT_EQ((**found).at("State"), "running");
    }
  }

  // `web` is no container: nothing is done to `web-2`.
  auto flag = make_refresh_program_logs();
  auto stopped = run(dm.stop_container(web, flag));
  ASSERT_TRUE(stopped.ok());
  EXPECT_STREQ(outcome_name(*stopped), "NotFound");
  // Removing a container that does not exist counts as success and, like the stop before it,
  // leaves the flag alone.
  auto removed = run(dm.remove_container(web, flag));
  EXPECT_TRUE(removed.ok());
  EXPECT_STREQ(flag_name(flag_value(flag)), "Current");
  EXPECT_EQ(status(web2), "running");
}

TEST_F(DockerManagerContainers, RemovalOutcomes) {
  // Unlike a stop, the removal of a container that has already exited asks for a log refresh as
  // well.
  struct Case {
    const char* what;
    Setup setup;
    RefreshProgramLogs flag;
  } cases[] = {
      {"remove-running", Setup::Running, RefreshProgramLogs::Requested},
      {"remove-exited", Setup::Exited, RefreshProgramLogs::Requested},
      {"remove-missing", Setup::Missing, RefreshProgramLogs::Current},
  };
  constexpr std::size_t N = std::size(cases);
  // Both vectors are filled completely before the first coroutine starts. The coroutines hold
  // references to them, so neither may grow while they run.
  std::vector<std::string> names;
  std::vector<RefreshProgramLogsHandle> flags;
  for (const auto& c : cases) {
    names.push_back(unique_name(c.what));
    flags.push_back(make_refresh_program_logs());
    ASSERT_NO_FATAL_FAILURE(make(names.back(), c.setup));
  }

  // All at once: each present container costs the 8-second pause.
  auto dm = manager();
  using Clock = std::chrono::steady_clock;
  // All durations count from this one moment. As the removals overlap, the two pauses take about 8
  // seconds together instead of 16.
  auto started = Clock::now();
  std::vector<std::future<std::pair<Status<EngineError>, Clock::duration>>> pending;
  for (std::size_t i = 0; i < N; ++i) {
    // The captures live in the lambda object and not in the coroutine's frame, so the lambda
    // itself is moved into co_spawn, which keeps it until the coroutine ends. The index is
    // captured by value because the loop goes on changing it.
    auto one = [&dm, &names, &flags, started,
                i]() -> boost::asio::awaitable<std::pair<Status<EngineError>, Clock::duration>> {
      auto removed = co_await dm.remove_container(names[i], flags[i]);
      co_return std::make_pair(std::move(removed), Clock::now() - started);
    };
    pending.push_back(boost::asio::co_spawn(platform::runtime(), std::move(one), boost::asio::use_future));
  }
  for (std::size_t i = 0; i < N; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Blocks until this removal is done. The duration was taken inside the coroutine, so time
    // spent here on earlier futures does not count towards a later one.
    auto [removed, took] = pending[i].get();
    EXPECT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(status(names[i]), "missing");
    EXPECT_STREQ(flag_name(flag_value(flags[i])), flag_name(c.flag));
    if (c.setup == Setup::Missing) {
      // This removal runs beside two that pause, so a short time also shows that it does not wait
      // for them.
      EXPECT_LT(took, std::chrono::seconds(3)) << "a missing container needs no pause";
    } else {
      EXPECT_GE(took, std::chrono::seconds(8));
    }
  }
}

TEST_F(DockerManagerContainers, ListMapsNamesToStateAndCreationTime) {
  auto running = unique_name("list-running");
  auto exited = unique_name("list-exited");
  // Cut to whole seconds, the unit in which the list gives creation times.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ASSERT_NO_FATAL_FAILURE(make(running, Setup::Running));
  ASSERT_NO_FATAL_FAILURE(make(exited, Setup::Exited));
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();

  auto dm = manager();
  auto listed = run(dm.list_containers());
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  // The engine may hold containers that are not from this test, so these checks cover whatever is
  // listed: the key equals the entry's name and has lost the engine's leading slash.
  for (const auto& [key, entry] : *listed) {
    EXPECT_EQ(key, entry.name);
    EXPECT_FALSE(key.starts_with("/")) << key;
  }
  struct Want {
    std::string name, state;
  } wants[] = {{running, "running"}, {exited, "exited"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto it = listed->find(w.name);
    // Must stop the test when the name is absent, as the iterator is dereferenced next.
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->second.state, w.state);
    ASSERT_TRUE(it->second.created.has_value());
    // Seconds since the epoch, as the engine's clock saw the creation.
    EXPECT_GE(*it->second.created, before - 2);
    // Two seconds either way allow for a difference between the engine's clock and the test's.
    EXPECT_LE(*it->second.created, after + 2);
  }
}

}  // namespace
}  // namespace korvane::parts::deploy::docker
