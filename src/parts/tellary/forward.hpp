#pragma once
// Forwarded requests: performing a tunnelled HTTP request against the address
// it names and queueing the answer for the producer.
#include "parts/tellary/messages.hpp"
#include "platform/bounded_queue.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::parts::tellary {

// The longest producer frame; a frame of exactly this length is sent.
inline constexpr std::size_t MAX_FRAME_BYTES = 31457280;
// Forwarded requests performed at once; a further one waits its turn.
inline constexpr std::size_t MAX_IN_FLIGHT = 64;
inline constexpr std::chrono::seconds FORWARD_CONNECT_LIMIT{30};
// No byte in either direction for this long ends a forwarded request.
inline constexpr std::chrono::seconds FORWARD_INACTIVITY_LIMIT{300};

// The producer queue carries whole frames; the byte budget counts their length.
using ProducerSender = platform::QueueSender<std::string>;
using ProducerReceiver = platform::QueueReceiver<std::string>;

// The tunnel's one HTTP client settings, shared by every forwarded request for
// the life of the tunnel, with the limit on requests in flight.
class ForwardClient {
 public:
  // Throws when the TLS client context cannot be set up.
  explicit ForwardClient(const boost::asio::any_io_executor& ex);

  platform::http::Options options;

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
  TunnelResponse response;
  // Set when the body read stopped because the frame could no longer stay
  // within MAX_FRAME_BYTES: the frame length reached.
  std::optional<std::size_t> oversize_frame_length;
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

// Performs the request; never fails (problems become a 400 or 502).
boost::asio::awaitable<Forwarded> handle_forwarded_request(std::shared_ptr<ForwardClient> client,
                                                           TunnelRequest request);

// Performs the request and queues its producer frame.
boost::asio::awaitable<void> tunnel_request_task(TunnelRequest request, ProducerSender queue,
                                                 std::shared_ptr<ForwardClient> client);

}  // namespace korvane::parts::tellary
