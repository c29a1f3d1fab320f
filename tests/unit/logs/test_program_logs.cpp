/*
 * Tests the position record that each program keeps as a JSON file under the state root, and the
 * frames built from container log lines. The record tests drive load, save, modify and update on
 * files in a scratch directory, then compare bytes and modes, since an update returns nothing to
 * its caller. A position is text holding microseconds since 1970: update_log_position stores it
 * one minute before the line's time, and is_log_after_last_timestamp compares line times with such
 * a value. The frame tests hold create_payload and prepare_line to what the JSON library would
 * produce.
 */
#include "parts/logs/program_logs.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace pl = korvane::parts::cc::program_logs;
namespace fs = std::filesystem;
using korvane::test::read_file;
using korvane::test::run;
using korvane::test::ScratchDir;
using korvane::test::write_file;
using pl::LogPositions;

namespace {

// Compared byte for byte with files and with to_json, so key order, the compact form and the lack
// of a final newline are all part of what is tested.
constexpr const char* DEFAULT_FILE = R"({"last_position":{},"refresh_tailing":false})";

// Every test runs in a scratch working directory, which holds the relative
// state root of the test build.
class ProgramLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A relative root resolves inside the scratch directory. An absolute one would lead these
    // tests to write and delete in a place shared with other programs, hence the skip before
    // anything is created.
    if (fs::path(korvane::platform::endpoints::STATE_DIR).is_absolute()) {
      GTEST_SKIP() << "state root " << korvane::platform::endpoints::STATE_DIR
                   << " is absolute; configure with -DZEMBRIK_STATE_DIR=state to run these tests";
    }
    // A strict umask must not narrow the modes the files are given.
    old_umask_ = ::umask(077);
    scratch_ = std::make_unique<ScratchDir>();
  }
  void TearDown() override {
    scratch_.reset();
    ::umask(old_umask_);
  }

  // The path is relative, so it means the right file only while the scratch directory is the
  // working directory. The id is not checked here; the tests of bad ids go through the pl
  // functions instead.
  static fs::path file_of(const std::string& id) { return fs::path(pl::log_positions_dir()) / (id + ".json"); }
  // The exact text expected after an update of a file that ends up with one entry. The id and
  // timestamp are pasted in without escaping, so pass only values that need none.
  static std::string positions_file(const std::string& id, const std::string& ts, bool refresh) {
    return R"({"last_position":{")" + id + R"(":{"timestamp":")" + ts + R"("}},"refresh_tailing":)" +
           (refresh ? "true" : "false") + "}";
  }

  // Held by pointer so that it can be created after the skip check and the umask change, and
  // destroyed in TearDown before the umask is put back. It stays null in a skipped test.
  std::unique_ptr<ScratchDir> scratch_;
  // GoogleTest runs TearDown even when SetUp skipped, and then this initial value is what the
  // umask is set to.
  mode_t old_umask_ = 022;
};

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A failed stat
// gives 0, which matches none of the expected modes, so a missing file shows up as a failed
// comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Waits for the coroutine to finish. It yields no result, so a test can tell success from failure
// only by what the file holds afterwards.
void update(const std::string& id, const std::string& time) { run(pl::update_log_position(id, time)); }

}  // namespace

TEST_F(ProgramLogs, LoadOfMissingFileWritesTheDefaultRecord) {
  auto loaded = LogPositions::load("p1");
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_TRUE(loaded->last_position.empty());
  EXPECT_FALSE(loaded->refresh_tailing);
  EXPECT_EQ(read_file(file_of("p1")), DEFAULT_FILE);
  // Under the umask 077 set in SetUp, creating with these modes alone would leave 0700 and 0600.
  // Seeing 0750 and 0640 shows that the modes are set independently of the umask.
  EXPECT_EQ(mode_of(pl::log_positions_dir()), 0750u);
  EXPECT_EQ(mode_of(file_of("p1")), 0640u);
  EXPECT_EQ(LogPositions::new_().to_json(), DEFAULT_FILE);
}

// The 0750 mode is for a directory that the save has to create; one already there keeps what it
// was given. The file is treated differently: each save brings it to 0640.
TEST_F(ProgramLogs, ExistingDirectoryKeepsItsMode) {
  fs::create_directories(pl::log_positions_dir());
  ::chmod(pl::log_positions_dir().c_str(), 0700);
  ASSERT_TRUE(LogPositions::new_().save("p1"));
  EXPECT_EQ(mode_of(pl::log_positions_dir()), 0700u);
  // An older file with loose permissions is tightened by the next save.
  ::chmod(file_of("p1").c_str(), 0666);
  ASSERT_TRUE(LogPositions::new_().save("p1"));
  EXPECT_EQ(mode_of(file_of("p1")), 0640u);
}

// 10:00:00Z on that day is 1714557600 s after 1970. Less 60 s that is 1714557540, and the fraction
// .123456789 is cut to 123456, giving 1714557540123456. An offset is applied first: 10:00 at
// -00:30 is 10:30Z, which is stored as 10:29Z. In the flooring cases, 59.9999999 s less a minute
// is -100 ns, which floors to -1 where truncation would give 0.
TEST_F(ProgramLogs, UpdateStoresLineTimeMinusOneMinuteInMicroseconds) {
  struct Case {
    const char* time;
    const char* stored;
  } cases[] = {
      {"2024-05-01T10:00:00.123456789Z", "1714557540123456"},
      {"2024-05-01T12:00:00+02:00", "1714557540000000"},  // the offset is honoured
      {"2024-05-01T10:00:00-00:30", "1714559340000000"},
      {"1970-01-01T00:00:30Z", "-30000000"},
      // Below the microsecond the count is floored, also before 1970.
      {"1970-01-01T00:00:59.9999999Z", "-1"},
      {"1970-01-01T00:01:00.0000009Z", "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case means that the update starts from a missing file, so no entry of an
    // earlier case can appear in the expected text.
    std::string id = "prog-" + std::to_string(n++);
    update(id, c.time);
    EXPECT_EQ(read_file(file_of(id)), positions_file(id, c.stored, false)) << c.time;
    auto loaded = LogPositions::load(id);
    ASSERT_TRUE(loaded) << c.time;
    EXPECT_EQ(loaded->get_timestamp(id), c.stored);
    EXPECT_EQ(loaded->get_timestamp("other"), std::nullopt);
  }
}

// The times lack an offset, use a space for the T, or are no date at all. Since p3 gets a default
// file, the load happens before the time is judged; the save must then be left out, or the odd
// spacing and the key x would be lost.
TEST_F(ProgramLogs, UnparsableTimeChangesNothing) {
  // Unusual but readable content: a rewrite would show.
  const std::string existing = "{ \"refresh_tailing\": true, \"x\": [1],\n \"last_position\": {} }";
  for (const char* time : {"", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "yesterday"}) {
    // Written anew in each round, so a change made for one time is not blamed on the next.
    write_file(file_of("p1"), existing);
    update("p1", time);
    EXPECT_EQ(read_file(file_of("p1")), existing) << time;
  }
  // Even an unreadable file stays as it is.
  write_file(file_of("p2"), "{\"last_position\":{}}");
  update("p2", "");
  EXPECT_EQ(read_file(file_of("p2")), "{\"last_position\":{}}");
  // A missing file is created by the load that comes first, with nothing in it.
  update("p3", "");
  EXPECT_EQ(read_file(file_of("p3")), DEFAULT_FILE);
}

// An update of a file that cannot be parsed starts over from an empty record rather than giving
// up. All four inputs, whether readable or not, end as the same file: the new position and
// refresh_tailing false.
TEST_F(ProgramLogs, UpdateClearsRefreshTailingAndRepairsBrokenFiles) {
  struct Case {
    const char* before;
  } cases[] = {
      {R"({"last_position":{"p1":{"timestamp":"5"}},"refresh_tailing":true})"},
      {R"({"last_position":{"p1":{"timestamp":"5"}}})"},  // unreadable: no refresh_tailing
      {"not json"},
      {""},
  };
  for (const auto& c : cases) {
    write_file(file_of("p1"), c.before);
    update("p1", "2024-05-01T10:00:00Z");
    EXPECT_EQ(read_file(file_of("p1")), positions_file("p1", "1714557540000000", false)) << c.before;
  }
  // Shows that the second case above really is unreadable. Load reports the error and does not
  // fall back to the default; the repair belongs to the update.
  write_file(file_of("p1"), R"({"last_position":{"p1":{"timestamp":"5"}}})");
  EXPECT_FALSE(LogPositions::load("p1"));
}

TEST_F(ProgramLogs, FileFormatReading) {
  struct Case {
    const char* text;
    // What to_json gives after reading: compact, with last_position first and unknown keys gone.
    // Loading and saving a file therefore drops whatever the record does not know.
    const char* canonical;  // nullptr: unreadable
  } cases[] = {
      {R"({"last_position":{"a":{"timestamp":"1"}},"refresh_tailing":true})",
       R"({"last_position":{"a":{"timestamp":"1"}},"refresh_tailing":true})"},
      // Unknown keys are skipped at every level, whatever they hold, and may repeat.
      {R"({"v":2,"last_position":{"a":{"x":[1,{"timestamp":2}],"timestamp":"1","y":null}},)"
       R"("extra":{"last_position":1,"refresh_tailing":[]},"extra":"again","refresh_tailing":false})",
       R"({"last_position":{"a":{"timestamp":"1"}},"refresh_tailing":false})"},
      {" {\n \"refresh_tailing\" : false , \"last_position\" : { } } \n", DEFAULT_FILE},
      // A program id named twice: the later entry wins.
      {R"({"last_position":{"a":{"timestamp":"1"},"b":{"timestamp":"7"},"a":{"timestamp":"2"}},"refresh_tailing":false})",
       R"({"last_position":{"a":{"timestamp":"2"},"b":{"timestamp":"7"}},"refresh_tailing":false})"},
      // The record's own keys may not repeat.
      {R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":false})", nullptr},
      {R"({"last_position":{},"last_position":{},"refresh_tailing":false})", nullptr},
      {R"({"last_position":{"a":{"timestamp":"1","timestamp":"1"}},"refresh_tailing":false})", nullptr},
      // Required keys.
      {R"({"refresh_tailing":false})", nullptr},
      {R"({"last_position":{}})", nullptr},
      {R"({"last_position":{"a":{}},"refresh_tailing":false})", nullptr},
      {R"({"last_position":{"a":{"ts":"1"}},"refresh_tailing":false})", nullptr},
      // Types.
      {R"({"last_position":{},"refresh_tailing":"false"})", nullptr},
      {R"({"last_position":{},"refresh_tailing":0})", nullptr},
      {R"({"last_position":{},"refresh_tailing":null})", nullptr},
      {R"({"last_position":[],"refresh_tailing":false})", nullptr},
      {R"({"last_position":{"a":"1"},"refresh_tailing":false})", nullptr},
      {R"({"last_position":{"a":{"timestamp":1}},"refresh_tailing":false})", nullptr},
      {R"({"last_position":{"a":{"timestamp":{}}},"refresh_tailing":false})", nullptr},
      {"[]", nullptr},
      {"null", nullptr},
      // Not JSON.
      {"", nullptr},
      {R"({"last_position":{},"refresh_tailing":false)", nullptr},
      {R"({"last_position":{},"refresh_tailing":false}x)", nullptr},
      {"{\"last_position\":{\"\xff\":{\"timestamp\":\"1\"}},\"refresh_tailing\":false}", nullptr},
  };
  for (const auto& c : cases) {
    // Works on the text alone, so these cases need no file.
    auto parsed = LogPositions::from_json(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      // A failed parse has no record to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
    EXPECT_EQ(parsed->to_json(), c.canonical) << c.text;
  }
}

// A file that is not JSON, or names a record's key twice, fails to parse; one
// of the wrong shape is invalid. Reading the program's file keeps the kind.
TEST_F(ProgramLogs, FileFormatErrorKinds) {
  using Kind = korvane::platform::Error::Kind;
  // The second row is well-formed JSON but still counts as Parse, because a repeated key is caught
  // during parsing. A missing key or a number in place of a string is found in the finished
  // structure and is Invalid.
  const std::pair<std::string, Kind> cases[] = {
      {R"({"last_position":{},"refresh_tailing":false)", Kind::Parse},
      {R"({"last_position":{},"last_position":{},"refresh_tailing":false})", Kind::Parse},
      {R"({"last_position":{}})", Kind::Invalid},
      {R"({"last_position":{"a":{"timestamp":1}},"refresh_tailing":false})", Kind::Invalid},
  };
  for (const auto& [text, kind] : cases) {
    auto parsed = LogPositions::from_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, kind) << text << ": " << parsed.error().text;
    write_file(file_of("p1"), text);
    auto loaded = LogPositions::load("p1");
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().kind, kind) << text;
    // Load adds the path in front and passes on the parser's message unchanged, together with its
    // kind.
    EXPECT_EQ(loaded.error().text, "Cannot parse " + file_of("p1").string() + ": " + parsed.error().text);
  }
}

// Writing the default is right only when nothing is there. Any other read failure must come back
// as an error, since treating it as a missing file would put an empty record in place of something
// that exists.
TEST_F(ProgramLogs, OnlyAMissingFileIsReplacedByTheDefault) {
  // A directory where the file should be.
  fs::create_directories(file_of("p1"));
  EXPECT_FALSE(LogPositions::load("p1"));
  EXPECT_FALSE(LogPositions::new_().save("p1"));
  EXPECT_TRUE(fs::is_directory(file_of("p1")));
  update("p1", "2024-05-01T10:00:00Z");  // only logged
  EXPECT_TRUE(fs::is_directory(file_of("p1")));

  // A file where the directory should be.
  fs::remove_all(pl::log_positions_dir());
  // Now a parent of the path is a regular file, which the system reports as "Not a directory"
  // rather than as a missing file. The load must keep the two apart, return an Io error and leave
  // the obstacle alone.
  write_file(pl::log_positions_dir(), "in the way");
  auto loaded = LogPositions::load("p2");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().text.find("Not a directory"), std::string::npos) << loaded.error().text;
  EXPECT_EQ(loaded.error().kind, korvane::platform::Error::Kind::Io);
  EXPECT_EQ(read_file(pl::log_positions_dir()), "in the way");
}

// Covers the empty id, path separators, "..", a leading dot or dash, a space, and the name
// log_positions itself. Load, save, modify and update each have to refuse them, as the id becomes
// part of a file name.
TEST_F(ProgramLogs, InvalidProgramIdsNeverBecomeFiles) {
  for (const char* id : {"", "../p1", "a/b", "log_positions", ".hidden", "a..b", "-p", "p 1"}) {
    auto loaded = LogPositions::load(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().kind, korvane::platform::Error::Kind::Invalid) << id;
    EXPECT_FALSE(LogPositions::new_().save(id)) << id;
    // Set by the callback, to show that modify refuses the id before it hands out a record to
    // change.
    bool changed = false;
    auto change = [&changed](LogPositions&) { changed = true; };
    EXPECT_FALSE(run(pl::modify_log_positions(id, change))) << id;
    EXPECT_FALSE(changed) << id;
    update(id, "2024-05-01T10:00:00Z");
  }
  // Loading a valid id would have created the directory and a default file. That even the state
  // root is absent shows the ids were refused before the disk was touched.
  EXPECT_FALSE(fs::exists(korvane::platform::endpoints::STATE_DIR));
}

namespace {

// Increments the counter kept in the "count" entry; every odd writer also
// raises refresh_tailing. Any write made from a stale read loses a count.
boost::asio::awaitable<void> count_once(const std::string* id, int i) {
  // Works from the record it is handed and not from an earlier load, so the count is right only if
  // modify_log_positions reads, changes and saves as one step per program. The first writer finds
  // no entry and counts from 0.
  auto change = [i](LogPositions& record) {
    int count = std::stoi(record.get_timestamp("count").value_or("0"));
    record.set_position("count", std::to_string(count + 1));
    if (i % 2 == 1) record.refresh_tailing = true;
  };
  auto saved = co_await pl::modify_log_positions(*id, change);
  // The exception ends up in the future made by co_spawn, and get() throws it again in the test.
  // Without this a failed save would show only as a count that is too low.
  if (!saved) throw std::runtime_error(saved.error().text);
}

}  // namespace

TEST_F(ProgramLogs, ConcurrentWritersLoseNoUpdate) {
  // The coroutines hold a pointer to this string. Being static, it outlives them even if a get()
  // throws and the test function is left while others still run.
  static const std::string id = "p1";
  run([]() -> boost::asio::awaitable<void> { co_return; }());  // workers up
  constexpr int WRITERS = 200;
  std::vector<std::future<void>> done;
  // 200 counting writers, plus a position update after every fourth one, make 250 coroutines on
  // one file. The two kinds write different entries, so a save from a stale read by either would
  // undo the other's work.
  for (int i = 0; i < WRITERS; ++i) {
    done.push_back(boost::asio::co_spawn(korvane::platform::runtime(), count_once(&id, i),
                                         boost::asio::use_future));
    // Interleaved line positions must not roll the counter back either.
    if (i % 4 == 0) {
      done.push_back(boost::asio::co_spawn(korvane::platform::runtime(),
                                           pl::update_log_position(id, "2024-05-01T10:00:00Z"),
                                           boost::asio::use_future));
    }
  }
  // All writers must be finished before the file is read; get() also passes on their exceptions.
  for (auto& f : done) f.get();

  auto loaded = LogPositions::load(id);
  ASSERT_TRUE(loaded) << loaded.error().text;
  // Each writer adds exactly one, so one lost update would give 199 or less.
  EXPECT_EQ(loaded->get_timestamp("count"), std::to_string(WRITERS));
  EXPECT_EQ(loaded->get_timestamp(id), "1714557540000000");
  // Nothing but the file itself: no temporary left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(pl::log_positions_dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Uses no fixture, as nothing here touches the disk. The inner JSON carries createdAt as
// nanoseconds since 1970 in a signed 64-bit integer, with no minute taken off as for positions.
// The largest value, 9223372036854775807, is 2262-04-11T23:47:16.854775807Z; one nanosecond later
// the field becomes null and the frame is still built.
TEST(ProgramLogPayload, CreatePayload) {
  struct Case {
    std::string message;
    const char* time;
    std::string inner;
  } cases[] = {
      {"hello", "2024-05-01T10:00:00.123456789Z", R"({"body":"hello","createdAt":1714557600123456789})"},
      {"hello", "2024-05-01T12:00:00+02:00", R"({"body":"hello","createdAt":1714557600000000000})"},
      {"say \"hi\" \\ \tnow\n\x01", "1970-01-01T00:00:00Z",
       R"({"body":"say \"hi\" \\ \tnow\n\u0001","createdAt":0})"},
      {"Grüße ✓ /", "1969-12-31T23:59:59.999999999Z", R"({"body":"Grüße ✓ /","createdAt":-1})"},
      // Whatever a container prints, the frame is built.
      {"bad \xff byte", "1970-01-01T00:00:00Z", "{\"body\":\"bad \xEF\xBF\xBD byte\",\"createdAt\":0}"},
      {"", "1677-09-21T00:12:43.145224192Z", R"({"body":"","createdAt":-9223372036854775808})"},
      {"x", "1677-09-21T00:12:43.145224191Z", R"({"body":"x","createdAt":null})"},
      {"x", "2262-04-11T23:47:16.854775807Z", R"({"body":"x","createdAt":9223372036854775807})"},
      {"x", "2262-04-11T23:47:16.854775808Z", R"({"body":"x","createdAt":null})"},
      {"x", "0001-01-01T00:00:00Z", R"({"body":"x","createdAt":null})"},
  };
  for (const auto& c : cases) {
    auto text = pl::create_payload(c.message, c.time);
    ASSERT_TRUE(text.has_value()) << c.time;
    auto frame = nlohmann::json::parse(*text);
    ASSERT_TRUE(frame.is_object());
    ASSERT_EQ(frame.size(), 1u);
    ASSERT_TRUE(frame.contains("payload") && frame["payload"].is_string());
    auto inner = korvane::platform::encoding::base64_decode(frame["payload"].get<std::string>());
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(*inner, c.inner) << c.time;
  }
  // Pins the finished text once, since the loop above parses the frame and would accept other
  // spacing.
  EXPECT_EQ(*pl::create_payload("hello", "2024-05-01T10:00:00.123456789Z"),
            R"({"payload":"eyJib2R5IjoiaGVsbG8iLCJjcmVhdGVkQXQiOjE3MTQ1NTc2MDAxMjM0NTY3ODl9"})");
  // A time that cannot be parsed gives no frame at all, unlike one that parses but is out of
  // range.
  for (const char* time : {"", "2024-05-01T10:00:00", "2024-05-01", "now"}) {
    EXPECT_FALSE(pl::create_payload("hello", time).has_value()) << time;
  }
}

// The frame as the JSON library builds and dumps it: what the cloud has
// always received. The frame writer must match it byte for byte.
std::string library_frame(const std::string& message, const std::string& time) {
  // Dereferenced below without a check, so callers must pass a time that parses.
  auto instant = korvane::platform::encoding::parse_rfc3339(time);
  nlohmann::ordered_json inner;
  inner["body"] = message;
  if (auto nanos = korvane::platform::encoding::to_unix_nanos(*instant)) {
    inner["createdAt"] = *nanos;
  } else {
    inner["createdAt"] = nullptr;
  }
  std::string text = inner.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return nlohmann::json{{"payload", korvane::platform::encoding::base64_encode(text)}}.dump();
}

TEST(ProgramLogPayload, FrameMatchesTheLibrarysDump) {
  std::vector<std::string> bodies = {
      "",
      "plain line\n",
      std::string("nul \0 inside", 12),
      "\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b[31mred\x1b[0m\x1f \x7f",
      R"(quotes " and \ backslash \" and / slash)",
      "non-BMP \xF0\x9F\x98\x80 and BMP \xE2\x9C\x93 \xC3\xA9",
      // Ill-formed: lone continuation, truncated sequences (alone, mid-line
      // and at the end), overlong forms, surrogates, beyond U+10FFFF.
      "\x80", "a\xBF" "b", "\xC3", "x\xE2\x82", "\xE2\x82y", "\xF0\x9F\x98", "\xF0\x9F\x98z\xF0",
      "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80", "\xFE\xFF", "\xE2\x28\xA1", "\xF0\x28\x8C\x28",
      std::string(70000, 'x') + "\xFF",
  };
  // And bytes drawn at random, biased towards the ones that need care.
  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps at 2^32 by definition, and the seed is fixed, so each run builds the
  // same bodies and a reported body number can be found again.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  const unsigned char interesting[] = {0x00, 0x1f, 0x20, '"', '\\', 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf,
                                       0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a'};
  for (int i = 0; i < 3000; ++i) {
    std::string body;
    // The top four bits, so lengths run from 0 to 15 bytes: short enough that sequences are often
    // cut off by the end of the body.
    std::size_t length = next() >> 28;
    for (std::size_t k = 0; k < length; ++k) {
      std::uint32_t r = next() >> 8;
      // About one byte in three comes from the table, whose sizeof equals its element count
      // because the elements are single bytes. Otherwise r, which has 24 bits, is shifted down to
      // its top eight, so any byte value can occur.
      body += static_cast<char>(r % 3 == 0 ? interesting[(r >> 4) % sizeof interesting] : r >> 16);
    }
    bodies.push_back(std::move(body));
  }
  // An ordinary time, one giving -1, one a nanosecond below the 64-bit range and so null, and the
  // largest that fits. Taking them in turn mixes each form of createdAt with many bodies.
  const char* times[] = {"2024-05-01T10:00:00.123456789Z", "1969-12-31T23:59:59.999999999Z",
                         "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775807Z"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const char* time = times[i % std::size(times)];
    auto frame = pl::create_payload(bodies[i], time);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, library_frame(bodies[i], time)) << "body #" << i << ": "
                                                      << korvane::platform::encoding::debug_quote(bodies[i]);
  }
  // A line from a container goes the same way, its time parsed once.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string time = times[i % std::size(times)];
    auto entry = pl::prepare_line(time + " " + bodies[i], std::nullopt);
    ASSERT_TRUE(entry.has_value());
    // Here the expected frame is built from the body after to_utf8_lossy, whereas the loop above
    // gives the raw bytes to both sides.
    std::string body = korvane::platform::encoding::to_utf8_lossy(bodies[i]);
    EXPECT_EQ(entry->frame, library_frame(body, time)) << "body #" << i;
  }
}

// The position is in microseconds but the line's time counts to the nanosecond, so
// 10:00:00.000000001Z is after 1714557600000000. As an update stores a minute less, a line still
// counts as after the position stored for it. Whatever cannot be read, on either side, gives
// false.
TEST(ProgramLogPayload, IsLogAfterLastTimestamp) {
  struct Case {
    // Holds just the line's time, without a message.
    const char* line;
    // Decimal text with an optional single sign, which must fit a signed 64-bit integer and fall
    // in year 0000 or later: -62167219200000000 is the first instant of that year, and one less is
    // refused.
    const char* position;
    bool after;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "1714557600000000", false},  // equal is not after
      {"2024-05-01T10:00:00.000001Z", "1714557600000000", true},
      {"2024-05-01T10:00:00.000000001Z", "1714557600000000", true},
      {"2024-05-01T09:59:59.999999999Z", "1714557600000000", false},
      {"2024-05-01T12:00:00+02:00", "1714557600000000", false},
      {"2024-05-01T12:00:00.000001+02:00", "1714557600000000", true},
      {"2024-05-01T10:00:00.000001Z", "+1714557600000000", true},
      {"2024-05-01T10:00:00Z", "+1714557600000000", false},
      // Negative positions split by floor division: -1 is 23:59:59.999999.
      {"1970-01-01T00:00:00Z", "-1", true},
      {"1969-12-31T23:59:59.999999Z", "-1", false},
      {"1969-12-31T23:59:59.9999991Z", "-1", true},
      {"0000-01-01T00:00:00Z", "-62167219200000000", false},
      {"0000-01-01T00:00:00.000001Z", "-62167219200000000", true},
      // Unparsable positions.
      {"2024-05-01T10:00:00Z", "", false},
      {"2024-05-01T10:00:00Z", "1714557 600000000", false},
      {"2024-05-01T10:00:00Z", " 1", false},
      {"2024-05-01T10:00:00Z", "17145576000000a0", false},
      {"2024-05-01T10:00:00Z", "+", false},
      {"2024-05-01T10:00:00Z", "-", false},
      {"2024-05-01T10:00:00Z", "+-1", false},
      {"2024-05-01T10:00:00Z", "0x10", false},
      {"2024-05-01T10:00:00Z", "9223372036854775808", false},
      {"2024-05-01T10:00:00Z", "99999999999999999999", false},
      // In range for the integer, outside the calendar.
      {"2024-05-01T10:00:00Z", "-9223372036854775808", false},
      {"2024-05-01T10:00:00Z", "-62167219200000001", false},
      // Unparsable line times.
      {"2024-05-01T10:00:00", "0", false},
      {"", "0", false},
      {"2024-05-01 10:00:00Z", "0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pl::is_log_after_last_timestamp(c.line, c.position), c.after) << c.line << " vs " << c.position;
  }
}
