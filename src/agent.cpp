#include "agent.hpp"

#include "parts/assets/assets.hpp"
#include "parts/cc/cc.hpp"
#include "parts/cc_global.hpp"
#include "parts/constants.hpp"
#include "parts/config.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/errors.hpp"
#include "parts/tellary/tellary.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "web_server/web_server.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

namespace korvane {

namespace asio = boost::asio;

namespace {
constexpr logging::Target TARGET{"korvane"};
}

void get_version() {
  std::string out;
  out += parts::constants::AGENT_VERSION;
  out += "\nvariant: ";
  out += parts::constants::AGENT_VARIANT;
  out += "\ncapabilities: ";
  bool first = true;
  for (auto capability : parts::constants::AGENT_CAPABILITIES) {
    if (!first) out += ",";
    out += capability;
    first = false;
  }
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<void> async_main() {
  // 1. The two shared flags.
  auto connection_mode = parts::cc::cc_global::make_connection_mode();
  auto refresh_program_logs = parts::cc::cc_global::make_refresh_program_logs();

  // 2. Logging. Nothing is written before this point.
  logging::init(parts::constants::LOG_FILTER_LEVEL());

  // 3. The Docker manager over a client from the local defaults.
  auto docker_manager = parts::deploy::docker::DockerManager::new_();
  if (!docker_manager) parts::errors::fatal_error(docker_manager.error().display());
  static auto* kept_docker_manager = new parts::deploy::docker::DockerManager(std::move(*docker_manager));
  (void)kept_docker_manager;

  // 4. The command-control root (reads the configuration file).
  static auto* command_control = new parts::cc::CommandControl(parts::cc::CommandControl::new_());

  // What a deployment that an earlier run did not outlive left half done goes
  // before the command link can start another one.
  co_await parts::deploy::bundle::sweep_stale_staging();

  // 5. Start the command-and-control tasks.
  co_await command_control->initialize(connection_mode, refresh_program_logs);

  // 6.
  ZLOG_INFO(TARGET, "Agent version {}", parts::constants::AGENT_VERSION);

  // 7. The asset directory, then the uploads an earlier run left behind.
  if (co_await parts::assets::ensure_assets_dir()) co_await parts::assets::sweep_stale_uploads();

  // 8. The web server on every IPv4 interface at the configured port.
  auto http_port = parts::config::AgentConfig::new_().get_http_port();
  auto web = std::make_shared<web_server::WebServer>(
      asio::ip::tcp::endpoint(asio::ip::address_v4::any(), http_port), connection_mode);

  // 9. Its task, detached.
  platform::spawn_task("web server", web_server::WebServer::start(web));

  // 10. The remote-access tunnel, detached.
  auto tunnel = parts::tellary::tellary_tunnel_task(connection_mode);
  platform::spawn_task("tellary tunnel", std::move(tunnel));
}

void start_main_runtime() {
  // A peer that closes a socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // One malloc arena per worker thread costs more resident memory than the
  // agent's light allocation traffic gains from it.
  ::mallopt(M_ARENA_MAX, 2);
  // Large buffers (tunnelled bodies and frames) get pages of their own that go
  // back to the system when freed; left to itself, glibc raises this threshold
  // after the first large free and later ones stay resident in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  try {
    platform::start_workers();
    asio::co_spawn(platform::runtime(), async_main(), asio::use_future).get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not start the agent runtime: %s\n", e.what());
    std::_Exit(1);
  }
  // Keep-alive: the workers carry every task from here on.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

namespace {

// The first arguments the parser is given at all: the commands, their
// aliases and the help flags.
bool names_command_or_help(std::string_view first) {
  for (std::string_view known : {"start", "s", "version", "v", "-h", "--help"}) {
    if (first == known) return true;
  }
  return false;
}

}  // namespace

int run_command_line(int argc, char** argv) {
  // A first argument that names no command starts the agent, whatever follows
  // it: "-x version" and "-- version" included.
  if (argc > 1 && !names_command_or_help(argv[1])) start_main_runtime();
  CLI::App app{"Remote management agent for the Zembrik service", "Zembrik Agent"};
  // The first argument that names no command, and everything after it, is left
  // alone: the agent then starts as if no argument had been given.
  app.prefix_command();
  auto* start = app.add_subcommand("start", "Starts the agent")->alias("s");
  auto* version = app.add_subcommand("version", "Returns the current version")->alias("v");
  start->prefix_command();
  version->prefix_command();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (version->parsed()) {
    get_version();
    return 0;
  }
  start_main_runtime();
}

}  // namespace korvane
