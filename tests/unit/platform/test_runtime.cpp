/*
 * Exercises two coroutine helpers of the runtime: `run_pass`, which turns a failed pass into a
 * logged error and a false result, and `run_on`, which awaits a coroutine on another executor and
 * hands back its value or exception. The first is driven by a small loop over a table of failure
 * kinds with standard error captured, the second by a strand made from the caller's own executor.
 */
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace korvane;
namespace asio = boost::asio;

namespace {

// A pass that fails in the way the table says (or not at all).
asio::awaitable<void> pass(int kind, int& ran) {
  co_await platform::sleep_for_ms(1);
  ++ran;
  if (kind == 1) throw std::runtime_error("injected failure");
  if (kind == 2) throw 42;
}

// A loop over the table, as the agent's long-running loops are written.
asio::awaitable<std::vector<bool>> loop(std::vector<int> kinds, int& ran) {
  std::vector<bool> results;
  for (int kind : kinds) {
    // Calling `pass` only creates the awaitable; its body starts once it is awaited, so the throw
    // happens under `run_pass`.
    auto one = pass(kind, ran);
    results.push_back(co_await platform::run_pass("test loop", std::move(one)));
  }
  co_return results;
}

TEST(Runtime, AFailedPassIsLoggedWithTheLoopsNameAndTheLoopGoesOn) {
  logging::init(logging::Level::Info);
  ::testing::internal::CaptureStderr();
  int ran = 0;
  auto results = test::run(loop({0, 1, 0, 2, 0}, ran));
  std::string log = ::testing::internal::GetCapturedStderr();
  logging::init(logging::Level::Off);

  // `ran` goes up before the throw, so the two failing passes count too.
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_NE(log.find("ERROR: A pass of the test loop failed: injected failure\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: A pass of the test loop failed with an unknown error\n"), std::string::npos) << log;
}

// A value without a default constructor, which co_spawn alone cannot carry.
struct Token {
  explicit Token(int v) : value(v) {}
  int value;
};

TEST(Runtime, RunOnHopsToTheExecutorAndBackWithTheResultOrTheException) {
  auto outcome = test::run([]() -> asio::awaitable<std::pair<int, std::string>> {
    auto home = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(home);
    auto on_strand = [](asio::strand<asio::any_io_executor> s) -> asio::awaitable<Token> {
      EXPECT_TRUE(s.running_in_this_thread());
      co_return Token(7);
    };
    auto token = co_await platform::run_on(strand, on_strand(strand));
    auto failing = []() -> asio::awaitable<Token> {
      throw std::runtime_error("from the strand");
      // Never reached, but a co_return makes the lambda a coroutine; without it the exception
      // would leave the call itself, before `run_on` had anything to run.
      co_return Token(0);
    };
    std::string caught;
    try {
      co_await platform::run_on(strand, failing());
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    co_return std::make_pair(token.value, caught);
  }());
  EXPECT_EQ(outcome.first, 7);
  EXPECT_EQ(outcome.second, "from the strand");
}

}  // namespace
