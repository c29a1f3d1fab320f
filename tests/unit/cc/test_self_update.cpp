/*
 * Checks self-update helpers and the process runner by their real effects. Quoted text and the
 * generated script go through bash, while files and directories are made in a scratch directory
 * and then inspected with lstat. The tables of cases put something at the target path first, call
 * the helper, check the result and clear the path for the next case. Child processes go through
 * one wrapper, which turns a failure to run into a test failure but leaves exit status and signal
 * for the test to judge.
 */
#include "parts/cc/self_update.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

using namespace korvane;
namespace pc = korvane::parts::cc::program_control;

namespace {

// A failed run is recorded and replaced by an empty output, so callers can read the fields without
// checking. A nonzero exit status is not a failure here.
platform::ProcessOutput run(const std::vector<std::string>& argv, platform::ProcessOptions options = {}) {
  auto out = platform::run_process(argv, options);
  EXPECT_TRUE(out) << out.error().text;
  return out ? *out : platform::ProcessOutput{};
}

// Uses lstat so that a symbolic link reports its own type; with stat, a link left in place would
// pass for the file it points to.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode;
}

}  // namespace

TEST(SelfUpdate, ShellQuoteSurvivesTheShellUnchanged) {
  const char* cases[] = {"https://updates.example", "", "it's", "''", "$(touch x) `id` ;&|<>*?[a] ~ \\ \"q\"",
                         "line\nbreak", "{{UPGRADE_CHECK_HOST}}"};
  for (const char* text : cases) {
    // printf %s adds no newline, so stdout must equal the input exactly. A word split by the shell
    // would lose its spaces, since printf repeats the format for each argument.
    auto out = run({"bash", "-c", "printf %s " + pc::shell_quote(text)});
    EXPECT_EQ(out.stdout_text, text);
  }
}

TEST(SelfUpdate, ScriptTextHasEveryPlaceholderFilledAsOneWord) {
  auto text = pc::update_script_text("https://u.example", "/opt/x y/agent/agent", "/run/it's.lock");
  // Searching backwards from position 0 can match only at the very start.
  EXPECT_EQ(text.rfind("#!/bin/bash\n", 0), 0u);
  EXPECT_EQ(text.find("{{"), std::string::npos);
  EXPECT_NE(text.find("\nUPGRADE_CHECK_HOST='https://u.example'\n"), std::string::npos);
  EXPECT_NE(text.find("\nAGENT_PATH='/opt/x y/agent/agent'\n"), std::string::npos);
  // A single quote cannot be escaped inside single quotes, so the quoted word is closed, an
  // escaped quote is added and a new quoted word is opened.
  EXPECT_NE(text.find("\nLOCK_FILE='/run/it'\\''s.lock'\n"), std::string::npos);
  // The script is valid bash.
  test::ScratchDir dir;
  test::write_file(dir.path() / "s.sh", text);
  // bash -n only parses, so the update script is not run by the test.
  EXPECT_EQ(run({"bash", "-n", (dir.path() / "s.sh").string()}).exit_status, 0);
}

TEST(SelfUpdate, WritesANewPrivateFileWhateverWasThere) {
  test::ScratchDir dir;
  auto victim = dir.path() / "victim";
  test::write_file(victim, "keep");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> before;
  } cases[] = {
      {"nothing", [](const std::filesystem::path&) {}},
      {"an old script",
       [](const std::filesystem::path& p) {
         // The old text is 23 bytes and the new one 3, so overwriting without truncation would
         // leave a visible tail. The 0755 mode likewise shows whether old permissions survive.
         test::write_file(p, "old old old old old old");
         std::filesystem::permissions(p, std::filesystem::perms(0755));
       }},
      {"a link to someone else's file",
       [&victim](const std::filesystem::path& p) { std::filesystem::create_symlink(victim, p); }},
      {"a dangling link", [&dir](const std::filesystem::path& p) {
         std::filesystem::create_symlink(dir.path() / "nowhere", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "script.sh";
    c.before(path);
    auto written = pc::write_new_private_file(path.string(), "new");
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(S_ISREG(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0600u);
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(test::read_file(victim), "keep");
    // Opening a dangling link with plain O_CREAT would create its target, which this would reveal.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
    // Removes a link itself and not its target, so the victim stays for the later cases.
    std::filesystem::remove(path);
  }
  auto missing = pc::write_new_private_file((dir.path() / "no-dir" / "script.sh").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(SelfUpdate, ScriptDirectoryIsOnlyTheAgents) {
  test::ScratchDir dir;
  auto made = dir.path() / "update";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> before;
    std::string error;  // empty: usable
  } cases[] = {
      {"nothing there", [](const std::filesystem::path&) {}, ""},
      {"made before", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, ""},
      {"a file", [](const std::filesystem::path& p) { test::write_file(p, ""); }, "Not a directory"},
      {"a link to a directory",
       [&dir](const std::filesystem::path& p) {
         std::filesystem::create_directory(dir.path() / "elsewhere");
         std::filesystem::create_directory_symlink(dir.path() / "elsewhere", p);
       },
       "Not a directory"},
      {"a directory others may write to",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         // Set separately because the mode given at creation is reduced by the umask.
         std::filesystem::permissions(p, std::filesystem::perms(0777));
       },
       made.string() + " is writable by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(made);
    auto ready = pc::make_private_dir(made.string());
    if (c.error.empty()) {
      ASSERT_TRUE(ready) << ready.error().text;
      EXPECT_TRUE(S_ISDIR(mode_of(made)));
      // Only the write bits of group and others are tested, since this also covers a directory
      // made beforehand; the exact 0700 is checked below for a new one.
      EXPECT_EQ(mode_of(made) & 022, 0u);
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().text, c.error);
    }
    // remove_all deletes a link without entering the directory behind it.
    std::filesystem::remove_all(made);
  }
  // Created with no access for anyone but the agent.
  ASSERT_TRUE(pc::make_private_dir(made.string()));
  EXPECT_EQ(mode_of(made) & 07777, 0700u);
  // Only its own directory is made: the state root must be there.
  auto missing = pc::make_private_dir((dir.path() / "no-root" / "update").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(SelfUpdate, UnitName) {
  EXPECT_EQ(pc::self_update_unit_name(4242, 1765000000123), "zembrik-auto-update-4242-1765000000123");
  EXPECT_EQ(pc::self_update_unit_name(1, 0), "zembrik-auto-update-1-0");
}

TEST(Process, ExitStatusTextAndTimeLimit) {
  EXPECT_EQ(platform::exit_status_text(run({"sh", "-c", "exit 3"})), "exit status: 3");
  EXPECT_EQ(platform::exit_status_text(run({"true"})), "exit status: 0");
  // $$ is the shell's own process id, so the shell ends by a signal and has no exit status of its
  // own.
  auto killed = run({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.signal, 9);
  EXPECT_EQ(platform::exit_status_text(killed), "signal: 9 (SIGKILL)");

  // A child that outlives its limit is killed, also while a grandchild keeps
  // its output pipe open.
  platform::ProcessOptions limited;
  limited.capture_stderr = true;
  limited.time_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits stdout. A runner that killed only the shell and then waited for
  // the pipe to close would need about 4 seconds and miss the 3-second bound below.
  auto slow = run({"sh", "-c", "echo started; sleep 4 & sleep 4"}, limited);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.signal, 9);
  EXPECT_EQ(slow.stdout_text, "started\n");
  EXPECT_LT(took, std::chrono::seconds(3));

  // The same options with a child that ends in time: the limit must leave the result alone and the
  // two streams must stay apart.
  auto quick = run({"sh", "-c", "echo out; echo err >&2"}, limited);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_status, 0);
  EXPECT_EQ(quick.stdout_text, "out\n");
  EXPECT_EQ(quick.stderr_text, "err\n");
}
