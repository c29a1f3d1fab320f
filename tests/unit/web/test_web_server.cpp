/*
 * Tests the web server in two ways. Most tests call its helper functions directly with tables of
 * inputs: the Origin and Host checks, the mark put on requests to the agent's own server, header
 * parsing, the app list and the built-in files. The last test starts a real server on a loopback
 * port and fetches a large logo over plain sockets, once slowly and once at full speed, to check
 * the minimum response rate. For that, the scratch assets and the runtime's workers must be ready
 * before the server is started.
 */
#include "platform/encoding.hpp"
#include "test_support.hpp"
#include "web_server/embedded.hpp"
#include "web_server/tunnel_mark.hpp"
#include "web_server/web_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace korvane;
using namespace korvane::web_server;
namespace http = boost::beast::http;

namespace {
const std::string ETAG = "\"0123abcd\"";

// Builds a request head with no body or connection behind it, enough for the checks that read only
// the method and fields.
RequestHead head(http::verb method, std::initializer_list<std::pair<std::string, std::string>> fields) {
  RequestHead h;
  h.method(method);
  h.target("/device-assets/header-logo");
  for (const auto& [k, v] : fields) h.insert(k, v);
  return h;
}
}  // namespace

// One matching entry anywhere in the list is enough. The quotes belong to the tag, so the bare
// text does not match, and neither does a lower-case "w/" prefix.
TEST(EtagMatches, ListsWeakTagsAndStar) {
  struct Case {
    std::string header;
    bool match;
  } cases[] = {
      {ETAG, true},
      {"W/" + ETAG, true},
      {"W/W/" + ETAG, true},
      {"*", true},
      {" * ", true},
      {"\"other\", " + ETAG, true},
      {"\"other\",W/" + ETAG + " ", true},
      {"\"other\"", false},
      {"", false},
      {"0123abcd", false},  // quotes are part of the tag
      {"w/" + ETAG, false},
      {"**", false},
  };
  for (const auto& c : cases) EXPECT_EQ(etag_matches(c.header, ETAG), c.match) << c.header;
}

// An unlisted extension, such as "svg" or "ico", gets the octet-stream type, as does a path
// without a dot.
TEST(ContentType, ByTheTextAfterTheLastDot) {
  std::pair<const char*, const char*> cases[] = {
      {"/assets/index.js", "application/javascript"}, {"/a.css", "text/css"},
      {"/favicon-16x16.png", "image/png"},             {"/x.jpg", "image/jpeg"},
      {"/x.jpeg", "image/jpeg"},                       {"/index.html", "text/html"},
      {"/x.json", "application/json"},                 {"/favicon.ico", "application/octet-stream"},
      {"/logo.svg", "application/octet-stream"},       {"/x.PNG", "application/octet-stream"},
      {"/noext", "application/octet-stream"},          {"/a.png/", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// A request that changes state passes when it has no Origin, or when its Origin is http with the
// same host and port as Host. An Origin without a Host is refused, since nothing can confirm it. A
// GET passes whatever its Origin.
TEST(OriginCheck, StateChangesOnlyFromTheDevicesOwnPage) {
  using V = http::verb;
  struct Case {
    V method;
    std::initializer_list<std::pair<std::string, std::string>> fields;
    bool allowed;
  } cases[] = {
      {V::post, {{"Host", "192.168.1.5:8523"}}, true},  // no Origin: not a cross-site browser request
      {V::post, {{"Host", "192.168.1.5:8523"}, {"Origin", "http://192.168.1.5:8523"}}, true},
      {V::put, {{"Host", "Device.local"}, {"Origin", "http://device.local"}}, true},
      {V::delete_, {{"Host", "device.local:80"}, {"Origin", "http://device.local"}}, true},
      {V::post, {{"Host", "[::1]:8523"}, {"Origin", "http://[::1]:8523"}}, true},
      {V::post, {{"Host", "192.168.1.5:8523"}, {"Origin", "http://evil.example"}}, false},
      {V::put, {{"Host", "192.168.1.5:8523"}, {"Origin", "http://192.168.1.5:8080"}}, false},
      {V::delete_, {{"Host", "192.168.1.5:8523"}, {"Origin", "null"}}, false},
      {V::post, {{"Origin", "http://192.168.1.5:8523"}}, false},  // no Host to compare with
      {V::post, {{"Host", "a:8523"}, {"Origin", "http://a:8523/path"}}, false},
      {V::get, {{"Host", "a"}, {"Origin", "http://evil.example"}}, true},  // reads change nothing
  };
  for (const auto& c : cases) {
    auto h = head(c.method, c.fields);
    EXPECT_EQ(origin_allowed(h), c.allowed) << h[http::field::origin] << " vs " << h[http::field::host];
  }
}

// Host must be an IP literal, localhost, or the machine's own name, bare or with ".local", each
// with an optional numeric port. The whole name is compared, so one that merely begins with an
// accepted name or address is refused. No Origin is set, so the result depends on Host and the
// method.
TEST(HostCheck, StateChangesOnlyUnderTheDevicesOwnNames) {
  // The array starts zeroed and its last byte is withheld from gethostname, so the name ends in a
  // null even if it was cut short.
  std::array<char, 256> name{};
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  const std::string own = name.data();
  using V = http::verb;
  struct Case {
    V method;
    std::string host;
    bool allowed;
  } cases[] = {
      {V::post, "192.168.1.5:8523", true},
      {V::post, "192.168.1.5", true},
      {V::put, "[fe80::1]:8523", true},
      {V::delete_, "[::1]", true},
      {V::post, "localhost:8523", true},
      {V::post, "LOCALHOST", true},
      {V::post, own + ":8523", true},
      {V::delete_, own + ".local", true},
      {V::post, "attacker.example:8523", false},  // a name rebound to the device's address
      {V::post, "localhost.attacker.example", false},
      {V::post, own + ".attacker.example", false},
      {V::post, "192.168.1.5.nip.io:8523", false},
      {V::post, "192.168.1", false},  // not a dotted quad
      {V::post, "[::1", false},
      {V::post, "::1", false},  // an IPv6 literal only in brackets
      {V::post, "localhost:85x3", false},
      {V::post, "", false},
      {V::get, "attacker.example", true},  // reads change nothing
  };
  for (const auto& c : cases) {
    auto h = head(c.method, {{"Host", c.host}});
    EXPECT_EQ(host_allowed(h), c.allowed) << c.host;
  }
}

// Marking needs all three to fit: the http scheme, a loopback host and the port set here. A URL
// that cannot be parsed is left unmarked.
TEST(TunnelMark, OnlyRequestsToThisAgentsOwnServerCarryIt) {
  set_own_port(18777);
  struct Case {
    std::string url;
    bool marked;
  } cases[] = {
      {"http://127.0.0.1:18777/device-assets/header-logo", true},
      {"http://127.0.0.2:18777/", true},
      {"http://localhost:18777", true},
      {"http://[::1]:18777/x", true},
      {"http://127.0.0.1:18778/", false},  // another service on this machine
      {"https://127.0.0.1:18777/", false},
      {"http://192.0.2.7:18777/", false},  // another host on the network
      {"http://example.com:18777/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    // Whatever the cloud sent under the mark's name never goes out.
    std::vector<platform::http::Header> headers{{"x-zembrik-TUNNEL", "guessed"}, {"Origin", "https://cloud"}};
    mark_if_own_server(c.url, headers);
    std::vector<std::string> marks;
    for (const auto& h : headers) {
      if (h.name == TUNNEL_MARK_HEADER) marks.push_back(h.value);
    }
    // Two headers go in, and the incoming one under the mark's name is removed despite its
    // different case. That leaves Origin alone, or Origin followed by a fresh mark when the URL is
    // the agent's own.
    ASSERT_EQ(headers.size(), c.marked ? 2u : 1u) << c.url;
    EXPECT_EQ(headers.front().name, "Origin");
    if (c.marked) {
      ASSERT_EQ(marks.size(), 1u) << c.url;
      EXPECT_TRUE(is_tunnel_mark(marks.front()));
    }
  }
  // A mark is recognized by its value, so having the right header name is not enough.
  EXPECT_FALSE(is_tunnel_mark("guessed"));
  EXPECT_FALSE(is_tunnel_mark(""));
}

// Tab and quotes pass unchanged, while one byte outside ASCII turns the whole value into an empty
// string.
TEST(HeaderText, OnlyVisibleAsciiAndTab) {
  auto h = head(http::verb::get, {{"If-None-Match", "\"a\",\t\"b\""}, {"X-Bad", "caf\xc3\xa9"}});
  EXPECT_EQ(header_text(h, "if-none-match"), "\"a\",\t\"b\"");
  EXPECT_EQ(header_text(h, "x-bad"), "");
  EXPECT_EQ(header_text(h, "absent"), "");
}

// Six containers go in and two entries come out, because the other four lack the app labels. The
// second has only a URL and a visibility label, which shows the defaults for name and icon.
TEST(AppsBody, LabelsBecomeSortedAppEntries) {
  auto containers = nlohmann::json::parse(R"([
    {"Names":["/one"],"Labels":{"zbk.app.appUrl":"http://x:1","zbk.app.isVisible":"true",
                                "zbk.app.appName":"One","zbk.app.appIcon":"iVBORw0KGgo="}},
    {"Names":["/two"],"Labels":{"zbk.app.appUrl":"newtab=1;http://y","zbk.app.isVisible":"True"}},
    {"Names":["/plain"],"Labels":{"other":"1"}},
    {"Names":["/empty"],"Labels":{}},
    {"Names":["/nolabels"],"Labels":null},
    {"Names":["/nolabels2"]}
  ])");
  auto body = apps_body(containers, "Line 3");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"apps":{"deviceName":"Line 3","list":[)"
            R"({"appIcon":"iVBORw0KGgo=","appUrl":"http://x:1","isVisible":true,"name":"One"},)"
            R"({"appIcon":"none","appUrl":"newtab=1;http://y","isVisible":false,"name":"Unnamed"}]}})");
  EXPECT_EQ(*apps_body(nlohmann::json::array(), ""), R"({"apps":{"deviceName":"","list":[]}})");

  // Both inputs are valid JSON of the wrong shape: an object in place of the list, and a number
  // where a label's text is expected.
  std::pair<const char*, const char*> failures[] = {
      {R"({"not":"a list"})", "Failed to list containers: "},
      {R"([{"Labels":{"zbk.app.appUrl":1,"zbk.app.isVisible":"true"}}])", "Failed to list containers: "},
  };
  for (auto [text, prefix] : failures) {
    auto r = apps_body(nlohmann::json::parse(text), "d");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text.rfind(prefix, 0), 0u) << r.error().text;
  }
  // With no containers to read, the invalid UTF-8 in the device name is first noticed when the
  // body is serialized.
  auto bad_name = apps_body(nlohmann::json::array(), "\xff\xfe");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().text.rfind("Failed to serialize app info: ", 0), 0u);
}

// Paths are compared component by component, so doubled slashes, "." and a trailing slash make no
// difference. The empty path finds no entry, not even a root directory.
TEST(EmbeddedFiles, LookupComparesComponents) {
  struct Case {
    const char* path;
    const char* found;  // entry path, or null
    bool dir;
  } cases[] = {
      {"index.html", "index.html", false},
      {"assets/index.js", "assets/index.js", false},
      {"assets//./index.js", "assets/index.js", false},
      {"assets/index.css/", "assets/index.css", false},
      {"assets", "assets", true},
      {"assets/", "assets", true},
      {"assets/../index.html", nullptr, false},
      {"", nullptr, false},
      {"apps/", nullptr, false},
      {"INDEX.HTML", nullptr, false},
  };
  for (const auto& c : cases) {
    const embedded::Entry* e = embedded::find(c.path);
    // Cases that expect nothing stop here, since the checks below dereference the entry.
    if (!c.found) {
      EXPECT_EQ(e, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->path, c.found);
    EXPECT_EQ(e->is_dir, c.dir);
  }
  // The page loads only files that are built in, and nothing from elsewhere.
  std::string page(embedded::find("index.html")->data);
  for (const char* ref : {"/assets/index.js", "/assets/index.css", "/favicon-16x16.png", "/favicon-32x32.png",
                          "/favicon-48x48.png", "/favicon.ico"}) {
    EXPECT_NE(page.find(ref), std::string::npos) << ref;
    EXPECT_NE(embedded::find(ref + 1), nullptr) << ref;
  }
  for (const embedded::Entry& e : embedded::entries()) {
    if (e.is_dir) continue;
    EXPECT_EQ(e.data.find("https://"), std::string::npos) << e.path;
    EXPECT_EQ(e.data.find("//fonts."), std::string::npos) << e.path;
  }
}

namespace {

// The port in the zeroed address is 0, which asks the kernel to choose one; getsockname then reads
// the choice back. The socket is closed so that the server can bind the same port.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connected client socket with a small receive buffer, so that what it has
// not read holds the server back; -1 when nothing listens (yet).
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The buffer is set before connecting because the TCP window scaling is agreed during the
  // handshake.
  int small = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A recv that gets nothing for 10 s returns an error, so a silent server cannot hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Reading {
  std::size_t bytes = 0;
  bool ended = false;  // the server closed the connection
};

// Fetches the logo, taking 16 KiB every `pause`, until the server closes or
// `patience` passes.
Reading fetch_logo(std::uint16_t port, std::chrono::milliseconds pause, std::chrono::seconds patience) {
  int fd = connect_to(port);
  Reading r;
  // With no connection the result stays at zero bytes and not ended, which fails the caller's
  // check on `ended`.
  if (fd < 0) return r;
  // "Connection: close" makes the server close after the response, and that is how the loop learns
  // that the body is complete.
  const std::string req = "GET /device-assets/header-logo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  std::vector<char> buf(16384);
  while (std::chrono::steady_clock::now() - start < patience) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero is an orderly close. A reset arrives as a negative result and ends the reading too.
    if (n <= 0) {
      r.ended = true;
      break;
    }
    // The count covers whatever arrives, so it includes the response head as well as the body.
    r.bytes += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(pause);
  }
  ::close(fd);
  return r;
}

}  // namespace

TEST(WebServerLimits, AResponseMustKeepAMinimumRate) {
  test::ScratchDir dir;
  ::setenv("ZEMBRIK_ASSETS_DIR", (dir.path() / "assets").c_str(), 1);
  // Clears the variable even when an ASSERT returns early, so that later tests in this process do
  // not see it. Being declared after `dir`, it is destroyed first.
  struct Unset {
    ~Unset() { ::unsetenv("ZEMBRIK_ASSETS_DIR"); }
  } unset;
  std::filesystem::create_directories(dir.path() / "assets");
  std::string logo(10 * 1024 * 1024, 'x');
  test::write_file(dir.path() / "assets" / "header-logo.png", logo);
  // The size and hash describe the file just written: 10 * 1024 * 1024 is the 10485760 given here,
  // so a change to the logo's length must be made in both places.
  test::write_file(dir.path() / "assets" / "assets.json",
                   R"({"header-logo":{"ext":"png","mime":"image/png","sha256":")" +
                       platform::encoding::sha256_hex(logo) +
                       R"(","bytes":10485760,"uploaded_at":"2026-01-01T00:00:00+00:00"}})");

  // 3 s of grace plus the length at 16 MiB/s: about 3.6 s for the logo.
  Limits limits;
  limits.write = std::chrono::milliseconds(3000);
  // 16 << 20 is 16777216 bytes a second, so the 10 MiB body adds 0.625 s to the 3 s above.
  limits.min_rate = 16 << 20;
  // The server's coroutine is spawned on the runtime, which needs running workers to make
  // progress.
  test::ensure_workers();
  const std::uint16_t port = free_port();
  auto server = std::make_shared<WebServer>(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
      parts::cc::cc_global::make_connection_mode(), limits);
  boost::asio::co_spawn(platform::runtime(), WebServer::start(server), boost::asio::detached);
  // The server starts on another thread, and a port of 0 means it is not ready yet. The wait is at
  // most 200 times 10 ms, or 2 s.
  for (int i = 0; i < 200 && server->port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->port(), port);

  // A reader that takes about 1 MiB a second never makes the server wait
  // 3 s for room, yet would hold the connection for ten seconds: it is cut
  // off (what the kernel had buffered still arrives) before the end.
  Reading slow = fetch_logo(port, std::chrono::milliseconds(15), std::chrono::seconds(40));
  // 16 KiB every 15 ms would need 640 reads, or about 9.6 s, well past the allowed 3.6 s. The 40 s
  // of patience is longer than both, so the loop should end because of the server and not the
  // clock.
  EXPECT_TRUE(slow.ended);
  EXPECT_LT(slow.bytes, logo.size());

  Reading fast = fetch_logo(port, std::chrono::milliseconds(0), std::chrono::seconds(20));
  EXPECT_TRUE(fast.ended);
  // The same server and limits must let a reader without pauses finish, which shows that the cut
  // above came from the slow pace.
  EXPECT_GT(fast.bytes, logo.size());  // the head and the whole body
}
