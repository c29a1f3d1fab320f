// The unit-test rig and the runtime it starts: what every other suite relies on.
#include "test_support.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <string>

namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

template <class T>
boost::asio::awaitable<T> value() {
  co_return T{};
}

TEST(TestRig, DeathTestsReExecuteTheBinary) {
  // Forking a process whose worker threads hold locks can leave the child
  // stuck on them (ThreadSanitizer refuses outright); the rig re-executes,
  // except where the environment says otherwise (the emulated armhf run).
  const char* chosen = std::getenv("GTEST_DEATH_TEST_STYLE");
  EXPECT_EQ(GTEST_FLAG_GET(death_test_style), chosen ? chosen : "threadsafe");
}

TEST(Runtime, StartingTheWorkersAgainChangesNothing) {
  korvane::test::run(value<bool>());
  auto before = thread_count();
  korvane::platform::start_workers();
  EXPECT_EQ(thread_count(), before);
  EXPECT_TRUE(korvane::test::run(value<int>()) == 0);
}

TEST(TestRig, OneWorkerPoolForEveryResultType) {
  korvane::test::run(value<bool>());
  auto before = thread_count();
  korvane::test::run(value<long double>());
  korvane::test::run(value<std::string>());
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
