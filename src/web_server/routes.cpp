/*
 * Turns one request head, plus a body read on demand, into a Response. Routes::handle reduces the
 * target to a path and picks the built-in page, the app list, the online state, the header logo or
 * another embedded file. Logo requests pass the Host check, and the Origin check unless they bear
 * the tunnel's mark, before any logo code runs. App list requests go through one process-wide
 * ListingBatches, which limits how many engine listings run at once and shares a result among the
 * requests that waited for it. Failures become status codes here.
 */
#include "web_server/routes.hpp"
#include "platform/text.hpp"

#include "parts/config.hpp"
#include "platform/docker_client.hpp"
#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "web_server/embedded.hpp"
#include "web_server/tunnel_mark.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace korvane::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using parts::assets::UploadError;
using platform::Err;
using Kind = platform::Error::Kind;
using platform::encoding::debug_quote;

namespace {

constexpr logging::Target TARGET{"korvane::web_server"};

// Control characters other than TAB are refused because a CR or LF inside a value would end the
// header line early. Bytes from 0x80 up pass, unlike in header_text.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host[:port]" of a Host header split into its host; empty when malformed.
std::string host_of(std::string_view authority, bool& ip_literal) {
  ip_literal = false;
  std::string_view host = authority;
  std::string_view port;
  // "[fe80::1]:8080" gives host "fe80::1" and port ":8080". The brackets are dropped, and their
  // content must parse as an IPv6 address.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return {};
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return {};
    ip_literal = true;
  } else {
    // Splitting at the first ":" also rejects an IPv6 address without brackets: "::1" leaves the
    // port text "::1", and after its first colon is dropped, ":1" is not all digits.
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v4(std::string(host), ec);
    ip_literal = !ec;
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    // A bare trailing colon, as in "box:", counts as malformed. The digits are checked for form
    // and length only, since the port's value is not used.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      return {};
  }
  return std::string(host);
}

}  // namespace

std::string_view Response::body_view() const {
  if (auto* s = std::get_if<std::string>(&body)) return *s;
  if (auto* v = std::get_if<std::string_view>(&body)) return *v;
  return {};
}

Response plain(unsigned status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text);
  return res;
}

// Takes one comma-separated piece per turn. For the header W/"a", "b" and the etag "b", the first
// piece becomes "a" and fails, then the rest is trimmed and matches. An empty header yields one
// empty piece, which cannot equal a quoted tag.
bool etag_matches(std::string_view header, std::string_view etag) {
  while (true) {
    auto comma = header.find(',');
    std::string_view piece = trim(header.substr(0, comma));
    if (piece == "*") return true;
    while (piece.substr(0, 2) == "W/") piece.remove_prefix(2);
    if (piece == etag) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

// Without a dot the whole path is compared as the extension. The comparison is case-sensitive, so
// "x.PNG" gets the fallback type.
std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"js", "application/javascript"}, {"css", "text/css"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},            {"jpeg", "image/jpeg"}, {"html", "text/html"},
      {"json", "application/json"},
  };
  for (const auto& [e, type] : TYPES) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string header_text(const RequestHead& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  std::string_view v(it->value().data(), it->value().size());
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(v);
}

bool origin_allowed(const RequestHead& req) {
  auto m = req.method();
  if (m != http::verb::post && m != http::verb::put && m != http::verb::delete_) return true;
  auto origin_it = req.find(http::field::origin);
  if (origin_it == req.end()) return true;  // not sent by a browser on another page
  // trim returns a view, and in the next statement that view points into header_text's temporary
  // string. ascii_lower has to make its copy within the same full expression, before the temporary
  // is destroyed.
  std::string origin = platform::ascii_lower(trim(std::string_view(origin_it->value().data(), origin_it->value().size())));
  std::string host = platform::ascii_lower(trim(header_text(req, "host")));
  if (host.empty()) return false;

  // "scheme://host[:port]" against "host[:port]", default ports filled in.
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;  // "null" and the like
  std::string scheme = origin.substr(0, sep);
  std::string authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string::npos) return false;
  // The origin's scheme supplies the default port for both sides, because a Host header carries no
  // scheme. Any scheme other than http and https ends up refused.
  std::string default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (default_port.empty()) return false;
  auto with_port = [&](const std::string& a) {
    // An IPv6 literal ends with "]"; only a ":" after it starts a port.
    auto colon = a.rfind(':');
    auto bracket = a.rfind(']');
    // In "[::1]" the last colon comes before the bracket, so a port is appended; in "[::1]:8080"
    // it comes after, so the text stays as it is.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
      return a + ":" + default_port;
    }
    return a;
  };
  return with_port(authority) == with_port(host);
}

bool host_allowed(const RequestHead& req) {
  auto m = req.method();
  if (m != http::verb::post && m != http::verb::put && m != http::verb::delete_) return true;
  bool ip_literal = false;
  std::string host = host_of(platform::ascii_lower(trim(header_text(req, "host"))), ip_literal);
  // Covers a missing Host, a malformed one and one holding bytes that header_text rejects.
  if (host.empty()) return false;
  return ip_literal || names_this_device(host);
}

bool names_this_device(std::string_view host) {
  std::string name = platform::ascii_lower(host);
  if (name == "localhost") return true;
  // Read each time: the host name may be changed while the agent runs.
  std::array<char, 256> own{};
  // gethostname may leave a truncated name without a terminator. The array starts zeroed and its
  // last byte is kept out of the call, so own.data() always ends in a NUL.
  if (::gethostname(own.data(), own.size() - 1) != 0 || own[0] == '\0') return false;
  std::string mine = platform::ascii_lower(own.data());
  return name == mine || name == mine + ".local";
}

namespace {

// The engine's container list is not of the shape it documents.
platform::Err<platform::Error> unusable_list(std::string_view why) {
  return platform::fail(Kind::Invalid, "Failed to list containers: " + std::string(why));
}

}  // namespace

// Separates two kinds of bad input: a wrong JSON shape fails the whole list, while a container
// that merely lacks labels, or one of the two required ones, is logged and skipped.
platform::Result<std::string> apps_body(const nlohmann::json& containers, const std::string& device_name) {
  if (!containers.is_array()) return unusable_list("the container list is not an array");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : containers) {
    if (!c.is_object()) return unusable_list("a container is not an object");
    auto labels = c.find("Labels");
    if (labels == c.end() || labels->is_null()) {
      std::string names = "None";
      if (auto n = c.find("Names"); n != c.end() && n->is_array()) {
        std::string inner;
        for (const auto& name : *n) {
          if (!inner.empty()) inner += ", ";
          // The replace handler keeps invalid UTF-8 from throwing while a log line is being built.
          inner += name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        names = "Some([" + inner + "])";
      }
      ZLOG_ERROR(TARGET, "Container skipped (no labels): {}", names);
      continue;
    }
    if (!labels->is_object()) return unusable_list("a label map is not an object");
    // Every label is checked before any is used, which is what lets get_ref<const std::string&>
    // below run without a type error.
    for (const auto& [k, v] : labels->items()) {
      if (!v.is_string()) return unusable_list("a label value is not a string");
      (void)k;
    }
    auto url = labels->find("zbk.app.appUrl");
    auto visible = labels->find("zbk.app.isVisible");
    if (url == labels->end() || visible == labels->end()) {
      std::string map;
      for (const auto& [k, v] : labels->items()) {
        if (!map.empty()) map += ", ";
        map += debug_quote(k) + ": " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      ZLOG_ERROR(TARGET, "Container skipped due to missing required labels: {{{}}}", map);
      continue;
    }
    nlohmann::json app;
    app["appUrl"] = *url;
    // Only the exact text "true" makes an app visible; "True" or "1" gives false. The container is
    // still listed, with the flag set to false.
    app["isVisible"] = visible->get_ref<const std::string&>() == "true";
    auto name = labels->find("zbk.app.appName");
    app["name"] = name == labels->end() ? nlohmann::json("Unnamed") : *name;
    auto icon = labels->find("zbk.app.appIcon");
    app["appIcon"] = icon == labels->end() ? nlohmann::json("none") : *icon;
    list.push_back(std::move(app));
  }
  nlohmann::json doc;
  doc["apps"]["deviceName"] = device_name;
  doc["apps"]["list"] = std::move(list);
  try {
    // Unlike the log dumps above, this one is strict: invalid UTF-8 in a label or the device name
    // throws and becomes an error result.
    return doc.dump();
  } catch (const std::exception& e) {
    return platform::fail(Kind::Invalid, std::string("Failed to serialize app info: ") + e.what());
  }
}

Routes::Routes(parts::cc::cc_global::ConnectionModeHandle connection_mode)
    : connection_mode_(std::move(connection_mode)) {}

asio::awaitable<Response> Routes::handle(const RequestHead& req, parts::assets::UploadBody& body) {
  std::string_view target(req.target().data(), req.target().size());
  // An absolute-form target ("http://host/apps") routes by its path; the
  // scheme is compared without regard to letter case.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (platform::ascii_lower(target.substr(0, scheme.size())) == scheme) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";

  if (path == "/") {
    const embedded::Entry* index = embedded::find("index.html");
    if (!index || index->is_dir) {
      ZLOG_ERROR(TARGET, "Error reading index.html");
      Response res;
      res.status = 500;
      res.body = std::string("Internal Server Error");
      co_return res;
    }
    // Converted once, on the first request for the page. The static string outlives every
    // response, so the body can be a view of it instead of a copy.
    static const std::string page = platform::encoding::to_utf8_lossy(index->data);
    Response res;
    res.body = std::string_view(page);
    co_return res;
  }
  if (path == "/apps") co_return co_await serve_apps(req);
  if (path == "/state") co_return co_await serve_state();
  if (path == HEADER_LOGO_PATH) {
    // The tunnel's own requests carry the cloud page's Origin; the cloud has
    // authenticated them, so only the Host check applies to them.
    if (!host_allowed(req) || (!is_tunnel_mark(header_text(req, TUNNEL_MARK_HEADER)) && !origin_allowed(req))) {
      Response res = plain(403, "Forbidden: cross-origin request");
      // The upload body has not been read, and closing spares the connection from draining it.
      res.close = true;
      co_return res;
    }
    switch (req.method()) {
      case http::verb::get:
      case http::verb::head: co_return co_await serve_header_logo(req);
      case http::verb::post:
      case http::verb::put: co_return co_await accept_header_logo(req, body);
      case http::verb::delete_: co_return co_await delete_header_logo();
      default: co_return plain(405, "Method not allowed");
    }
  }

  // path is non-empty here, which keeps substr(1) in range.
  std::string_view wanted = path.substr(1);
  const embedded::Entry* file = embedded::find(wanted);
  if (!file || file->is_dir) {
    ZLOG_ERROR(TARGET, "File not found: {}", path);
    Response res;
    res.status = 404;
    res.body = std::string("Not Found");
    co_return res;
  }
  Response res;
  res.headers.emplace_back("Content-Type", std::string(content_type_for(path)));
  res.body = file->data;
  co_return res;
}

asio::awaitable<Response> Routes::serve_state() {
  bool online;
  {
    auto mode = co_await connection_mode_->lock();
    online = *mode == parts::cc::cc_global::ConnectionMode::Online;
  }
  Response res;
  res.body = std::string(online ? R"({"state":"online"})" : R"({"state":"offline"})");
  co_return res;
}

namespace {

// What the app list is made of: the engine's running containers and the
// configured device name, read after the request arrived.
struct AppSources {
  nlohmann::json containers;
  std::string device_name;
};
// Shared, not copied, by the requests of one batch; or the message to log.
using Listing = platform::Result<std::shared_ptr<const AppSources>>;

// Exceptions derived from std::exception become an error result. ListingBatches relies on that: an
// exception escaping from here would skip its hand_on and leave the slot taken.
asio::awaitable<Listing> list_running_containers() {
  try {
    auto client = platform::docker::Client::from_local_defaults();
    if (!client) co_return platform::fail(Kind::Network, "Failed to connect to Docker: " + client.error().display());
    auto containers = co_await client->list_containers(false);
    if (!containers) {
      co_return platform::fail(Kind::Network, "Failed to list containers: " + containers.error().display());
    }
    auto read_name = [] {
      auto name = parts::config::AgentConfig::new_().get_device_name();
      return name ? *name : std::string("Zembrik");
    };
    std::string device_name = co_await platform::run_blocking(std::move(read_name));
    // Filled in while still private to this coroutine, then handed out as pointer to const, since
    // several requests may read the same object at once.
    auto sources = std::make_shared<AppSources>();
    sources->containers = std::move(*containers);
    sources->device_name = std::move(device_name);
    co_return std::shared_ptr<const AppSources>(std::move(sources));
  } catch (const std::exception& e) {
    co_return platform::fail(Kind::Invalid, std::string("Failed to list containers: ") + e.what());
  }
}

// Many pages polling at once would each ask the engine for the same list.
// At most two listings run at a time; requests that arrive meanwhile join the
// next one, which starts after they arrived, so no answer is older than its
// request. The first request of each batch runs that batch's listing.
class ListingBatches {
 public:
  asio::awaitable<Listing> list() {
    std::unique_lock lock(mutex_);
    // A free slot means no batch is waiting, so this request lists for itself and shares the
    // result with nobody.
    if (running_ < MAX_RUNNING) {
      ++running_;
      lock.unlock();
      Listing result = co_await list_running_containers();
      hand_on();
      co_return result;
    }
    if (!next_) next_ = std::make_shared<Batch>();
    auto batch = next_;
    // Awaiting this_coro::executor does not suspend, so the mutex is not held across a suspension.
    // The waiter must be in the batch before the unlock, or hand_on could detach the batch without
    // it.
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    batch->waiters.push_back(waiter);
    lock.unlock();

    co_await waiter->signal.async_receive(asio::use_awaitable);
    // A waiter wakes for one of two reasons: its result has been filled in, or it was made leader
    // and must run the listing for the batch.
    if (!waiter->lead) co_return std::move(waiter->result);
    Listing result = co_await list_running_containers();
    // Read without the mutex: hand_on took this batch out of next_ before waking the leader, so
    // nobody can join it any more. Each result is written before its signal, so the woken request
    // finds it complete.
    for (auto& other : batch->waiters) {
      if (other == waiter) continue;
      other->result = result;
      other->signal.try_send(boost::system::error_code{});
    }
    hand_on();
    co_return result;
  }

 private:
  struct Waiter {
    // Room for one message means a signal sent before the waiter reaches async_receive is kept,
    // not lost.
    explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    bool lead = false;
    Listing result;
  };
  struct Batch {
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

  // Starts the next batch, if any, by making its first request the leader.
  // A batch waits only while MAX_RUNNING listings run.
  void hand_on() {
    std::shared_ptr<Batch> batch;
    {
      std::lock_guard lock(mutex_);
      // With a batch waiting, the finished listing's slot passes straight to that batch's leader
      // and running_ stays unchanged. The count drops only when nobody waits, and both cases are
      // decided under the mutex that list() uses.
      batch = std::exchange(next_, nullptr);
      if (!batch) {
        --running_;
        return;
      }
    }
    batch->waiters.front()->lead = true;
    batch->waiters.front()->signal.try_send(boost::system::error_code{});
  }

  static constexpr int MAX_RUNNING = 4;
  std::mutex mutex_;
  int running_ = 0;
  std::shared_ptr<Batch> next_;
};

}  // namespace

asio::awaitable<Response> Routes::serve_apps(const RequestHead& req) {
  // One instance serves all requests, whichever Routes object they come through; batching would
  // not work with one per call. It is never destroyed.
  static auto* batches = new ListingBatches();
  std::string failure;
  std::string body;
  Listing sources = co_await batches->list();
  if (!sources) {
    failure = std::move(sources.error().text);
  } else {
    auto built = apps_body((*sources)->containers, (*sources)->device_name);
    if (built) {
      body = std::move(*built);
    } else {
      failure = std::move(built.error().text);
    }
  }
  // Each failure text produced above starts with a fixed prefix, so an empty string reliably means
  // success.
  if (!failure.empty()) {
    ZLOG_ERROR(TARGET, "{}", failure);
    co_return plain(500, "Failed to fetch app info");
  }

  // The tag is a hash of the body, so an unchanged list gives the same tag even though it is
  // fetched and built anew for each request.
  std::string etag = "\"" + platform::encoding::sha256_hex(body) + "\"";
  Response res;
  if (etag_matches(header_text(req, "if-none-match"), etag)) {
    res.status = 304;
    res.headers = {{"Cache-Control", "no-cache"}, {"ETag", etag}};
    co_return res;
  }
  res.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}, {"ETag", etag}};
  res.body = std::move(body);
  co_return res;
}

asio::awaitable<Response> Routes::serve_header_logo(const RequestHead& req) {
  auto loaded = co_await parts::assets::load_header_logo();
  // A logo that cannot be served was logged where it was found.
  if (!loaded || !*loaded) co_return plain(404, "No header logo set");
  // Points into loaded, which therefore has to stay alive until the last use of logo.
  const parts::assets::StoredLogo* logo = &**loaded;
  std::string etag = "\"" + logo->entry.sha256 + "\"";
  // Values from stored data: refuse to put a broken one on the wire.
  if (!valid_header_value(etag) || !valid_header_value(logo->entry.mime)) {
    co_return plain(500, "Failed to build response");
  }
  Response res;
  // Compares the whole header with the tag: a list, "*" or a "W/" prefix does not match here and
  // gets the full image.
  if (header_text(req, "if-none-match") == etag) {
    res.status = 304;
    res.headers = {{"ETag", etag}};
    co_return res;
  }
  res.headers = {{"Content-Type", logo->entry.mime},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Disposition", "inline"},
                 {"Cache-Control", "no-cache"},
                 {"ETag", etag}};
  // Sent from the open file; for HEAD the writer sends the head alone.
  res.body = std::move(logo->file);
  co_return res;
}

asio::awaitable<Response> Routes::delete_header_logo() {
  auto removed = co_await parts::assets::remove_header_logo();
  if (!removed) {
    ZLOG_ERROR(TARGET, "Could not remove the header logo: {}", removed.error().debug());
    co_return plain(500, "Could not remove the image");
  }
  Response res;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = std::string(*removed ? R"({"ok":true,"removed":true})" : R"({"ok":true,"removed":false})");
  co_return res;
}

// Refuses early on the announced length, before any body is read, then leaves the reading to
// store_header_logo. An absent, unparsable or overflowing length is not refused here and goes on
// to the store.
asio::awaitable<Response> Routes::accept_header_logo(const RequestHead& req, parts::assets::UploadBody& body) {
  std::string announced = header_text(req, "content-length");
  if (!announced.empty()) {
    std::string_view digits = announced;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool parsed = !digits.empty();
    for (char c : digits) {
      // The bound is tested before multiplying: at the largest accepted value,
      // 1844674407370955160, appending a 9 gives 18446744073709551609, which still fits in 64
      // bits.
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        parsed = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (parsed && value > parts::assets::MAX_UPLOAD_BYTES) {
      Response res = plain(413, "Image exceeds the maximum upload size");
      res.close = true;
      co_return res;
    }
  }

  auto stored = co_await parts::assets::store_header_logo(body);
  if (!stored) {
    ZLOG_WARN(TARGET, "Header logo upload rejected: {}", stored.error().debug());
    Response res = plain(stored.error().status(), stored.error().reply_text());
    // What is left of the body is not worth reading after these.
    auto cause = stored.error().cause;
    res.close = cause == UploadError::Cause::TooLarge || cause == UploadError::Cause::Stalled ||
                cause == UploadError::Cause::Stream;
    co_return res;
  }
  // ordered_json writes the keys in the order they are inserted.
  nlohmann::ordered_json doc;
  doc["bytes"] = stored->bytes;
  doc["mime"] = stored->mime;
  doc["ok"] = true;
  doc["sha256"] = stored->sha256;
  doc["uploadedAt"] = stored->uploaded_at;
  Response res;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = doc.dump();
  co_return res;
}

}  // namespace korvane::web_server
