#pragma once
// The agent's one multi-threaded runtime: an io_context run by a pool of
// worker threads, a small pool for blocking work, and the helpers that start
// detached tasks and move blocking calls off the workers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <string_view>
#include <type_traits>

namespace korvane::platform {

namespace asio = boost::asio;

// The process-wide runtime. Created on first use; `start_workers` runs it.
asio::io_context& runtime();
asio::any_io_executor runtime_executor();

// Starts the worker threads (one per core, at least two). Returns at once.
void start_workers();

// The pool that carries blocking sections (process spawn and wait, fsync-heavy
// writes, archive extraction). Two threads are enough for an agent.
asio::thread_pool& blocking_pool();

// Starts a detached task on the runtime. An exception that escapes the task is
// logged with the task's name and ends that task alone.
void spawn_task(std::string name, asio::awaitable<void> task);

// Runs one pass of a loop that must run for the life of the process. An
// exception that escapes the pass is logged at error level with the loop's
// name, so that the loop can take its own pause and go on: one bad pass never
// ends the loop. False when the pass failed.
asio::awaitable<bool> run_pass(std::string_view loop, asio::awaitable<void> pass);

// Runs `f` on the blocking pool and resumes the caller on its own executor with
// the result (or the exception) of `f`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  // Named on purpose: g++ 12 destroys a capturing lambda twice when it is a
  // temporary inside a co_await expression.
  auto body = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(blocking_pool(), std::move(body), asio::use_awaitable);
}

// Suspends the calling coroutine for `ms` milliseconds.
asio::awaitable<void> sleep_for_ms(long ms);

}  // namespace korvane::platform
