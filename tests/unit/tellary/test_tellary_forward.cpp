/*
 * Drives the tunnel's request forwarding against a real HTTP peer on loopback and checks both
 * ends: the raw bytes the peer received, and the response or queued frame that came back. Target
 * plays the peer on a thread of its own. forward() stops at the Forwarded result, while frame_of()
 * runs the whole task through a queue and inner_of() unwraps the frame it left there. The tests
 * that count turns or budget bytes make their own ForwardClient, so that their sums start from
 * zero; the others share client().
 */
#include "parts/tellary/forward.hpp"
#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace korvane;
using namespace korvane::parts::tellary;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::encoding::base64_decode;
using platform::encoding::base64_encode;

namespace {

// A loopback HTTP server that answers each request with the text its script
// gives, then closes. It keeps every request as read (head and body).
class Target {
 public:
  using Script = std::function<std::string(const std::string& request)>;
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back. The
  // socket listens before the thread starts, so a client can connect as soon as the constructor
  // returns.
  explicit Target(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag and the shutdown end the loop, for an idle server within one 50 ms poll. The
  // descriptor is closed after the join, so that the thread cannot poll a number the process has
  // already reused.
  ~Target() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard g(m_);
    return requests_;
  }

 private:
  // Takes one connection at a time. The request is recorded before its reply is sent, so a test
  // that has its answer finds the request in requests() without waiting.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[65536];
      for (;;) {
        // A request is whole once the blank line and the announced body bytes are in: with the
        // head ending at 60 and a Content-Length of 3, that is 67 bytes. Without the header the
        // length stays 0. A peer that hangs up early leaves what had arrived.
        auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          std::string head = request.substr(0, end);
          for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          // The head was lowered first because header names ignore case; 18 is the length of the
          // searched text, line break and blank included.
          if (auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 18));
          if (request.size() >= end + 4 + length) break;
        }
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
      }
      {
        std::lock_guard g(m_);
        requests_.push_back(request);
      }
      std::string reply = script_(request);
      std::size_t sent = 0;
      while (sent < reply.size()) {
        // A client may hang up in the middle of a reply, as when a body grows too large.
        // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would end the
        // test process.
        auto n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
      }
      ::close(c);
    }
  }
  Script script_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

// Made at the first call and kept for the process, so the tests that go through it share its turns
// and budgets.
std::shared_ptr<ForwardClient> client() {
  static auto c = std::make_shared<ForwardClient>(platform::runtime_executor());
  return c;
}

// The log and length checks below count on the id "req-1". The body starts as nullopt, which means
// no body at all; an empty string means a body of zero bytes.
TunnelRequest request_to(const std::string& base, const std::string& path, const std::string& method = "GET") {
  return TunnelRequest{"req-1", "guid-1", base, method, path, {}, std::nullopt};
}

Forwarded forward(TunnelRequest request) {
  return test::run(handle_forwarded_request(client(), std::move(request)));
}

// Runs the whole request task and returns the one frame it queued.
std::string frame_of(TunnelRequest request) {
  auto [sender, receiver] = platform::make_queue<ProducerFrame>(platform::runtime_executor(), {64, 64 << 20});
  test::run(tunnel_request_task(std::move(request), std::move(sender), client()));
  // The task has run to its end by now, so its frame must already be queued and there is nothing
  // to wait for. Index 1 holds a frame; any other outcome fails the test and gives an empty
  // string.
  auto outcome = receiver.try_receive();
  EXPECT_EQ(outcome.index(), 1u);
  return outcome.index() == 1 ? std::get<1>(outcome).text : std::string();
}

// The payload field of the outer JSON is the base64 text of a second JSON document, which is the
// response itself.
nlohmann::json inner_of(const std::string& frame) {
  auto outer = nlohmann::json::parse(frame);
  return nlohmann::json::parse(*base64_decode(outer["payload"].get<std::string>()));
}

const std::string OK_EMPTY = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

}  // namespace

// An empty request_line marks a case that must be refused before anything reaches the target: 400
// for a method or a base64 body that cannot be used, 502 for an address or a header that cannot be
// sent.
TEST(TellaryForward, RequestIsBuiltAsTheMessageSays) {
  struct Case {
    const char* name;
    std::string base_suffix;  // appended to the target's base address
    std::string path;
    std::string method;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    std::uint16_t status;
    std::string request_line;          // expected, when a request is sent
    std::vector<std::string> present;  // in the raw request
    std::vector<std::string> absent;   // case-insensitive
  };
  std::vector<Case> cases = {
      {"slashes joined once, method upper-cased", "//", "/a/b?q=1", "get", {}, std::nullopt, 200,
       "GET /a/b?q=1 HTTP/1.1", {}, {"content-length"}},
      {"extension method", "", "/dav", "propfind", {}, std::nullopt, 200, "PROPFIND /dav HTTP/1.1", {}, {}},
      {"method with a blank", "", "/", "GE T", {}, std::nullopt, 400, "", {}, {}},
      {"empty method", "", "/", "", {}, std::nullopt, 400, "", {}, {}},
      {"hop-by-hop and framing headers withheld", "", "/h", "POST",
       {{"Host", "evil"}, {"CONNECTION", "close"}, {"Keep-Alive", "1"}, {"Transfer-Encoding", "chunked"},
        {"Content-Length", "999"}, {"TE", "trailers"}, {"Upgrade", "h2c"}, {"Content-Type", "text/x"}},
       base64_encode("abc"), 200, "POST /h HTTP/1.1", {"Content-Type: text/x\r\n", "Content-Length: 3\r\n", "\r\n\r\nabc"},
       {"evil", "connection:", "keep-alive:", "transfer-encoding:", "999", "te:", "upgrade:"}},
      {"empty body string sends an empty body", "", "/e", "PUT", {}, std::string(), 200, "PUT /e HTTP/1.1",
       {"Content-Length: 0\r\n"}, {}},
      {"body without padding", "", "/", "POST", {}, std::string("YWJj YQ"), 400, "", {}, {}},
      {"body missing its padding", "", "/", "POST", {}, std::string("YWI"), 400, "", {}, {}},
      {"path without slash after the port", "", "x", "GET", {}, std::nullopt, 502, "", {}, {}},
      {"path smuggling a header", "", "/x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /y", "GET", {}, std::nullopt, 502, "", {}, {}},
      {"header value smuggling a header", "", "/", "GET", {{"X-A", "1\r\nX-Evil: 1"}}, std::nullopt, 502, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh target for each case, so that its record holds this case's request alone.
    Target target([](const std::string&) { return OK_EMPTY; });
    auto request = request_to(target.base() + c.base_suffix, c.path, c.method);
    request.headers = c.headers;
    request.body = c.body;
    auto result = forward(request);
    EXPECT_EQ(result.response.status, c.status);
    auto seen = target.requests();
    if (c.request_line.empty()) {
      // A refusal made here has neither header pairs nor headers nor a body, which tells it from
      // an answer of the target with the same status.
      EXPECT_TRUE(seen.empty());
      EXPECT_FALSE(result.response.header_pairs);
      EXPECT_TRUE(result.response.headers.empty());
      EXPECT_FALSE(result.response.body);
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), c.request_line);
    for (const auto& p : c.present) EXPECT_NE(seen[0].find(p), std::string::npos) << p << "\n" << seen[0];
    // Withheld names are looked for in lower case, so that no spelling of them slips past the
    // check; the `present` texts are compared with the raw bytes.
    std::string lowered = seen[0];
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& a : c.absent) EXPECT_EQ(lowered.find(a), std::string::npos) << a << "\n" << seen[0];
  }
}

TEST(TellaryForward, OnlyHttpTargetsAndDeadPortsGive502) {
  unsigned dead_port;
  {
    // The probe is gone at the end of this block, which leaves a port that was valid a moment ago
    // and has no listener now.
    Target probe([](const std::string&) { return OK_EMPTY; });
    // The last colon is the one before the port; the first belongs to "http:".
    dead_port = std::stoul(probe.base().substr(probe.base().rfind(':') + 1));
  }
  // The first four bases fail on their scheme or the lack of one, the last on connecting.
  for (std::string base : std::vector<std::string>{"ws://127.0.0.1:1", "ftp://127.0.0.1:1", "file:///etc", "127.0.0.1:80",
                           "http://127.0.0.1:" + std::to_string(dead_port)}) {
    SCOPED_TRACE(base);
    auto result = forward(request_to(base, "/"));
    EXPECT_EQ(result.response.status, 502);
    EXPECT_FALSE(result.response.header_pairs);
  }
}

TEST(TellaryForward, ResponseHeadersStatusAndBody) {
  struct Case {
    const char* name;
    std::string reply;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;  // decoded
  };
  // Pairs keep repeated values, grouped where the name first appeared: a=1, b, a=2 becomes a=1,
  // a=2, b. The map has one slot for a name and keeps a=2. Names come out in lower case, and an
  // empty body is reported as null. In the last case the target closes after 3 of 10 announced
  // bytes, so its 200 turns into a 502.
  std::vector<Case> cases = {
      {"redirect returned, not followed", "HTTP/1.1 302 Found\r\nLocation: /else\r\nContent-Length: 0\r\n\r\n", 302,
       {{"location", "/else"}, {"content-length", "0"}}, {{"location", "/else"}, {"content-length", "0"}}, std::nullopt},
      {"repeated names grouped, later value wins",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-B: b\r\nset-cookie: a=2\r\nContent-Length: 2\r\n\r\nhi", 200,
       {{"set-cookie", "a=1"}, {"set-cookie", "a=2"}, {"x-b", "b"}, {"content-length", "2"}},
       {{"set-cookie", "a=2"}, {"x-b", "b"}, {"content-length", "2"}}, std::string("hi")},
      {"value with a byte above 0x7E left out", "HTTP/1.1 200 OK\r\nX-U: caf\xc3\xa9\r\nX-T: a\tb\r\nContent-Length: 0\r\n\r\n",
       200, {{"x-t", "a\tb"}, {"content-length", "0"}}, {{"x-t", "a\tb"}, {"content-length", "0"}}, std::nullopt},
      {"204 gives a null body", "HTTP/1.1 204 No Content\r\n\r\n", 204, {}, {}, std::nullopt},
      {"error status is no failure", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", 503,
       {{"content-length", "4"}}, {{"content-length", "4"}}, std::string("busy")},
      {"body read fails", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 502, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target([&](const std::string&) { return c.reply; });
    auto result = forward(request_to(target.base(), "/"));
    EXPECT_EQ(result.response.status, c.status);
    // No script in this table replies 502 itself, so here the status means that reading the body
    // failed, and the target's headers must not show through.
    if (c.status == 502) {
      EXPECT_FALSE(result.response.header_pairs);
      EXPECT_TRUE(result.response.headers.empty());
      continue;
    }
    ASSERT_TRUE(result.response.header_pairs);
    EXPECT_EQ(*result.response.header_pairs, c.pairs);
    EXPECT_EQ(result.response.headers, c.headers);
    // A body that was read comes in the frame built as it arrived.
    auto body = result.frame ? inner_of(*result.frame)["body"] : nlohmann::json();
    if (c.body) {
      ASSERT_TRUE(body.is_string());
      EXPECT_EQ(base64_decode(body.get<std::string>()).value(), *c.body);
    } else {
      EXPECT_TRUE(body.is_null());
    }
  }
}

TEST(TellaryForward, FrameLimitBoundaryIsExact) {
  logging::init(logging::Level::Info);
  // A request id length for which some body size gives a frame of exactly
  // the limit (base64 moves in steps of four).
  std::string id;
  std::size_t body_size = 0;
  // A longer id shifts the frame length by small steps until one lands on the limit. If none of
  // the lengths 1 to 39 does, body_size stays 0 and the assertion after the loop ends the test.
  for (std::size_t n = 1; n < 40 && body_size == 0; ++n) {
    std::string candidate(n, 'r');
    TunnelResponse head;
    head.request_id = candidate;
    head.status = 200;
    // Stands in for the real size, which is not known yet. It has eight digits like the sizes
    // accepted below, so the head is as long as the one the target will cause.
    std::vector<platform::http::Header> headers = {{"Content-Length", "17000000"}};
    take_response_headers(headers, head);
    auto size = max_body_bytes(head, candidate);
    if (frame_length_for(head, size, candidate) == MAX_FRAME_BYTES) {
      id = candidate;
      body_size = size;
    }
  }
  // The body is base64 twice over, in the inner JSON and again in the payload, so 9 body bytes
  // cost 16 characters: 31457280 * 9 / 16 is 17694720, less a little for the head.
  ASSERT_GT(body_size, 17000000u);
  ASSERT_LT(body_size, 18000000u);

  // The first size fills the frame to the last byte and must pass; one byte more must be refused.
  for (std::size_t size : {body_size, body_size + 1}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'z');
    Target target([&](const std::string&) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    auto request = request_to(target.base(), "/big");
    request.request_id = id;
    // Only one capture of stderr can be open at a time, so each pass closes its own before the
    // next begins.
    testing::internal::CaptureStderr();
    auto frame = frame_of(request);
    auto log = testing::internal::GetCapturedStderr();
    auto inner = inner_of(frame);
    // The context names the request in both outcomes, so a 502 still finds the one who asked.
    EXPECT_EQ(nlohmann::json::parse(frame)["context"], id);
    if (size == body_size) {
      EXPECT_EQ(frame.size(), MAX_FRAME_BYTES);
      EXPECT_EQ(inner["status"], 200);
      EXPECT_EQ(base64_decode(inner["body"].get<std::string>())->size(), size);
      EXPECT_NE(log.find("Tellary tunnel: response sent for " + id + " (31457280 bytes)"), std::string::npos) << log;
    } else {
      EXPECT_EQ(inner["status"], 502);
      EXPECT_TRUE(inner["body"].is_null());
      EXPECT_FALSE(inner.contains("header_pairs"));
      // The log reports the length the frame would have had, so it is worked out again from the
      // head as the target sent it.
      TunnelResponse head;
      head.request_id = id;
      head.status = 200;
      std::vector<platform::http::Header> headers = {{"Content-Length", std::to_string(size)}};
      take_response_headers(headers, head);
      auto reached = frame_length_for(head, size, id);
      EXPECT_GT(reached, MAX_FRAME_BYTES);
      EXPECT_NE(log.find("ERROR: Tellary tunnel: response too large (" + std::to_string(reached) +
                         " bytes, limit 31457280) for " + id + ", sending 502"),
                std::string::npos)
          << log;
    }
  }
}

TEST(TellaryForward, ChunkedBodyStopsAtTheLimitWithoutReadingOn) {
  logging::init(logging::Level::Info);
  // 20 MB announced in chunks: the read stops once the frame would pass the
  // limit, long before the end.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1 << 20, 'y');
  // The chunk size is hexadecimal: 100000 is 1048576, the length of `piece`. Twenty of them would
  // make a frame of about 37.3 million characters against a limit of 31457280. No Content-Length
  // announces this, so the size shows only while reading.
  for (int i = 0; i < 20; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  Target target([&](const std::string&) { return chunked; });
  testing::internal::CaptureStderr();
  auto frame = frame_of(request_to(target.base(), "/chunks"));
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(inner_of(frame)["status"], 502);
  EXPECT_NE(log.find("Tellary tunnel: response too large ("), std::string::npos) << log;
}

TEST(TellaryForward, RequestsInFlightAreLimited) {
  ForwardClient limited(platform::runtime_executor());
  std::vector<ForwardClient::Turn> turns;
  // Takes every turn there is; the next take_turn() has to wait.
  for (std::size_t i = 0; i < MAX_IN_FLIGHT; ++i) turns.push_back(test::run(limited.take_turn()));
  std::atomic<bool> got{false};
  // The client and the flag are parameters because a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object.
  auto waiter = [](ForwardClient& c, std::atomic<bool>& got) -> asio::awaitable<void> {
    auto turn = co_await c.take_turn();
    got = true;
  };
  asio::co_spawn(platform::runtime_executor(), waiter(limited, got), asio::detached);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  // One turn given back is enough to let the waiter in; the loop allows it a second.
  turns.pop_back();
  for (int i = 0; i < 100 && !got; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(got);
}

TEST(TellaryForward, SmallRequestsWaitingForTheirTurnAreBoundedInNumber) {
  // A request waiting for a turn costs a few KiB beyond its frame. However
  // small the frames, the requests' budget admits no more waiting requests
  // than it holds floors; once turns come, every one is answered.
  constexpr std::size_t budget_bytes = 1 << 20;
  auto own = std::make_shared<ForwardClient>(platform::runtime_executor(), RESPONSE_BUDGET_BYTES, budget_bytes);
  std::vector<ForwardClient::Turn> turns;
  // With no turn free, the tasks spawned below sit waiting and hold on to their shares, which is
  // what the count measures.
  for (std::size_t i = 0; i < MAX_IN_FLIGHT; ++i) turns.push_back(test::run(own->take_turn()));
  auto [sender, receiver] = platform::make_queue<ProducerFrame>(platform::runtime_executor(), {1 << 20, 64 << 20});
  // Keeps the log lines of the many 502 answers out of the test's output; the text is dropped at
  // the end.
  testing::internal::CaptureStderr();
  std::size_t waiting = 0;
  // Charged at their 220 bytes, 4766 requests would fit into the budget. The floor makes take()
  // come back empty much sooner, and with a wait of 0 ms it does so at once.
  while (waiting < budget_bytes) {
    // As the consumer socket takes it for a frame of 220 bytes.
    auto share = test::run(own->request_budget.take(220, 0ms));
    if (!share) break;
    ++waiting;
    // A dead target: each answer is a 502 at once.
    asio::co_spawn(platform::runtime_executor(),
                   tunnel_request_task(request_to("ws://127.0.0.1:1", "/"), sender, own, std::move(*share)),
                   asio::detached);
  }
  EXPECT_EQ(waiting, budget_bytes / REQUEST_SHARE_FLOOR);
  EXPECT_LE(waiting * REQUEST_SHARE_FLOOR, budget_bytes);
  // Equality, not just a bound: the shares are still held, and the floor divides this budget
  // without a remainder.
  EXPECT_EQ(own->request_budget.in_use(), budget_bytes);
  turns.clear();
  // The test's own sender goes, so that the queue ends with the last task; otherwise the loop
  // below would sit out its 10 s wait.
  sender.reset();
  std::size_t answered = 0;
  for (;;) {
    auto outcome = test::run(receiver.receive(10s));
    if (outcome.index() != 1) break;
    ++answered;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answered, waiting);
  EXPECT_EQ(own->request_budget.in_use(), 0u);
}

TEST(TellaryForward, RequestBodyStaysInItsFrameAndGivesItsShareBackOnceWritten) {
  // A consumer frame with a 100 kB body, read as the tunnel reads it: the
  // body is decoded in the frame's own room, reaches the target whole, and
  // the frame's share of the requests' budget is back before the answer.
  std::string bytes(100000, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so a block that moved or came
  // twice shows up. Byte 0 is 0, while byte 256 is 1792 + 1, which leaves 1.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  auto own = std::make_shared<ForwardClient>(platform::runtime_executor());
  // SIZE_MAX tells a script that never ran from a budget that was really empty.
  std::atomic<std::size_t> in_use_at_answer{SIZE_MAX};
  Target target([&](const std::string&) {
    // The whole request has been read here, but the client may still be about to give its share
    // back, so the script allows up to 5 s. No answer goes out meanwhile, so a zero shows that the
    // share did not wait for one.
    for (int i = 0; i < 500 && own->request_budget.in_use() != 0; ++i) std::this_thread::sleep_for(10ms);
    in_use_at_answer = own->request_budget.in_use();
    return std::string("HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto sent = request_to(target.base(), "/up", "POST");
  sent.body = base64_encode(bytes);
  std::string text =
      R"({"messageId":"m-1","payload":")" + base64_encode(write_tunnel_message(TunnelMessage{sent})) + R"("})";
  auto share = std::move(*test::run(own->request_budget.take(text.size(), 1s)));
  // Remembered before the text is moved away, to compare with where the body ends up.
  const char* room = text.data();

  auto frame = read_consumer_frame(std::move(text));
  ASSERT_TRUE(frame) << frame.error().text;
  auto message = decode_consumer_payload(*frame);
  ASSERT_TRUE(message) << message.error().text;
  auto& request = std::get<TunnelRequest>(message->value);
  ASSERT_TRUE(request.body);
  // The body begins at the address where the frame's text began, so no second buffer was made for
  // it.
  EXPECT_EQ(request.body->data(), room);
  auto forwarded = test::run(handle_forwarded_request(own, std::move(request), std::move(share)));
  EXPECT_EQ(forwarded.response.status, 204);
  EXPECT_EQ(in_use_at_answer, 0u);
  auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 binary bytes; the 4 skips
  // the blank line after the head.
  EXPECT_TRUE(seen[0].substr(seen[0].find("\r\n\r\n") + 4) == bytes);
}

TEST(TellaryForward, FrameKeepsItsShareUntilTakenFromTheQueue) {
  // Room for one 100 kB response at a time: the second waits, its body
  // unread, until the first frame has left the queue.
  const std::string body(100000, 'b');
  Target target([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  TunnelResponse head;
  head.request_id = "req-1";
  head.status = 200;
  take_response_headers({{"Content-Length", std::to_string(body.size())}}, head);
  const std::size_t frame_length = frame_length_for(head, body.size(), "req-1");
  // One and a half frames: the first response fits, and the half that is left cannot take the
  // second.
  auto limited = std::make_shared<ForwardClient>(platform::runtime_executor(), frame_length + frame_length / 2);
  auto [sender, receiver] = platform::make_queue<ProducerFrame>(platform::runtime_executor(), {64, 64 << 20});
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(platform::runtime_executor(),
                   tunnel_request_task(request_to(target.base(), "/b"), sender, limited), asio::detached);
  }
  sender.reset();
  // Gives nullopt when no frame comes in time. The init capture is there because a lambda could
  // not capture a structured binding by its plain name before C++20.
  auto next_frame = [&receiver = receiver](std::chrono::milliseconds wait) {
    auto outcome = test::run(receiver.receive(wait));
    return outcome.index() == 1 ? std::optional<ProducerFrame>(std::move(std::get<1>(outcome))) : std::nullopt;
  };
  auto first = next_frame(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.size(), frame_length);
  EXPECT_EQ(first->share.bytes(), frame_length);
  EXPECT_FALSE(next_frame(300ms));
  // One frame's worth is in use, so the second response waits without holding a part of the
  // budget.
  EXPECT_EQ(limited->budget.in_use(), frame_length);
  // Destroying the frame gives its share back, and that alone lets the second response go on.
  first.reset();
  auto second = next_frame(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(base64_decode(inner_of(second->text)["body"].get<std::string>()).value(), body);
  second.reset();
  EXPECT_EQ(limited->budget.in_use(), 0u);
}

TEST(TellaryForward, BodyOfUnknownLengthGrowsWithinTheBudget) {
  logging::init(logging::Level::Info);
  // 1 MiB in chunks: its room grows from a quarter of that; with too small a
  // budget the growth fails and a 502 goes out instead.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1 << 16, 'c');
  // Hexadecimal 10000 is 65536, so sixteen chunks make 1048576 bytes.
  for (int i = 0; i < 16; ++i) chunked += "10000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::size_t budget;
    int status;
  };
  // The finished frame takes about 1.86 million characters, 16 for each 9 body bytes: well within
  // 8 MiB, but more than 1 MiB can hold.
  for (const auto& c : {Case{8 << 20, 200}, Case{1 << 20, 502}}) {
    SCOPED_TRACE(c.budget);
    Target target([&](const std::string&) { return chunked; });
    auto own = std::make_shared<ForwardClient>(platform::runtime_executor(), c.budget);
    auto [sender, receiver] = platform::make_queue<ProducerFrame>(platform::runtime_executor(), {64, 64 << 20});
    testing::internal::CaptureStderr();
    test::run(tunnel_request_task(request_to(target.base(), "/c"), std::move(sender), own));
    auto log = testing::internal::GetCapturedStderr();
    auto outcome = receiver.try_receive();
    ASSERT_EQ(outcome.index(), 1u);
    auto frame = std::move(std::get<1>(outcome));
    // Clears the moved-from outcome, so that `frame` is the one holder of the share.
    outcome = {};
    auto inner = inner_of(frame.text);
    EXPECT_EQ(inner["status"], c.status);
    if (c.status == 200) {
      EXPECT_EQ(base64_decode(inner["body"].get<std::string>())->size(), 16u << 16);
      EXPECT_LE(frame.share.bytes(), c.budget);
      // The share covers at least the text; it may be larger, since the room grows ahead of a
      // length nobody announced.
      EXPECT_GE(frame.share.bytes(), frame.text.size());
    } else {
      EXPECT_NE(log.find("ERROR: Tellary tunnel: failed to read response body for req-1: no memory for the response body"),
                std::string::npos)
          << log;
    }
    // Dropping the frame must empty the budget in both cases, so a growth that failed may leave
    // nothing behind either.
    frame = {};
    EXPECT_EQ(own->budget.in_use(), 0u);
  }
}
