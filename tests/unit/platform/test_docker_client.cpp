// The Docker Engine client, against a scripted engine on a private socket (the
// wire format: paths, queries, headers, version choice, framing) and against
// the real engine at /var/run/docker.sock (the operations end to end).
#include "platform/docker_client.hpp"

#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "loopback_registry.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::platform::docker {
namespace {

namespace asio = boost::asio;
namespace test = korvane::test;
using nlohmann::json;
using Cause = EngineError::Cause;

using test::TEST_IMAGE;

// Awaits the expression on the runtime. The expression is evaluated inside
// the coroutine, so temporaries among its arguments live until it finished.
#define AWAIT(...) \
  test::run([&]() -> decltype(__VA_ARGS__) { co_return co_await (__VA_ARGS__); }())

// Does no work of its own; run_many sends it through test::run before it spawns anything on the
// runtime directly.
asio::awaitable<bool> nothing() { co_return true; }

// Starts the coroutines `make(0)` to `make(n - 1)` at once on the runtime and
// waits for all of them.
template <class F>
auto run_many(int n, F make) {
  using T = typename std::invoke_result_t<F&, int>::value_type;
  test::run(nothing());  // the runtime's workers run from here on
  // All coroutines are spawned before the first result is asked for. Calling get inside the
  // spawning loop would run them one after another, and the tests that count on overlapping calls
  // would prove nothing.
  std::vector<std::future<T>> futures;
  for (int i = 0; i < n; ++i) {
    futures.push_back(asio::co_spawn(runtime(), make(i), asio::use_future));
  }
  std::vector<T> out;
  // Read in spawn order, so out[i] is the result of make(i). Waiting here also matters for
  // lifetime: the coroutines read the captures of `make`, which belongs to this call.
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

// ---------------------------------------------------------------------------
// The scripted engine is the fake-server kit's: it answers each request with
// what the test's handler returns, written in pieces, and records every
// request it got.

using test::Canned;
using test::chunk;
using test::chunked_head;
using test::engine_reply;
using test::FakeEngine;
using test::LAST_CHUNK;

// Builds one record of a multiplexed log. In the tests below streams 1 and 2 carry the container's
// output and error, stream 0 is dropped by the client, and stream 3 carries an engine error that
// ends the log.
std::string frame(unsigned char stream, const std::string& payload) {
  return test::docker_frame(stream, payload);
}

// A 200 reply whose body is `chunks`, each a chunk of its own, and the last
// chunk.
Canned chunked_reply(const std::vector<std::string>& headers, const std::vector<std::string>& chunks) {
  // Head, chunks and last chunk are separate pieces, which the engine writes one by one, so the
  // client may have to put the body together from several reads.
  Canned out{{chunked_head(200, headers)}};
  for (const auto& data : chunks) out.pieces.push_back(chunk(data));
  out.pieces.push_back(LAST_CHUNK);
  return out;
}

// An ASSERT cannot be used in a function that returns a value, so a client that cannot be made is
// reported by an exception, which GoogleTest counts as a failure of the running test.
Client client_for(const FakeEngine& engine) {
  auto client = Client::at_socket(engine.path());
  if (!client) throw std::runtime_error(client.error().display());
  return std::move(*client);
}

// Reads one header out of a recorded request head. The name is matched with its case and only at
// the start of a line. A missing header gives an empty string, the same as a header without a
// value. For "Host" the match is "\r\nHost: ", so skipping 4 + 4 characters lands on the value,
// which runs to the next line end.
std::string header_value(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// Collects every line of a log stream until it ends.
std::vector<std::string> drain(LogStream& stream) {
  // The loop ends on nullopt, which the stream gives after a normal end as well as after a
  // failure. On a reply that is held open it would keep waiting, so such tests read line by line
  // or in batches instead.
  std::vector<std::string> lines;
  while (auto line = AWAIT(stream.next_line())) lines.push_back(*line);
  return lines;
}

// ---------------------------------------------------------------------------

TEST(DockerClientSettings, FromLocalDefaultsFollowsDockerHost) {
  struct Case {
    std::optional<std::string> docker_host;
    std::optional<std::string> socket;  // nullopt: the client cannot be made
  };
  const Case cases[] = {
      {std::nullopt, "/var/run/docker.sock"},
      {"unix:///x", "/x"},
      {"unix:///run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"ssh://user@host", "/var/run/docker.sock"},
      {"", "/var/run/docker.sock"},
      {"/x", "/var/run/docker.sock"},
      {"unix://", std::nullopt},
  };
  // The environment belongs to the whole process, so the value found here is put back after the
  // loop. The optional keeps a variable that was unset apart from one that was set to an empty
  // text.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("DOCKER_HOST")) saved = v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.docker_host.value_or("(unset)"));
    if (c.docker_host) {
      ::setenv("DOCKER_HOST", c.docker_host->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
    auto client = Client::from_local_defaults();
    // Stops the test on a mismatch, so that below `client` holds a value whenever a socket is
    // expected.
    ASSERT_EQ(client.ok(), c.socket.has_value());
    if (c.socket) {
      EXPECT_EQ(client->socket_path(), *c.socket);
    }
  }
  if (saved) {
    ::setenv("DOCKER_HOST", saved->c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
}

TEST(DockerClientSettings, SocketPathMustFitAUnixAddress) {
  // One byte of sun_path is kept for the terminating zero. On Linux the array has 108 bytes, so
  // 107 characters fit: the slash and 106 letters pass, the slash and 107 letters are one too
  // many.
  const std::size_t max = sizeof(sockaddr_un::sun_path) - 1;
  EXPECT_FALSE(Client::at_socket("").ok());
  EXPECT_TRUE(Client::at_socket("/" + std::string(max - 1, 'a')).ok());
  auto too_long = Client::at_socket("/" + std::string(max, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().cause, Cause::Other);
}

TEST(DockerClientSettings, EngineErrorTexts) {
  using GenericKind = platform::Error::Kind;
  struct Case {
    EngineError error;
    GenericKind kind;
    std::string display;
    std::string debug;
  };
  // One row for each cause. The status code shows up only in the texts of a ServerError. The last
  // row tells the two texts apart: display gives the message as it is, with its quotes and line
  // break, while debug escapes both.
  const Case cases[] = {
      {{Cause::ServerError, 404, "No such container: web"}, GenericKind::Refused,
       "Docker responded with status code 404: No such container: web",
       R"(ServerError { status_code: 404, message: "No such container: web" })"},
      {{Cause::StreamError, 0, "manifest unknown"}, GenericKind::Refused,
       "Docker stream error: manifest unknown",
       R"(StreamError { message: "manifest unknown" })"},
      {{Cause::IoError, 0, "Connection refused"}, GenericKind::Network, "Connection refused",
       R"(IoError { message: "Connection refused" })"},
      {{Cause::JsonError, 0, "unexpected end"}, GenericKind::Parse, "Failed to deserialize JSON: unexpected end",
       R"(JsonError { message: "unexpected end" })"},
      {{Cause::Other, 0, "say \"hi\"\n"}, GenericKind::Invalid, "say \"hi\"\n",
       R"(Other { message: "say \"hi\"\n" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Handed on as the generic error, it keeps its kind and its display text.
    platform::Result<int> handed = platform::Err{c.error};
    EXPECT_EQ(handed.error().kind, c.kind);
    EXPECT_EQ(handed.error().text, c.display);
  }
}

// ---------------------------------------------------------------------------

Canned empty_204(const std::string&) { return {{engine_reply(204, {}, "")}}; }

// The version in use shows in the path of each request, so the recorded request lines are enough
// to check what was negotiated.
TEST(DockerClientWire, VersionIsTheLowerOfOursAndTheEngines) {
  struct Case {
    std::string reported;
    std::string used;
  };
  // The client's own version is 1.53. An engine at 1.60 is talked to in 1.53, and so is one at
  // 2.0, although its minor number is the lower one: the major number decides first. Text that is
  // no version counts as no version.
  const Case cases[] = {
      {"1.41", "1.41"},
      {"1.53", "1.53"},
      {"1.60", "1.53"},
      {"2.0", "1.53"},
      // Compared as numbers: 9 < 53 although "1.9" > "1.53" as text.
      {"1.9", "1.9"},
      // An engine that names no version gets 1.41.
      {"", "1.41"},
      {"garbage", "1.41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    FakeEngine engine(c.reported, empty_204);
    auto client = client_for(engine);
    ASSERT_TRUE(AWAIT(client.start_container("a")).ok());
    ASSERT_TRUE(AWAIT(client.stop_container("a")).ok());
    EXPECT_EQ(engine.request_lines(),
              (std::vector<std::string>{"POST /v" + c.used + "/containers/a/start HTTP/1.1",
                                        "POST /v" + c.used + "/containers/a/stop HTTP/1.1"}));
    // Two calls but one ping: the version found for the first call is remembered for the second.
    EXPECT_EQ(engine.pings(), 1);
  }
}

TEST(DockerClientWire, ConcurrentFirstRequestsPingOnce) {
  FakeEngine engine("1.41", empty_204);
  auto client = client_for(engine);
  auto copy = client;  // copies share the negotiation
  constexpr int N = 16;
  auto results = run_many(N, [&](int i) -> asio::awaitable<Status<EngineError>> {
    // Odd numbers go through one object and even ones through its copy, so the first requests race
    // both within a client and across the two.
    co_return co_await (i % 2 ? client : copy).start_container(fmt::format("c{}", i));
  });
  for (const auto& r : results) EXPECT_TRUE(r.ok());
  EXPECT_EQ(engine.pings(), 1);
  // The ping is not among the request lines, so these are the 16 start calls and nothing else.
  EXPECT_EQ(engine.request_lines().size(), std::size_t(N));
}

TEST(DockerClientWire, FailedPingIsAskedAgain) {
  // No engine at all: the error is the I/O failure's text, and nothing is
  // remembered, so an engine that appears later is negotiated with.
  char dir_template[] = "/tmp/zembrik-no-engine-XXXXXX";
  // mkdtemp writes the final name over the X characters, which is why the template is a writable
  // array. The directory exists but holds no socket, so connecting fails with "No such file or
  // directory".
  std::string dir = ::mkdtemp(dir_template);
  auto client = Client::at_socket(dir + "/docker.sock");
  // Making a client does not touch the socket; a missing engine shows only with the first request.
  ASSERT_TRUE(client.ok());
  auto r = AWAIT(client->list_containers(true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cause, Cause::IoError);
  EXPECT_EQ(r.error().display(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(DockerClientWire, PathsAndQueriesAreEncoded) {
  // The create and list calls parse their reply and need a JSON body, while start and remove are
  // content with an empty 204.
  FakeEngine engine("1.41", [](const std::string& head) -> Canned {
    if (head.starts_with("POST /v1.41/containers/create")) {
      return {{engine_reply(201, {"Content-Type: application/json"},
                        R"({"Id":"abc123","Warnings":[]})")}};
    }
    if (head.starts_with("GET /v1.41/containers/json")) {
      return {{engine_reply(200, {"Content-Type: application/json"}, "[]")}};
    }
    return {{engine_reply(204, {}, "")}};
  });
  auto client = client_for(engine);
  // Each of these characters would change the request if it went out as it is: the space would end
  // the path, the slash would start a new segment, "?" a query and "#" a fragment, and "%" would
  // look like an escape. The last letter is two bytes in UTF-8 and therefore becomes two escapes,
  // %C3%A9.
  const std::string odd = "a b/c%d?e#é";
  ASSERT_TRUE(AWAIT(client.start_container(odd)).ok());
  // The two removals use opposite flags, and the middle one always differs from its neighbours, so
  // mixing up force with either of the others would show in the query.
  ASSERT_TRUE(AWAIT(client.remove_container(odd, false, true, false)).ok());
  ASSERT_TRUE(AWAIT(client.remove_container("x", true, false, true)).ok());
  ASSERT_TRUE(AWAIT(client.list_containers(false)).ok());
  const json body = {{"Image", "i"}};
  // The name goes into the query here, where a space is written as "+", unlike the "%20" in a
  // path.
  auto id = AWAIT(client.create_container("x y", body));
  ASSERT_TRUE(id.ok()) << id.error().debug();
  EXPECT_EQ(*id, "abc123");
  EXPECT_EQ(engine.request_lines(),
            (std::vector<std::string>{
                "POST /v1.41/containers/a%20b%2Fc%25d%3Fe%23%C3%A9/start HTTP/1.1",
                "DELETE /v1.41/containers/a%20b%2Fc%25d%3Fe%23%C3%A9"
                "?v=false&force=true&link=false HTTP/1.1",
                "DELETE /v1.41/containers/x?v=true&force=false&link=true HTTP/1.1",
                "GET /v1.41/containers/json?all=false&size=false HTTP/1.1",
                "POST /v1.41/containers/create?name=x+y&platform= HTTP/1.1",
            }));
  // A Unix socket has no host name, but HTTP/1.1 demands the header, so each request carries a
  // fixed one.
  for (const auto& head : engine.requests()) EXPECT_EQ(header_value(head, "Host"), "docker");
  EXPECT_EQ(header_value(engine.requests().back(), "Content-Type"), "application/json");
}

// Checks two pulls, one with credentials and one without, and then a reply that breaks off. The
// credentials travel as JSON in URL-safe Base64 in a header of their own, never in the query.
TEST(DockerClientWire, PullSendsReferenceAndCredentials) {
  FakeEngine good("1.41", [](const std::string&) -> Canned {
    return {{chunked_head(200, {"Content-Type: application/json"}),
             chunk("{\"status\":\"Pulling\"}\r\n") + LAST_CHUNK}};
  });
  auto client = client_for(good);
  RegistryCredentials creds;
  creds.username = "u";
  creds.password = "p>?";  // "+" and "/" in standard Base64
  creds.serveraddress = "myregistry:5000";
  ASSERT_TRUE(AWAIT(client.pull_image("myregistry:5000/team/app:1.0", creds)).ok());
  ASSERT_TRUE(AWAIT(client.pull_image("app", std::nullopt)).ok());

  auto heads = good.requests();
  ASSERT_EQ(good.request_lines(),
            (std::vector<std::string>{
                "POST /v1.41/images/create?fromImage=myregistry%3A5000%2Fteam%2Fapp%3A1.0 HTTP/1.1",
                "POST /v1.41/images/create?fromImage=app HTTP/1.1"}));
  // Counted from the back: the last two recorded heads are the two pulls, whatever was recorded
  // before them.
  auto auth = header_value(heads[heads.size() - 2], "X-Registry-Auth");
  EXPECT_EQ(auth.find_first_of("+/"), std::string::npos);
  auto decoded = encoding::base64url_decode(auth);
  ASSERT_TRUE(decoded.ok()) << auth;
  // Only the three fields that were set are sent, in alphabetical order, so the whole text can be
  // compared.
  EXPECT_EQ(*decoded, R"({"password":"p>?","serveraddress":"myregistry:5000","username":"u"})");
  // Without credentials the header has no value; header_value gives the same empty text when it is
  // left out altogether.
  EXPECT_EQ(header_value(heads.back(), "X-Registry-Auth"), "");

  // A progress stream cut off before its end is an error, not a success.
  FakeEngine engine("1.41", [](const std::string&) -> Canned {
    return {{chunked_head(200, {"Content-Type: application/json"}),
             chunk("{\"status\":\"Pulling\"}\r\n")}};
  });
  auto cut = client_for(engine);
  EXPECT_FALSE(AWAIT(cut.pull_image("app", std::nullopt)).ok());
}

// The head with status 200 is sent before the pull has run its course, so a later failure can only
// be told in the body. These cases feed such records to the client and check which of them turn
// the call into a StreamError.
TEST(DockerClientWire, PullProgressErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> stream_pieces;
    std::optional<std::string> stream_error;
  };
  // The pieces are chunks, and a chunk is not a record: in the split row the text "error" itself
  // is cut in two and must be joined before it is parsed. In the last row no line end follows, so
  // the end of the body has to complete the record.
  const Case cases[] = {
      {"progress only",
       {"{\"status\":\"Pulling fs layer\",\"id\":\"1\"}\r\n", "{\"status\":\"Done\"}\r\n"},
       std::nullopt},
      {"detail wins over error",
       {"{\"status\":\"x\"}\r\n",
        "{\"errorDetail\":{\"message\":\"A\"},\"error\":\"B\"}\r\n"},
       "A"},
      {"error alone", {"{\"error\":\"B\"}\r\n"}, "B"},
      {"not JSON is skipped", {"garbage\r\n", "{\"status\":\"ok\"}\r\n"}, std::nullopt},
      {"record split across chunks", {"{\"err", "or\":\"split\"}\r\n"}, "split"},
      {"last record without line end", {"{\"error\":\"last\"}"}, "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine("1.41", [&](const std::string&) -> Canned {
      Canned out{{chunked_head(200, {"Content-Type: application/json"})}};
      for (const auto& p : c.stream_pieces) out.pieces.push_back(chunk(p));
      out.pieces.push_back(LAST_CHUNK);
      return out;
    });
    auto client = client_for(engine);
    auto r = AWAIT(client.pull_image("app", std::nullopt));
    if (!c.stream_error) {
      EXPECT_TRUE(r.ok()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().cause, Cause::StreamError);
      EXPECT_EQ(r.error().message, *c.stream_error);
    }
  }
}

TEST(DockerClientWire, SilentPullProgressIsATransportError) {
  using namespace std::chrono_literals;
  // Far above the 20 ms between the engine's pieces, yet short enough to keep the failing rows
  // quick. The same figure comes back in the error text checked below.
  constexpr auto LIMIT = 150ms;
  const std::string head = chunked_head(200, {"Content-Type: application/json"});
  const std::string record = "{\"status\":\"Downloading\"}\r\n";
  struct Case {
    std::string name;
    Canned reply;
    bool ok;
  };
  // The fake engine leaves 20 ms between pieces: twelve records take longer
  // than the limit in all, but no gap comes near it.
  Canned steady{{head}};
  for (int i = 0; i < 12; ++i) steady.pieces.push_back(chunk(record));
  steady.pieces.push_back(LAST_CHUNK);
  // The `true` behind the pieces keeps the connection open, so nothing but the client's limit can
  // end the wait. The third row stops within a chunk: its size line says hexadecimal 40, which is
  // 64 bytes, and only five of them follow.
  const Case cases[] = {
      {"steady progress outlasts the limit", steady, true},
      {"silent after a record", {{head, chunk(record)}, true}, false},
      {"silent inside a record", {{head, "40\r\n{\"sta"}, true}, false},
      {"silent before the first record", {{head}, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine("1.41", [&](const std::string&) { return c.reply; });
    auto client = Client::at_socket(engine.path(), LIMIT);
    ASSERT_TRUE(client.ok());
    auto started = std::chrono::steady_clock::now();
    auto r = AWAIT(client->pull_image("app", std::nullopt));
    auto took = std::chrono::steady_clock::now() - started;
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause, Cause::IoError);
    EXPECT_EQ(r.error().display(), "The Docker Engine sent nothing for 150 ms");
    EXPECT_GE(took, LIMIT);
    // A wide upper bound: it catches a limit that is not applied without failing on a busy
    // machine.
    EXPECT_LT(took, 3s);
  }
}

// A quiet container may write nothing for hours, so the limit that guards a pull must not apply to
// a followed log. The client is given 50 ms here and the log stays silent for 400 ms.
TEST(DockerClientWire, FollowedLogHasNoInactivityLimit) {
  using namespace asio::experimental::awaitable_operators;
  FakeEngine engine("1.41", [](const std::string&) -> Canned {
    return {{chunked_head(200, {"Content-Type: application/vnd.docker.multiplexed-stream"}),
             chunk(frame(1, "t a\n"))},
            true};
  });
  auto client = Client::at_socket(engine.path(), std::chrono::milliseconds(50));
  ASSERT_TRUE(client.ok());
  auto stream = AWAIT(client->follow_logs("web", "0"));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(AWAIT((*stream)->next_line()), "t a\n");
  // Far beyond the pull's limit the read still waits: the timer wins.
  auto winner = test::run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    auto r = co_await ((*stream)->next_line() || timer.async_wait(asio::use_awaitable));
    // The index tells which side of the race came first: 0 is the line, 1 the timer. The operator
    // cancels the loser and waits for it to end, so no read is left on the stream afterwards.
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
}

TEST(DockerClientWire, ErrorStatusesBecomeServerErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> message;  // nullopt: the call succeeds
  };
  // The message is the "message" member of a JSON body. Where the body is not JSON, or has no such
  // member, the whole body is taken as it is, so the engine's words are not lost.
  const Case cases[] = {
      {"engine message", 404, R"({"message":"No such container: a"})", "No such container: a"},
      {"not JSON", 500, "plain failure", "plain failure"},
      {"JSON without a message", 409, R"({"other":1})", R"({"other":1})"},
      {"already started", 304, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine("1.41", [&](const std::string&) -> Canned {
      return {{engine_reply(c.status, {}, c.body)}};
    });
    auto client = client_for(engine);
    auto r = AWAIT(client.start_container("a"));
    if (!c.message) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause, Cause::ServerError);
    EXPECT_EQ(r.error().status_code, c.status);
    EXPECT_EQ(r.error().message, *c.message);
    // 304 means "nothing to do" only for start and stop.
    auto removed = AWAIT(client.remove_container("a", false, true, false));
    EXPECT_FALSE(removed.ok());
  }
  // The 304 row above leaves the loop before the removal, so stop and remove get their 304 here:
  // the first takes it as success, the second as an error.
  FakeEngine not_modified("1.41", [](const std::string&) -> Canned {
    return {{engine_reply(304, {}, "")}};
  });
  auto client = client_for(not_modified);
  EXPECT_TRUE(AWAIT(client.stop_container("a")).ok());
  EXPECT_FALSE(AWAIT(client.remove_container("a", false, true, false)).ok());
}

// The names the agent addresses containers by, read from the engine's list.
TEST(DockerClientWire, ContainersByName) {
  using Ids = std::map<std::string, std::string>;  // name -> the entry's "Id"
  struct Case {
    std::string what;
    std::string reply;
    std::optional<Ids> ids;  // nullopt: an error
  };
  // Only the first element of "Names" is looked at. The entry with [5,"/x"] is left out although a
  // text follows, and "/y" is a bare text, not an array. In the first row "/db/web" does not add a
  // second name for the same container.
  const Case cases[] = {
      {"the first name without its slash", R"([{"Id":"1","Names":["/web","/db/web"]},{"Id":"2","Names":["/db"]}])",
       Ids{{"web", "1"}, {"db", "2"}}},
      {"entries without a name text are left out",
       R"([{"Id":"1"},{"Id":"2","Names":[]},{"Id":"3","Names":[5,"/x"]},{"Id":"4","Names":"/y"},)"
       R"({"Id":"5","Names":["/z"]}])",
       Ids{{"z", "5"}}},
      {"of two entries with one name the first counts", R"([{"Id":"1","Names":["/web"]},{"Id":"2","Names":["/web"]}])",
       Ids{{"web", "1"}}},
      {"an empty list", "[]", Ids{}},
      {"a reply that is not an array", R"({"Id":"1","Names":["/web"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine engine("1.41", [&](const std::string&) -> Canned {
      return {{engine_reply(200, {"Content-Type: application/json"}, c.reply)}};
    });
    auto client = client_for(engine);
    auto listed = AWAIT(client.containers_by_name());
    // Asks with all=true, so stopped containers can be found by name too.
    EXPECT_EQ(engine.request_lines(),
              std::vector<std::string>{"GET /v1.41/containers/json?all=true&size=false HTTP/1.1"});
    if (!c.ids) {
      ASSERT_FALSE(listed.ok());
      // The reply is valid JSON of the wrong shape, and still counts as a JSON error rather than
      // as an empty list.
      EXPECT_EQ(listed.error().cause, Cause::JsonError);
      EXPECT_EQ(listed.error().display(), "Failed to deserialize JSON: the container list is not an array");
      continue;
    }
    ASSERT_TRUE(listed.ok()) << listed.error().debug();
    Ids ids;
    // The map holds the engine's whole entry for each name; its Id is enough to tell which of two
    // entries was kept.
    for (const auto& [name, entry] : *listed) ids[name] = entry.at("Id");
    EXPECT_EQ(ids, *c.ids);
  }
}

TEST(DockerClientWire, BadJsonRepliesAreJsonErrors) {
  FakeEngine engine("1.41", [](const std::string& head) -> Canned {
    // Two kinds of unusable reply: the one to create is valid JSON but lacks the "Id", the one to
    // list breaks off in the middle of a value. Both calls got a success status, so the error has
    // to come from reading the body.
    if (head.starts_with("POST")) return {{engine_reply(201, {}, R"({"Warnings":[]})")}};
    return {{engine_reply(200, {}, "[{\"Names\":")}};
  });
  auto client = client_for(engine);
  auto listed = AWAIT(client.list_containers(true));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().cause, Cause::JsonError);
  // Only the start is compared, because the rest is left to the JSON parser's own wording.
  EXPECT_TRUE(listed.error().display().starts_with("Failed to deserialize JSON: "));
  auto created = AWAIT(client.create_container("a", json::object()));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().cause, Cause::JsonError);
}

// Checks how the body of a log is cut into lines. The content type decides between framed and raw;
// where it is missing, the client asks the engine whether the container has a terminal.
TEST(DockerClientWire, LogFraming) {
  const std::string ts = "2024-05-01T10:00:00.000000001Z ";
  struct Case {
    std::string name;
    std::string content_type;  // empty: none, the client inspects the container
    bool tty_when_inspected;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // In a framed log the frame is the unit: one split over two chunks is joined, here after 5 bytes
  // and so inside its 8-byte header, but a line spread over two frames comes out as two entries,
  // "lo" and "ng". Line breaks inside the payload are kept. A raw log is cut at "\n", which is
  // dropped, while the "\r" before it stays. After an engine error frame nothing more is handed
  // out, so "b" is missing from the last row.
  const Case cases[] = {
      {"multiplexed",
       "application/vnd.docker.multiplexed-stream",
       false,
       {frame(1, ts + "a\n") + frame(2, ts + "b\n"), frame(0, "stdin\n") + frame(1, ts + "c\n")},
       {ts + "a\n", ts + "b\n", ts + "c\n"}},
      {"frame split across chunks, line split across frames",
       "application/vnd.docker.multiplexed-stream",
       false,
       {frame(1, ts + "lo").substr(0, 5), frame(1, ts + "lo").substr(5), frame(1, ts + "ng\n")},
       {ts + "lo", ts + "ng\n"}},
      {"unterminated last frame", "application/vnd.docker.multiplexed-stream", false,
       {frame(1, ts + "y")}, {ts + "y"}},
      {"raw stream", "application/vnd.docker.raw-stream", false,
       {ts + "a\r\n" + ts.substr(0, 4), ts.substr(4) + "b\r\n"}, {ts + "a\r", ts + "b\r"}},
      {"no content type, terminal", "", true, {ts + "a\r\n"}, {ts + "a\r"}},
      {"no content type, no terminal", "", false, {frame(1, ts + "a\n")}, {ts + "a\n"}},
      {"engine error frame ends the stream", "application/vnd.docker.multiplexed-stream", false,
       {frame(1, ts + "a\n") + frame(3, "error from daemon\n") + frame(1, ts + "b\n")},
       {ts + "a\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine("1.41", [&](const std::string& head) -> Canned {
      // The space at the end closes the path, so only the inspect request matches and the log
      // request falls through to the chunked reply. Its Tty value matters just for the rows
      // without a content type.
      if (head.starts_with("GET /v1.41/containers/web/json ")) {
        return {{engine_reply(200, {}, json{{"Config", {{"Tty", c.tty_when_inspected}}}}.dump())}};
      }
      std::vector<std::string> headers;
      if (!c.content_type.empty()) headers.push_back("Content-Type: " + c.content_type);
      return chunked_reply(headers, c.chunks);
    });
    auto client = client_for(engine);
    auto stream = AWAIT(client.follow_logs("web", "1714557600"));
    ASSERT_TRUE(stream.ok()) << stream.error().debug();
    EXPECT_EQ(drain(**stream), c.lines);
    // Once the end has been reported, asking again gives the same answer instead of waiting.
    EXPECT_EQ(AWAIT((*stream)->next_line()), std::nullopt);
    // The log request is the first one in every row; an inspect request, where one is needed,
    // comes after it.
    EXPECT_EQ(engine.request_lines().front(),
              "GET /v1.41/containers/web/logs?follow=true&stdout=true&stderr=true&timestamps=true"
              "&tail=all&since=1714557600 HTTP/1.1");
  }
}

// What the log tail needs beyond the lines: every line that has arrived at
// once, and whether the stream ended normally or failed.
TEST(DockerClientWire, LogStreamBatchesAndEndings) {
  const std::string ts = "2024-05-01T10:00:00Z ";
  struct Case {
    std::string name;
    std::string content_type;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> failure;
    bool raw;
  };
  const Case cases[] = {
      {"normal end", "application/vnd.docker.multiplexed-stream",
       {frame(1, ts + "a\n"), frame(2, ts + "b\n"), frame(1, ts + "c\n")}, {ts + "a\n", ts + "b\n", ts + "c\n"},
       std::nullopt, false},
      {"engine error", "application/vnd.docker.multiplexed-stream",
       {frame(1, ts + "a\n") + frame(3, "error from daemon\n")}, {ts + "a\n"}, "error from daemon\n", false},
      {"terminal", "application/vnd.docker.raw-stream", {ts + "a\r\n"}, {ts + "a\r"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine("1.41", [&](const std::string&) -> Canned {
      return chunked_reply({"Content-Type: " + c.content_type}, c.chunks);
    });
    auto client = client_for(engine);
    auto stream = AWAIT(client.follow_logs("web", "0"));
    ASSERT_TRUE(stream.ok()) << stream.error().debug();
    std::vector<std::string> lines;
    for (;;) {
      auto batch = AWAIT((*stream)->next_lines());
      // An empty batch stands for the end of the stream, whether normal or failed. That is why
      // failure() has to be asked afterwards.
      if (batch.empty()) break;
      lines.insert(lines.end(), batch.begin(), batch.end());
    }
    // Compared as one list, because how the lines fall into batches depends on when the pieces
    // arrive.
    EXPECT_EQ(lines, c.lines);
    auto failure = (*stream)->failure();
    EXPECT_EQ(failure.has_value(), c.failure.has_value());
    if (failure && c.failure) {
      EXPECT_EQ(failure->message, *c.failure);
    }
    EXPECT_EQ((*stream)->raw(), c.raw);
  }
}

// The engine sends each line as a chunk of its own; lines that came in one
// read are handed over together, also while the stream stays open, and a
// chunk cut off at the end of the read waits for its rest.
TEST(DockerClientWire, LinesThatArrivedTogetherComeInOneBatch) {
  const std::string ts = "2024-05-01T10:00:00Z ";
  std::string together;
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    together += chunk(frame(1, ts + "line " + std::to_string(i) + "\n"));
    expected.push_back(ts + "line " + std::to_string(i) + "\n");
  }
  const std::string last = chunk(frame(1, ts + "last\n"));
  FakeEngine engine("1.41", [&](const std::string&) -> Canned {
    // The head, fifty whole chunks and the first seven bytes of the last one go out in a single
    // write, and the rest of that chunk follows as a piece of its own.
    Canned out{{chunked_head(200, {"Content-Type: application/vnd.docker.multiplexed-stream"}) + together +
                    last.substr(0, 7),
                last.substr(7)}};
    // With the connection left open, the lines cannot owe their delivery to the end of the stream.
    out.hold_open = true;
    return out;
  });
  auto client = client_for(engine);
  auto stream = AWAIT(client.follow_logs("web", "0"));
  ASSERT_TRUE(stream.ok()) << stream.error().debug();
  std::vector<std::string> all = AWAIT((*stream)->next_lines());
  // At least fifty, not exactly fifty: if the second piece is already there, the last line may
  // come with the first batch. The loop below copes with either case.
  ASSERT_GE(all.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 50), expected);
  while (all.back() != ts + "last\n") {
    auto batch = AWAIT((*stream)->next_lines());
    // An empty batch would mean that the stream ended without the last line; stopping here keeps
    // the loop from running on forever.
    ASSERT_FALSE(batch.empty());
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(all.size(), expected.size() + 1);
  (*stream)->cancel();
}

// A reader with room for only a few lines gets no more than that, in lines
// or in bytes (at least one line, however long); the rest wait in the stream
// and come, in order, with the next calls.
TEST(DockerClientWire, LinesAtOnceStayWithinTheCallersRoom) {
  const std::string ts = "2024-05-01T10:00:00Z ";
  std::string together;
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    std::string line = ts + (i == 7 ? std::string(500, 'x') : "line " + std::to_string(i)) + "\n";
    together += chunk(frame(1, line));
    expected.push_back(line);
  }
  FakeEngine engine("1.41", [&](const std::string&) -> Canned {
    // All thirty lines leave the engine in one write, so the batch sizes below turn on the room
    // the caller gives and not on pauses between pieces.
    Canned out{{chunked_head(200, {"Content-Type: application/vnd.docker.multiplexed-stream"}) + together}};
    out.hold_open = true;
    return out;
  });
  auto client = client_for(engine);
  auto stream = AWAIT(client.follow_logs("web", "0"));
  ASSERT_TRUE(stream.ok()) << stream.error().debug();
  // One call of next_lines: the room it offers and the number of lines that must come back. Room
  // for zero lines still yields one, so a caller always gets ahead and cannot mistake a full
  // buffer for the end of the stream.
  struct Call {
    std::size_t max_lines, max_bytes, expect;
  };
  // Lines 0-6 are 28 bytes and line 7 is 522.
  const Call calls[] = {{4, 1 << 20, 4}, {1, 1 << 20, 1}, {100, 60, 3}, {100, 10, 1}, {0, 1 << 20, 1}, {20, 1 << 20, 20}};
  std::vector<std::string> all;
  for (const auto& c : calls) {
    auto batch = AWAIT((*stream)->next_lines(c.max_lines, c.max_bytes));
    EXPECT_EQ(batch.size(), c.expect) << "room for " << c.max_lines << " lines, " << c.max_bytes << " bytes";
    all.insert(all.end(), batch.begin(), batch.end());
  }
  // The expected batches add up to 4 + 1 + 3 + 1 + 1 + 20 = 30, so this covers the whole log and
  // shows that no line was lost, repeated or moved between calls.
  EXPECT_EQ(all, expected);
  (*stream)->cancel();
}

// A line that has arrived goes out at once, even when the bytes after it are
// only the start of the next chunk: the next line may be a long time coming.
// The payload sizes put the chunk's framing on either side of a read.
TEST(DockerClientWire, ALineIsNotHeldBackByTheStartOfTheNextChunk) {
  const std::string ts = "2024-05-01T10:00:00Z ";
  // A frame puts 8 bytes before its payload, so 2039, 2040 and 2041 make chunks of 2047, 2048 and
  // 2049 bytes. The other sizes lie well below and above that.
  for (std::size_t size : {100u, 2039u, 2040u, 2041u, 4000u, 16000u}) {
    SCOPED_TRACE(size);
    // Fills the line up to exactly `size` bytes: the timestamp takes 21 and the line break 1, so a
    // size of 100 gets 78 letters.
    auto line = [&](char c) { return ts + std::string(size - ts.size() - 1, c) + "\n"; };
    const std::string a = line('a'), b = line('b'), c = ts + "c\n";
    const std::string last = chunk(frame(1, c));
    FakeEngine engine("1.41", [&](const std::string&) -> Canned {
      // As the engine does: the head on its own, then each chunk in one write.
      Canned out{{chunked_head(200, {"Content-Type: application/vnd.docker.multiplexed-stream"}), chunk(frame(1, a))}};
      // An empty piece sends nothing and only uses up the pause between pieces. Five of them make
      // about 100 ms, time for the first line to be read on its own.
      for (int i = 0; i < 5; ++i) out.pieces.push_back("");
      // The second line is complete, but three bytes of the next chunk come right behind it. A
      // client that waited for that chunk would hold this line back as well.
      out.pieces.push_back(chunk(frame(1, b)) + last.substr(0, 3));
      // The rest of the last chunk comes a second later.
      for (int i = 0; i < 50; ++i) out.pieces.push_back("");
      out.pieces.push_back(last.substr(3));
      out.hold_open = true;
      return out;
    });
    auto client = client_for(engine);
    auto stream = AWAIT(client.follow_logs("web", "0"));
    ASSERT_TRUE(stream.ok()) << stream.error().debug();
    // Compared whole, but reported by count: the lines are long.
    std::vector<std::string> got = AWAIT((*stream)->next_lines());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.front() == a);
    auto start = std::chrono::steady_clock::now();
    got = AWAIT((*stream)->next_lines());
    // The line is due after about 100 ms, while the rest of the next chunk takes a second longer.
    // The bound of 700 ms lies between the two, so it tells a prompt delivery from a late one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.front() == b);
    EXPECT_EQ(AWAIT((*stream)->next_lines()), std::vector<std::string>{c});
    (*stream)->cancel();
  }
}

// The status is known as soon as the head has been read, so the failure comes from follow_logs
// itself and there is no stream to ask.
TEST(DockerClientWire, LogsOfAMissingContainer) {
  FakeEngine engine("1.41", [](const std::string&) -> Canned {
    return {{engine_reply(404, {}, R"({"message":"No such container: web"})")}};
  });
  auto client = client_for(engine);
  auto stream = AWAIT(client.follow_logs("web", "0"));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().cause, Cause::ServerError);
  EXPECT_EQ(stream.error().status_code, 404);
}

TEST(DockerClientWire, CancelEndsAPendingRead) {
  FakeEngine engine("1.41", [](const std::string&) -> Canned {
    return {{chunked_head(200, {"Content-Type: application/vnd.docker.multiplexed-stream"}),
             chunk(frame(1, "t a\n"))},
            true};
  });
  auto client = client_for(engine);
  auto stream = AWAIT(client.follow_logs("web", "0"));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(AWAIT((*stream)->next_line()), "t a\n");

  // From another thread, while next_line waits for data that never comes.
  std::thread canceller([&] {
    // Gives the main thread time to get into next_line, so that the cancel meets a read that is
    // already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*stream)->cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(AWAIT((*stream)->next_line()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The thread uses `stream` by reference and must end before the test goes on. The read after it
  // shows that a cancelled stream stays ended.
  canceller.join();
  EXPECT_EQ(AWAIT((*stream)->next_line()), std::nullopt);
}

// A descriptor without the close-on-exec flag would pass to programs this process starts, and a
// copy held there would keep the connection to the engine open. The test looks at the process's
// own descriptors while a log stream is in use.
TEST(DockerClientWire, ConnectionsAreCloseOnExec) {
  FakeEngine engine("1.41", [](const std::string&) -> Canned {
    return {{chunked_head(200, {"Content-Type: application/vnd.docker.multiplexed-stream"})},
            true};
  });
  auto client = client_for(engine);
  auto stream = AWAIT(client.follow_logs("web", "0"));
  ASSERT_TRUE(stream.ok());
  // The client's end is the socket whose peer is the engine's address.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    // Zeroed first, because for a peer without a name the kernel fills in the family only;
    // sun_path then reads as an empty text and the entry is passed over.
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    // Fails for files, pipes and sockets that are not connected, which are of no interest here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sun_family != AF_UNIX || engine.path() != peer.sun_path) continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // Also guards the check itself: had the scan found no matching socket, the flag would never have
  // been looked at.
  EXPECT_EQ(found, 1);
}

TEST(DockerClientWire, AbandoningAWaitEndsTheRead) {
  using namespace asio::experimental::awaitable_operators;
  FakeEngine engine("1.41", [](const std::string&) -> Canned {
    return {{chunked_head(200, {"Content-Type: application/vnd.docker.multiplexed-stream"})},
            true};
  });
  auto client = client_for(engine);
  auto stream = AWAIT(client.follow_logs("web", "0"));
  ASSERT_TRUE(stream.ok());
  auto started = std::chrono::steady_clock::now();
  // The way a stopped tail gives up its wait: a race that the timer wins.
  auto winner = test::run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto r = co_await ((*stream)->next_line() || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  // The race is over only when the losing read has ended too, so a read that ignored the
  // cancellation would keep run from returning in time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// ---------------------------------------------------------------------------
// The real engine.

class DockerEngine : public test::EngineContainers {
 protected:
  DockerEngine() : EngineContainers("test") {}

  // Creates a container but does not start it, and returns its id. On an error it records a
  // failure and returns an empty text, which the tests check before they go on.
  std::string create(const std::string& name, const std::string& script, bool tty = false) {
    json body = {{"Image", TEST_IMAGE},
                 {"Cmd", {"sh", "-c", script}},
                 {"Tty", tty},
                 {"Labels", {{"zembrik-test", "1"}}}};
    auto id = AWAIT(client_->create_container(name, body));
    if (!id.ok()) {
      ADD_FAILURE() << id.error().display();
      return {};
    }
    return *id;
  }

  // Returns nullopt if the container cannot be inspected, so a comparison with false fails for a
  // container that is missing instead of passing by accident.
  std::optional<bool> running(const std::string& name) {
    auto info = AWAIT(client_->inspect_container(name));
    if (!info.ok()) return std::nullopt;
    return info->at("State").at("Running").get<bool>();
  }

  // Every line of a followed log that ends with the container.
  std::vector<std::string> messages_of(const std::string& name) {
    auto stream = AWAIT(client_->follow_logs(name, "0"));
    if (!stream.ok()) {
      ADD_FAILURE() << stream.error().display();
      return {};
    }
    std::vector<std::string> messages;
    // Drains the log to its end, so the container has to exit by itself; one that keeps running
    // would hold the test here.
    for (const auto& line : drain(**stream)) {
      auto space = line.find(' ');
      EXPECT_NE(space, std::string::npos) << line;
      EXPECT_TRUE(encoding::parse_rfc3339(line.substr(0, space)).has_value()) << line;
      // Each line is the timestamp, one space and the message. Without a space, npos + 1 wraps
      // round to 0 and the whole line is kept, so the failure is reported and nothing is thrown.
      messages.push_back(line.substr(space + 1));
    }
    return messages;
  }
};

TEST_F(DockerEngine, NegotiatedVersionIsServed) {
  // This engine refuses any version above its own 1.41 with a 400, so a
  // successful request shows the negotiation settled on a version it speaks.
  auto listed = AWAIT(client_->list_containers(true));
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_TRUE(listed->is_array());
}

TEST_F(DockerEngine, ListAllSeesACreatedContainer) {
  auto name = unique_name("listed");
  auto id = create(name, "sleep 30");
  ASSERT_FALSE(id.empty());
  // Looks the container up by name in the engine's list, where names start with a slash. A failed
  // list call also gives nullopt, but it is recorded as a failure first, so it does not pass for
  // "not listed".
  auto find = [&](bool all) -> std::optional<json> {
    auto listed = AWAIT(client_->list_containers(all));
    EXPECT_TRUE(listed.ok());
    if (!listed.ok()) return std::nullopt;
    for (const auto& entry : *listed) {
      if (entry.at("Names").at(0) == "/" + name) return entry;
    }
    return std::nullopt;
  };
  auto entry = find(true);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->at("Id"), id);
  EXPECT_EQ(entry->at("State"), "created");
  EXPECT_EQ(entry->at("Labels").at("zembrik-test"), "1");
  // Not running, so not among the running ones.
  EXPECT_FALSE(find(false).has_value());
}

TEST_F(DockerEngine, ContainerLifecycleByName) {
  auto name = unique_name("lifecycle");
  // As process 1 the shell ignores SIGTERM unless it traps it; without the
  // trap every stop would take the engine's 10-second grace period.
  ASSERT_FALSE(create(name, "trap 'exit 0' TERM; sleep 60 & wait").empty());
  EXPECT_EQ(running(name), false);

  ASSERT_TRUE(AWAIT(client_->start_container(name)).ok());
  EXPECT_EQ(running(name), true);
  // Starting a running container is no error for the client, just like the second stop below: the
  // wanted state is already there.
  EXPECT_TRUE(AWAIT(client_->start_container(name)).ok()) << "already started";

  auto stopped = AWAIT(client_->stop_container(name));
  ASSERT_TRUE(stopped.ok()) << stopped.error().display();
  EXPECT_EQ(running(name), false);
  EXPECT_TRUE(AWAIT(client_->stop_container(name)).ok()) << "already stopped";

  ASSERT_TRUE(AWAIT(client_->start_container(name)).ok());
  // force removes a running container
  auto removed = AWAIT(client_->remove_container(name, false, true, false));
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  // The removal is confirmed with a question to the engine: only a 404 proves that the container
  // is gone, whereas any other error would leave it open.
  auto gone = AWAIT(client_->inspect_container(name));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().status_code, 404);
}

TEST_F(DockerEngine, MissingContainerIsA404WithTheEnginesMessage) {
  // A unique name that is never created, so the engine cannot know it. Both a plain call and a log
  // request must then report the 404.
  auto name = unique_name("missing");
  auto started = AWAIT(client_->start_container(name));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().cause, Cause::ServerError);
  EXPECT_EQ(started.error().status_code, 404);
  EXPECT_EQ(started.error().message, "No such container: " + name);
  EXPECT_EQ(started.error().display(),
            "Docker responded with status code 404: No such container: " + name);

  auto logs = AWAIT(client_->follow_logs(name, "0"));
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().status_code, 404);
}

TEST_F(DockerEngine, FollowedLogsAreTimestampedAndInOrder) {
  struct Case {
    std::string what;
    bool tty;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      // One record per engine frame, with the frame's own line break.
      {"multiplexed", false, {"a\n", "b\n", "err\n", "c\n"}},
      // A terminal turns "\n" into "\r\n"; the "\r" is the container's output.
      {"tty", true, {"a\r", "b\r", "err\r", "c\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = unique_name("logs-" + c.what);
    // The engine reads standard output and error through separate pipes, so
    // only the pauses order lines across the two.
    ASSERT_FALSE(
        create(name, "echo a; echo b; sleep 0.3; echo err >&2; sleep 0.7; echo c", c.tty).empty());
    // Lines printed before the log request arrives are not lost, because a start time of "0" asks
    // for the log from its beginning.
    ASSERT_TRUE(AWAIT(client_->start_container(name)).ok());
    // Followed while the container runs; the stream ends when it exits.
    EXPECT_EQ(messages_of(name), c.messages);
  }
}

TEST_F(DockerEngine, CancelAFollowedLog) {
  auto name = unique_name("cancel");
  // The shell sleeps on after its first line, so the log stays open and only the cancel can end
  // the second read within the test.
  ASSERT_FALSE(create(name, "echo first; sleep 60").empty());
  ASSERT_TRUE(AWAIT(client_->start_container(name)).ok());
  auto stream = AWAIT(client_->follow_logs(name, "0"));
  ASSERT_TRUE(stream.ok());
  auto first = AWAIT((*stream)->next_line());
  ASSERT_TRUE(first.has_value());
  // The engine puts a timestamp in front that the test cannot know, so only the end of the line is
  // compared.
  EXPECT_TRUE(first->ends_with(" first\n"));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*stream)->cancel();
  });
  EXPECT_EQ(AWAIT((*stream)->next_line()), std::nullopt);
  canceller.join();
}

// Sends 24 calls through one client at the same time, half of them listing and half inspecting, so
// replies of different shapes are under way together. A reply handed to the wrong caller or a
// broken shared state would turn up as an error.
TEST_F(DockerEngine, ManyCallsAtOnce) {
  auto name = unique_name("many");
  ASSERT_FALSE(create(name, "sleep 30").empty());
  constexpr int N = 24;
  auto results = run_many(N, [&](int i) -> asio::awaitable<Result<json, EngineError>> {
    if (i % 2) co_return co_await client_->list_containers(true);
    co_return co_await client_->inspect_container(name);
  });
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().display();
}

TEST_F(DockerEngine, PullWithoutARegistryFails) {
  // No registry is reachable here; whatever the engine makes of that, it is an
  // error and the client survives it.
  for (auto creds : {std::optional<RegistryCredentials>{},
                     std::optional(RegistryCredentials{"u", "p", {}, {}, "127.0.0.1:1", {}, {}})}) {
    auto pulled = AWAIT(client_->pull_image("127.0.0.1:1/zembrik-missing:1", creds));
    ASSERT_FALSE(pulled.ok());
    // Both causes are accepted: the engine may refuse with an error status, or it may begin the
    // progress stream and report the failure there.
    EXPECT_TRUE(pulled.error().cause == Cause::ServerError ||
                pulled.error().cause == Cause::StreamError)
        << pulled.error().debug();
  }
  // This name has no registry in front, so the engine turns to its default one. Only the failure
  // is checked, because its cause depends on the network the engine sees.
  auto pulled = AWAIT(client_->pull_image("zembrik-test-missing/nothing:latest", std::nullopt));
  EXPECT_FALSE(pulled.ok());
}

}  // namespace
}  // namespace korvane::platform::docker
