#include "platform/ws_client.hpp"
#include "platform/runtime.hpp"
#include "fake_server.hpp"
#include "test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ws = platform::ws;
using korvane::test::run;
using tcp = asio::ip::tcp;
using Kind = ws::Frame::Kind;
using ConnPtr = std::shared_ptr<ws::Connection>;
using Clock = std::chrono::steady_clock;

namespace {

// Completions hand back their error code in a tuple instead of throwing, so the server scripts can
// take a cut connection as an ordinary outcome.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What the test server saw; filled on the server's thread, read on the test's.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::string target;
  std::map<std::string, std::string> headers;
  std::vector<std::string> messages;
  std::vector<std::pair<websocket::frame_type, std::string>> control;
  std::optional<beast::error_code> end;  // how the server's reading ended

  // Changes the record under the lock and wakes the waiters once it is released, so a woken thread
  // doesn't run straight into a held mutex.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(m);
      f();
    }
    cv.notify_all();
  }
  // `ready` runs with `m` held, so it may read the fields but must not lock `m` again. False means
  // the limit passed with `ready` still false. The lock is gone on return, so a test that goes on
  // to read fields takes it again.
  template <class P>
  bool wait(P ready, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, ready);
  }
  // Takes no lock itself: callers hold `m` or call it from a predicate of `wait`. The payload must
  // match in full.
  bool saw_control(websocket::frame_type kind, const std::string& payload) {
    for (const auto& [k, p] : control)
      if (k == kind && p == payload) return true;
    return false;
  }
};

using ServerWs = websocket::stream<beast::tcp_stream>;
using Script = std::function<asio::awaitable<void>(ServerWs&, Seen&)>;

// Reads every message until the connection ends, recording what arrived.
asio::awaitable<void> read_all(ServerWs& s, Seen& seen) {
  for (;;) {
    beast::flat_buffer buffer;
    // Beast handles control frames only inside a read, so this loop is also what answers the
    // client's pings and close and what calls the control callback. A script that doesn't read
    // leaves them unanswered.
    auto [ec, n] = co_await s.async_read(buffer, tuple_awaitable);
    if (ec) {
      seen.update([&] { seen.end = ec; });
      co_return;
    }
    seen.update([&] { seen.messages.push_back(beast::buffers_to_string(buffer.data())); });
  }
}

asio::awaitable<void> send_text(ServerWs& s, const std::string& text, bool binary = false) {
  s.binary(binary);
  co_await s.async_write(asio::buffer(text), tuple_awaitable);
}

asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(tuple_awaitable);
}

// A plain WebSocket server on 127.0.0.1 with its own thread. Each accepted
// connection runs `script`; with `refuse_status` set the upgrade is answered
// with that HTTP status instead.
class TestServer {
 public:
  // Serving starts here, with `this` in the callback, so the object must stay where it is and the
  // fields that `serve` uses must be set before. They are: the members are initialised before this
  // body runs.
  explicit TestServer(Script script, unsigned refuse_status = 0)
      : script_(std::move(script)),
        refuse_status_(refuse_status) {
    server_.start([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  // Stops the server while `seen` and `script_` still exist, since a running script uses both.
  ~TestServer() { server_.stop(); }
  unsigned short port() const { return server_.port(); }
  std::string url(const std::string& rest = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + rest;
  }

  Seen seen;

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    // The upgrade request is read by hand rather than by Beast's accept, so its target and headers
    // can be recorded and the upgrade refused with a chosen status. The parsed request then goes
    // to `async_accept`.
    auto [ec, n] = co_await http::async_read(stream, buffer, request, tuple_awaitable);
    if (ec) co_return;
    seen.update([&] {
      seen.target = std::string(request.target());
      for (const auto& field : request) seen.headers[std::string(field.name_string())] = std::string(field.value());
    });
    if (refuse_status_ != 0) {
      http::response<http::empty_body> response{static_cast<http::status>(refuse_status_), request.version()};
      response.prepare_payload();
      co_await http::async_write(stream, response, tuple_awaitable);
      co_return;
    }
    ServerWs s(std::move(stream));
    // Installed before the accept so that no control frame goes unrecorded. The payload is a view
    // valid only during the call, hence the copy.
    s.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      seen.update([&] { seen.control.emplace_back(kind, std::string(payload)); });
    });
    auto [accept_ec] = co_await s.async_accept(request, tuple_awaitable);
    if (accept_ec) co_return;
    // The stream is a local of this coroutine, so the connection closes as soon as the script
    // returns.
    co_await script_(s, seen);
  }

  Script script_;
  unsigned refuse_status_;
  test::LoopbackServer server_;
};

// Failure is reported with EXPECT and a null pointer, as ASSERT can't be used in a function that
// returns a value. Callers follow with their own ASSERT.
ConnPtr connect(const std::string& url, ws::ConnectOptions options = {}) {
  auto result = run(ws::Connection::connect(url, std::move(options)));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text);
  return result.ok() ? *result : nullptr;
}

// An empty result means the timeout passed without a frame. The end of the stream is a frame
// itself, of kind `End`.
std::optional<ws::Frame> next(const ConnPtr& c, std::chrono::milliseconds timeout = 5s) {
  return run(c->next_frame(timeout));
}

std::string frame_text(const std::optional<ws::Frame>& f) {
  if (!f) return "(none)";
  // Indexed by the kind's numeric value, so the order here must match the order of the enumerators
  // in `ws::Frame::Kind`.
  static const char* names[] = {"Text", "Binary", "Ping", "Pong", "Close", "End"};
  return std::string(names[static_cast<int>(f->kind)]) + " '" + f->data.substr(0, 60) + "'";
}

}  // namespace

TEST(WsClient, MessagesRoundTripWhole) {
  TestServer server([](ServerWs& s, Seen&) -> asio::awaitable<void> {
    for (;;) {  // echo
      beast::flat_buffer buffer;
      auto [ec, n] = co_await s.async_read(buffer, tuple_awaitable);
      if (ec) co_return;
      // Replies in the type of the message just read, so the client can check the kind as well as
      // the bytes.
      s.text(s.got_text());
      co_await s.async_write(buffer.data(), tuple_awaitable);
    }
  });
  // The connect limit bounds the connect alone, not the connection it made.
  // Messages are masked in pieces of the write buffer's size, whatever it is.
  for (std::size_t write_buffer : {std::size_t{4096}, std::size_t{1000}, std::size_t{128 * 1024}}) {
    SCOPED_TRACE(write_buffer);
    ws::ConnectOptions options;
    options.connect_timeout = 300ms;
    options.write_buffer_bytes = write_buffer;
    auto conn = connect(server.url(), options);
    ASSERT_TRUE(conn);
    // Longer than the 300 ms connect limit, so a timer left running after the connect would have
    // fired by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(conn->is_open());

    // The length of 10 covers nine characters and the literal's closing NUL, so the message starts
    // and ends with a zero byte.
    std::string binary("\x00\x01\xff\xfe zero", 10);
    std::string large(3 << 20, 'x');  // beyond Beast's internal buffers, several fragments
    // One odd byte in 3 MiB of equal ones makes a shifted or swapped piece visible.
    large[12345] = 'y';
    struct Case {
      Kind kind;
      std::string data;
    } cases[] = {{Kind::Text, "hello"}, {Kind::Binary, binary}, {Kind::Text, ""}, {Kind::Text, large}};
    for (const auto& c : cases) {
      auto sent = run(c.kind == Kind::Text ? conn->send_text(c.data) : conn->send_binary(c.data));
      ASSERT_TRUE(sent.ok()) << sent.error().text;
      auto frame = next(conn);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->kind, c.kind);
      EXPECT_TRUE(frame->data == c.data) << "size " << frame->data.size() << " vs " << c.data.size();
    }
  }
}

// The target has to reach the server byte for byte: `%2D` stays encoded, `+` stays a plus. Only a
// missing path is filled in, so an empty rest becomes `/` and `?token=x%2By` becomes
// `/?token=x%2By`.
TEST(WsClient, UpgradeRequestCarriesTargetAndHeadersAsGiven) {
  TestServer server(read_all);
  struct Case {
    std::string rest;  // appended to ws://127.0.0.1:port
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected_target;
  } cases[] = {
      {"/ws/v2/consumer/persistent/public/default/dev%2D1/Ab3?subscriptionType=Key_Shared"
       "&receiverQueueSize=50&token=a%26b%3Dc+d%20e",
       {},
       "/ws/v2/consumer/persistent/public/default/dev%2D1/Ab3?subscriptionType=Key_Shared"
       "&receiverQueueSize=50&token=a%26b%3Dc+d%20e"},
      {"", {}, "/"},
      {"?token=x%2By", {}, "/?token=x%2By"},
      {"/p", {{"X-Api-Key", "k1"}, {"X-Other", "v 2"}}, "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    // Cleared before each connect; otherwise the wait below would be satisfied by the previous
    // case's target.
    server.seen.update([&] {
      server.seen.target.clear();
      server.seen.headers.clear();
    });
    ws::ConnectOptions options;
    options.headers = c.headers;
    auto conn = connect(server.url(c.rest), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(server.seen.wait([&] { return !server.seen.target.empty(); }));
    std::lock_guard lock(server.seen.m);
    EXPECT_EQ(server.seen.target, c.expected_target);
    EXPECT_EQ(server.seen.headers["Host"], "127.0.0.1:" + std::to_string(server.port()));
    for (const auto& [name, value] : c.headers) EXPECT_EQ(server.seen.headers[name], value);
  }
}

// Each case expects its own telling word in the error text and a fitting error kind, so callers
// can tell a refused upgrade from a timeout. Every URL carries `SECRET` in its query, and no error
// text may repeat it.
TEST(WsClient, ConnectFailuresExplainWithoutTheQuery) {
  TestServer plain(read_all);
  TestServer refusing(read_all, 403);

  asio::io_context idle;  // never run: connections complete in the kernel, nobody answers
  tcp::acceptor silent(idle, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short closed_port;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // block, so a connect to that port finds no listener and is refused.
    tcp::acceptor probe(idle, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  auto local = [](unsigned short port, const char* scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/c?token=SECRET";
  };

  struct Case {
    std::string name;
    std::string url;
    std::string expected;  // part of the error text
    platform::Error::Kind kind;
  } cases[] = {
      {"scheme", "https://127.0.0.1:1/c?token=SECRET", "scheme", platform::Error::Kind::Invalid},
      {"syntax", "ws://exa mple/c?token=SECRET", "URL", platform::Error::Kind::Parse},
      {"refused", local(closed_port), "refused", platform::Error::Kind::Network},
      {"no answer", local(silent.local_endpoint().port()), "timed out", platform::Error::Kind::TimedOut},
      {"upgrade refused", refusing.url("/c?token=SECRET"), "403", platform::Error::Kind::Refused},
      {"tls to plain", local(plain.port(), "wss"), "TLS", platform::Error::Kind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws::ConnectOptions options;
    options.connect_timeout = 300ms;
    auto start = Clock::now();
    auto result = run(ws::Connection::connect(c.url, options));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find(c.expected), std::string::npos) << result.error().text;
    EXPECT_EQ(result.error().text.find("SECRET"), std::string::npos) << result.error().text;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
    EXPECT_LT(elapsed, 3s);
  }
}

TEST(WsClient, PingsAndPongsSurfaceAsFrames) {
  TestServer server([](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    co_await s.async_ping(websocket::ping_data("from-server"), tuple_awaitable);
    co_await read_all(s, seen);
  });
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);

  // The server's ping is reported, and answered without our help.
  auto frame = next(conn);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::Ping);
  EXPECT_EQ(frame->data, "from-server");
  EXPECT_TRUE(server.seen.wait([&] { return server.seen.saw_control(websocket::frame_type::pong, "from-server"); }));

  // Our ping reaches the server, and its automatic pong comes back as a frame.
  auto sent = run(conn->send_ping("from-client"));
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_TRUE(server.seen.wait([&] { return server.seen.saw_control(websocket::frame_type::ping, "from-client"); }));
  frame = next(conn);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::Pong);
  EXPECT_EQ(frame->data, "from-client");

  // A pong without a ping is allowed by the protocol and needs no reply, so only the server's
  // record can show that it arrived.
  sent = run(conn->send_pong("unasked"));
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_TRUE(server.seen.wait([&] { return server.seen.saw_control(websocket::frame_type::pong, "unasked"); }));

  // A control frame carries at most 125 bytes; the connection stays usable.
  EXPECT_FALSE(run(conn->send_ping(std::string(126, 'p'))).ok());
  EXPECT_FALSE(run(conn->send_pong(std::string(126, 'p'))).ok());
  EXPECT_TRUE(run(conn->send_ping(std::string(125, 'p'))).ok());
  EXPECT_TRUE(conn->is_open());
}

// A reader that waits for the arrival call instead of polling must find the
// frame already queued when the call comes, for messages and control frames.
TEST(WsClient, ArrivalIsAnnouncedOnceTheFrameIsQueued) {
  TestServer server([](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    co_await s.async_ping(websocket::ping_data("p"), tuple_awaitable);
    co_await send_text(s, "hello");
    co_await read_all(s, seen);
  });
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<ws::Frame>> seen_at_call;
  std::shared_ptr<ws::Connection> holder;
  ws::ConnectOptions options;
  options.on_arrival = [&] {
    std::lock_guard lock(m);
    // Taken here, inside the call: it must be there already.
    seen_at_call.push_back(holder ? holder->try_next_frame() : std::nullopt);
    cv.notify_all();
  };
  {
    // `m` is held across the connect so that an early arrival call blocks until `holder` is set.
    // Without it the call could find `holder` null, record an empty entry and fail the check
    // below.
    std::lock_guard lock(m);
    holder = connect(server.url(), options);
    ASSERT_TRUE(holder);
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen_at_call.size() >= 2; }));
  ASSERT_TRUE(seen_at_call[0] && seen_at_call[1]);
  EXPECT_EQ(seen_at_call[0]->kind, Kind::Ping);
  EXPECT_EQ(seen_at_call[1]->kind, Kind::Text);
  EXPECT_EQ(seen_at_call[1]->data, "hello");
  // `holder` is emptied under the lock, so later calls find it null. The lock is then released
  // before the connection goes, so a call still waiting for `m` can finish.
  auto conn = std::move(holder);
  lock.unlock();
  conn.reset();
}

TEST(WsClient, TimedWaitReturnsNothingAndNeverLosesAFrame) {
  constexpr int kCount = 300;
  TestServer server([](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    // The server stays silent until told to go, which makes the first 50 ms wait certain to time
    // out.
    beast::flat_buffer go;
    co_await s.async_read(go, tuple_awaitable);
    // Frames trickle in at random moments, so that many of them arrive just as
    // a wait of the client times out.
    std::mt19937 rng(7);
    // Gaps of 0 to 2.5 ms average just above the client's 1 ms wait, so arrivals and timeouts fall
    // close together. The fixed seed repeats the same gaps from run to run.
    std::uniform_int_distribution<int> gap_us(0, 2500);
    for (int i = 0; i < kCount; ++i) {
      co_await send_text(s, std::to_string(i));
      co_await pause(std::chrono::microseconds(gap_us(rng)));
    }
    co_await read_all(s, seen);
  });
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);

  auto start = Clock::now();
  EXPECT_FALSE(next(conn, 50ms));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 45ms);
  EXPECT_LT(waited, 1s);

  ASSERT_TRUE(run(conn->send_text("go")).ok());
  struct Outcome {
    std::vector<std::string> texts;
    int timeouts = 0;
    std::string stray;
  };
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    auto give_up = Clock::now() + 30s;
    // The deadline of 30 s ends the loop if a frame was lost; the count checked afterwards then
    // shows it.
    while (o.texts.size() < kCount && Clock::now() < give_up) {
      auto frame = co_await conn->next_frame(1ms);
      if (!frame) {
        ++o.timeouts;
      } else if (frame->kind == Kind::Text) {
        o.texts.push_back(frame->data);
      } else {
        o.stray = frame_text(frame);
        break;
      }
    }
    co_return o;
  }());
  EXPECT_EQ(outcome.stray, "");
  ASSERT_EQ(outcome.texts.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(outcome.texts[i], std::to_string(i));
  EXPECT_GT(outcome.timeouts, 0);  // the race with the timer was really run
}

TEST(WsClient, BurstLargerThanTheQueueArrivesWholeAndInOrder) {
  constexpr int kCount = 700;  // well beyond the reader's queue: the reader must wait, not drop
  // The index at the front shows order and loss, and the letter run changes with it, so a mixed-up
  // payload shows too.
  auto payload = [](int i) { return std::to_string(i) + std::string(100, static_cast<char>('a' + i % 26)); };
  TestServer server([&](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) co_await send_text(s, payload(i), i % 3 == 0);
    co_await read_all(s, seen);
  });
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(300ms);  // let everything arrive before anyone reads

  auto frames = run([&]() -> asio::awaitable<std::vector<ws::Frame>> {
    std::vector<ws::Frame> got;
    for (int i = 0; i < kCount; ++i) {
      // Queued frames are taken without waiting; the timed wait is used only when the queue is
      // empty, so both ways of reading are mixed on one stream.
      auto frame = conn->try_next_frame();
      if (!frame) frame = co_await conn->next_frame(5s);
      if (!frame) break;
      got.push_back(std::move(*frame));
    }
    co_return got;
  }());
  ASSERT_EQ(frames.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(frames[i].kind, i % 3 == 0 ? Kind::Binary : Kind::Text) << i;
    EXPECT_EQ(frames[i].data, payload(i));
  }
  // Nothing may be left over: a frame delivered twice would turn up here.
  EXPECT_FALSE(next(conn, 50ms));
  EXPECT_TRUE(conn->is_open());
}

TEST(WsClient, SendTextsKeepsEachGroupTogetherAndInOrder) {
  TestServer server(read_all);
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);

  auto group = [](char tag, int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(tag + std::to_string(i));
    return texts;
  };
  // An empty group is a success that sends nothing. A stray message would break the count of 220
  // further down.
  EXPECT_TRUE(run(conn->send_texts({})).ok());
  // Two groups and single texts race for the connection from several threads.
  auto spawn = [&](std::vector<std::string> texts) {
    // The texts live in the closure, which co_spawn keeps until the coroutine is done. `conn` is
    // only referenced, which holds because the test collects each future before it returns.
    return asio::co_spawn(
        platform::runtime(),
        [&conn, texts = std::move(texts)]() -> asio::awaitable<bool> {
          if (texts.size() == 1) co_return (co_await conn->send_text(texts[0])).ok();
          co_return (co_await conn->send_texts(texts)).ok();
        },
        asio::use_future);
  };
  std::vector<std::future<bool>> sends;
  // Two groups of 100 and 20 single texts make 220 messages. B is queued after the eleventh
  // single, so singles are competing on either side of it.
  sends.push_back(spawn(group('A', 100)));
  for (int i = 0; i < 20; ++i) {
    sends.push_back(spawn({"C" + std::to_string(i)}));
    if (i == 10) sends.push_back(spawn(group('B', 100)));
  }
  for (auto& f : sends) EXPECT_TRUE(f.get());

  ASSERT_TRUE(server.seen.wait([&] { return server.seen.messages.size() == 220; }));
  std::lock_guard lock(server.seen.m);
  const auto& got = server.seen.messages;
  // A group is intact if its 100 texts stand in one unbroken run from the first. Singles may come
  // before or after the run, and the two groups may come in either order.
  for (char tag : {'A', 'B'}) {
    auto first = std::find(got.begin(), got.end(), std::string(1, tag) + "0");
    ASSERT_NE(first, got.end());
    auto expected = group(tag, 100);
    // `std::equal` reads 100 elements from `first`, so that many must exist before it is called.
    ASSERT_GE(std::distance(first, got.end()), 100);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first)) << "group " << tag << " was split or reordered";
  }
}

// A group's frames are held back and written together; whatever the sizes,
// each frame must arrive whole, once and in order, including frames that cross
// the gathering limit, frames larger than it, and messages cut into fragments.
TEST(WsClient, GatheredGroupsArriveWholeAndInOrder) {
  auto texts = [](std::vector<std::size_t> sizes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string head = std::to_string(i) + ":";
      // The size counts the head: size 40 at index 3 gives `3:` and 38 letters `d`. A size no
      // larger than the head leaves the head alone, which also keeps the unsigned subtraction from
      // wrapping.
      out.push_back(head + std::string(sizes[i] > head.size() ? sizes[i] - head.size() : 0, static_cast<char>('a' + i % 26)));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> group;
    std::size_t max_frame_size;
  } cases[] = {
      {"many small frames", texts(std::vector<std::size_t>(500, 40)), 16 << 20},
      {"frames that straddle the limit", texts({10000, 10000, 10000, 6000, 16384, 1, 16383}), 16 << 20},
      {"a frame larger than the limit between small ones", texts({30, 100000, 30, 30}), 16 << 20},
      {"a large frame alone", texts({200000}), 16 << 20},
      {"fragmented messages", texts({30, 50000, 30, 9000, 30}), 4096},
      {"empty frames", texts({0, 0, 5, 0}), 16 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(read_all);
    ws::ConnectOptions options;
    options.max_frame_size = c.max_frame_size;
    auto conn = connect(server.url(), options);
    ASSERT_TRUE(conn);
    // Twice: a group after a group starts from nothing held.
    for (int round = 0; round < 2; ++round) {
      auto sent = run(conn->send_texts(c.group));
      ASSERT_TRUE(sent.ok()) << sent.error().text;
    }
    auto want = 2 * c.group.size();
    // Also stops waiting when the connection ends, so a broken stream fails at once rather than
    // after the full limit.
    ASSERT_TRUE(server.seen.wait([&] { return server.seen.messages.size() >= want || server.seen.end; }));
    std::lock_guard lock(server.seen.m);
    ASSERT_EQ(server.seen.messages.size(), want);
    for (std::size_t i = 0; i < want; ++i) {
      EXPECT_TRUE(server.seen.messages[i] == c.group[i % c.group.size()]) << "message " << i;
    }
  }
}

// Pings from the peer are answered by Beast's reader while a long group is
// being written: a pong held back with the group must still go out, whole and
// between whole frames.
TEST(WsClient, PeerPingsAreAnsweredWhileGroupsAreWritten) {
  constexpr int kPings = 30;
  TestServer server([](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    auto pinger = [&s]() -> asio::awaitable<void> {
      for (int i = 0; i < kPings; ++i) {
        auto [ec] = co_await s.async_ping(websocket::ping_data(std::to_string(i)), tuple_awaitable);
        if (ec) co_return;
        co_await pause(1ms);
      }
    };
    // The pings run beside the read loop on the same executor; Beast allows a ping and a read to
    // be pending together.
    asio::co_spawn(co_await asio::this_coro::executor, pinger(), asio::detached);
    co_await read_all(s, seen);
  });
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  std::vector<std::string> group;
  for (int i = 0; i < 200; ++i) group.push_back("frame " + std::to_string(i) + std::string(200, 'x'));
  int sent_groups = 0;
  // Reads `Seen` without locking, so the caller holds the mutex, as the block in the loop does and
  // as `wait` does for its predicate.
  auto all_pongs = [&] {
    for (int i = 0; i < kPings; ++i)
      if (!server.seen.saw_control(websocket::frame_type::pong, std::to_string(i))) return false;
    return true;
  };
  auto deadline = Clock::now() + 10s;
  // Whole groups are sent until all 30 pongs are in or 10 s have passed, so the pings keep meeting
  // a writer at work. `sent_groups` counts them, for the total expected below.
  for (;;) {
    auto sent = run(conn->send_texts(group));
    ASSERT_TRUE(sent.ok()) << sent.error().text;
    ++sent_groups;
    bool done;
    {
      std::lock_guard lock(server.seen.m);
      done = all_pongs();
    }
    if (done || Clock::now() > deadline) break;
  }
  // The last group's flush carried any pong still held.
  EXPECT_TRUE(server.seen.wait(all_pongs));
  auto want = sent_groups * group.size();
  ASSERT_TRUE(server.seen.wait([&] { return server.seen.messages.size() >= want || server.seen.end; }));
  std::lock_guard lock(server.seen.m);
  EXPECT_FALSE(server.seen.end) << server.seen.end->message();
  ASSERT_EQ(server.seen.messages.size(), want);
  for (std::size_t i = 0; i < want; ++i) EXPECT_EQ(server.seen.messages[i], group[i % group.size()]);
}

TEST(WsClient, ConcurrentSendsNeverInterleave) {
  constexpr int kSenders = 6, kEach = 20;
  constexpr size_t kSize = 50000;
  TestServer server(read_all);
  ws::ConnectOptions options;
  options.max_frame_size = 4096;  // every message goes out in many fragments
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);

  auto message = [&](int sender, int i) {
    // Starts as `2:5:` for sender 2, message 5, and is filled to 50,000 bytes with the sender's
    // letter `c`. A foreign fragment inside would show as another letter.
    std::string head = std::to_string(sender) + ":" + std::to_string(i) + ":";
    return head + std::string(kSize - head.size(), static_cast<char>('a' + sender));
  };
  run([]() -> asio::awaitable<void> { co_return; }());  // the runtime is up
  std::atomic<int> failures{0};
  std::vector<std::future<void>> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.push_back(asio::co_spawn(
        platform::runtime(),
        [&, k]() -> asio::awaitable<void> {
          // Each sender waits for one send before the next, so its own messages have a fixed order
          // while the six senders compete.
          for (int i = 0; i < kEach; ++i)
            if (!(co_await conn->send_text(message(k, i))).ok()) ++failures;
        },
        asio::use_future));
  }
  for (auto& s : senders) s.get();
  EXPECT_EQ(failures, 0);

  ASSERT_TRUE(server.seen.wait([&] { return server.seen.messages.size() == kSenders * kEach || server.seen.end; }));
  std::lock_guard lock(server.seen.m);
  EXPECT_FALSE(server.seen.end) << server.seen.end->message();
  ASSERT_EQ(server.seen.messages.size(), size_t(kSenders * kEach));
  std::vector<int> next_index(kSenders, 0);
  for (const auto& m : server.seen.messages) {
    // stoi stops at the colon, so `2:5:ccc` gives 2 here and 5 below.
    int sender = std::stoi(m);
    int index = std::stoi(m.substr(m.find(':') + 1));
    ASSERT_GE(sender, 0);
    ASSERT_LT(sender, kSenders);
    // Only the order within one sender is fixed; each has its own counter of the next index.
    EXPECT_EQ(index, next_index[sender]++);
    EXPECT_TRUE(m == message(sender, index)) << "message " << sender << ":" << index << " is not whole";
  }
}

TEST(WsClient, EndOfStreamIsReportedAndStays) {
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> expected;  // frames before End, as frame_text
  } cases[] = {
      {"closing handshake",
       [](ServerWs& s, Seen&) -> asio::awaitable<void> {
         // A Close frame's data is the code and the reason joined by a space, so code normal with
         // `bye` reads `1000 bye`.
         co_await s.async_close(websocket::close_reason(websocket::close_code::normal, "bye"), tuple_awaitable);
       },
       {"Close '1000 bye'"}},
      {"close without reason",
       [](ServerWs& s, Seen&) -> asio::awaitable<void> {
         // With code `none` Beast sends a close frame without a body, so the client's frame has
         // empty data.
         co_await s.async_close(websocket::close_reason(websocket::close_code::none), tuple_awaitable);
       },
       {"Close ''"}},
      {"connection cut",
       [](ServerWs& s, Seen&) -> asio::awaitable<void> {
         co_await send_text(s, "last words");
         beast::error_code ignored;
         // Ends the TCP connection without a closing handshake, so no Close frame is expected,
         // only the text already sent and then `End`.
         beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
         beast::get_lowest_layer(s).close();
         co_return;
       },
       {"Text 'last words'"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.script);
    auto conn = connect(server.url());
    ASSERT_TRUE(conn);
    for (const auto& expected : c.expected) EXPECT_EQ(frame_text(next(conn)), expected);
    auto end = next(conn);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Kind::End);
    EXPECT_FALSE(end->data.empty());

    auto start = Clock::now();
    // `End` is repeated for each later read. With a 5 s timeout, an answer within 1 s shows that
    // the read didn't wait for the timer.
    auto again = next(conn, 5s);
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Kind::End);
    auto polled = conn->try_next_frame();
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->kind, Kind::End);
    EXPECT_FALSE(conn->is_open());
    EXPECT_FALSE(run(conn->send_text("too late")).ok());
  }
}

TEST(WsClient, IncomingMessageOverTheLimitEndsTheStream) {
  TestServer server([](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    co_await send_text(s, std::string(1000, 'a'));
    // One byte over: the limit itself is allowed, so 1000 passes and 1001 ends the stream.
    co_await send_text(s, std::string(1001, 'b'));
    co_await read_all(s, seen);
  });
  ws::ConnectOptions options;
  options.max_message_size = 1000;
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);
  auto frame = next(conn);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, std::string(1000, 'a'));
  EXPECT_FALSE(frame->over_limit);
  frame = next(conn);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::End);
  EXPECT_TRUE(frame->over_limit);
  EXPECT_FALSE(conn->is_open());
}

TEST(WsClient, AnnouncedMessageOverTheLimitEndsTheStreamUnread) {
  // A frame head that announces 10 MB, then 1000 bytes of it and nothing
  // more: the stream ends at once instead of waiting for the rest.
  TestServer server([](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    // 0x81 is a final text frame and 0x7f an unmasked one whose length follows in eight bytes,
    // here 0x989680, which is 10,000,000. It is written to the layer below the WebSocket stream,
    // because Beast would frame it a second time.
    std::string frame = {'\x81', '\x7f', 0, 0, 0, 0, 0, '\x98', '\x96', '\x80'};
    frame += std::string(1000, 'a');
    co_await asio::async_write(s.next_layer(), asio::buffer(frame), tuple_awaitable);
    co_await read_all(s, seen);
  });
  ws::ConnectOptions options;
  options.max_message_size = 1 << 20;
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);
  auto frame = next(conn);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::End) << frame_text(frame);
  EXPECT_TRUE(frame->over_limit);
}

TEST(WsClient, MessagesAreReadOnlyWithinTheirBudget) {
  // 150 kB of budget, 40 kB held elsewhere. A message of 100 kB fits; the
  // next, in two frames, gets room for its first and has to wait for the
  // rest until the first message lets go; a third that cannot fit within
  // the wait ends the stream.
  const std::string a(100000, 'a'), b(100000, 'b'), c(120000, 'c');
  TestServer server([&](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    s.auto_fragment(false);  // one frame a message, unless written in pieces
    co_await send_text(s, a);
    s.text(true);
    // With 40,000 held elsewhere and 100,000 by the first message, 10,000 of the 150,000 are free,
    // exactly this frame. The other 90,000 must wait until the first message's share returns.
    co_await s.async_write_some(false, asio::buffer(b.data(), 10000), tuple_awaitable);
    co_await s.async_write_some(true, asio::buffer(b.data() + 10000, b.size() - 10000), tuple_awaitable);
    // 120,000 can't fit even with both earlier messages gone, as 110,000 is the most that is left
    // beside the 40,000.
    co_await send_text(s, c);
    co_await read_all(s, seen);
  });
  platform::ByteBudget budget(platform::runtime_executor(), 150000);
  auto elsewhere = std::move(*run(budget.take(40000, 1s)));
  ws::ConnectOptions options;
  options.message_budget = budget;
  options.message_budget_wait = 1s;
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);

  auto first = next(conn);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, a);
  EXPECT_EQ(first->share.bytes(), a.size());
  // 300 ms is shorter than the 1 s budget wait, so the second message is still waiting for room
  // here and hasn't ended the stream.
  EXPECT_FALSE(next(conn, 300ms));
  EXPECT_LE(budget.in_use(), 150000u);
  // Destroying the frame returns its share, which lets the reader carry on.
  first.reset();
  auto second = next(conn);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, b);
  EXPECT_EQ(second->share.bytes(), b.size());

  auto end = next(conn);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Kind::End);
  EXPECT_EQ(end->data, "no memory for a message of 120000 bytes");
  // `over_limit` stands for the size limit; running out of budget is told apart by leaving it
  // false.
  EXPECT_FALSE(end->over_limit);
  // After both shares are given back nothing may remain, including what the refused message had
  // tried to take.
  second.reset();
  elsewhere.release();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(WsClient, MessageInManySmallFramesGrowsItsShareAsItArrives) {
  std::string big(2 << 20, 'x');
  big[123456] = 'y';
  TestServer server([&](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    s.write_buffer_bytes(4096);  // Beast cuts the message into frames of this size
    co_await send_text(s, big);
    co_await read_all(s, seen);
  });
  platform::ByteBudget budget(platform::runtime_executor(), 4 << 20);
  ws::ConnectOptions options;
  options.message_budget = budget;
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);
  auto frame = next(conn);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->data == big);
  // The share must end at the message's exact size, whatever room was taken on the way.
  EXPECT_EQ(frame->share.bytes(), big.size());
  EXPECT_EQ(budget.in_use(), big.size());
}

TEST(WsClient, MessageRoomGrowsByAQuarterWhereDoublingDoesNotFit) {
  // 150 kB of budget, 40 kB held elsewhere; 100 kB in frames of 1000 bytes.
  // Its room doubles up to 64 kB; 128 kB does not fit, 80 kB and then
  // 100 kB do.
  std::string text(100000, 'q');
  text[77777] = 'r';
  TestServer server([&](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    s.text(true);
    // 100 frames; the last, at 99,000, carries the final flag.
    for (std::size_t at = 0; at < text.size(); at += 1000)
      co_await s.async_write_some(at + 1000 >= text.size(), asio::buffer(text.data() + at, 1000), tuple_awaitable);
    co_await read_all(s, seen);
  });
  platform::ByteBudget budget(platform::runtime_executor(), 150000);
  auto elsewhere = std::move(*run(budget.take(40000, 1s)));
  ws::ConnectOptions options;
  options.message_budget = budget;
  options.message_budget_wait = 1s;
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);
  auto frame = next(conn);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, Kind::Text) << frame_text(frame);
  EXPECT_TRUE(frame->data == text);
  EXPECT_EQ(frame->share.bytes(), text.size());
  EXPECT_LE(frame->data.capacity(), frame->share.bytes());
  EXPECT_EQ(budget.in_use(), 140000u);
}

TEST(WsClient, MessageInVeryManyTinyFramesHoldsNoMoreThanItsShare) {
  // The peer picks the framing: 300,000 frames of one byte each. The share
  // stays one entry of the budget, the string's room never exceeds it, and
  // the room is less than twice the message.
  constexpr std::size_t frames = 300000;
  std::string expected, raw;
  // Three bytes a frame: flags and opcode, length, one byte of payload.
  raw.reserve(3 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    expected += byte;
    // FIN on the last; text, then continuations; unmasked, one byte long.
    raw += static_cast<char>((i + 1 == frames ? 0x80 : 0x00) | (i == 0 ? 0x01 : 0x00));
    raw += '\x01';
    raw += byte;
  }
  TestServer server([&](ServerWs& s, Seen& seen) -> asio::awaitable<void> {
    co_await asio::async_write(s.next_layer(), asio::buffer(raw), tuple_awaitable);
    co_await read_all(s, seen);
  });
  platform::ByteBudget budget(platform::runtime_executor(), 4 << 20);
  ws::ConnectOptions options;
  options.message_budget = budget;
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);
  auto frame = next(conn, 60s);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, Kind::Text) << frame_text(frame);
  EXPECT_TRUE(frame->data == expected) << frame->data.size();
  EXPECT_LE(frame->data.capacity(), frame->share.bytes());
  EXPECT_LT(frame->share.bytes(), 2 * frames);
  // One share for the whole message: an entry per frame would mean 300,000 of them.
  EXPECT_EQ(budget.shares(), 1u);
  EXPECT_EQ(budget.in_use(), frame->share.bytes());
  frame.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(WsClient, DropEndsAWaitingReadAtOnceAndFailsSends) {
  TestServer server(read_all);
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);

  struct Waited {
    std::optional<ws::Frame> frame;
    Clock::duration took;
  };
  auto waiter = asio::co_spawn(
      platform::runtime(),
      [&]() -> asio::awaitable<Waited> {
        auto start = Clock::now();
        auto frame = co_await conn->next_frame(10s);
        co_return Waited{std::move(frame), Clock::now() - start};
      },
      asio::use_future);
  // Gives the waiter time to start its 10 s wait, so the drop hits a read in progress.
  std::this_thread::sleep_for(100ms);
  conn->drop();
  conn->drop();  // idempotent
  auto waited = waiter.get();
  ASSERT_TRUE(waited.frame);
  EXPECT_EQ(waited.frame->kind, Kind::End);
  EXPECT_LT(waited.took, 2s);
  EXPECT_FALSE(conn->is_open());
  auto sent = run(conn->send_text("after drop"));
  ASSERT_FALSE(sent.ok());
  EXPECT_FALSE(sent.error().text.empty());

  // The server sees the connection end without a closing handshake.
  ASSERT_TRUE(server.seen.wait([&] { return server.seen.end.has_value(); }));
  std::lock_guard lock(server.seen.m);
  // Beast reports `closed` only after a closing handshake, so another error shows that the
  // connection was cut.
  EXPECT_NE(*server.seen.end, websocket::error::closed);
  EXPECT_FALSE(server.seen.saw_control(websocket::frame_type::close, ""));
}

TEST(WsClient, DeliveryShowsWhatThePeerTookWhileAWriteWaits) {
  // A peer that takes in nothing until told, then what has arrived once,
  // then everything.
  struct Gate {
    std::atomic<int> step{0};
  };
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](ServerWs& s, Seen&) -> asio::awaitable<void> {
    auto& raw = beast::get_lowest_layer(s).socket();
    // A blocking read on an empty socket would hold up the server's thread. Non-blocking, it
    // reports `would_block` once everything that has arrived is drained.
    raw.non_blocking(true);
    std::vector<char> buffer(1 << 16);
    int done = 0;
    for (;;) {
      co_await pause(20ms);
      int step = gate->step.load();
      // Step 0 equals `done`, so nothing is read. Step 1 sets `done` to 1 and drains the socket
      // once, after which the two are equal again. Step 2 never equals `done`, so each 20 ms round
      // drains the socket.
      if (step == done) continue;
      if (step == 1) done = 1;
      for (;;) {
        beast::error_code ec;
        raw.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) break;
        if (ec) co_return;
      }
    }
  });
  ws::ConnectOptions options;
  // A small send buffer helps the write stall early; with a larger one the kernel could swallow
  // much of the 2 MiB group.
  options.socket_send_buffer = 4096;
  auto conn = connect(server.url(), options);
  ASSERT_TRUE(conn);
  auto delivery = [&] {
    auto d = run(conn->delivery());
    EXPECT_TRUE(d.has_value());
    return d.value_or(ws::Delivery{});
  };
  // Waits until the counts stay put for a while, or `changed` holds.
  auto settle = [&](const std::function<bool(const ws::Delivery&)>& changed) {
    ws::Delivery last = delivery();
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      std::this_thread::sleep_for(200ms);
      ws::Delivery now = delivery();
      // Two readings 200 ms apart with equal counts pass for a standstill.
      if (changed(now) || (now.written == last.written && now.unacknowledged == last.unacknowledged)) return now;
      last = now;
    }
    return last;
  };

  std::vector<std::string> group(2048, std::string(1024, 'd'));
  auto sending = asio::co_spawn(platform::runtime(), conn->send_texts(group), asio::use_future);
  ws::Delivery stalled = settle([](const ws::Delivery&) { return false; });
  // Waiting 0 s only asks for the state: timeout means that the send is still pending.
  ASSERT_EQ(sending.wait_for(0s), std::future_status::timeout) << "the peer took the whole group";
  EXPECT_GT(stalled.unacknowledged, 0u);
  // The peer's kernel acknowledges what fits its receive buffer, even though the script has read
  // nothing, so the count is above zero.
  EXPECT_GT(stalled.acknowledged(), 0u);

  // What the peer takes in shows at once, though the write still waits.
  gate->step = 1;
  // The drain opens the peer's receive window, so more bytes get acknowledged while the rest of
  // the group still waits.
  ws::Delivery moved = settle([&](const ws::Delivery& d) { return d.acknowledged() > stalled.acknowledged(); });
  EXPECT_GT(moved.acknowledged(), stalled.acknowledged());
  EXPECT_GE(moved.written, stalled.written);
  ASSERT_EQ(sending.wait_for(0s), std::future_status::timeout);

  gate->step = 2;
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(sending.get().ok());
  ws::Delivery done = settle([](const ws::Delivery& d) { return d.unacknowledged == 0; });
  EXPECT_EQ(done.unacknowledged, 0u);
  // The texts alone are 2,097,152 bytes, and frame headers come on top.
  EXPECT_GT(done.written, 2048u * 1024u);

  conn->drop();
  EXPECT_FALSE(run(conn->delivery()).has_value());
}

TEST(WsClient, DestroyingTheConnectionClosesIt) {
  TestServer server(read_all);
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  // `conn` is the test's only pointer, so this must end the connection without a call to `drop` or
  // `close`.
  conn.reset();
  ASSERT_TRUE(server.seen.wait([&] { return server.seen.end.has_value(); }));
}

TEST(WsClient, CloseRunsTheClosingHandshake) {
  TestServer server(read_all);
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  auto start = Clock::now();
  run(conn->close());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(conn->is_open());
  ASSERT_TRUE(server.seen.wait([&] { return server.seen.end.has_value(); }));
  {
    std::lock_guard lock(server.seen.m);
    // `closed` means that the server saw a proper closing handshake, in contrast to a drop.
    EXPECT_EQ(*server.seen.end, websocket::error::closed);
    ASSERT_FALSE(server.seen.control.empty());
    EXPECT_EQ(server.seen.control.back().first, websocket::frame_type::close);
  }
  // Whatever the reader still holds, the stream ends.
  std::optional<ws::Frame> frame;
  // A Close frame may still come before `End`, so up to three reads are allowed, and the loop
  // stops at the first `End`.
  for (int i = 0; i < 3 && (!frame || frame->kind != Kind::End); ++i) frame = next(conn, 1s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::End);
  EXPECT_FALSE(run(conn->send_text("after close")).ok());
}
