#include "platform/runtime.hpp"

#include "platform/logging.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace korvane::platform {

namespace {

constexpr logging::Target TARGET{"korvane"};

// The agent waits on sockets, timers and the blocking pool; its handlers are
// short. Every hand-off to an idle worker costs a futex wake and a context
// switch, which with a worker per core cost more than the work handed over
// (log forwarding at 2000 lines/s: about a fifth less CPU with two workers
// than with eight).
constexpr unsigned kWorkers = 2;

// The scheduler's single-thread hint keeps locking on (any thread may still
// post, and both workers run the same queue safely), but a handler posted from
// a worker stays on that worker's own queue instead of waking the other one,
// and the other is woken only by work from outside the runtime: a finished
// blocking job, the main thread, a signal. At 20 programs x 100 lines/s that
// removed nine tenths of the futex calls and a fifth of the agent's CPU. The
// price: while one handler runs long, what it queued waits for it, as with a
// single worker; the second still takes the blocking pool's completions.
constexpr int kConcurrencyHint = 1;

struct Runtime {
  asio::io_context context{kConcurrencyHint};
  // Keeps the workers' run() going while no task is queued.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

Runtime& state() {
  // Never destroyed: worker threads may still run when the process exits.
  // Held here rather than by a pointer nobody reads, which the optimiser may
  // drop and a leak checker then reports.
  static auto* rt = new Runtime();
  return *rt;
}

}  // namespace

asio::io_context& runtime() { return state().context; }

asio::any_io_executor runtime_executor() { return runtime().get_executor(); }

void start_workers() {
  // Once per process: a second work guard swapped in for the first would let
  // the count of work reach zero for a moment and stop the runtime for good.
  static std::once_flag started;
  std::call_once(started, [] {
    state().work.emplace(runtime().get_executor());
    for (unsigned i = 0; i < kWorkers; ++i) {
      std::thread([] { runtime().run(); }).detach();
    }
  });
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
