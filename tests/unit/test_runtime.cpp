#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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

  EXPECT_EQ(ran, 5);
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_NE(log.find("ERROR: A pass of the test loop failed: injected failure\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: A pass of the test loop failed with an unknown error\n"), std::string::npos) << log;
}

}  // namespace
