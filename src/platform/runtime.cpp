#include "platform/runtime.hpp"

#include "platform/logging.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace korvane::platform {

namespace {
constexpr logging::Target TARGET{"korvane"};
}

asio::io_context& runtime() {
  // Never destroyed: worker threads may still run when the process exits.
  static auto* ctx = new asio::io_context();
  return *ctx;
}

asio::any_io_executor runtime_executor() { return runtime().get_executor(); }

void start_workers() {
  static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(
      runtime().get_executor());
  (void)guard;
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    std::thread([] { runtime().run(); }).detach();
  }
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

void spawn_task(std::string name, asio::awaitable<void> task) {
  asio::co_spawn(runtime(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ZLOG_ERROR(TARGET, "Task {} ended with an error: {}", name, ex.what());
    } catch (...) {
      ZLOG_ERROR(TARGET, "Task {} ended with an unknown error", name);
    }
  });
}

asio::awaitable<bool> run_pass(std::string_view loop, asio::awaitable<void> pass) {
  try {
    co_await std::move(pass);
    co_return true;
  } catch (const std::exception& ex) {
    ZLOG_ERROR(TARGET, "A pass of the {} failed: {}", loop, ex.what());
  } catch (...) {
    ZLOG_ERROR(TARGET, "A pass of the {} failed with an unknown error", loop);
  }
  co_return false;
}

asio::awaitable<void> sleep_for_ms(long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvane::platform
