#pragma once
// The tunnel's messages and the broker frames that carry them: the consumer
// frame the broker delivers, the acknowledgment, and the producer frame.
#include "platform/encoding.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::parts::tellary {

struct TunnelRequest {
  std::string request_id;
  std::string guid;
  std::string forward_url;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // base64

  friend bool operator==(const TunnelRequest&, const TunnelRequest&) = default;
};

struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::vector<std::pair<std::string, std::string>>> header_pairs;
  std::optional<std::string> body;  // base64

  friend bool operator==(const TunnelResponse&, const TunnelResponse&) = default;
};

// The request or response that one tunnel frame carries.
struct TunnelMessage {
  using Request = TunnelRequest;
  using Response = TunnelResponse;
  std::variant<Request, Response> value;

  friend bool operator==(const TunnelMessage&, const TunnelMessage&) = default;
};

// The consumer frame as the broker sends it.
struct PulsarConsumerMessage {
  std::string message_id;
  std::string payload;
};

struct Unwrapped {
  TunnelMessage message;
  std::string message_id;
};

// The compact JSON text of a message, keys in their fixed order.
std::string write_tunnel_message(const TunnelMessage& message);

// Reads a message strictly: a missing or unknown "type", a required key
// missing, a key given twice or a value of the wrong type fails (kind Parse
// when the parser refuses the text, Invalid otherwise). Error texts name the
// key and the type expected, never a value.
platform::Result<TunnelMessage> read_tunnel_message(std::string_view json);

// Reads a consumer frame (other keys ignored, the two required ones strings,
// neither given twice). The text is given up: a large payload keeps the
// text's own room.
platform::Result<PulsarConsumerMessage> read_consumer_frame(std::string&& text);

// The message inside a consumer frame that has been read. The payload is
// decoded where it lies and given up on the way; a large request body keeps
// its room, so a frame's bytes are never copied.
platform::Result<TunnelMessage> decode_consumer_payload(PulsarConsumerMessage& frame);

// The producer frame {"payload":…,"context":…} for a message.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);
// The same for a message already written as JSON.
std::string wrap_json_for_pulsar(std::string_view json, std::string_view context);
// The length of the producer frame that wrap_json_for_pulsar would build for a
// JSON text of `json_length` bytes, without building it.
std::size_t producer_frame_length(std::size_t json_length, std::string_view context);

// The producer frame of a response whose body arrives in pieces. Each piece
// is encoded on arrival, once for the message and again for the frame, so
// only the frame itself grows: neither the body nor the message inside the
// frame is ever held whole. The frame is the one wrap_for_pulsar builds for
// the same response.
class ResponseFrameWriter {
 public:
  // `head` is the response without its body (its "body" is ignored).
  ResponseFrameWriter(const TunnelResponse& head, std::string_view context);

  // The frame's length once the body holds `body_bytes` bytes in all.
  std::size_t length_for(std::size_t body_bytes) const;
  std::size_t body_bytes() const { return body_bytes_; }
  // Makes room for a frame of `frame_bytes`; the frame then grows in place.
  void reserve(std::size_t frame_bytes) { frame_.reserve(frame_bytes); }
  std::size_t capacity() const { return frame_.capacity(); }

  void add_body(std::string_view piece);
  // The whole frame; the writer is spent.
  std::string finish();

 private:
  std::string message_start_;  // the message up to its body's opening quote
  std::string null_message_;   // the whole message when the body is empty
  std::string context_;        // the context as a JSON string
  std::string frame_;
  std::string encoded_piece_;
  platform::encoding::Base64Encoder body_encoder_, payload_encoder_;
  std::size_t body_bytes_ = 0;
};

// Both steps of reading a consumer frame.
platform::Result<Unwrapped> unwrap_from_pulsar(std::string_view text);

// {"messageId":…}
std::string ack_frame(std::string_view message_id);

}  // namespace korvane::parts::tellary
