/*
 * The tests write a YAML file at the relative path config/default.yml, load it through
 * AgentConfig::new_() and check the getters, the rewrite done by set_device_name and the fatal
 * exits. Each test creates its ScratchDir before it touches that path. A handle is a snapshot, so
 * a changed file is seen only through a new handle. Cases that end the process run inside
 * EXPECT_EXIT, which checks the exit status and the text on stderr from a child process.
 */
#include "parts/config.hpp"
#include "platform/logging.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

using korvane::parts::config::AgentConfig;
using korvane::test::read_file;
using korvane::test::ScratchDir;
using korvane::test::write_file;

namespace {

// The mode is set by a separate chmod because, unlike the mode given when a file is created, it is
// not reduced by the umask. The mode tests need the exact bits.
void write_config(const std::string& text, mode_t mode = 0600) {
  write_file("config/default.yml", text);
  ::chmod("config/default.yml", mode);
}

mode_t mode_of(const char* path) {
  // Zero-initialised, so a failed stat yields mode 0 and the caller's comparison fails instead of
  // reading garbage.
  struct stat st {};
  ::stat(path, &st);
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

}  // namespace

// Ports 1 to 65535 are taken as written. Anything else, including a missing key, a list or a
// fraction, falls back to 8523 without an error. The row 65536 shows that the value is
// range-checked and not cut down to 16 bits, which would give 0.
TEST(AgentConfig, HttpPortTable) {
  ScratchDir dir;
  struct Case {
    const char* line;
    std::uint16_t want;
  } cases[] = {
      {"http_port: 8080\n", 8080}, {"http_port: 65535\n", 65535}, {"http_port: 1\n", 1},
      {"http_port: 0\n", 8523},    {"http_port: -5\n", 8523},     {"http_port: 65536\n", 8523},
      {"http_port: abc\n", 8523},  {"", 8523},                    {"http_port: [1]\n", 8523},
      {"http_port: 80.5\n", 8523},
  };
  for (const auto& c : cases) {
    write_config(std::string("agent_id: a\nagent_secret: s\n") + c.line);
    EXPECT_EQ(AgentConfig::new_().get_http_port(), c.want) << c.line;
  }
}

TEST(AgentConfig, GettersReadTheSnapshot) {
  ScratchDir dir;
  // An id that is present but empty is returned as it is; only a missing key is fatal, as the
  // death tests below show.
  write_config("agent_id: ''\nagent_secret: 's'\n");
  auto cfg = AgentConfig::new_();
  EXPECT_EQ(cfg.get_agent_id(), "");
  EXPECT_EQ(cfg.get_agent_secret(), "s");
  EXPECT_FALSE(cfg.get_device_name().has_value());
  write_config("agent_id: other\nagent_secret: s\ndevice_name: later\n");
  EXPECT_EQ(cfg.get_agent_id(), "");  // a handle never reads the file again
  EXPECT_EQ(AgentConfig::new_().get_device_name(), "later");
}

TEST(AgentConfigDeath, MissingOrBrokenFileIsFatal) {
  ScratchDir dir;
  // No file has been written yet, so this is the missing-file case. Logging is initialised inside
  // the statement because the expected text has to be printed by the child.
  EXPECT_EXIT(
      {
        korvane::logging::init(korvane::logging::Level::Error);
        AgentConfig::new_();
      },
      testing::ExitedWithCode(1),
      "ERROR: Error: ZBK-E10007 - The configuration YAML file is malformed or missing\\.");
  // The list is never closed, which is a YAML syntax error and not merely a wrong value.
  write_config("agent_id: [oops\n");
  EXPECT_EXIT(
      {
        korvane::logging::init(korvane::logging::Level::Error);
        AgentConfig::new_();
      },
      testing::ExitedWithCode(1), "ZBK-E10007");
}

TEST(AgentConfigDeath, MissingIdentityKeysAreFatalAtTheGetter) {
  ScratchDir dir;
  write_config("agent_secret: s\n");
  auto cfg = AgentConfig::new_();  // not fatal yet
  EXPECT_EXIT(
      {
        korvane::logging::init(korvane::logging::Level::Error);
        cfg.get_agent_id();
      },
      testing::ExitedWithCode(1),
      "Error: ZBK-E10008 - The configuration YAML file is missing the agent ID key\\.");
  // The key exists here but holds a mapping. The getter treats that like a missing key and reports
  // the same error.
  write_config("agent_id: a\nagent_secret: {nested: 1}\n");
  auto cfg2 = AgentConfig::new_();
  EXPECT_EXIT(
      {
        korvane::logging::init(korvane::logging::Level::Error);
        cfg2.get_agent_secret();
      },
      testing::ExitedWithCode(1),
      "Error: ZBK-E10009 - The configuration YAML file is missing the Agent secret key\\.");
}

TEST(AgentConfig, SetDeviceNameKeepsOtherKeysTypesAndMode) {
  ScratchDir dir;
  write_config(
      "# a comment\n"
      "agent_id: '123'\n"
      "agent_secret: s\n"
      "http_port: 8080\n"
      "site: north\n"
      "ratio: 1.5\n"
      "flag: true\n"
      "quoted_flag: \"true\"\n"
      "nested: {a: [1, two]}\n",
      0640);
  // Setting the name rewrites the whole file, so everything else in it must survive the round
  // trip: unknown keys, nested values, scalar types and permissions.
  auto cfg = AgentConfig::new_();
  cfg.set_device_name("Line 3");
  EXPECT_FALSE(cfg.get_device_name().has_value());  // the old handle keeps its values

  auto fresh = AgentConfig::new_();
  EXPECT_EQ(fresh.get_device_name(), "Line 3");
  EXPECT_EQ(fresh.get_agent_id(), "123");
  EXPECT_EQ(fresh.get_http_port(), 8080);
  // 0640 differs from the helper's default of 0600, so a rewrite that applied a fixed private mode
  // would be noticed.
  EXPECT_EQ(mode_of("config/default.yml"), 0640u);

  YAML::Node root = YAML::LoadFile("config/default.yml");
  EXPECT_EQ(root["site"].as<std::string>(), "north");
  EXPECT_EQ(root["nested"]["a"][1].as<std::string>(), "two");
  EXPECT_EQ(root["flag"].as<bool>(), true);
  EXPECT_DOUBLE_EQ(root["ratio"].as<double>(), 1.5);
  // Texts that look like numbers or booleans stay texts.
  EXPECT_EQ(root["agent_id"].Tag(), "!");
  // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?". The tag thus shows whether the
  // quotes survived, which reading the value as a string would not.
  EXPECT_EQ(root["quoted_flag"].Tag(), "!");
  EXPECT_NE(root["http_port"].Tag(), "!");
  // yaml-cpp drops comments when it parses, so their loss is expected here.
  EXPECT_EQ(read_file("config/default.yml").find("# a comment"), std::string::npos);
}

TEST(AgentConfig, SetDeviceNameCannotInjectKeys) {
  ScratchDir dir;
  write_config("agent_id: a\nagent_secret: s\n");
  // The first names would break out of their line or quotes if pasted in raw. "12345", "null" and
  // the empty string would change type if left unquoted, and " #" would start a comment.
  const std::string names[] = {
      "x\nagent_id: evil",
      "x: y",
      "evil\"\nagent_secret: stolen",
      "- list",
      "12345",
      "null",
      "",
      "Grüße, 設備 #1",
  };
  for (const auto& name : names) {
    // The file is not reset between names, so each rewrite starts from the output of the one
    // before.
    AgentConfig::new_().set_device_name(name);
    auto fresh = AgentConfig::new_();
    EXPECT_EQ(fresh.get_device_name(), name);
    EXPECT_EQ(fresh.get_agent_id(), "a");
    EXPECT_EQ(fresh.get_agent_secret(), "s");
    YAML::Node root = YAML::LoadFile("config/default.yml");
    // agent_id, agent_secret and device_name make three; a name that spilled into a key of its own
    // would make four.
    EXPECT_EQ(root.size(), 3u) << name;
  }
}

TEST(AgentConfigDeath, FailedRewriteLeavesTheOldFile) {
  ScratchDir dir;
  const std::string original = "agent_id: a\nagent_secret: s\n";
  write_config(original);
  auto cfg = AgentConfig::new_();
  // The name alone is 100000 bytes against a limit of 4096. SIGXFSZ must be ignored first, since
  // by default it kills the process, whereas an ignored signal lets write return an error that the
  // code can report. Both settings are made inside the statement so that they stay in the child.
  EXPECT_EXIT(
      {
        korvane::logging::init(korvane::logging::Level::Error);
        // A file-size limit makes the write of the new file fail part-way.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = 4096;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        cfg.set_device_name(std::string(100000, 'n'));
      },
      testing::ExitedWithCode(1),
      "Error: ZBK-E10007 - Failed to write updated config to file");
  EXPECT_EQ(read_file("config/default.yml"), original);
  // The temporary file is gone too.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("config")) ++entries;
  EXPECT_EQ(entries, 1);
}
