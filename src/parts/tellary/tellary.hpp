#pragma once
// The remote-access tunnel: while online, a consumer and a producer connection
// to the cloud's message broker; requests arrive on the consumer, are
// acknowledged and forwarded, and their answers leave on the producer.
#include "parts/cc_global.hpp"
#include "parts/tellary/forward.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace korvane::platform::ws {
class Connection;
}

namespace korvane::parts::tellary {

inline constexpr std::chrono::seconds PING_PERIOD{60};
inline constexpr std::chrono::seconds AUTONOMOUS_WAIT{5};
inline constexpr std::chrono::seconds MAX_BACKOFF{60};
// Messages and bytes the producer queue holds; a frame that does not fit
// waits for room. One frame of the largest size always fits.
inline constexpr std::size_t PRODUCER_QUEUE_MESSAGES = 64;
inline constexpr std::size_t PRODUCER_QUEUE_BYTES = 32 * 1024 * 1024;

// The two broker URLs. Names and tokens are percent-encoded.
std::string tunnel_consumer_url(const std::string& agent_id, const std::string& consumer_token);
std::string tunnel_producer_url(const std::string& producer_token);

// The next pause: doubled, at most 60 s.
std::chrono::seconds next_backoff(std::chrono::seconds current);

// Runs until the process ends, unless no agent id is configured.
boost::asio::awaitable<void> tellary_tunnel_task(cc::cc_global::ConnectionModeHandle connection_mode);

// Owns the producer socket of one connection. Ends on a socket failure or once
// no sending handle of the queue is left; then sets `producer_lost`.
boost::asio::awaitable<void> tunnel_writer_task(std::shared_ptr<platform::ws::Connection> producer,
                                                ProducerReceiver queue,
                                                std::shared_ptr<std::atomic<bool>> producer_lost);

}  // namespace korvane::parts::tellary
