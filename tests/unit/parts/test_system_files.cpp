#include "parts/system_info.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

using namespace korvane;
using korvane::test::read_file;
using korvane::test::run;
using korvane::test::ScratchDir;
using korvane::test::write_file;

TEST(AtomicWrite, ReplacesWithExactModeAndLeavesNoTemp) {
  ScratchDir dir;
  write_file("f", "old");
  ::umask(022);
  ASSERT_FALSE(platform::atomic_write("f", "new content", 0660));
  EXPECT_EQ(read_file("f"), "new content");
  struct stat st {};
  ::stat("f", &st);
  EXPECT_EQ(st.st_mode & 07777, 0660u);  // not narrowed by the umask
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(".")) ++n;
  EXPECT_EQ(n, 1);
}

TEST(AtomicWrite, FailureLeavesTheTargetAlone) {
  ScratchDir dir;
  write_file("target", "keep");
  // The target's directory does not exist: nothing may be created anywhere.
  EXPECT_TRUE(platform::atomic_write("missing/target", "x", 0600));
  // The target is a directory: the rename fails and the temp file is removed.
  std::filesystem::create_directory("adir");
  EXPECT_TRUE(platform::atomic_write("adir", "x", 0600));
  EXPECT_EQ(read_file("target"), "keep");
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(".")) ++n;
  EXPECT_EQ(n, 2);
}

TEST(Process, CapturesOutputAndStatusAndInheritsNoDescriptors) {
  auto out = platform::run_process({"sh", "-c", "echo out; echo err >&2; ls /proc/self/fd; exit 3"},
                                   {.capture_stderr = true});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->exit_status, 3);
  EXPECT_EQ(out->stderr_text, "err\n");
  // stdout: "out" then the child's descriptors: 0, 1, 2 and the one ls opens.
  EXPECT_EQ(out->stdout_text.substr(0, 4), "out\n");
  std::istringstream fds(out->stdout_text.substr(4));
  int count = 0;
  for (std::string fd; fds >> fd;) ++count;
  EXPECT_LE(count, 4);
}

// Apart from the test above: under qemu-user a failed exec in posix_spawn
// shows as exit status 127, not as an error (see scripts/test-all).
TEST(Process, MissingProgramIsAnError) {
  auto missing = platform::run_process({"no-such-program-zembrik"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::Error::Kind::Io);
  EXPECT_EQ(missing.error().text, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto out = platform::run_process(
      {"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy >&2; i=$((i+1)); done"},
      {.capture_stderr = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text.size(), 3000u * 32);
  EXPECT_EQ(out->stderr_text.size(), 3000u * 31);
}

TEST(SystemInfo, KernelConfigByTrimmedRelease) {
  ScratchDir dir;
  write_file("boot/config-6.1.0-rpi7", "CONFIG_X=y\n");
  auto found = parts::system_info::get_kernel_config("6.1.0-rpi7\n", "boot");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "CONFIG_X=y\n");

  auto missing = parts::system_info::get_kernel_config("0.0.0", "boot");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "Kernel config not found");

  write_file("boot/config-bad", std::string("\xff\xfe", 2));
  EXPECT_FALSE(parts::system_info::get_kernel_config("bad", "boot").ok());
}

TEST(SystemInfo, UnameOutputUntrimmed) {
  auto info = run(parts::system_info::get_uname_info());
  ASSERT_TRUE(info.ok());
  auto [all, release] = *info;
  EXPECT_EQ(all.back(), '\n');
  EXPECT_EQ(release.back(), '\n');
  EXPECT_NE(all.find(release.substr(0, release.size() - 1)), std::string::npos);
}

// Apart from the test above, for the reason of Process.MissingProgramIsAnError.
TEST(SystemInfo, MissingUnameIsAnError) {
  ScratchDir dir;  // an empty directory as the whole search path
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  auto none = run(parts::system_info::get_uname_info());
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(none.ok());
}
