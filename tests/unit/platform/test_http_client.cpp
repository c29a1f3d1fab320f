/*
 * Checks the HTTP client against real sockets: a test scripts a loopback server, sends one or more
 * requests to it and compares both the client's result and the raw bytes the server recorded. Most
 * exchanges go through a helper that runs the client's coroutine to its end, so locals captured by
 * reference outlive it. A failure before the response head is an error in place of the response,
 * while a failure after it comes as a body error beside the status and headers; streamed downloads
 * instead flag the error as having happened in the body. Server threads and the test share the
 * recorded requests and SNI names under a mutex. In the TLS cases a certificate has to be in the
 * client's trust store before the exchange that needs it.
 */
#include "platform/http_client.hpp"
#include "platform/net.hpp"
#include "fake_server.hpp"
#include "test_support.hpp"

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace korvane;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace asio = boost::asio;
namespace http = korvane::platform::http;

namespace {

using Outcome = platform::Result<http::Response, http::Error>;
using ErrorKind = platform::Error::Kind;

// Blocks until the exchange is over, which is what lets the coroutine hold `request` and `options`
// by reference: the lambda object and both arguments live until the full expression with test::run
// ends. The optional is dereferenced unchecked, so a run that yields no value must not get this
// far.
Outcome send_now(const http::Request& request, const http::Options& options = {}) {
  auto out = test::run([&]() -> asio::awaitable<std::optional<Outcome>> {
    co_return co_await http::send(request, options);
  }());
  return std::move(*out);
}

// What the test server does with one request: send `bytes`, then either close
// (with a TLS close_notify unless told otherwise) or keep the connection open,
// silent, until the server is stopped.
struct Reply {
  std::string bytes;
  // While set, the connection thread goes on reading and discarding input after the reply, so the
  // client sees neither more bytes nor an end of stream.
  bool hold = false;
  // Has a meaning for TLS connections alone; a plain one ends with the socket.
  bool close_notify = true;
};
using Script = std::function<Reply(const std::string& request)>;

// A reply that closes the connection once the bytes are out, since `hold` keeps its default of
// false. Bodies without a length depend on that close to mark their end.
Reply always(std::string bytes) { return Reply{std::move(bytes)}; }

// Cuts out what lies between the first two spaces of the request line. For "GET /start?t=1
// HTTP/1.1" the spaces are at 3 and 14, so ten characters from index 4 give "/start?t=1". The
// request must have both spaces.
std::string target_of(const std::string& request) {
  auto a = request.find(' ');
  return request.substr(a + 1, request.find(' ', a + 1) - a - 1);
}

// A blocking loopback server, plain or TLS, one thread per connection. It
// keeps every request it read (head and body, raw) and the SNI name it saw.
class TestServer {
 public:
  // A null script gives the listener no serve function, which the refused-port and full-queue
  // tests use. `script_` is tested in the initializer of `server_`, so it has to be declared, and
  // thereby initialized, before it. `tls` is borrowed and must outlive the server.
  explicit TestServer(Script script, SSL_CTX* tls = nullptr, int backlog = 64)
      : script_(std::move(script)),
        tls_(tls),
        server_(test::Listener::loopback(backlog),
                script_ ? test::ThreadedServer::Serve([this](int fd) { serve(fd); }) : nullptr) {}
  unsigned port() const { return server_.port(); }
  std::string url(const std::string& rest, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port()) + rest;
  }
  // Hands out a copy taken under the lock, because connection threads may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard g(m_);
    return requests_;
  }
  std::vector<std::string> server_names() {
    std::lock_guard g(m_);
    return server_names_;
  }

 private:
  // Runs on the connection's own thread: TLS handshake if there is a context, then one request,
  // one reply and the end. There is no second request on a connection, so a followed redirect
  // shows up as a new connection.
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // A client that turns down the certificate makes the handshake fail here, so nothing is
      // added to the recorded requests or names.
      if (!server_.wait_readable(fd) || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard g(m_);
      // A client that sends no SNI is recorded as an empty string, so "connected without SNI" can
      // be told from "never completed a handshake", which adds no entry.
      server_names_.push_back(sni ? sni : "");
    }
    auto read_some = [&](std::string& into) -> bool {
      // OpenSSL may already hold decrypted bytes that the socket no longer shows as readable.
      // Waiting on the descriptor then could block although data is at hand, so SSL_pending is
      // asked first.
      if (!(ssl && SSL_pending(ssl) > 0) && !server_.wait_readable(fd)) return false;
      char buf[4096];
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) return false;
      into.append(buf, n);
      return true;
    };
    std::string request;
    bool complete = false;
    // Reads until the head and the announced body are in. If the peer closes or the wait ends
    // earlier, `complete` stays false, and the partial request is neither recorded nor answered.
    while (!complete && read_some(request)) {
      // The first blank line ends the head. Later ones belong to the body, as in the binary body
      // that holds one itself.
      auto end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      std::string head = request.substr(0, end);
      // Lower-casing a copy lets the length be found however the client spells the header, while
      // the recorded request keeps its original bytes.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The search text is 18 characters long, counting the leading CR LF, so at + 18 is the first
      // digit; std::stoul stops at the following CR. Without this header the length stays 0 and
      // the request is complete with its head. Chunked request bodies are not understood.
      if (auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
      // The 4 is the blank line's CR LF CR LF. With "Content-Length: 3" and the head ending at
      // `end`, the request is complete from end + 7 bytes on.
      complete = request.size() >= end + 4 + length;
    }
    if (complete) {
      {
        // Recorded before the script runs and the reply goes out, so a test that has its answer is
        // sure to find the request. The inner block drops the lock before the script, which may
        // sleep for seconds.
        std::lock_guard g(m_);
        requests_.push_back(request);
      }
      Reply reply = script_(request);
      // An empty reply sends nothing at all; SSL_write has no defined behaviour for a length of
      // zero. On the plain path MSG_NOSIGNAL keeps a client that has already hung up, as after a
      // body limit, from raising SIGPIPE in the test process.
      if (!reply.bytes.empty()) {
        if (ssl)
          SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
        else
          (void)!::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      }
      std::string ignored;
      if (reply.hold)
        while (read_some(ignored)) {
        }
      // Skipping the shutdown gives the client a bare end of the TCP stream, which is how a close
      // without close_notify looks from its side.
      if (ssl && reply.close_notify) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
  }

  Script script_;
  SSL_CTX* tls_;
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<std::string> server_names_;
  // Last: stops (joins the connections) before what they use goes.
  test::ThreadedServer server_;
};

// Lets a listener obtain a port and gives it up again: the return value is read before `probe` is
// destroyed, and afterwards a connection to that port is refused.
unsigned closed_port() {
  TestServer probe(nullptr);
  return probe.port();
}

// ---------------------------------------------------------------------------

TEST(HttpClient, SendsTheRequestExactlyAsGiven) {
  struct Case {
    const char* name;
    http::Request request;  // url holds only path and query here
    std::string expected;   // with HOST standing for "127.0.0.1:<port>"
  };
  // Nine bytes, matching the Content-Length below: a NUL, a blank line inside the body and a
  // non-ASCII byte. The s suffix is needed, as a plain literal would be cut at the NUL.
  const std::string binary = "a\0b\r\n\r\nc\xff"s;
  std::vector<Case> cases = {
      {"post with headers and a binary body",
       {"POST", "/agent/authenticate?x=1&y=%20",
        {{"Content-Type", "application/json"}, {"accept", "application/json"}, {"Agent-Id", "a-1"},
         {"X-Mixed-CASE", "v  w"}},
        binary},
       "POST /agent/authenticate?x=1&y=%20 HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json\r\n"
       "accept: application/json\r\nAgent-Id: a-1\r\nX-Mixed-CASE: v  w\r\nContent-Length: 9\r\n\r\n" +
           binary},
      {"extension method without body", {"PROPFIND", "/dav", {}, std::nullopt},
       "PROPFIND /dav HTTP/1.1\r\nHost: HOST\r\n\r\n"},
      {"empty body still has a length", {"PUT", "/x", {}, ""},
       "PUT /x HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n"},
      {"framing headers belong to the client",
       {"POST", "/x",
        {{"host", "evil"}, {"A", "1"}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
        "abc"},
       "POST /x HTTP/1.1\r\nHost: HOST\r\nA: 1\r\nContent-Length: 3\r\n\r\nabc"},
      {"no path, fragment dropped", {"GET", "?q=1#frag", {}, std::nullopt},
       "GET /?q=1 HTTP/1.1\r\nHost: HOST\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](const std::string&) { return always("HTTP/1.1 204 No Content\r\n\r\n"); });
    // The port is known only once the server exists, so the address is put in front here.
    // "?q=1#frag" becomes a URL with no path at all, for which the client must send "/?q=1".
    c.request.url = server.url(c.request.url);
    auto result = send_now(c.request);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 204u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto expected = c.expected;
    // Swaps in the real address for the placeholder. The search is case-sensitive, so it passes
    // over "Host:" and finds the value after it.
    expected.replace(expected.find("HOST"), 4, "127.0.0.1:" + std::to_string(server.port()));
    // A comparison of the whole text pins header order, spelling and inner spacing, and shows that
    // the client adds no headers beyond Host and Content-Length.
    EXPECT_EQ(requests[0], expected);
  }
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyForEveryFraming) {
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Case> cases = {
      {"content length, repeated names kept in order", "GET",
       always("HTTP/1.1 201 Created\r\nX-Dup: 1\r\nx-dup: 2\r\nContent-Length: 5\r\n\r\nhe\0lo"s), 201,
       {{"X-Dup", "1"}, {"x-dup", "2"}, {"Content-Length", "5"}}, "he\0lo"s},
      {"chunked", "GET",
       always("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), 200,
       {{"Transfer-Encoding", "chunked"}}, "abcde"},
      {"body until the connection closes", "GET", always("HTTP/1.1 500 Oops\r\n\r\nuntil close"), 500, {},
       "until close"},
      {"interim answer skipped", "POST",
       always("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), 200,
       {{"Content-Length", "2"}}, "ok"},
      // The server keeps the connection open: waiting for ten body bytes
      // would run into the time limit.
      {"head has no body", "HEAD", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true}, 200,
       {{"Content-Length", "10"}}, ""},
      {"no content", "DELETE", Reply{"HTTP/1.1 204 No Content\r\nA: b\r\n\r\n", true}, 204, {{"A", "b"}},
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&) { return c.reply; });
    http::Options options;
    // Bounds a client that wrongly waits for a body on a held connection, turning a hang into a
    // failed check.
    options.total_timeout = 5s;
    auto result = send_now({c.method, server.url("/r"), {}, std::nullopt}, options);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, c.status);
    std::vector<std::pair<std::string, std::string>> headers;
    // Turning the headers into pairs lets one comparison cover order, letter case and repeated
    // names. "X-Dup" and "x-dup" must stay two entries and not be merged.
    for (auto& h : result->headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(result->body, c.body);
    EXPECT_FALSE(result->body_error) << result->body_error->text;
  }
}

TEST(HttpClient, BodyOverTheLimitIsABodyError) {
  const std::string big(100, 'x');
  // One reply for each way of ending a body. In the chunked one the first chunk of 8 bytes fits
  // the limit of 10, and the second (hex 64, 100 bytes) goes past it, so the limit has to hold for
  // the running total as well as for a single chunk.
  const std::vector<std::string> replies = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + big,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nxxxxxxxx\r\n64\r\n" + big + "\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n" + big,
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.substr(0, 40));
    TestServer server([&](const std::string&) { return always(reply); });
    http::Options options;
    options.body_limit = 10;
    auto result = send_now({"GET", server.url("/"), {}, std::nullopt}, options);
    // Crossing the limit does not void the exchange: the status has arrived, so the result is
    // still a response and the error sits beside it.
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200u);
    ASSERT_TRUE(result->body_error);
    EXPECT_EQ(result->body_error->text, "response body too large");
    EXPECT_EQ(result->body_error->kind, ErrorKind::TooLarge);
    // How much was kept depends on how the bytes came in, so only the upper bound is fixed.
    EXPECT_LE(result->body.size(), 10u);
  }
}

// A server that stalls somewhere in its reply: the exchange ends after the
// 300 ms limit that `options` sets, with a timed-out error before the head or
// a timed-out body after it.
struct StallCase {
  const char* name;
  Reply reply;
  // Picks the expected shape of the failure: true for a response with a timed-out body, false for
  // no response at all.
  bool head_arrives;
};

void expect_stalls_end_at_the_limit(const std::vector<StallCase>& cases, const std::string& method,
                                    const std::string& path, const std::optional<std::string>& body,
                                    const http::Options& options) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&) { return c.reply; });
    auto started = std::chrono::steady_clock::now();
    auto result = send_now({method, server.url(path), {}, body}, options);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the client really waited, with 10 ms of slack for timer
    // granularity. The upper one is wide, so that a loaded machine does not fail the test.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 3s);
    if (c.head_arrives) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->status, 200u);
      // Bytes that came before the stall are kept, not thrown away with the error.
      EXPECT_EQ(result->body, "part");
      ASSERT_TRUE(result->body_error);
      EXPECT_EQ(result->body_error->kind, ErrorKind::TimedOut);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ErrorKind::TimedOut) << result.error().text;
    }
  }
}

// The same limit has to end the wait wherever it falls: before the first byte, in the middle of a
// header line, or within an announced body of 100 bytes of which 4 arrive.
TEST(HttpClient, TotalTimeLimitCoversHeadAndBody) {
  http::Options options;
  options.total_timeout = 300ms;
  expect_stalls_end_at_the_limit(
      {
          {"silent server", Reply{"", true}, false},
          {"head arrives, body stalls", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true}, true},
          {"head stalls halfway", Reply{"HTTP/1.1 200 OK\r\nContent-Le", true}, false},
      },
      "POST", "/agent/authenticate", "{}", options);
}

TEST(HttpClient, ConnectTimeLimitAppliesWithoutATotalLimit) {
  // TCP connect: a listener whose accept queue is full drops new SYNs.
  TestServer full(nullptr, nullptr, 0);
  // Holds the connections open until both URLs have been tried; closing one sooner could change
  // the state of the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns at once even for the sockets that no longer fit in the
    // queue. With a backlog of 0 and nobody accepting, three attempts are enough to fill it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(full.port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the kernel time to finish the loopback handshakes, so that the queue is full before the
  // client under test tries to connect.
  std::this_thread::sleep_for(100ms);
  // TLS handshake: a server that accepts and never answers the hello.
  TestServer silent([](const std::string&) { return Reply{"", true}; });

  // The two URLs stop at different steps, the TCP connect and the TLS handshake. One connect limit
  // must cover both, as `connect_timeout` is the one option set here.
  for (auto url : {full.url("/"), silent.url("/", "https")}) {
    SCOPED_TRACE(url);
    http::Options options;
    options.connect_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto result = send_now({"GET", url, {}, std::nullopt}, options);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::TimedOut) << result.error().text;
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 3s);
  }
  for (int fd : fillers) ::close(fd);
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  // The Location is relative, so the client has to resolve it against the URL it has just
  // requested.
  auto hop = [](const char* status) {
    return always("HTTP/1.1 "s + status + "\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
  };
  struct Case {
    const char* name;
    bool follow;
    const char* status;
    std::string method;
    unsigned expected_status;
    // Compared with the second recorded request as a whole. The query "?t=1" of the first URL must
    // not reappear, because the Location replaces path and query together.
    std::string second_request;  // HOST for "127.0.0.1:<port>"; empty: no second request
  };
  std::vector<Case> cases = {
      {"not followed", false, "302 Found", "POST", 302, ""},
      {"302 keeps the method", true, "302 Found", "GET", 200, "GET /final HTTP/1.1\r\nHost: HOST\r\n\r\n"},
      {"303 turns into GET without body", true, "303 See Other", "POST", 200,
       "GET /final HTTP/1.1\r\nHost: HOST\r\n\r\n"},
      {"307 keeps method and body", true, "307 Temporary Redirect", "POST", 200,
       "POST /final HTTP/1.1\r\nHost: HOST\r\nContent-Length: 4\r\n\r\nbody"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string& req) {
      // Without this branch each answer would be another redirect and the chain would never reach
      // a final status.
      if (target_of(req) == "/final") return always("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
      return hop(c.status);
    });
    http::Options options;
    options.follow_redirects = c.follow;
    auto result = send_now({c.method, server.url("/start?t=1"), {},
                            c.method == "POST" ? std::optional<std::string>("body") : std::nullopt},
                           options);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, c.expected_status);
    auto requests = server.requests();
    // An unfollowed redirect is an ordinary response: the caller gets the 302 and its Location
    // header, and the server sees one request.
    if (c.second_request.empty()) {
      EXPECT_EQ(requests.size(), 1u);
      ASSERT_FALSE(result->headers.empty());
      EXPECT_EQ(result->headers[0].name, "Location");
      EXPECT_EQ(result->headers[0].value, "/final");
    } else {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(result->body, "done");
      auto expected = c.second_request;
      expected.replace(expected.find("HOST"), 4, "127.0.0.1:" + std::to_string(server.port()));
      EXPECT_EQ(requests[1], expected);
    }
  }
}

// The limit counts redirects followed, not requests sent. With 2 allowed, the server sees the
// first request and two more; the third 301 ends in an error instead of a response.
TEST(HttpClient, RedirectLoopEndsAfterTheLimit) {
  TestServer server([](const std::string&) {
    return always("HTTP/1.1 301 Moved\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  });
  http::Options options;
  options.follow_redirects = true;
  options.max_redirects = 2;
  auto result = send_now({"GET", server.url("/"), {}, std::nullopt}, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(server.requests().size(), 3u);
}

// The text carries host and port, so the expected string is built from the port that was just
// given up.
TEST(HttpClient, ConnectionRefusedNamesThePeer) {
  auto port = closed_port();
  auto result = send_now({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Network);
  EXPECT_EQ(result.error().text, "connection refused (127.0.0.1:" + std::to_string(port) + ")");
}

TEST(HttpClient, RejectsBadRequestsWithoutSendingThem) {
  // A live server stands behind the valid base URL, so a request that slipped through would be
  // recorded and caught by the last check of the test.
  TestServer server([](const std::string&) { return always("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  const auto base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    http::Request request;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"GET", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", {}, std::nullopt}, "unsupported URL scheme"},
      {{"GET", base.substr(7) + "/", {}, std::nullopt}, "invalid URL"},
      {{"GET", "/relative", {}, std::nullopt}, "invalid URL"},
      {{"GET", "http:///path", {}, std::nullopt}, "URL without host"},
      {{"GET", base + "x/", {}, std::nullopt}, "invalid URL"},  // a path glued to the port
      {{"GET", "http://127.0.0.1:99999/", {}, std::nullopt}, "invalid URL port"},
      {{"GE T", base + "/", {}, std::nullopt}, "invalid request method"},
      {{"", base + "/", {}, std::nullopt}, "invalid request method"},
      {{"GET", base + "/", {{"Bad Name", "v"}}, std::nullopt}, "invalid header name"},
      {{"GET", base + "/", {{"X", "v\r\nInjected: 1"}}, std::nullopt}, "invalid header value"},
      {{"GET", base + "/", {{"X", "v\nInjected: 1"}}, std::nullopt}, "invalid header value"},
      {{"GET", base + "/", {{"X", "nul\0"s}}, std::nullopt}, "invalid header value"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    auto result = send_now(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ErrorTextsHoldNeitherQueryNorHeaderValues) {
  // The three servers fail an exchange at different points: no answer at all, a body that stops
  // but stays open, and a body cut off by a close after 1 of 9 bytes.
  TestServer silent([](const std::string&) { return Reply{"", true}; });
  TestServer stalls([](const std::string&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nx", true};
  });
  TestServer truncates([](const std::string&) { return always("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nx"); });
  const std::string query = "/p?token=secret";
  const std::vector<http::Header> headers = {{"Agent-Secret", "hunter2"}};
  http::Options options;
  options.total_timeout = 200ms;
  // Covers refusal, two unusable ports, timeouts before the head, in the handshake and in the
  // body, a truncated body and a rejected header value, because each can build its text in a
  // different place.
  std::vector<http::Request> cases = {
      {"GET", "http://127.0.0.1:" + std::to_string(closed_port()) + query, headers, std::nullopt},
      {"GET", "http://127.0.0.1:99999" + query, headers, std::nullopt},
      {"GET", "http://127.0.0.1:1x" + query, headers, std::nullopt},
      {"GET", silent.url(query), headers, std::nullopt},
      {"GET", silent.url(query, "https"), headers, std::nullopt},
      {"GET", stalls.url(query), headers, std::nullopt},
      {"GET", truncates.url(query), headers, std::nullopt},
      {"GET", truncates.url(query), {{"Agent-Secret", "hunter2\r\n"}}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = send_now(c, options);
    // Takes the body error if a response came back, else the error itself. An exchange that
    // wrongly succeeds gives an empty text and fails the next check.
    std::string text = result ? (result->body_error ? result->body_error->text : "") : result.error().text;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // "/p" begins the path, so the path has to stay out of the text along with the query.
    EXPECT_EQ(text.find("/p"), std::string::npos) << text;
  }
}

TEST(HttpClient, ManyRequestsAtOnce) {
  TestServer server([](const std::string& req) {
    // Echoes what follows the blank line, so each answer can be traced to its own request.
    auto body = req.substr(req.find("\r\n\r\n") + 4);
    return always("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  constexpr int N = 40;
  test::run([]() -> asio::awaitable<int> { co_return 0; }());  // starts the workers
  std::vector<std::future<std::optional<Outcome>>> futures;
  for (int i = 0; i < N; ++i) {
    http::Request request{"POST", server.url("/echo"), {}, "request " + std::to_string(i)};
    // `request` is captured by value because it belongs to one turn of the loop, while the
    // coroutine runs on after that turn; co_spawn keeps the lambda object alive for as long as the
    // coroutine runs.
    futures.push_back(asio::co_spawn(
        platform::runtime(),
        [request]() -> asio::awaitable<std::optional<Outcome>> { http::Options options;
          co_return co_await http::send(request, options); },
        asio::use_future));
  }
  for (int i = 0; i < N; ++i) {
    // Future i belongs to request i, so answers mixed up between concurrent exchanges would show
    // as a wrong number in the body.
    auto result = futures[i].get();
    ASSERT_TRUE(*result) << result->error().text;
    EXPECT_EQ((*result)->body, "request " + std::to_string(i));
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(N));
}

// ---------------------------------------------------------------------------
// TLS: self-signed certificates made here; the trusted ones are added to the
// client's trust store.

struct Certificate {
  // The deleters are plain function pointers, which have no useful default, so each member names
  // its function even while it is empty.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

Certificate make_certificate(const char* subject_alt_names) {
  static std::atomic<long> serial{1};
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions
  // such as the alternative names.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Valid from an hour ago until a day from now, which keeps small clock differences from making
  // the certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  // A distinct subject each: the trust store finds issuers by name.
  const std::string common_name = "korvane test " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Issuer equal to subject makes the certificate its own issuer, so it can serve as its own trust
  // anchor.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, subject_alt_names);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Must come last: the signature covers the names, dates, key and extension set above, and a
  // later change would invalidate it.
  X509_sign(x, c.key.get(), EVP_sha256());
  return c;
}

// The context takes its own references to the certificate and key, so it does not depend on `c`
// staying alive.
std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_context(const Certificate& c) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), c.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), c.key.get());
  return ctx;
}

// Works on the store of the client's own TLS context, so the certificate is trusted by later
// exchanges on that context too, not just by the next one.
void trust(const Certificate& c) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(platform::net::client_context().native_handle()), c.cert.get());
}

TEST(HttpClient, TlsVerifiesPeerAndNameAndSendsSni) {
  static const Certificate both = make_certificate("DNS:localhost,IP:127.0.0.1");
  static const Certificate name_only = make_certificate("DNS:localhost");
  static const Certificate other_name = make_certificate("DNS:other.test");
  // Has the same names as `both` and differs in never being passed to trust(), so its failure can
  // come only from the unknown issuer.
  static const Certificate untrusted = make_certificate("DNS:localhost,IP:127.0.0.1");
  trust(both);
  trust(name_only);
  trust(other_name);

  struct Case {
    const char* name;
    const Certificate& cert;
    std::string host;
    Reply reply;
    std::string error;  // empty: must succeed
    std::string sni;
  };
  const auto ok = always("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
  // The third case has neither a length nor a close_notify, and the client is expected to take the
  // end of the connection as the end of the body without reporting an error. `name_only` and
  // `other_name` are trusted, so their cases fail on the name check alone.
  std::vector<Case> cases = {
      {"host name", both, "localhost", ok, "", "localhost"},
      {"IP literal, no SNI", both, "127.0.0.1", ok, "", ""},
      {"body until close without close_notify", both, "127.0.0.1",
       Reply{"HTTP/1.1 200 OK\r\n\r\nsecure", false, false}, "", ""},
      {"IP not in the certificate", name_only, "127.0.0.1", ok, "certificate verify failed: IP address mismatch", ""},
      {"name not in the certificate", other_name, "localhost", ok, "certificate verify failed: hostname mismatch", ""},
      {"unknown issuer", untrusted, "localhost", ok, "certificate verify failed: self-signed certificate", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server and so destroyed after it, because the server's threads use the
    // raw pointer.
    auto ctx = server_context(c.cert);
    TestServer server([&](const std::string&) { return c.reply; }, ctx.get());
    http::Options options;
    options.total_timeout = 5s;
    auto result = send_now({"GET", server.url("/t", "https", c.host), {}, std::nullopt}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->status, 200u);
      EXPECT_EQ(result->body, "secure");
      EXPECT_FALSE(result->body_error) << result->body_error->text;
      // Exactly one handshake, with the expected name; for an IP literal that is the empty string.
      EXPECT_EQ(server.server_names(), std::vector<std::string>{c.sni});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, c.error + " (" + c.host + ":" + std::to_string(server.port()) + ")");
      // Verification has to fail before any HTTP goes out, so the server must not have seen a
      // request, and with it the headers.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace

// Only the inactivity limit is set here, so ending near 300 ms shows that silence alone stops the
// exchange, both before the head and inside the body.
TEST(HttpClient, InactivityLimitEndsASilentExchangeAtAnyStep) {
  http::Options options;
  options.inactivity_timeout = 300ms;
  expect_stalls_end_at_the_limit(
      {
          {"silent server", Reply{"", true}, false},
          {"head arrives, body stalls", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true}, true},
      },
      "GET", "/", std::nullopt, options);
}

TEST(HttpClient, BodyLimitDecidedFromTheHeadStopsTheRead) {
  const std::string body(100, 'x');
  struct Case {
    const char* name;
    std::string reply;
    std::size_t limit;
    bool too_large;
  };
  // Each reply announces its own limit in X-Max, which the callback reads back. The limit is
  // inclusive: 100 bytes pass at 100 and fail at 99, with or without an announced length.
  std::vector<Case> cases = {
      {"announced length over the limit", "HTTP/1.1 200 OK\r\nX-Max: 99\r\nContent-Length: 100\r\n\r\n" + body, 99, true},
      {"announced length at the limit", "HTTP/1.1 200 OK\r\nX-Max: 100\r\nContent-Length: 100\r\n\r\n" + body, 100, false},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nX-Max: 99\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + body + "\r\n0\r\n\r\n", 99, true},
      {"until close, at the limit", "HTTP/1.1 200 OK\r\nX-Max: 100\r\n\r\n" + body, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&) { return always(c.reply); });
    http::Options options;
    std::size_t asked = 0;
    // Called with the head while the body is still empty, and the value it returns then bounds the
    // read. `asked` starts at 0, so a callback that never ran would fail the check against the
    // case's limit.
    options.body_limit_for = [&](const http::Response& head) -> asio::awaitable<std::size_t> {
      EXPECT_EQ(head.status, 200u);
      EXPECT_TRUE(head.body.empty());
      for (const auto& h : head.headers)
        if (h.name == "X-Max") asked = std::stoul(h.value);
      co_return asked;
    };
    auto result = send_now({"GET", server.url("/"), {}, std::nullopt}, options);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(asked, c.limit);
    if (c.too_large) {
      ASSERT_TRUE(result->body_error);
      EXPECT_EQ(result->body_error->kind, ErrorKind::TooLarge);
      EXPECT_LE(result->body.size(), c.limit);
    } else {
      EXPECT_FALSE(result->body_error) << result->body_error->text;
      EXPECT_EQ(result->body, body);
    }
  }
}

TEST(HttpClient, BodySinkTakesThePiecesInsteadOfTheResponse) {
  std::string body;
  // A repeating alphabet instead of one letter, so that pieces handed over in the wrong order are
  // likely to show in the comparison.
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  std::string chunked;
  // Cuts 300000 bytes into four chunks of 70000 (hex 11170) and a last one of 20000 (hex 4e20);
  // substr shortens the last by itself. The closing zero chunk is added where the reply is built.
  for (std::size_t at = 0; at < body.size(); at += 70000) {
    auto part = body.substr(at, 70000);
    chunked += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  struct Case {
    const char* name;
    std::string reply;
    bool refuse;  // the sink says no to its first piece
  };
  std::vector<Case> cases = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n", false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + body, false},
      {"refused", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&) { return always(c.reply); });
    http::Options options;
    std::string taken;
    int pieces = 0;
    // The return value steers the read: true asks for more, false gives up. After a refusal the
    // sink must not be called again, which the count of 1 checks.
    options.body_sink = [&](std::string_view piece) {
      ++pieces;
      if (c.refuse) return false;
      taken.append(piece);
      return true;
    };
    auto result = send_now({"GET", server.url("/"), {}, std::nullopt}, options);
    ASSERT_TRUE(result) << result.error().text;
    // With a sink set, the bytes go there and the response's own body stays empty, also when the
    // sink refuses.
    EXPECT_TRUE(result->body.empty());
    if (c.refuse) {
      ASSERT_TRUE(result->body_error);
      EXPECT_EQ(result->body_error->kind, ErrorKind::Io);
      EXPECT_EQ(pieces, 1);
    } else {
      EXPECT_FALSE(result->body_error) << result->body_error->text;
      EXPECT_EQ(taken, body);
      // More than one call shows that the body was passed on while it arrived, not collected first
      // and handed over whole.
      EXPECT_GT(pieces, 1);
    }
  }
}

TEST(HttpClient, RequestWrittenIsToldBeforeTheAnswerIsRead) {
  // A megabyte of body: the server answers only once it has been told (or
  // after 5 s), and says how many times it was.
  std::atomic<int> written{0};
  TestServer server([&](const std::string&) {
    // Runs on the server's thread while the client waits for its answer. Up to 500 sleeps of 10 ms
    // make the 5 s; a client that reported the write only after reading the answer would let them
    // run out and get "0" back.
    for (int i = 0; i < 500 && written == 0; ++i) std::this_thread::sleep_for(10ms);
    return always("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(written.load()));
  });
  http::Options options;
  options.on_request_written = [&] { ++written; };
  auto result = send_now({"POST", server.url("/"), {}, std::string(1 << 20, 'u')}, options);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->body, "1");
  // Size of the recorded request less its head and the 4 bytes of the blank line, which must be
  // the full 1048576 bytes of body.
  EXPECT_EQ(server.requests().at(0).size() - server.requests().at(0).find("\r\n\r\n") - 4, 1u << 20);
  // Checked again after the exchange, as a second call could come once the server had already read
  // the counter.
  EXPECT_EQ(written, 1);
}

// ---------------------------------------------------------------------------
// Streamed downloads.

namespace {

struct Streamed {
  platform::Result<http::StreamHead, http::StreamError> result;
  std::string body;
  int chunks = 0;
};

// Downloads `url` and gathers what the sink was given. The sink accepts while the total is at most
// `refuse_after`, so the default of SIZE_MAX never refuses; the chunk that crosses the bound is
// still added to `body`.
Streamed stream_now(const std::string& url, http::StreamOptions options = {}, std::size_t refuse_after = SIZE_MAX) {
  Streamed out;
  // The lambda is kept in a named variable because its coroutine uses the captures through it, and
  // so needs it until test::run returns.
  auto task = [&]() -> asio::awaitable<void> {
    http::BodySink sink = [&](std::string_view chunk) {
      out.body += chunk;
      ++out.chunks;
      return out.body.size() <= refuse_after;
    };
    http::Request request;
    request.url = url;
    out.result = co_await http::stream_body(std::move(request), options, std::move(sink));
  };
  test::run(task());
  return out;
}

}  // namespace

TEST(HttpStream, HandsTheBodyOverChunkByChunk) {
  std::string big(300 * 1024, 'b');
  TestServer server([&](const std::string&) {
    return always("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  auto got = stream_now(server.url("/b.zip?sig=secret"));
  ASSERT_TRUE(got.result) << got.result.error().text;
  EXPECT_EQ(got.result->status, 200u);
  EXPECT_EQ(got.body, big);
  EXPECT_GT(got.chunks, 1);

  // With a bound of 1000 the sink refuses a body of 307200 bytes partway. Unlike the buffered
  // client, which returns a response with a body error, the stream reports an error marked as
  // abandoned.
  auto refused = stream_now(server.url("/b.zip"), {}, 1000);
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().abandoned);
}

// A 404 counts as a completed exchange: the caller gets status and reason, and the sink is never
// given the 4 bytes of body, so an error page cannot end up in the downloaded data.
TEST(HttpStream, AnErrorStatusIsReturnedWithoutItsBody) {
  TestServer server([](const std::string&) { return always("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"); });
  auto got = stream_now(server.url("/b.zip"));
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->status, 404u);
  EXPECT_EQ(got.result->reason, "Not Found");
  EXPECT_EQ(got.body, "");
}

TEST(HttpStream, InactivityLimit) {
  http::StreamOptions options;
  options.inactivity_timeout = 300ms;
  TestServer stalled([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true}; });
  auto started = std::chrono::steady_clock::now();
  auto got = stream_now(stalled.url("/b.zip?token=secret"), options);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.result);
  // Marks that the head had already arrived; the 4 bytes before the stall have been handed to the
  // sink and are not taken back.
  EXPECT_TRUE(got.result.error().in_body);
  EXPECT_EQ(got.result.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(got.body, "part");
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(got.result.error().text.find("secret"), std::string::npos);
}

TEST(HttpStream, OnlyHttpAndHttps) {
  // Unsupported schemes and text that is no URL fail before any body, so `in_body` stays false.
  for (const char* url : {"ftp://127.0.0.1/b.zip", "ws://127.0.0.1/b.zip", "file:///etc/passwd", "not a url"}) {
    auto got = stream_now(url);
    ASSERT_FALSE(got.result) << url;
    EXPECT_FALSE(got.result.error().in_body);
  }
}

// A password holding "/", "?" or "#" makes a parser take a piece of the user
// information for the host and port; an error text must not name that peer.
TEST(HttpStream, ErrorTextsNameNoPeerTakenFromUserInformation) {
  TestServer silent([](const std::string&) { return Reply{"", true}; });
  const std::string closed = std::to_string(closed_port());
  // This port accepts connections but stays silent, so the https case runs into the 200 ms limits,
  // while the `closed` cases are refused at once. The check thus covers both refusal and timeout
  // texts.
  const std::string quiet = std::to_string(silent.port());
  http::Options options;
  options.total_timeout = 200ms;
  http::StreamOptions stream_options;
  stream_options.connect_timeout = 200ms;
  struct Case {
    std::string url;
    std::string port;  // a piece of the password, to the parser
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + closed + "/pw@example.com/b.zip", closed},
      {"http://127.0.0.1:" + closed + "?pw@example.com/b.zip", closed},
      {"https://127.0.0.1:" + quiet + "#pw@example.com/b.zip", quiet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto sent = send_now({"GET", c.url, {}, std::nullopt}, options);
    ASSERT_FALSE(sent);
    auto streamed = stream_now(c.url, stream_options);
    ASSERT_FALSE(streamed.result);
    for (const std::string& text : {sent.error().text, streamed.result.error().text}) {
      // The text must still say something; leaving the peer out is no reason for an empty error.
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
      EXPECT_EQ(text.find(c.port), std::string::npos) << text;
    }
  }
  // Real user information hides nothing of the peer.
  auto sent = send_now({"GET", "http://deploy:pw@127.0.0.1:" + closed + "/b.zip", {}, std::nullopt});
  ASSERT_FALSE(sent);
  // Here the "@" comes before the path, so the part in front of it is true user information: the
  // peer is named in full and the password is not.
  EXPECT_EQ(sent.error().text, "connection refused (127.0.0.1:" + closed + ")");
}
