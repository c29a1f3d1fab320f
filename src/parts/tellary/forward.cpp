#include "parts/tellary/forward.hpp"

#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace korvane::parts::tellary {

namespace {

constexpr logging::Target TARGET{"korvane::parts::tellary"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_method_token(std::string_view s) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// Headers that describe one hop or the framing of this message: the client
// writes its own, and a tunnelled one could desynchronise the target.
bool is_withheld_request_header(std::string_view name) {
  constexpr std::array<std::string_view, 12> withheld{
      "host",    "connection", "keep-alive",          "transfer-encoding",   "content-length", "te",
      "trailer", "upgrade",    "proxy-connection",    "proxy-authenticate",  "proxy-authorization", "trailers"};
  auto n = lower(name);
  return std::find(withheld.begin(), withheld.end(), n) != withheld.end();
}

bool is_plain_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// "http" or "https", in any letter case.
bool is_http_target(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}


}  // namespace

ForwardClient::ForwardClient(const boost::asio::any_io_executor& ex) : turns_(ex, MAX_IN_FLIGHT) {
  // Fails here, once, rather than in every request.
  (void)platform::net::client_context();
  options.follow_redirects = false;
  options.connect_timeout = FORWARD_CONNECT_LIMIT;
  options.inactivity_timeout = FORWARD_INACTIVITY_LIMIT;
  options.total_timeout.reset();
}

ForwardClient::Turn::~Turn() {
  if (owner_) owner_->turns_.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<ForwardClient::Turn> ForwardClient::take_turn() {
  // The channel's buffer holds one token per request in flight; a send waits
  // while it is full, and waiting sends are served in order.
  co_await turns_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return Turn(this);
}

TunnelResponse synthetic_response(const std::string& request_id, std::uint16_t status) {
  TunnelResponse r;
  r.request_id = request_id;
  r.status = status;
  return r;
}

std::vector<platform::http::Header> forwarded_request_headers(const std::map<std::string, std::string>& headers) {
  std::vector<platform::http::Header> out;
  for (const auto& [name, value] : headers) {
    if (!is_withheld_request_header(name)) out.push_back({name, value});
  }
  return out;
}

void take_response_headers(const std::vector<platform::http::Header>& received, TunnelResponse& response) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& h : received) {
    if (!is_plain_value(h.value)) continue;
    auto name = lower(h.name);
    auto& list = values[name];
    if (list.empty()) order.push_back(name);
    list.push_back(h.value);
  }
  response.header_pairs.emplace();
  for (const auto& name : order) {
    for (const auto& value : values[name]) {
      response.header_pairs->emplace_back(name, value);
      response.headers[name] = value;
    }
  }
}

std::size_t frame_length_for(const TunnelResponse& head, std::size_t body_bytes, std::string_view context) {
  TunnelResponse probe = head;
  if (body_bytes == 0) {
    probe.body.reset();
    return producer_frame_length(write_tunnel_message(TunnelMessage{std::move(probe)}).size(), context);
  }
  probe.body = std::string();
  const std::size_t json_without_body = write_tunnel_message(TunnelMessage{std::move(probe)}).size();
  return producer_frame_length(json_without_body + 4 * ((body_bytes + 2) / 3), context);
}

std::size_t max_body_bytes(const TunnelResponse& head, std::string_view context) {
  TunnelResponse probe = head;
  probe.body = std::string();
  const std::size_t json_without_body = write_tunnel_message(TunnelMessage{std::move(probe)}).size();
  auto fits = [&](std::size_t n) {
    return producer_frame_length(json_without_body + 4 * ((n + 2) / 3), context) <= MAX_FRAME_BYTES;
  };
  if (!fits(1)) return 0;
  std::size_t lo = 1, hi = MAX_FRAME_BYTES;  // fits(lo), !fits(hi)
  while (hi - lo > 1) {
    auto mid = lo + (hi - lo) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

boost::asio::awaitable<Forwarded> handle_forwarded_request(std::shared_ptr<ForwardClient> client,
                                                           TunnelRequest request) {
  const std::string& id = request.request_id;
  std::string_view base = request.forward_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + request.path;

  ZLOG_DEBUG(TARGET, "Tellary tunnel: forwarding {} {} (request_id={})", request.method, platform::encoding::redact_url(url), id);

  auto method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (!is_method_token(method)) co_return Forwarded{synthetic_response(id, 400), std::nullopt};

  platform::http::Request out;
  out.method = method;
  out.url = url;
  out.headers = forwarded_request_headers(request.headers);
  if (request.body) {
    std::string error;
    auto bytes = platform::encoding::base64_decode(*request.body, &error);
    if (!bytes) {
      ZLOG_WARN(TARGET, "Tellary tunnel: bad body encoding for {}: {}", id, error);
      co_return Forwarded{synthetic_response(id, 400), std::nullopt};
    }
    out.body = std::move(*bytes);
    request.body.reset();
  }

  if (!is_http_target(url)) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: forward failed for {}: {}", id, "unsupported URL scheme (http or https expected)");
    co_return Forwarded{synthetic_response(id, 502), std::nullopt};
  }

  // The body may take only what keeps the whole frame within its limit; the
  // read stops there instead of holding an unbounded body.
  auto options = client->options;
  std::optional<std::size_t> oversize;
  std::size_t body_limit = 0;
  options.body_limit_for = [&](const platform::http::Response& head) {
    TunnelResponse probe;
    probe.request_id = id;
    probe.status = static_cast<std::uint16_t>(head.status);
    take_response_headers(head.headers, probe);
    body_limit = max_body_bytes(probe, id);
    return body_limit;
  };
  auto sent = co_await platform::http::send(std::move(out), options);
  if (!sent) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: forward failed for {}: {}", id, sent.error().text);
    co_return Forwarded{synthetic_response(id, 502), std::nullopt};
  }
  auto& reply = *sent;
  TunnelResponse response;
  response.request_id = id;
  response.status = static_cast<std::uint16_t>(reply.status);
  take_response_headers(reply.headers, response);
  if (reply.body_error) {
    if (reply.body_error->too_large) {
      // The length reached: the announced one when known, else one byte past
      // what the limit let in.
      std::size_t reached = reply.content_length ? static_cast<std::size_t>(*reply.content_length) : body_limit + 1;
      oversize = frame_length_for(response, reached, id);
      co_return Forwarded{synthetic_response(id, 502), oversize};
    }
    ZLOG_ERROR(TARGET, "Tellary tunnel: failed to read response body for {}: {}", id, reply.body_error->text);
    co_return Forwarded{synthetic_response(id, 502), std::nullopt};
  }
  if (!reply.body.empty()) {
    response.body = platform::encoding::base64_encode(reply.body);
    std::string().swap(reply.body);
  }
  ZLOG_DEBUG(TARGET, "Tellary tunnel: response {} for request_id={}", response.status, id);
  co_return Forwarded{std::move(response), std::nullopt};
}

namespace {

// Queues a frame; false when the writer has gone.
boost::asio::awaitable<bool> queue_frame(ProducerSender& queue, std::string frame) {
  const std::size_t bytes = frame.size();
  co_return co_await queue.send(std::move(frame), bytes);
}

}  // namespace

boost::asio::awaitable<void> tunnel_request_task(TunnelRequest request, ProducerSender queue,
                                                 std::shared_ptr<ForwardClient> client) {
  const std::string id = request.request_id;
  auto turn = co_await client->take_turn();
  auto forwarded = co_await handle_forwarded_request(client, std::move(request));

  // Written once, then each copy dropped as soon as the next one exists: a
  // large body is held at most twice at any moment.
  std::string json = write_tunnel_message(TunnelMessage{std::move(forwarded.response)});
  forwarded.response = TunnelResponse{};
  std::size_t length = forwarded.oversize_frame_length ? *forwarded.oversize_frame_length
                                                       : producer_frame_length(json.size(), id);
  if (length > MAX_FRAME_BYTES) {
    std::string().swap(json);
    ZLOG_ERROR(TARGET, "Tellary tunnel: response too large ({} bytes, limit {}) for {}, sending 502", length,
               MAX_FRAME_BYTES, id);
    auto frame = wrap_for_pulsar(TunnelMessage{synthetic_response(id, 502)}, id);
    co_await queue_frame(queue, std::move(frame));
    co_return;
  }
  std::string frame = wrap_json_for_pulsar(json, id);
  std::string().swap(json);
  length = frame.size();
  ZLOG_INFO(TARGET, "Tellary tunnel: sending response for {} ({} bytes)", id, length);
  if (co_await queue_frame(queue, std::move(frame))) {
    ZLOG_INFO(TARGET, "Tellary tunnel: response sent for {} ({} bytes)", id, length);
  } else {
    ZLOG_ERROR(TARGET, "Tellary tunnel: failed to send response for {}: {}", id, "channel closed");
  }
}

}  // namespace korvane::parts::tellary
