/*
 * Adapts the shared channel manager to the interface through which a deployment refreshes channels
 * and sends log lines. Callers get the adapter only as its base type. Both operations go through
 * the same manager handle, and each turns the manager's failure into the deployment's own Status.
 */
#include "parts/cc/deployment_channels.hpp"

#include "parts/logs/program_logs.hpp"

namespace korvane::parts::cc {

namespace {

using deploy::service::Status;

class ManagedChannels final : public deploy::service::DeploymentChannels {
 public:
  explicit ManagedChannels(channel_manager::manager::SharedChannelManager manager) : manager_(std::move(manager)) {}

  boost::asio::awaitable<Status<>> refresh_channels(
      const cc_global::RefreshProgramLogsHandle& refresh_program_logs) override {
    // The lock covers the whole awaited update, so other users of the manager wait until it ends.
    auto locked = co_await manager_->lock();
    auto refreshed = co_await locked->update_managed_channels(refresh_program_logs);
    locked.unlock();
    if (!refreshed) co_return platform::Err<platform::Error>{std::move(refreshed.error())};
    co_return platform::Unit{};
  }

  boost::asio::awaitable<Status<>> send_program_log(const std::string& program_id,
                                                    const std::string& line) override {
    auto sent = co_await program_logs::send_log(manager_, program_id, line);
    // Whatever the cause, the failure becomes a Network error that keeps only its debug text.
    if (!sent) co_return platform::fail(platform::Error::Kind::Network, sent.error().debug());
    co_return platform::Unit{};
  }

 private:
  channel_manager::manager::SharedChannelManager manager_;
};

}  // namespace

std::shared_ptr<deploy::service::DeploymentChannels> deployment_channels(
    channel_manager::manager::SharedChannelManager channel_manager) {
  return std::make_shared<ManagedChannels>(std::move(channel_manager));
}

}  // namespace korvane::parts::cc
