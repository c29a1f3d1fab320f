#pragma once
// The agent's one multi-threaded runtime: an io_context run by a pool of
// worker threads, a small pool for blocking work, and the helpers that start
// detached tasks and move work onto another executor (a strand, the blocking
// pool).
//
// g++ 12 and coroutines: a capturing lambda (or a std::function made from one)
// or a brace-initialised aggregate that is a temporary inside a co_await
// expression is destroyed twice, and so is a conditional expression with a
// co_await in each branch. Such values are always named first, and such
// conditionals are written as `if`, everywhere in the agent.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane::platform {

namespace asio = boost::asio;

// The process-wide runtime. Created on first use; `start_workers` runs it.
asio::io_context& runtime();
asio::any_io_executor runtime_executor();

// Starts the worker threads (two, whatever the number of cores). Returns at
// once.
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

namespace detail {
// co_spawn hands a result back only through a default-constructible value.
template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on `executor` (a strand: everything on one connection, its timers
// included, then runs there one at a time) and resumes the caller on its own
// executor with the task's result, or its exception.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor executor, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  } else {
    auto held = detail::held(std::move(task));
    auto result = co_await asio::co_spawn(executor, std::move(held), asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with
// the result (or the exception) of `f`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto body = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await run_on(blocking_pool().get_executor(), body());
}

// Suspends the calling coroutine for `ms` milliseconds.
asio::awaitable<void> sleep_for_ms(long ms);

}  // namespace korvane::platform
