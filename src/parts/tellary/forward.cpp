#include "parts/tellary/forward.hpp"
#include "platform/text.hpp"

#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/net.hpp"
#include "web_server/tunnel_mark.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace korvane::parts::tellary {

namespace {

constexpr logging::Target TARGET{"korvane::parts::tellary"};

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
  auto n = platform::ascii_lower(name);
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
  auto scheme = platform::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}


}  // namespace

ForwardClient::ForwardClient(const boost::asio::any_io_executor& ex, std::size_t budget_bytes,
                             std::size_t request_budget_bytes)
    : budget(ex, budget_bytes),
      request_budget(ex, request_budget_bytes, REQUEST_SHARE_FLOOR),
      turns_(ex, MAX_IN_FLIGHT) {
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
    auto name = platform::ascii_lower(h.name);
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
  return ResponseFrameWriter(head, context).length_for(body_bytes);
}

std::size_t max_body_bytes(const TunnelResponse& head, std::string_view context) {
  const ResponseFrameWriter frame(head, context);
  auto fits = [&](std::size_t n) { return frame.length_for(n) <= MAX_FRAME_BYTES; };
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

namespace {

// Reads a target's body straight into its producer frame, within a share of
// the budget taken before the first byte.
struct BodyReader {
  BodyReader(platform::ByteBudget& budget, std::string id) : budget(budget), id(std::move(id)) {}

  platform::ByteBudget& budget;
  const std::string id;
  std::optional<ResponseFrameWriter> frame;
  platform::ByteBudget::Share share;
  std::size_t body_limit = 0;
  bool out_of_memory = false;

  platform::http::Options options(platform::http::Options base) {
    base.body_limit_for = [this](const platform::http::Response& head) { return admit(head); };
    base.body_sink = [this](std::string_view piece) { return take(piece); };
    return base;
  }

  // The body may take only what keeps the whole frame within its limit; a
  // body announced larger is refused unread. A known length takes exactly its
  // frame's share; an unknown one starts small and grows as it arrives.
  boost::asio::awaitable<std::size_t> admit(const platform::http::Response& head) {
    TunnelResponse probe;
    probe.request_id = id;
    probe.status = static_cast<std::uint16_t>(head.status);
    take_response_headers(head.headers, probe);
    body_limit = max_body_bytes(probe, id);
    frame.emplace(probe, id);
    if (head.content_length && *head.content_length > body_limit) co_return body_limit;
    const std::size_t first =
        head.content_length ? frame->length_for(static_cast<std::size_t>(*head.content_length))
                            : frame->length_for(std::min(UNKNOWN_LENGTH_FIRST_BODY, body_limit));
    auto taken = co_await budget.take(first, FORWARD_INACTIVITY_LIMIT);
    if (!taken) {
      // Nothing is read; the sink refuses the first piece.
      out_of_memory = true;
      co_return body_limit;
    }
    share = std::move(*taken);
    frame->reserve(first);
    co_return body_limit;
  }

  bool take(std::string_view piece) {
    if (out_of_memory) return false;
    const std::size_t needed = frame->length_for(frame->body_bytes() + piece.size());
    if (needed > frame->capacity() && !make_room(needed)) {
      out_of_memory = true;
      return false;
    }
    frame->add_body(piece);
    return true;
  }

  // Doubles the frame's room; while it moves, the old room and the new are
  // both held, and both count.
  bool make_room(std::size_t needed) {
    const std::size_t now = frame->capacity();
    const std::size_t next = std::max(needed, std::min(2 * now, MAX_FRAME_BYTES));
    if (!share.try_grow_to(now + next)) return false;
    frame->reserve(next);
    share.shrink_to(frame->capacity());
    return true;
  }

  std::string out_of_memory_text() const {
    return fmt::format("no memory for the response body ({} bytes of tunnel responses in flight)", budget.in_use());
  }
};

}  // namespace

boost::asio::awaitable<Forwarded> handle_forwarded_request(std::shared_ptr<ForwardClient> client,
                                                           TunnelRequest request,
                                                           platform::ByteBudget::Share request_share) {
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
  // The agent's own web server takes these as authenticated by the cloud.
  web_server::mark_if_own_server(out.url, out.headers);
  if (request.body) {
    // Decoded where it lies: the body keeps the room its frame was read into.
    auto decoded = platform::encoding::base64_decode_in_place(*request.body);
    if (!decoded) {
      ZLOG_WARN(TARGET, "Tellary tunnel: bad body encoding for {}: {}", id, decoded.error().text);
      co_return Forwarded{synthetic_response(id, 400), std::nullopt};
    }
    out.body = std::move(*request.body);
    request.body.reset();
  }

  if (!is_http_target(url)) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: forward failed for {}: {}", id, "unsupported URL scheme (http or https expected)");
    co_return Forwarded{synthetic_response(id, 502), std::nullopt};
  }

  BodyReader reader(client->budget, id);
  auto options = reader.options(client->options);
  // The client lets go of the body once it is written; so does the budget.
  options.on_request_written = [&request_share] { request_share.release(); };

  auto sent = co_await platform::http::send(std::move(out), std::move(options));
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
    if (reply.body_error->kind == platform::Error::Kind::TooLarge) {
      // The length reached: the announced one when known, else one byte past
      // what the limit let in.
      std::size_t reached =
          reply.content_length ? static_cast<std::size_t>(*reply.content_length) : reader.body_limit + 1;
      co_return Forwarded{synthetic_response(id, 502), frame_length_for(response, reached, id)};
    }
    ZLOG_ERROR(TARGET, "Tellary tunnel: failed to read response body for {}: {}", id,
               reader.out_of_memory ? reader.out_of_memory_text() : reply.body_error->text);
    co_return Forwarded{synthetic_response(id, 502), std::nullopt};
  }
  ZLOG_DEBUG(TARGET, "Tellary tunnel: response {} for request_id={}", response.status, id);
  Forwarded forwarded{std::move(response), std::nullopt};
  if (reader.frame) {
    forwarded.frame = reader.frame->finish();
    forwarded.share = std::move(reader.share);
    // What was reserved and not used goes back at once.
    forwarded.share.shrink_to(forwarded.frame->capacity());
  }
  co_return forwarded;
}

namespace {

// Queues a frame; false when the writer has gone.
boost::asio::awaitable<bool> queue_frame(ProducerSender& queue, ProducerFrame frame) {
  const std::size_t bytes = frame.text.size();
  co_return co_await queue.send(std::move(frame), bytes);
}

}  // namespace

boost::asio::awaitable<void> tunnel_request_task(TunnelRequest request, ProducerSender queue,
                                                 std::shared_ptr<ForwardClient> client,
                                                 platform::ByteBudget::Share request_share) {
  const std::string id = request.request_id;
  Forwarded forwarded;
  {
    // The turn covers the exchange with the target, not the wait for the
    // queue: the frame's share of the budget bounds that.
    auto turn = co_await client->take_turn();
    forwarded = co_await handle_forwarded_request(client, std::move(request), std::move(request_share));
  }

  ProducerFrame frame;
  std::optional<std::size_t> too_large = forwarded.oversize_frame_length;
  if (!too_large) {
    if (forwarded.frame) {
      frame.text = std::move(*forwarded.frame);
      frame.share = std::move(forwarded.share);
    } else {
      frame.text = wrap_for_pulsar(TunnelMessage{std::move(forwarded.response)}, id);
    }
    // Only a body can make a frame this large, and its read stops first; the
    // check stays so that no path can send more than the limit.
    if (frame.text.size() > MAX_FRAME_BYTES) too_large = frame.text.size();
  }
  if (too_large) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: response too large ({} bytes, limit {}) for {}, sending 502", *too_large,
               MAX_FRAME_BYTES, id);
    frame.text = wrap_for_pulsar(TunnelMessage{synthetic_response(id, 502)}, id);
    frame.share.release();
    co_await queue_frame(queue, std::move(frame));
    co_return;
  }
  const std::size_t length = frame.text.size();
  ZLOG_INFO(TARGET, "Tellary tunnel: sending response for {} ({} bytes)", id, length);
  if (co_await queue_frame(queue, std::move(frame))) {
    ZLOG_INFO(TARGET, "Tellary tunnel: response sent for {} ({} bytes)", id, length);
  } else {
    ZLOG_ERROR(TARGET, "Tellary tunnel: failed to send response for {}: {}", id, "channel closed");
  }
}

}  // namespace korvane::parts::tellary
