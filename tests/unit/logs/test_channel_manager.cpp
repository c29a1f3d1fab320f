/*
 * Tests how program log channels are obtained, filled and kept up, from the text of a grants reply
 * to the frames a WebSocket peer receives. The first cases are plain tables over pure functions:
 * reading grants, error texts, retry pauses, line preparation and position arithmetic. The later
 * ones run a channel manager against loopback servers: a provider hands out grants, a refresh
 * connects one socket per accepted grant, and sends are then checked by what arrived, how long
 * they took and what the program's positions file holds. The servers run beside the test and
 * record under a mutex, so results are awaited with a time limit before they are compared. Most
 * timing cases also check that the slow or stalled condition really occurred, since they would
 * prove nothing without it.
 */
#include "parts/logs/api.hpp"
#include "parts/logs/api_response.hpp"
#include "parts/logs/manager.hpp"
#include "parts/cc/deployment_channels.hpp"
#include "parts/logs/program_logs.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/docker_client.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "platform/watch.hpp"
#include "platform/ws_client.hpp"
#include "fake_server.hpp"
#include "test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace cm = channel_manager::manager;
namespace pl = parts::cc::program_logs;
using channel_manager::api_response::ChannelGrant;
using channel_manager::api_response::decode_channel_grants;
using Kind = cm::ChannelProviderErr::Cause;
using korvane::test::run;
using korvane::test::ScratchDir;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation hand back its error code in a tuple instead of throwing, so the
// servers below can end a connection quietly when the client goes away.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One unreadable grant spoils the whole reply: the row with a good grant followed by one lacking
// programId expects an error, not a list of one. Object and array forms may be mixed, both for a
// grant and for its channelType inside it.
TEST(ChannelGrants, ReaderTable) {
  const std::string good_object =
      R"({"url":"wss://h/x?token=t","channelName":"program-log-channel-p1","channelType":{"type":"program-log-channel","programId":"p1"}})";
  struct Case {
    const char* name;
    std::string body;
    // Number of grants expected in the list. 0 and -1 are kept apart because an empty list is a
    // successful answer, while an unreadable reply must come back as an error.
    int grants;  // -1: unreadable
  };
  // Repeated keys are tolerated in places the reader skips, such as x and z in the unknown-keys
  // row, but a repeated url or programId is an error, as either value could have been meant.
  const Case cases[] = {
      {"empty list", "[]", 0},
      {"empty list with white space", " [ ]\n", 0},
      {"object form", "[" + good_object + "]", 1},
      {"array forms", R"([["ws://h/a","c1",["program-log-channel","p1"]],["ws://h/b","c2",{"type":"t","programId":"p2"}]])", 2},
      {"unknown keys skipped, whatever they hold",
       R"([{"url":"u","x":{"a":1,"a":2},"channelName":"c","channelType":{"type":"t","programId":"p","y":[1]},"z":null,"z":1}])", 1},
      {"empty body", "", -1},
      {"null", "null", -1},
      {"object", "{}", -1},
      {"trailing data", "[]x", -1},
      {"two documents", "[] []", -1},
      {"missing programId in one grant", "[" + good_object + R"(,{"url":"u","channelName":"c","channelType":{"type":"t"}}])", -1},
      {"missing url", R"([{"channelName":"c","channelType":{"type":"t","programId":"p"}}])", -1},
      {"duplicate url", R"([{"url":"u","url":"v","channelName":"c","channelType":{"type":"t","programId":"p"}}])", -1},
      {"duplicate programId", R"([{"url":"u","channelName":"c","channelType":{"type":"t","programId":"p","programId":"q"}}])", -1},
      {"url not a string", R"([{"url":1,"channelName":"c","channelType":{"type":"t","programId":"p"}}])", -1},
      {"channelType not an object", R"([{"url":"u","channelName":"c","channelType":"t"}])", -1},
      {"programId null", R"([{"url":"u","channelName":"c","channelType":{"type":"t","programId":null}}])", -1},
      {"grant array too short", R"([["u","c"]])", -1},
      {"type array too long", R"([["u","c",["t","p","x"]]])", -1},
      {"grant not an object", "[1]", -1},
  };
  for (const auto& c : cases) {
    auto grants = decode_channel_grants(c.body);
    if (c.grants < 0) {
      EXPECT_FALSE(grants.ok()) << c.name;
      if (!grants.ok()) {
        // An error with no text would leave a log entry that explains nothing, so the text is
        // required as well as the failure.
        EXPECT_FALSE(grants.error().text.empty()) << c.name;
      }
    } else {
      ASSERT_TRUE(grants.ok()) << c.name << ": " << grants.error().text;
      EXPECT_EQ(grants->size(), static_cast<std::size_t>(c.grants)) << c.name;
    }
  }
  // The table compares counts alone. This checks that the positional form puts its elements in the
  // right fields: url, channel name, then the pair of type and program id.
  auto both = decode_channel_grants(R"([["ws://h/a","c1",["program-log-channel","p1"]]])");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)[0].url, "ws://h/a");
  EXPECT_EQ((*both)[0].channel_name, "c1");
  EXPECT_EQ((*both)[0].channel_type.type, "program-log-channel");
  EXPECT_EQ((*both)[0].channel_type.program_id, "p1");
}

// Text that is not one JSON document, or names a record's key twice, is a
// parse failure; a document of the wrong shape is an invalid one.
TEST(ChannelGrants, ErrorKinds) {
  using ErrorKind = platform::Error::Kind;
  // The duplicate url row counts as Parse although a lenient JSON reader would accept it, whereas
  // a missing url is Invalid: the text was read, but the record is incomplete.
  const std::pair<std::string, ErrorKind> cases[] = {
      {"", ErrorKind::Parse},
      {"[]x", ErrorKind::Parse},
      {R"([{"url":"u","url":"v","channelName":"c","channelType":{"type":"t","programId":"p"}}])", ErrorKind::Parse},
      {"{}", ErrorKind::Invalid},
      {"[1]", ErrorKind::Invalid},
      {R"([{"channelName":"c","channelType":{"type":"t","programId":"p"}}])", ErrorKind::Invalid},
      {R"([["u","c",["t",1]]])", ErrorKind::Invalid},
  };
  for (const auto& [body, kind] : cases) {
    auto grants = decode_channel_grants(body);
    ASSERT_FALSE(grants.ok()) << body;
    EXPECT_EQ(grants.error().kind, kind) << body << ": " << grants.error().text;
  }
}

// Follows a reply from its raw parts to the final error: first the status line and the body text
// by themselves, then read_grants_reply, which joins them into one message.
TEST(ChannelGrants, FailedReplyTexts) {
  EXPECT_EQ(channel_manager::api::status_line_text(503), "503 Service Unavailable");
  EXPECT_EQ(channel_manager::api::status_line_text(401), "401 Unauthorized");
  // A code with no registered reason phrase still yields a full line with a placeholder, so the
  // message keeps its shape.
  EXPECT_EQ(channel_manager::api::status_line_text(599), "599 <unknown status code>");

  // The declared charset decides the decoding: byte E9 is é in ISO-8859-1 and comes out as the two
  // UTF-8 bytes C3 A9. Without a charset the bytes are taken as UTF-8, where FF is not valid and
  // turns into U+FFFD.
  platform::http::Response latin1;
  latin1.status = 500;
  latin1.headers = {{"content-type", "text/plain; charset=ISO-8859-1"}};
  latin1.body = "caf\xE9";
  EXPECT_EQ(channel_manager::api::body_text(latin1), "caf\xC3\xA9");
  platform::http::Response plain;
  plain.body = "bad \xFF byte";
  EXPECT_EQ(channel_manager::api::body_text(plain), "bad \xEF\xBF\xBD byte");
  // The body still holds its bytes from the step above, but a body that broke off while being read
  // gives empty text instead of a partial one.
  plain.body_error = platform::http::Error{platform::Error::Kind::Network, "cut off"};
  EXPECT_EQ(channel_manager::api::body_text(plain), "");

  // A 2xx whose body is no list of grants is no list at all, not an empty
  // one; a failed reply's error says why, in the words that were logged.
  struct Failed {
    unsigned status;
    const char* body;
    bool cut_off;
    platform::Error::Kind kind;
    // A prefix of the expected error text. The null row ends in the JSON reader's own words, which
    // are not pinned down here.
    const char* text;
  };
  // The second row has a body that would be a valid empty list, yet the read error wins: "[]" from
  // a reply that was cut off may not be taken for the answer "no grants". In the 503 row the
  // status is judged first, and the body serves just to explain it.
  const Failed failed[] = {
      {200, "null", false, platform::Error::Kind::Invalid, "Failed to deserialize response: "},
      {200, "[]", true, platform::Error::Kind::Network, "Failed to deserialize response: cut off"},
      {503, "down", false, platform::Error::Kind::Refused,
       "Get channel grants API call failed with status 503 Service Unavailable: Response body: down"},
  };
  for (const auto& f : failed) {
    platform::http::Response reply;
    reply.status = f.status;
    reply.body = f.body;
    if (f.cut_off) reply.body_error = platform::http::Error{platform::Error::Kind::Network, "cut off"};
    auto grants = channel_manager::api::read_grants_reply(reply);
    ASSERT_FALSE(grants.ok()) << f.text;
    EXPECT_EQ(grants.error().kind, f.kind) << f.text;
    EXPECT_TRUE(grants.error().text.starts_with(f.text)) << grants.error().text;
  }
  platform::http::Response ok;
  ok.status = 200;
  ok.body = "[]";
  auto empty = channel_manager::api::read_grants_reply(ok);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Two renderings of one failure: display is a sentence with the message as it stands, debug is the
// cause's name with the message quoted and escaped. The later tests compare the debug form because
// it shows cause and message together.
TEST(ChannelProviderErr, DisplayAndDebugForms) {
  struct Case {
    cm::ChannelProviderErr err;
    const char* display;
    const char* debug;
  };
  // The quoted-text row tells the forms apart: display keeps the quote, the backslash and the line
  // break raw, while debug writes each with a backslash before it. An empty message keeps its
  // prefix or its pair of quotes.
  const Case cases[] = {
      {{Kind::NoGrants, "No channel grants found."}, "No channel grants: No channel grants found.",
       "NoGrants(\"No channel grants found.\")"},
      {{Kind::WebSocketConnErr, "refused"}, "WebSocket connection failed: refused", "WebSocketConnErr(\"refused\")"},
      {{Kind::UnknownWebSocketTypeReturned, "Program-Log-Channel"},
       "Unknown type of web socket returned: Program-Log-Channel",
       "UnknownWebSocketTypeReturned(\"Program-Log-Channel\")"},
      {{Kind::CannotSendMsgErr, "a \"quoted\" \\ text\n"}, "Cannot send message: a \"quoted\" \\ text\n",
       "CannotSendMsgErr(\"a \\\"quoted\\\" \\\\ text\\n\")"},
      {{Kind::NoChannelFound, "p1"}, "No channel found for the given parameter: p1", "NoChannelFound(\"p1\")"},
      {{Kind::TimeoutErr, ""}, "Timeout error: ", "TimeoutErr(\"\")"},
      {{Kind::NoAcknowledgmentErr, "x"}, "No ack received error: x", "NoAcknowledgmentErr(\"x\")"},
      {{Kind::SocketErr, "y"}, "Socket error: y", "SocketErr(\"y\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
    // Handed on as an Error, it reads as it is displayed.
    EXPECT_EQ(static_cast<const platform::Error&>(c.err).text, c.display);
  }
}

// The pause is 5 s doubled for each failure after the first, then capped: 4 failures give 5, 10,
// 20, 40 s, and the fifth would be 80 s but is held at 60 s. The rows with 400 and 4000000000
// failures require the doubling to stop at the cap, since a plain shift by such a count would
// overflow.
TEST(ChannelStartUp, RetryPausesDoubleUpToTheirLongest) {
  using std::chrono::seconds;
  struct Case {
    unsigned failed;
    seconds longest;
    seconds pause;
  } cases[] = {
      {1, seconds{60}, seconds{5}},  {2, seconds{60}, seconds{10}}, {4, seconds{60}, seconds{40}},
      {5, seconds{60}, seconds{60}}, {400, seconds{60}, seconds{60}}, {1, seconds{10}, seconds{5}},
      {2, seconds{10}, seconds{10}}, {3, seconds{10}, seconds{10}},  {4000000000u, seconds{10}, seconds{10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_manager::manager::start_up_retry_pause(c.failed, c.longest), c.pause)
        << c.failed << " failed, longest " << c.longest.count();
  }
}

// With no channels the table still has its header and closing border. With rows, the first column
// widens to its longest cell, which is why the short name "c" is padded to the width of
// "program-log-channel-p1".
TEST(ChannelKeepAlive, TableHasHeaderAndOneRowPerChannel) {
  EXPECT_EQ(cm::pings_table({}),
            "+---------+-----------------+\n"
            "| Channel | Pings in flight |\n"
            "+=========+=================+\n"
            "+---------+-----------------+");
  std::string two = cm::pings_table({{"program-log-channel-p1", 2}, {"c", 0}});
  EXPECT_NE(two.find("| program-log-channel-p1 | 2               |"), std::string::npos) << two;
  EXPECT_NE(two.find("| c                      | 0               |"), std::string::npos) << two;
}

// ---- forwarding steps ----

TEST(ProgramLogLines, PrepareLineTable) {
  struct Case {
    const char* line;
    // Stored position in microseconds since the epoch, as decimal text. Without one no line is
    // dropped for its age.
    std::optional<std::string> position;
    const char* body;  // nullptr: dropped
  };
  // A record is one engine frame: its body is what follows the time and the
  // space, line break included where the frame had one, and only then.
  const Case cases[] = {
      {"2024-05-01T10:00:00.000000001Z hello\n", std::nullopt, "hello\n"},
      {"2024-05-01T10:00:00Z two  spaces \n", std::nullopt, "two  spaces \n"},
      {"2024-05-01T10:00:00Z first piece of a long line", std::nullopt, "first piece of a long line"},
      {"2024-05-01T10:00:00Z 2024-05-01T10:00:01Z looks like a time", std::nullopt,
       "2024-05-01T10:00:01Z looks like a time"},
      {"no-space-at-all", std::nullopt, nullptr},
      {"not-a-time hello", std::nullopt, nullptr},
      {"2024-05-01T10:00:00Z at the position", "1714557600000000", nullptr},
      {"2024-05-01T10:00:00.000001Z just after\n", "1714557600000000", "just after\n"},
      {"2024-05-01T10:00:00Z any", "not-a-number", nullptr},
  };
  // A position of 1714557600000000 is exactly 10:00:00, so a line with that time counts as sent
  // already and is dropped, while one a microsecond later passes. A position that is not a number
  // drops the line instead of letting everything through.
  for (const auto& c : cases) {
    auto entry = pl::prepare_line(c.line, c.position);
    if (!c.body) {
      EXPECT_FALSE(entry.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.line;
    auto frame = nlohmann::json::parse(entry->frame);
    // A frame is JSON whose payload is base64 of a second JSON document, and the line's text sits
    // in that inner one. Both layers have to be opened before the body can be compared.
    auto inner = nlohmann::json::parse(*platform::encoding::base64_decode(frame.at("payload").get<std::string>()));
    EXPECT_EQ(inner.at("body"), c.body);
    // The entry keeps the time exactly as the engine wrote it, up to the first space, so no digits
    // of the fraction are lost before a position is derived from it.
    EXPECT_EQ(entry->time, std::string(c.line).substr(0, std::string(c.line).find(' ')));
  }
  // Invalid UTF-8 from a container becomes U+FFFD, not a failure.
  auto entry = pl::prepare_line("2024-05-01T10:00:00Z bad \xFF\n", std::nullopt);
  ASSERT_TRUE(entry.has_value());
  auto frame = nlohmann::json::parse(entry->frame);
  auto inner = nlohmann::json::parse(*platform::encoding::base64_decode(frame.at("payload").get<std::string>()));
  EXPECT_EQ(inner.at("body"), "bad \xEF\xBF\xBD\n");
}

// Turns a position in microseconds into whole seconds to read from, with a minute of overlap:
// 1714557540123456 becomes 1714557540, less 60 is 1714557480. Text that is no number counts as 0
// and gives -60. The two extreme values show that the result is clamped to the range of a signed
// 32-bit integer instead of wrapping.
TEST(ProgramLogLines, SinceForPosition) {
  EXPECT_EQ(pl::since_for_position("1714557540123456"), 1714557480);
  EXPECT_EQ(pl::since_for_position("-1500000"), -61);  // truncated toward zero, then 60 s back
  EXPECT_EQ(pl::since_for_position("garbage"), -60);
  EXPECT_EQ(pl::since_for_position("9223372036854775807"), 2147483647);
  EXPECT_EQ(pl::since_for_position("-9223372036854775808"), -2147483648LL);
}

// Gives each test a directory of its own for positions files. Several tests assert that no file
// exists for a program, and a file left by another test would break them.
class Positions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A relative state root can be kept inside the scratch directory. An absolute one would point
    // at the machine's real state, so the tests are skipped before they write anything.
    if (std::filesystem::path(platform::endpoints::STATE_DIR).is_absolute()) GTEST_SKIP() << "absolute state root";
    scratch_ = std::make_unique<ScratchDir>();
  }
  // Each program has its own JSON file, named by its id, which is why ids that could form a path
  // have to be refused.
  static std::string file_of(const std::string& id) { return pl::log_positions_dir() + "/" + id + ".json"; }
  std::unique_ptr<ScratchDir> scratch_;
};

// The stored timestamp is the line's time in microseconds less 60 s: 10:00:00.123456789 is
// 1714557600123456, the nanoseconds are cut off, and 1714557540123456 is written. refresh_tailing
// set to true is the hold: a plain delivery then leaves the file as it was, so the lines after the
// old position can be read again.
TEST_F(Positions, DeliveredBatchMovesThePositionUnlessHeld) {
  run(pl::record_delivered_position("p1", "2024-05-01T10:00:00.123456789Z"));
  EXPECT_EQ(test::read_file(file_of("p1")),
            R"({"last_position":{"p1":{"timestamp":"1714557540123456"}},"refresh_tailing":false})");

  test::write_file(file_of("p1"), R"({"last_position":{"p1":{"timestamp":"5"}},"refresh_tailing":true})");
  run(pl::record_delivered_position("p1", "2024-05-01T11:00:00Z"));
  EXPECT_EQ(test::read_file(file_of("p1")), R"({"last_position":{"p1":{"timestamp":"5"}},"refresh_tailing":true})");

  // update_log_position itself ignores the hold, as before.
  run(pl::update_log_position("p1", "2024-05-01T11:00:00Z"));
  EXPECT_EQ(test::read_file(file_of("p1")),
            R"({"last_position":{"p1":{"timestamp":"1714561140000000"}},"refresh_tailing":false})");

  // A batch that went out on a channel that answers lifts the hold.
  test::write_file(file_of("p1"), R"({"last_position":{"p1":{"timestamp":"5"}},"refresh_tailing":true})");
  run(pl::record_delivered_position("p1", "2024-05-01T12:00:00Z", true));
  EXPECT_EQ(test::read_file(file_of("p1")),
            R"({"last_position":{"p1":{"timestamp":"1714564740000000"}},"refresh_tailing":false})");
}

// Loading is not a pure read: for a program without a file it writes the default record. The id
// "../p2" must fail before that write, as the path built from it would lie outside the positions
// directory, which the last check confirms.
TEST_F(Positions, LockedLoadCreatesTheDefaultRecordAndRefusesBadIds) {
  auto loaded = run(pl::load_log_positions("p2"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(test::read_file(file_of("p2")), R"({"last_position":{},"refresh_tailing":false})");
  EXPECT_FALSE(run(pl::load_log_positions("../p2")).ok());
  EXPECT_FALSE(std::filesystem::exists(pl::log_positions_dir() + "/../p2.json"));
}

// ---- the manager against real sockets ----

// A WebSocket server on 127.0.0.1 that records every text frame, or, with
// `read` false, completes the upgrade and then never reads again.
class ChannelServer {
 public:
  // With `per_frame` set it reads slowly, through a small receive buffer, so
  // that large sends stay in progress for a while; with `piece` set too, it
  // takes that many bytes of a message per pause, like a slow uplink.
  explicit ChannelServer(bool read = true, std::chrono::milliseconds per_frame = 0ms, std::size_t piece = 0)
      : read_(read), per_frame_(per_frame), piece_(piece), server_(per_frame > 0ms ? 4096 : 0) {
    // Started in the constructor's body, once all members exist, since serve uses the mutex, the
    // frame list and the held connections, all declared after server_.
    server_.start([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  // Stops the server before any member is destroyed. Members go in reverse order of declaration,
  // so without this call the mutex and the frame list would be gone while server_ could still be
  // running serve.
  ~ChannelServer() { server_.stop(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ch?token=secret-token"; }
  // Returns a copy taken under the lock, so a test can go through the frames while more arrive.
  std::vector<std::string> frames() {
    std::lock_guard lock(m_);
    return frames_;
  }
  // Waits until at least n frames have arrived and returns false when the limit passes first. The
  // count covers the server's whole life and is not reset between sends, so callers add to an
  // earlier count.
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    auto s = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
    auto [ec] = co_await s->async_accept(tuple_awaitable);
    if (ec) co_return;
    if (!read_) {
      // Keeps the stream alive after the coroutine ends. If the last reference went, the socket
      // would close and the client would see a broken connection at once, not a peer that is
      // silent while its buffers fill up.
      held_.push_back(s);
      co_return;
    }
    auto pause = [this]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, per_frame_);
      co_await timer.async_wait(tuple_awaitable);
    };
    for (;;) {
      // A new buffer for each message, so that what is recorded is one message and not a run of
      // several.
      beast::flat_buffer buffer;
      if (piece_ > 0) {
        // Reads at most piece_ bytes, pauses, and goes on until the message is complete. The
        // client sees its bytes accepted in a trickle within a single frame, which a read of the
        // whole message would not produce.
        do {
          auto [rec, n] = co_await s->async_read_some(buffer, piece_, tuple_awaitable);
          if (rec) co_return;
          co_await pause();
        } while (!s->is_message_done());
      } else {
        auto [rec, n] = co_await s->async_read(buffer, tuple_awaitable);
        if (rec) co_return;
      }
      {
        std::lock_guard lock(m_);
        frames_.push_back(beast::buffers_to_string(buffer.data()));
      }
      cv_.notify_all();
      // With piece_ set the pauses were already made between the parts, so none is added per
      // frame.
      if (per_frame_ > 0ms && piece_ == 0) co_await pause();
    }
  }

  bool read_;
  std::chrono::milliseconds per_frame_;
  std::size_t piece_;
  test::LoopbackServer server_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  // Connections accepted but not read from. They stay open until this server object is destroyed.
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> held_;
};

// Answers every refresh with the same grants, for tests in which the set of programs does not
// change.
class FixedGrants final : public cm::ChannelApiProvider {
 public:
  explicit FixedGrants(std::vector<ChannelGrant> grants) : grants_(std::move(grants)) {}
  asio::awaitable<platform::Result<std::vector<ChannelGrant>>> get_channel_grants() override { co_return grants_; }

 private:
  std::vector<ChannelGrant> grants_;
};

// Grants the test may change between refreshes.
class SettableGrants final : public cm::ChannelApiProvider {
 public:
  void set(std::vector<ChannelGrant> grants) {
    std::lock_guard lock(m_);
    grants_ = std::move(grants);
  }
  asio::awaitable<platform::Result<std::vector<ChannelGrant>>> get_channel_grants() override {
    // Copied under the lock and returned after it is released, because a refresh may run on a
    // runtime thread while the test calls set.
    std::vector<ChannelGrant> grants;
    {
      std::lock_guard lock(m_);
      grants = grants_;
    }
    co_return grants;
  }

 private:
  std::mutex m_;
  std::vector<ChannelGrant> grants_;
};

// Builds a well-formed grant whose channel name is the key derived from the program id,
// "program-log-channel-p1" for p1. The type can be replaced to get a grant the manager must refuse
// while its name still looks right.
ChannelGrant grant(const std::string& url, const std::string& program, std::string type = "program-log-channel") {
  return ChannelGrant{url, cm::program_channel_key(program), {std::move(type), program}};
}

// Builds on the positions fixture because a send or a tail can write a program's positions file,
// and many of these tests check whether it did.
class Manager : public Positions {};

// Grants are handled in order, and the type is compared with its exact case. p1 is connected, p2's
// capitalised type ends the start-up, and p3 is not reached. The refresh flag must be Requested in
// spite of the error, since p1 now has a channel and needs a tail.
TEST_F(Manager, StartUpStopsAtTheFirstUnknownTypeAndKeepsWhatItAdded) {
  ChannelServer server;
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto manager = cm::ChannelManager::new_(std::make_shared<FixedGrants>(std::vector<ChannelGrant>{
      grant(server.url(), "p1"), grant(server.url(), "p2", "Program-Log-Channel"), grant(server.url(), "p3")}));
  auto result = run(manager.initialize(flag));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().debug(), "UnknownWebSocketTypeReturned(\"Program-Log-Channel\")");
  EXPECT_TRUE(run(manager.has_channel("program-log-channel-p1")));
  EXPECT_FALSE(run(manager.has_channel("program-log-channel-p3")));
  auto read_flag = [&]() -> asio::awaitable<parts::cc::cc_global::RefreshProgramLogs> { co_return *co_await flag->lock(); };
  EXPECT_EQ(run(read_flag()), parts::cc::cc_global::RefreshProgramLogs::Requested);
}

TEST_F(Manager, GrantWithAnInvalidProgramIdIsSkippedNotFatal) {
  ChannelServer server;
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  // The type is the known one, so the id alone is at fault. "../x" would lead out of the positions
  // directory if it were used as a file name. Unlike an unknown type at start-up, this grant is
  // passed over and p1 after it is still connected.
  ChannelGrant bad{server.url(), "program-log-channel-../x", {"program-log-channel", "../x"}};
  auto manager = cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{bad, grant(server.url(), "p1")}));
  auto refreshed = run(manager.update_managed_channels(flag));
  EXPECT_TRUE(refreshed.ok());
  EXPECT_FALSE(run(manager.has_channel(bad.channel_name)));
  EXPECT_TRUE(run(manager.has_channel("program-log-channel-p1")));
}

TEST_F(Manager, BatchGoesOutWholeAndInOrderAndLineRecordsItsPositionWhenUndelivered) {
  ChannelServer server;
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto manager = cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(server.url(), "p1")}));
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());

  std::vector<std::string> messages;
  // More messages than one chunk takes, so the order is checked across chunk borders as well as
  // within them.
  for (int i = 0; i < 250; ++i) messages.push_back("m" + std::to_string(i));
  auto started = std::chrono::steady_clock::now();
  auto sent = run(manager.send_program_batch_logs("p1", messages));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_GE(took, 30ms);  // three chunks, each followed by 10 ms
  ASSERT_TRUE(server.wait_frames(250));
  EXPECT_EQ(server.frames(), messages);
  EXPECT_FALSE(std::filesystem::exists(file_of("p1")));  // a delivered batch never touches the position

  // An undelivered batch is reported with the bare program id, not the channel key. No position is
  // written on this path, unlike for the single line below.
  auto missing = run(manager.send_program_batch_logs("p9", messages));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().debug(), "NoChannelFound(\"p9\")");
  // A single line (the deployment's banner) that found no channel records
  // its own time.
  auto lost_line = run(manager.send_program_log("p9", "banner", "2024-05-01T10:00:00Z"));
  ASSERT_FALSE(lost_line.ok());
  EXPECT_EQ(test::read_file(file_of("p9")),
            R"({"last_position":{"p9":{"timestamp":"1714557540000000"}},"refresh_tailing":false})");

  auto line = run(manager.send_program_log("p1", "banner", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(server.wait_frames(251));
  // createdAt is in nanoseconds: 10:00:00 on that day is 1714557600 s, followed by nine zeros. It
  // is compared as text, so the order of the two keys and the integer form of the time are checked
  // too.
  auto frame = nlohmann::json::parse(server.frames().back());
  auto inner = *platform::encoding::base64_decode(frame.at("payload").get<std::string>());
  EXPECT_EQ(inner, R"({"body":"banner","createdAt":1714557600000000000})");
}

TEST_F(Manager, ConnectAndSendHaveTimeLimits) {
  // A listening socket that never accepts: TCP connects, the upgrade is never
  // answered.
  asio::io_context ioc;
  // The system completes the TCP handshake for a listening socket by itself, so the client gets as
  // far as sending its upgrade request and then waits for an answer that does not come. The object
  // must outlive the attempt, or the connection would be reset and fail early.
  tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/c?token=secret-token";
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto manager = cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(silent_url, "p1")}));
  auto started = std::chrono::steady_clock::now();
  auto result = run(manager.initialize(flag));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().cause, Kind::WebSocketConnErr);
  // The URL carries a token in its query, and this error text may end up in a log, so the text
  // must not contain it.
  EXPECT_EQ(result.error().text.find("secret-token"), std::string::npos) << result.error().text;
  EXPECT_LT(took, cm::CHANNEL_CONNECT_TIME_LIMIT + 3s);

  // A peer that stops reading: the send gives up at its limit.
  ChannelServer deaf(false);
  auto deaf_manager = cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(deaf.url(), "p2")}));
  ASSERT_TRUE(run(deaf_manager.update_managed_channels(flag)).ok());
  // 100 frames of 1 MiB are far more than the socket buffers on both sides can hold, so the send
  // has to stall however large the system makes them.
  std::vector<std::string> big(100, std::string(1 << 20, 'x'));
  started = std::chrono::steady_clock::now();
  auto sent = run(deaf_manager.send_program_batch_logs("p2", big));
  took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().cause, Kind::CannotSendMsgErr);
  // The limit is on time without progress, not on the whole send, and the message says so. The
  // tests with slow peers below check the other side of that rule.
  EXPECT_EQ(sent.error().message, "the send wrote nothing for 10 s");
  EXPECT_LT(took, cm::CHANNEL_SEND_TIME_LIMIT + 3s);
}

TEST_F(Manager, ASlowPeerThatKeepsReadingIsNeverCutOff) {
  // Reads a frame every 250 ms through a small receive buffer: the batch
  // takes well beyond the send limit, but frames go out all the time.
  ChannelServer slow(true, 250ms);
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto manager = cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(slow.url(), "p1")}));
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());
  std::vector<std::string> frames;
  // 100 frames at 250 ms each take the reader about 25 s, and about 6.5 MB is too much for the
  // buffers to hide that. The index in front makes every frame different, so a lost, repeated or
  // swapped one shows in the comparison.
  for (int i = 0; i < 100; ++i) frames.push_back(std::to_string(i) + std::string(64 * 1024, 'x'));
  auto started = std::chrono::steady_clock::now();
  auto sent = run(manager.send_program_batch_logs("p1", frames));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent.ok()) << sent.error().debug() << " after "
                         << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_GT(took, cm::CHANNEL_SEND_TIME_LIMIT);  // or the case shows nothing
  // The send returns once its last bytes are in the socket buffers, so the server may still have
  // frames to read. It gets up to 30 s to finish.
  ASSERT_TRUE(slow.wait_frames(100, 30s));
  EXPECT_EQ(slow.frames(), frames);
}

TEST_F(Manager, OneFrameLongerThanTheSendLimitGoesOutWhileItsBytesMove) {
  // 4 KiB every 20 ms, at most about 200 KB/s: the frame alone takes longer
  // than the send limit, yet bytes go out all the time.
  ChannelServer slow(true, 20ms, 4096);
  auto connected = run(cm::get_web_socket(slow.url()));
  ASSERT_TRUE(connected.ok()) << connected.error().text;
  // 2500000 bytes in pieces of 4096 are about 611 reads, and at 20 ms each that is some 12 s for
  // this one frame. A limit that looked at finished frames alone would see no progress in that
  // time and cut the send off.
  const std::string frame(2'500'000, 'x');
  auto started = std::chrono::steady_clock::now();
  auto sent = run(cm::send_texts_with_limit(*connected, {frame}));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent.ok()) << sent.error().text << " after "
                         << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_GT(took, cm::CHANNEL_SEND_TIME_LIMIT);  // or the case shows nothing
  ASSERT_TRUE(slow.wait_frames(1, 10s));
  EXPECT_EQ(slow.frames().front().size(), frame.size());
}

// The far end of a slow uplink: it upgrades, then every `period` takes in
// `burst` bytes of what has arrived through its small receive window, raw.
// The window opens and the bytes are acknowledged in bursts.
class BurstyPeer {
 public:
  BurstyPeer(std::chrono::milliseconds period, std::size_t burst)
      : period_(period), burst_(burst), server_(4096) {
    server_.start([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  ~BurstyPeer() { server_.stop(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ch?token=secret-token"; }
  // Waits for a number of raw bytes. Frame headers are counted too, so the total runs ahead of the
  // payload alone.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return received_ >= n; });
  }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> s(std::move(socket));
    auto [ec] = co_await s.async_accept(tuple_awaitable);
    if (ec) co_return;
    auto& raw = beast::get_lowest_layer(s).socket();
    // Without this, a read on an empty socket would block the thread that runs the server instead
    // of returning would_block, which is how the loop below learns that a burst has taken all
    // there was.
    raw.non_blocking(true);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      asio::steady_timer timer(co_await asio::this_coro::executor, period_);
      co_await timer.async_wait(tuple_awaitable);
      // Takes up to burst_ bytes and then goes back to sleep. An early end through would_block is
      // normal and just makes a smaller burst, while any other error, the client's close included,
      // ends the connection. A read is placed in one 64 KiB buffer, so burst_ must not be larger
      // than that.
      for (std::size_t taken = 0; taken < burst_;) {
        boost::system::error_code read_ec;
        std::size_t n = raw.read_some(asio::buffer(buffer.data(), burst_ - taken), read_ec);
        if (read_ec == asio::error::would_block) break;
        if (read_ec) co_return;
        taken += n;
        {
          std::lock_guard lock(m_);
          received_ += n;
        }
        cv_.notify_all();
      }
    }
  }

  std::chrono::milliseconds period_;
  std::size_t burst_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t received_ = 0;
  test::LoopbackServer server_;
};

TEST_F(Manager, AGroupOfSmallFramesGoesOutWhileThePeerTakesItsBytes) {
  // 1.2 KB a second, in bursts every 5 s: a gathered write (16 KiB) takes
  // longer than the send limit to go out whole, while the peer acknowledges
  // bytes at every burst.
  BurstyPeer slow(5s, 6000);
  platform::ws::ConnectOptions options;
  // A small send buffer keeps the data waiting in the sender. With a large one the system would
  // take all 32 KB at once and the send would end before the peer's pace mattered.
  options.socket_send_buffer = 4096;
  auto connected = run(platform::ws::Connection::connect(slow.url(), options));
  ASSERT_TRUE(connected.ok()) << connected.error().text;
  std::vector<std::string> frames;
  std::size_t bytes = 0;
  // 32 frames of 1001 or 1002 bytes make 32054 in total. They are small enough to be gathered into
  // one write, which is the case under test, and at 1200 bytes a second the peer needs about 27 s
  // for them.
  for (int i = 0; i < 32; ++i) {
    frames.push_back(std::to_string(i) + std::string(1000, 'x'));
    bytes += frames.back().size();
  }
  auto started = std::chrono::steady_clock::now();
  auto sent = run(cm::send_texts_with_limit(*connected, frames));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent.ok()) << sent.error().text << " after "
                         << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_GT(took, cm::CHANNEL_SEND_TIME_LIMIT);  // or the case shows nothing
  EXPECT_TRUE(slow.wait_received(bytes, 60s));
}

TEST_F(Manager, NoProgramsSendWaitsForAnothersStalledChannel) {
  // p1's cloud end stops reading: its batch goes on until the send limit
  // cuts it. p2's sends, a batch and a line through the shared manager, go
  // out meanwhile.
  ChannelServer deaf(false);
  ChannelServer fine;
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto shared = std::make_shared<platform::AsyncMutex<cm::ChannelManager>>(cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(deaf.url(), "p1"), grant(fine.url(), "p2")})));
  auto refresh = [&]() -> asio::awaitable<bool> {
    auto guard = co_await shared->lock();
    auto added = co_await guard->update_managed_channels(flag);
    co_return added.ok();
  };
  ASSERT_TRUE(run(refresh()));
  auto send_batch = [&](std::string program, std::vector<std::string> frames) -> asio::awaitable<bool> {
    auto guard = co_await shared->lock();
    // Copies the manager under the lock and sends through the copy after unlocking. The copy has
    // to reach the same sockets as the original for this to work. Sending while the guard is held
    // would make p2 wait for p1's stalled batch.
    cm::ChannelManager channels = *guard;
    guard.unlock();
    auto sent = co_await channels.send_program_batch_logs(std::move(program), std::move(frames));
    co_return sent.ok();
  };
  // Runs on the shared runtime while the test goes on. The coroutine takes program and frames by
  // value, so it owns them after this statement ends, but it also uses the local manager by
  // reference, and the future is therefore waited for before the test returns.
  auto stalled = asio::co_spawn(platform::runtime(), send_batch("p1", std::vector<std::string>(100, std::string(1 << 20, 'x'))),
                                asio::use_future);
  std::this_thread::sleep_for(500ms);
  // Half a second is enough for the batch to fill the buffers. If it had ended already, p2's sends
  // would have nothing to wait behind and the test would pass without showing anything.
  ASSERT_EQ(stalled.wait_for(0s), std::future_status::timeout);

  EXPECT_TRUE(run(send_batch("p2", {"b1", "b2"})));
  auto line = run(pl::send_log(shared, "p2", "2024-05-01T10:00:00Z banner"));
  EXPECT_TRUE(line.ok()) << line.error().debug();
  // Three frames: b1 and b2 from the batch, then the banner line.
  ASSERT_TRUE(fine.wait_frames(3));
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << "p2 waited for p1's send to end";
  // Waits for p1's batch to run into its limit, which also ends its use of the locals above. It
  // must report failure, since the peer read nothing.
  EXPECT_FALSE(stalled.get());
}

TEST_F(Manager, AChannelStillConnectingHoldsNoOtherProgramsSend) {
  // p1's endpoint takes the TCP connection and never answers the upgrade:
  // its connect waits for its limit. p2's sends go out meanwhile.
  ChannelServer fine;
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_url =
      "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ch?token=secret-token";
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto grants = std::make_shared<SettableGrants>();
  grants->set({grant(fine.url(), "p2")});
  auto manager = cm::ChannelManager::new_(grants);
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());

  // p2 stays in the list, so the second refresh has p1 alone to connect and p2's open socket
  // remains in use.
  grants->set({grant(fine.url(), "p2"), grant(silent_url, "p1")});
  auto connecting = asio::co_spawn(platform::runtime(), manager.update_managed_channels(flag), asio::use_future);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(connecting.wait_for(0s), std::future_status::timeout);
  // Started as a task and not run in place, so that a send blocked by the connect shows as a
  // wait_frames that times out.
  auto sent = asio::co_spawn(platform::runtime(), manager.send_program_batch_logs("p2", {"b1", "b2"}),
                             asio::use_future);
  EXPECT_TRUE(fine.wait_frames(2, 3s));
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout) << "p2's send waited for p1's connect";
  EXPECT_TRUE(sent.get().ok());
  // The refresh ends when the connect reaches its limit and passes the failure on. Waiting for it
  // here also keeps the manager and the silent listener alive until the coroutine is done with
  // them.
  EXPECT_FALSE(connecting.get().ok());
}

TEST_F(Manager, AnUndeliveredBatchLeavesThePositionsFileToTheTail) {
  ChannelServer deaf(false);
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto manager = cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(deaf.url(), "p2")}));
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());
  // No socket of the program, and a socket whose send fails (dropped first).
  auto missing = run(manager.send_program_batch_logs("p9", {"m"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().cause, Kind::NoChannelFound);
  // Drops the connection under the manager's own locks, the map's first and then the socket's. The
  // entry stays in the map, so the next send finds a channel and fails while writing, which is a
  // different path from NoChannelFound.
  auto drop = [&]() -> asio::awaitable<void> {
    auto map = co_await manager.socket_map()->lock();
    auto socket = co_await map->at(cm::program_channel_key("p2"))->lock();
    socket->stream->drop();
  };
  run(drop());
  auto failed = run(manager.send_program_batch_logs("p2", {"m"}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().cause, Kind::CannotSendMsgErr);
  EXPECT_FALSE(std::filesystem::exists(file_of("p9")));
  EXPECT_FALSE(std::filesystem::exists(file_of("p2")));
}

TEST_F(Manager, AProgramsFirstChannelRestartsTheTailsALaterOneOnlyItsOwn) {
  using parts::cc::cc_global::RefreshProgramLogs;
  ChannelServer server;
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  // Reads the flag and sets it back to Current under one lock. The next check then sees just what
  // the following refresh asked for, not a request left over from an earlier one.
  auto flag_was = [&]() -> asio::awaitable<RefreshProgramLogs> {
    auto guard = co_await flag->lock();
    RefreshProgramLogs value = *guard;
    *guard = RefreshProgramLogs::Current;
    co_return value;
  };
  auto grants = std::make_shared<SettableGrants>();
  grants->set({grant(server.url(), "p1")});
  auto manager = cm::ChannelManager::new_(grants);
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());
  EXPECT_EQ(run(flag_was()), RefreshProgramLogs::Requested);  // p1 needs a tail

  // Fetched once and used for the rest of the test. The counts read from it later include channels
  // added after this point, so the object is shared with the manager and is not a snapshot.
  auto channels = manager.channelled_programs();
  EXPECT_EQ(channels->channels_added("p1"), 1u);

  // The keep-alive removed p1's channel; the refresh connects it again. Only
  // p1's tail reads again from its stored position, which it does when it
  // sees p1's count move: restarting every program's tail would resend every
  // program's last minutes.
  grants->set({grant(server.url(), "p1"), grant(server.url(), "p2")});
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());
  EXPECT_EQ(run(flag_was()), RefreshProgramLogs::Requested);  // p2 is new
  EXPECT_EQ(channels->channels_added("p2"), 1u);
  // Erases the map entry but leaves the count of added channels alone. p1 is thus a program
  // without a socket that has had one before, which is what sets a reconnect apart from a first
  // channel.
  auto remove = [&]() -> asio::awaitable<void> {
    auto map = co_await manager.socket_map()->lock();
    map->erase(cm::program_channel_key("p1"));
  };
  run(remove());
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());
  EXPECT_TRUE(run(manager.has_channel(cm::program_channel_key("p1"))));
  // No restart was asked for, because p1 was known already. Its count went from 1 to 2 while p2's
  // stayed at 1, so p1's tail is the one that has something to react to.
  EXPECT_EQ(run(flag_was()), RefreshProgramLogs::Current);
  EXPECT_EQ(channels->channels_added("p1"), 2u);
  EXPECT_EQ(channels->channels_added("p2"), 1u);
  // A program without any channel so far counts as 0 and is not an error.
  EXPECT_EQ(channels->channels_added("p9"), 0u);
}

TEST_F(Manager, AChannelAnswersUntilItsSecondPingGoesUnanswered) {
  ChannelServer server;
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto manager = cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(server.url(), "p1")}));
  ASSERT_TRUE(run(manager.update_managed_channels(flag)).ok());
  // Sets the counter directly, so the cases do not have to wait for real pings. The value may go
  // up or down: the last row returns to 0 and must count as answering again.
  auto set_pings = [&](std::uint16_t count) -> asio::awaitable<void> {
    auto map = co_await manager.socket_map()->lock();
    auto socket = co_await map->at(cm::program_channel_key("p1"))->lock();
    socket->pings_in_flight = count;
  };
  // The keep-alive holds the program's position from the second unanswered
  // ping on; a frame from the cloud sets the count back to 0.
  const std::pair<std::uint16_t, bool> cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {0, true}};
  for (const auto& [pings, answering] : cases) {
    run(set_pings(pings));
    EXPECT_EQ(run(cm::channel_answering(manager.socket_map(), cm::program_channel_key("p1"))), answering) << pings;
  }
  EXPECT_FALSE(run(cm::channel_answering(manager.socket_map(), cm::program_channel_key("p9"))));
  // The keep-alive keeps a socket locked through its pause after an
  // unanswered ping: not waited for, and not counted as answering.
  auto while_locked = [&]() -> asio::awaitable<bool> {
    auto map = co_await manager.socket_map()->lock();
    auto shared = map->at(cm::program_channel_key("p1"));
    map.unlock();
    auto socket = co_await shared->lock();
    co_return co_await cm::channel_answering(manager.socket_map(), cm::program_channel_key("p1"));
  };
  EXPECT_FALSE(run(while_locked()));
}

TEST_F(Manager, StoppingATailNeverCutsASendOrASaveShort) {
  if (::access("/var/run/docker.sock", F_OK) != 0) GTEST_SKIP() << "no Docker Engine";
  // Builds the image with the script under tests/images, found from this source file's path so
  // that the working directory does not matter. Its output is discarded and its exit status alone
  // is checked.
  ASSERT_EQ(std::system(("bash " + (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "images" /
                                   "build-test-image.sh").string() + " >/dev/null 2>&1").c_str()), 0);
  auto docker = platform::docker::Client::at_socket("/var/run/docker.sock");
  ASSERT_TRUE(docker.ok());
  // The process id in the name keeps test runs on the same machine from using each other's
  // container.
  const std::string name = "zembrik-cm-" + std::to_string(::getpid()) + "-tail";
  // Prints 300 numbered lines and then stays up, so the tail is ended by the stop request and not
  // by the end of the log. The sleep runs in the background with wait in front of it because a
  // shell runs a trap during wait at once, but after a foreground command just when that ends.
  nlohmann::json body = {
      {"Image", "zembrik-test/busybox:latest"},
      // Long lines, so that a batch outgrows the socket buffers and its write
      // lasts as long as the slow server takes to read it; below the engine's
      // 16 KiB, so that each line is one frame.
      {"Cmd", {"sh", "-c",
               "x=$(head -c 15000 /dev/zero | tr '\\0' x); i=0; while [ $i -lt 300 ]; do i=$((i+1)); "
               "echo \"line $i $x\"; done; trap 'exit 0' TERM; sleep 60 & wait"}},
      {"Labels", {{"zembrik-test", "1"}}}};
  ASSERT_TRUE(run(docker->create_container(name, body)).ok());
  // Removes the container when the test's scope is left, also when a failed ASSERT returns early.
  struct Remove {
    platform::docker::Client& c;
    std::string n;
    // Clean-up: a container that is already gone is no failure of the test.
    ~Remove() { (void)run(c.remove_container(n, true, true, false)); }
  } remove{*docker, name};
  ASSERT_TRUE(run(docker->start_container(name)).ok());
  // Gives the script time to write its lines, so the tail finds plenty of them and can fill its
  // first batch.
  std::this_thread::sleep_for(1s);

  // 3 ms per frame: a batch of 100 takes a third of a second to go out.
  ChannelServer server(true, 3ms);
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  auto shared = std::make_shared<platform::AsyncMutex<cm::ChannelManager>>(
      cm::ChannelManager::new_(std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(server.url(), name)})));
  auto refresh = [&]() -> asio::awaitable<bool> {
    auto guard = co_await shared->lock();
    auto added = co_await guard->update_managed_channels(flag);
    co_return added.ok();
  };
  ASSERT_TRUE(run(refresh()));

  // The tail gets a clone of the receiver, and the test keeps the sender to end the tail at a
  // moment of its choosing.
  auto [sender, receiver] = platform::StopSender::make(platform::runtime_executor());
  auto tail = asio::co_spawn(platform::runtime(), pl::tail_logs(name, shared, receiver.clone()), asio::use_future);
  // The first frame has arrived, so a batch is on its way, and at 3 ms a frame most of it has
  // still to be read.
  ASSERT_TRUE(server.wait_frames(1, 20s));
  sender.request_stop();  // lands while the first batch is being written
  ASSERT_EQ(tail.wait_for(15s), std::future_status::ready);
  tail.get();

  // The batch in flight went out whole: every frame arrived complete, and
  // the saved position is that of the last line the server received.
  std::this_thread::sleep_for(500ms);
  auto frames = server.frames();
  ASSERT_FALSE(frames.empty());
  std::int64_t last_created = 0;
  // Frame i must hold line i + 1, which rules out a gap, a repeat or a changed order. The three x
  // show that the long part of the line follows its number.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto inner = nlohmann::json::parse(
        *platform::encoding::base64_decode(nlohmann::json::parse(frames[i]).at("payload").get<std::string>()));
    EXPECT_TRUE(inner.at("body").get<std::string>().starts_with("line " + std::to_string(i + 1) + " xxx")) << i;
    last_created = inner.at("createdAt").get<std::int64_t>();
  }
  auto record = pl::LogPositions::from_json(test::read_file(file_of(name)));
  ASSERT_TRUE(record.ok()) << record.error().text;
  ASSERT_TRUE(record->get_timestamp(name).has_value());
  // createdAt is in nanoseconds and the stored position in microseconds, hence the division by
  // 1000. The 60000000 microseconds are the minute of overlap that is taken off when a position is
  // saved.
  EXPECT_EQ(std::stoll(*record->get_timestamp(name)), last_created / 1000 - 60'000'000);
  // The connection is still usable: no frame was left half-written.
  auto guard_send = [&]() -> asio::awaitable<bool> {
    auto guard = co_await shared->lock();
    auto sent = co_await guard->send_program_log(name, "after", "2024-05-01T10:00:00Z");
    co_return sent.ok();
  };
  EXPECT_TRUE(run(guard_send()));
  ASSERT_TRUE(server.wait_frames(frames.size() + 1));
}

// ---- the deployment's channels over the shared manager ----

class NoGrantsProvider final : public cm::ChannelApiProvider {
 public:
  asio::awaitable<platform::Result<std::vector<ChannelGrant>>> get_channel_grants() override {
    co_return platform::fail(platform::Error::Kind::Network, "unreachable");
  }
};

// Opens both layers of a frame, the outer JSON with its base64 payload and the JSON inside, and
// returns the line's text. Input that is not such a frame is not handled, as it is called on
// frames the manager has sent.
std::string body_of(const std::string& frame) {
  auto inner = *platform::encoding::base64_decode(nlohmann::json::parse(frame).at("payload").get<std::string>());
  return nlohmann::json::parse(inner).at("body").get<std::string>();
}

TEST_F(Manager, DeploymentChannelsRefreshAndSendByTheProgramsKey) {
  ChannelServer server;
  auto flag = parts::cc::cc_global::make_refresh_program_logs();
  // The key of p2 on a grant for p3: the key test passes, no socket is p2's.
  ChannelGrant misnamed{server.url(), cm::program_channel_key("p2"), {"program-log-channel", "p3"}};
  auto shared = std::make_shared<platform::AsyncMutex<cm::ChannelManager>>(cm::ChannelManager::new_(
      std::make_shared<FixedGrants>(std::vector<ChannelGrant>{grant(server.url(), "p1"), misnamed})));
  auto channels = parts::cc::deployment_channels(shared);

  auto refreshed = run(channels->refresh_channels(flag));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().text;
  auto has = [&](std::string key) -> asio::awaitable<bool> {
    auto guard = co_await shared->lock();
    co_return co_await guard->has_channel(key);
  };
  EXPECT_TRUE(run(has(cm::program_channel_key("p1"))));
  EXPECT_TRUE(run(has(cm::program_channel_key("p2"))));

  struct Case {
    const char* name;
    std::string program;
    std::string line;
    std::optional<std::string> error;      // debug form of the failure
    std::optional<std::string> body;       // what the channel receives
    std::optional<std::string> position;   // the program's file afterwards
  };
  // A program without a channel key and a line without a space are both successes that send
  // nothing and write no file. Just the last row gets past these checks and fails, and there the
  // line's time less 60 s is recorded: 1714557600 s becomes 1714557540000000 microseconds.
  const Case cases[] = {
      {"delivered", "p1", "2024-05-01T10:00:00Z ### Deployed ###", std::nullopt, "### Deployed ###", std::nullopt},
      {"no channel key", "p9", "2024-05-01T10:00:00Z x", std::nullopt, std::nullopt, std::nullopt},
      {"no space in the line", "p1", "2024-05-01T10:00:00Z", std::nullopt, std::nullopt, std::nullopt},
      {"key without a socket of the program", "p2", "2024-05-01T10:00:00Z y", "NoChannelFound(\"p2\")", std::nullopt,
       R"({"last_position":{"p2":{"timestamp":"1714557540000000"}},"refresh_tailing":false})"},
  };
  for (const auto& c : cases) {
    // The server is shared by all rows and keeps its frames, so each row is judged by what was
    // added after this count.
    auto before = server.frames().size();
    auto started = std::chrono::steady_clock::now();
    auto sent = run(channels->send_program_log(c.program, c.line));
    auto took = std::chrono::steady_clock::now() - started;
    if (c.error) {
      ASSERT_FALSE(sent.ok()) << c.name;
      EXPECT_EQ(sent.error().text, *c.error) << c.name;
    } else {
      EXPECT_TRUE(sent.ok()) << c.name << ": " << sent.error().text;
    }
    if (c.body) {
      ASSERT_TRUE(server.wait_frames(before + 1)) << c.name;
      EXPECT_EQ(body_of(server.frames().back()), *c.body) << c.name;
      EXPECT_GE(took, 500ms) << c.name;  // the pause after a delivered line
    } else {
      // Nothing signals that a frame did not come, so an unwanted one gets a short time to arrive
      // before the count is compared.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(server.frames().size(), before) << c.name;
    }
    if (c.position) {
      EXPECT_EQ(test::read_file(file_of(c.program)), *c.position) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file_of(c.program))) << c.name;
    }
  }

  // The provider's "unreachable" is replaced by the display form of NoGrants, but the kind stays
  // Network, so a caller can still tell a connection problem from other failures.
  auto failing = parts::cc::deployment_channels(std::make_shared<platform::AsyncMutex<cm::ChannelManager>>(
      cm::ChannelManager::new_(std::make_shared<NoGrantsProvider>())));
  auto failed = run(failing->refresh_channels(flag));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "No channel grants: No channel grants found.");
  EXPECT_EQ(failed.error().kind, platform::Error::Kind::Network);
}

}  // namespace
