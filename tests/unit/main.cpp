#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // The runtime's worker threads are alive in this process: death tests must
  // re-execute the binary instead of forking it with dozens of threads. Set
  // here, not from a static initialiser, which may run before gtest's own
  // flag is constructed and be overwritten by it. A command-line choice still
  // wins, and so does GTEST_DEATH_TEST_STYLE: the armhf run under qemu-user
  // sets it to "fast", since an emulated process cannot execute an ARM binary
  // itself (no binfmt handler).
  if (!std::getenv("GTEST_DEATH_TEST_STYLE")) GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
