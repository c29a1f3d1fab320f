#pragma once
// Forwarded requests: performing a tunnelled HTTP request against the address
// it names and queueing the answer for the producer.
#include "parts/tellary/messages.hpp"
#include "platform/bounded_queue.hpp"
#include "platform/byte_budget.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::parts::tellary {

// The longest producer frame; a frame of exactly this length is sent.
inline constexpr std::size_t MAX_FRAME_BYTES = 31457280;
// Forwarded requests performed at once; a further one waits its turn.
inline constexpr std::size_t MAX_IN_FLIGHT = 64;
// A body of unknown length starts with room for this much and grows.
inline constexpr std::size_t UNKNOWN_LENGTH_FIRST_BODY = 256 * 1024;
inline constexpr std::chrono::seconds FORWARD_CONNECT_LIMIT{30};
// No byte in either direction for this long ends a forwarded request; so does
// a wait this long for memory to read its body into.
inline constexpr std::chrono::seconds FORWARD_INACTIVITY_LIMIT{300};

// Memory for the responses in flight, all together: from the moment a body
// is about to be read, through the frame being built and its wait in the
// producer queue, until the writer has sent it. A response takes its share
// before it reads its body and keeps it with its frame; requests that find
// the budget spent wait their turn, first come, first served. Two frames of
// the largest size: one can be written while the next is built.
inline constexpr std::size_t RESPONSE_BUDGET_BYTES = 64 * 1024 * 1024;

// Memory for the requests in flight, all together: a consumer frame takes its
// share before the consumer socket reads it, and the request keeps it, with
// the body decoded in the frame's own room, until its body has been written
// to the target. As large as the consumer socket's message limit, so that
// every message the socket takes in can have its turn.
inline constexpr std::size_t REQUEST_BUDGET_BYTES = 64 * 1024 * 1024;
// The least a request counts against that budget, however small its frame:
// a request waiting for its turn costs a few KiB beyond its frame (its task
// and what it holds), so the budget bounds how many wait, 4,096 at most.
inline constexpr std::size_t REQUEST_SHARE_FLOOR = 16 * 1024;

// A producer frame with the share of the budget that its text uses.
struct ProducerFrame {
  std::string text;
  platform::ByteBudget::Share share;
};

// The producer queue carries whole frames; its byte limit counts their length.
using ProducerSender = platform::QueueSender<ProducerFrame>;
using ProducerReceiver = platform::QueueReceiver<ProducerFrame>;

// The tunnel's one HTTP client settings, shared by every forwarded request for
// the life of the tunnel, with the limit on requests in flight and the memory
// budgets of their requests and responses.
class ForwardClient {
 public:
  // Throws when the TLS client context cannot be set up.
  explicit ForwardClient(const boost::asio::any_io_executor& ex,
                         std::size_t budget_bytes = RESPONSE_BUDGET_BYTES,
                         std::size_t request_budget_bytes = REQUEST_BUDGET_BYTES);

  platform::http::Options options;
  // The responses' budget.
  platform::ByteBudget budget;
  // The requests' budget: the consumer socket takes from it (see
  // REQUEST_BUDGET_BYTES).
  platform::ByteBudget request_budget;

  // A turn among the requests in flight; released by the guard.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(ForwardClient* owner) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    ForwardClient* owner_ = nullptr;
  };
  boost::asio::awaitable<Turn> take_turn();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> turns_;
};

// What a forwarded request came to.
struct Forwarded {
  // Without its body when `frame` is set.
  TunnelResponse response;
  // Set when the body read stopped because the frame could no longer stay
  // within MAX_FRAME_BYTES: the frame length reached.
  std::optional<std::size_t> oversize_frame_length;
  // The producer frame, built while the body was read, with its share of
  // the budget; unset for an answer without a body to read.
  std::optional<std::string> frame;
  platform::ByteBudget::Share share;
};

// The 400 or 502 answer: no headers, no header pairs, no body.
TunnelResponse synthetic_response(const std::string& request_id, std::uint16_t status);

// The request headers passed on: all but the framing and hop-by-hop ones.
std::vector<platform::http::Header> forwarded_request_headers(const std::map<std::string, std::string>& headers);

// Puts the target's response headers into `response`: lower-case names in the
// order of their first appearance, each name's values in the order received,
// a value with a byte outside tab and 0x20..0x7E left out.
void take_response_headers(const std::vector<platform::http::Header>& received, TunnelResponse& response);

// The largest body whose producer frame stays within MAX_FRAME_BYTES, for a
// response whose other fields are already set.
std::size_t max_body_bytes(const TunnelResponse& head, std::string_view context);
// The producer frame length for that response with a body of `body_bytes`.
std::size_t frame_length_for(const TunnelResponse& head, std::size_t body_bytes, std::string_view context);

// Performs the request; never fails (problems become a 400 or 502). The body
// is decoded where it lies; `request_share`, the request's part of the
// requests' budget, is given back once the body has been written.
boost::asio::awaitable<Forwarded> handle_forwarded_request(std::shared_ptr<ForwardClient> client,
                                                           TunnelRequest request,
                                                           platform::ByteBudget::Share request_share = {});

// Performs the request and queues its producer frame.
boost::asio::awaitable<void> tunnel_request_task(TunnelRequest request, ProducerSender queue,
                                                 std::shared_ptr<ForwardClient> client,
                                                 platform::ByteBudget::Share request_share = {});

}  // namespace korvane::parts::tellary
