/*
 * Converts tunnel messages between their JSON text and the request and response structs, and
 * handles the frames that carry that JSON as base64. Inbound, read_consumer_frame parses the outer
 * frame, decode_consumer_payload decodes its payload and parses the inner JSON, and the type tag
 * picks the reader. Outbound, write_tunnel_message produces the JSON and wrap_json_for_pulsar
 * encodes it beside a context. ResponseFrameWriter builds such a frame while the body is still
 * arriving: add_body for the pieces, then finish once, with length_for giving the size beforehand.
 */
#include "parts/tellary/messages.hpp"

#include "platform/encoding.hpp"
#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace korvane::parts::tellary {

namespace {

using nlohmann::json;
using platform::Err;
using Kind = platform::Error::Kind;
namespace sj = platform::json;

// The map iterates sorted by name, so equal maps give equal text; an empty one gives {}.
void append_headers(std::string& out, const std::map<std::string, std::string>& headers) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ',';
    first = false;
    sj::append_string(out, name);
    out += ':';
    sj::append_string(out, value);
  }
  out += '}';
}

// Unset becomes null and set but empty becomes "", so the two stay distinct in the text.
void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value)
    sj::append_string(out, *value);
  else
    out += "null";
}

// Tests the alphabet only, not length or padding, so "=a" passes, and so does an empty text. That
// is enough for write_tunnel_message, which only needs to know that no character requires
// escaping.
bool is_base64_text(std::string_view text) {
  for (unsigned char c : text)
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=')) return false;
  return true;
}

// The parser's own description, without the text it had read last: that text
// comes from the message and may be a tunnelled secret.
platform::Err<platform::Error> parser_error(platform::Error error) {
  if (auto at = error.text.find("; last read"); at != std::string::npos) error.text.erase(at);
  return Err{std::move(error)};
}

constexpr std::string_view REQUEST = "struct variant TunnelMessage::Request";
constexpr std::string_view RESPONSE = "struct variant TunnelMessage::Response";

platform::Result<std::map<std::string, std::string>> headers(const json& doc, std::string_view what) {
  auto it = doc.find("headers");
  // A missing key is handed on as a null pointer, so string_map_value decides about absence as
  // well as type.
  return sj::string_map_value(it == doc.end() ? nullptr : &*it, "headers", what);
}

// The readers move strings out of the document: a frame may carry tens of
// megabytes, and each copy of it would count.
platform::Result<TunnelMessage> read_request(json& doc) {
  TunnelRequest r;
  // Each step runs only if the one before succeeded, so the first bad field in this order gives
  // the error.
  auto read = sj::put(sj::move_string(doc, "request_id", REQUEST), r.request_id);
  if (read) read = sj::put(sj::move_string(doc, "guid", REQUEST), r.guid);
  if (read) read = sj::put(sj::move_string(doc, "forward_url", REQUEST), r.forward_url);
  if (read) read = sj::put(sj::move_string(doc, "method", REQUEST), r.method);
  if (read) read = sj::put(sj::move_string(doc, "path", REQUEST), r.path);
  if (read) read = sj::put(headers(doc, REQUEST), r.headers);
  if (read) read = sj::put(sj::move_optional_string(doc, "body", REQUEST), r.body);
  if (!read) return Err{std::move(read.error())};
  return TunnelMessage{std::move(r)};
}

platform::Result<TunnelMessage> read_response(json& doc) {
  TunnelResponse r;
  auto read = sj::put(sj::move_string(doc, "request_id", RESPONSE), r.request_id);
  if (!read) return Err{std::move(read.error())};
  auto status = doc.find("status");
  if (status == doc.end()) return platform::fail(Kind::Invalid, sj::missing_field("status", RESPONSE));
  // The parser stores every non-negative integer as unsigned.
  if (!status->is_number_unsigned() || status->get<std::uint64_t>() > 65535) {
    return platform::fail(Kind::Invalid, sj::wrong_type("status", "u16", RESPONSE));
  }
  // The check above makes this narrowing exact: 65535 still passes, while 70000, -1 and 200.0 are
  // refused.
  r.status = static_cast<std::uint16_t>(status->get<std::uint64_t>());
  read = sj::put(headers(doc, RESPONSE), r.headers);
  if (!read) return Err{std::move(read.error())};
  auto pairs = doc.find("header_pairs");
  // Missing and null both leave header_pairs unset; an empty array sets an empty list, which
  // write_tunnel_message writes back as [] instead of leaving the key out.
  if (pairs != doc.end() && !pairs->is_null()) {
    if (!pairs->is_array()) {
      return platform::fail(Kind::Invalid, sj::wrong_type("header_pairs", "a sequence", RESPONSE));
    }
    r.header_pairs.emplace();
    for (const auto& pair : *pairs) {
      // The size is tested before the elements are indexed, because indexing a const json array
      // past its end is undefined. One bad pair refuses the whole message.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return platform::fail(Kind::Invalid,
                              sj::wrong_type("header_pairs", "a sequence of [string, string]", RESPONSE));
      }
      r.header_pairs->emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  read = sj::put(sj::move_optional_string(doc, "body", RESPONSE), r.body);
  if (!read) return Err{std::move(read.error())};
  return TunnelMessage{std::move(r)};
}

}  // namespace

// Writes the keys in a fixed order with the body last. ResponseFrameWriter depends on that: it
// cuts the end off this text and continues with its own body, so a key added after the body would
// break its frames.
std::string write_tunnel_message(const TunnelMessage& message) {
  std::string out;
  if (const auto* r = std::get_if<TunnelRequest>(&message.value)) {
    out += R"({"type":"request","request_id":)";
    sj::append_string(out, r->request_id);
    out += R"(,"guid":)";
    sj::append_string(out, r->guid);
    out += R"(,"forward_url":)";
    sj::append_string(out, r->forward_url);
    out += R"(,"method":)";
    sj::append_string(out, r->method);
    out += R"(,"path":)";
    sj::append_string(out, r->path);
    out += R"(,"headers":)";
    append_headers(out, r->headers);
    out += R"(,"body":)";
    append_optional(out, r->body);
    out += '}';
    return out;
  }
  const auto& r = std::get<TunnelResponse>(message.value);
  out.reserve(128 + (r.body ? r.body->size() : 0));
  out += R"({"type":"response","request_id":)";
  sj::append_string(out, r.request_id);
  out += R"(,"status":)";
  out += std::to_string(r.status);
  out += R"(,"headers":)";
  append_headers(out, r.headers);
  // The map keeps one value per name, while the pairs keep repeats and order: two set-cookie
  // values are two pairs here but one entry in headers.
  if (r.header_pairs) {
    out += R"(,"header_pairs":[)";
    bool first = true;
    for (const auto& [name, value] : *r.header_pairs) {
      if (!first) out += ',';
      first = false;
      out += '[';
      sj::append_string(out, name);
      out += ',';
      sj::append_string(out, value);
      out += ']';
    }
    out += ']';
  }
  out += R"(,"body":)";
  // Base64 needs no escaping: appended directly, a large body is not copied.
  if (r.body && is_base64_text(*r.body)) {
    out += '"';
    out += *r.body;
    out += '"';
  } else if (r.body) {
    // Other text goes through the escaping writer, so a quote in the body cannot end the string
    // early.
    sj::append_string(out, *r.body);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

namespace {

// A message's "body" and a frame's "payload" can be tens of megabytes: both
// are read through the parser that cuts a large string member out first.
const std::initializer_list<std::string_view> MESSAGE_KEYS = {
    "type", "request_id", "guid", "forward_url", "method", "path", "headers", "body", "status", "header_pairs"};

platform::Result<json> parse_message(std::string_view text) {
  return sj::parse_with_large_string(text, "body", MESSAGE_KEYS);
}

platform::Result<TunnelMessage> read_message_document(json& doc) {
  // Arrays and bare values are refused first, since the lookups here and in both readers expect an
  // object.
  if (!doc.is_object()) {
    return platform::fail(Kind::Invalid, "invalid type: expected internally tagged enum TunnelMessage");
  }
  auto type = doc.find("type");
  if (type == doc.end()) {
    return platform::fail(Kind::Invalid, "missing field `type` in internally tagged enum TunnelMessage");
  }
  if (!type->is_string()) return platform::fail(Kind::Invalid, "invalid type: expected variant identifier");
  const auto& tag = type->get_ref<const std::string&>();
  if (tag == "request") return read_request(doc);
  if (tag == "response") return read_response(doc);
  return platform::fail(Kind::Invalid, "unknown variant, expected `request` or `response` (variant identifier)");
}

}  // namespace

platform::Result<TunnelMessage> read_tunnel_message(std::string_view text) {
  auto doc = parse_message(text);
  if (!doc) return parser_error(std::move(doc.error()));
  return read_message_document(*doc);
}

platform::Result<PulsarConsumerMessage> read_consumer_frame(std::string&& text) {
  auto doc = sj::parse_taking_large_string(text, "payload", {"messageId", "payload"});
  // Swapping with a temporary gives the room back, which clear() need not do. It comes before the
  // error check, so a refused frame lets go of its memory too.
  std::string().swap(text);
  if (!doc) return parser_error(std::move(doc.error()));
  const char* what = "struct PulsarConsumerMessage";
  if (!doc->is_object()) return platform::fail(Kind::Invalid, std::string("invalid type: expected ") + what);
  PulsarConsumerMessage frame;
  auto read = sj::put(sj::move_string(*doc, "messageId", what), frame.message_id);
  if (read) read = sj::put(sj::move_string(*doc, "payload", what), frame.payload);
  if (!read) return Err{std::move(read.error())};
  return frame;
}

// Consumes the payload: it is empty afterwards on success and on failure, so a frame can be
// decoded only once. message_id is left alone, and unwrap_from_pulsar moves it out afterwards.
platform::Result<TunnelMessage> decode_consumer_payload(PulsarConsumerMessage& frame) {
  auto decoded = platform::encoding::base64_decode_in_place(frame.payload);
  if (!decoded) {
    std::string().swap(frame.payload);
    return platform::fail(Kind::Parse, std::move(decoded.error().text));
  }
  // Only the outer base64 layer is gone here. A request's body stays encoded until
  // handle_forwarded_request decodes it.
  auto doc = sj::parse_taking_large_string(frame.payload, "body", MESSAGE_KEYS);
  std::string().swap(frame.payload);
  if (!doc) return parser_error(std::move(doc.error()));
  return read_message_document(*doc);
}

platform::Result<Unwrapped> unwrap_from_pulsar(std::string_view text) {
  // read_consumer_frame empties the string it is given, so a view has to be copied first.
  auto frame = read_consumer_frame(std::string(text));
  if (!frame) return Err{std::move(frame.error())};
  auto message = decode_consumer_payload(*frame);
  if (!message) return Err{std::move(message.error())};
  return Unwrapped{std::move(*message), std::move(frame->message_id)};
}

std::string wrap_json_for_pulsar(std::string_view json_text, std::string_view context) {
  std::string out;
  // Reserving the computed final length lets the appends below fill the string without regrowing
  // it.
  out.reserve(producer_frame_length(json_text.size(), context));
  out += R"({"payload":")";
  out += platform::encoding::base64_encode(json_text);
  out += R"(","context":)";
  sj::append_string(out, context);
  out += '}';
  return out;
}

std::size_t producer_frame_length(std::size_t json_length, std::string_view context) {
  std::string tail;
  sj::append_string(tail, context);
  // sizeof counts the terminating zero, hence each - 1; the last 1 is the closing brace. The sum
  // is 12 + 12 + 1 = 25.
  constexpr std::size_t fixed = sizeof(R"({"payload":")") - 1 + sizeof(R"(","context":)") - 1 + 1;
  // Base64 turns each started group of three bytes into four characters. Ten bytes of JSON with
  // the context ab, four characters once quoted, give 25 + 16 + 4 = 45.
  return fixed + 4 * ((json_length + 2) / 3) + tail.size();
}

namespace {
constexpr std::string_view FRAME_START = R"({"payload":")";
constexpr std::string_view FRAME_CONTEXT = R"(","context":)";
constexpr std::string_view BODY_END = R"("})";
}  // namespace

// Renders the head twice, with a null body and with an open body string, because which one applies
// depends on whether any body byte arrives.
ResponseFrameWriter::ResponseFrameWriter(const TunnelResponse& head, std::string_view context) {
  TunnelResponse probe = head;
  probe.body.reset();
  null_message_ = write_tunnel_message(TunnelMessage{probe});
  probe.body = std::string();
  message_start_ = write_tunnel_message(TunnelMessage{std::move(probe)});
  // The text with an empty body ends in ""}. Cutting the last two characters leaves it just after
  // the body's opening quote.
  message_start_.resize(message_start_.size() - BODY_END.size());
  sj::append_string(context_, context);
  frame_ = FRAME_START;
}

// Must match what add_body and finish append: max_body_bytes searches on this result and
// BodyReader sizes its memory share by it.
std::size_t ResponseFrameWriter::length_for(std::size_t body_bytes) const {
  // The body is encoded once for the JSON and again for the payload. With a message_start_ of 90,
  // five body bytes become 8 characters and the message 90 + 8 + 2 = 100, which takes 136 in the
  // payload.
  const std::size_t message = body_bytes == 0
                                  ? null_message_.size()
                                  : message_start_.size() + 4 * ((body_bytes + 2) / 3) + BODY_END.size();
  return FRAME_START.size() + 4 * ((message + 2) / 3) + FRAME_CONTEXT.size() + context_.size() + 1;
}

void ResponseFrameWriter::add_body(std::string_view piece) {
  // Without this, an empty first piece would write message_start_ while body_bytes_ stayed 0, and
  // the next piece or finish would begin the message again.
  if (piece.empty()) return;
  if (body_bytes_ == 0) payload_encoder_.add(message_start_, frame_);
  body_bytes_ += piece.size();
  encoded_piece_.clear();
  body_encoder_.add(piece, encoded_piece_);
  payload_encoder_.add(encoded_piece_, frame_);
}

std::string ResponseFrameWriter::finish() {
  encoded_piece_.clear();
  if (body_bytes_ == 0) {
    payload_encoder_.add(null_message_, frame_);
  } else {
    // The body encoder ends first, because its last characters and the closing of the JSON are
    // still input for the payload encoder.
    body_encoder_.finish(encoded_piece_);
    encoded_piece_ += BODY_END;
    payload_encoder_.add(encoded_piece_, frame_);
  }
  std::string().swap(encoded_piece_);
  payload_encoder_.finish(frame_);
  frame_ += FRAME_CONTEXT;
  frame_ += context_;
  frame_ += '}';
  // Moves the buffer out, so the writer is spent after this call.
  return std::move(frame_);
}

// The JSON text and its encoded form exist side by side here, so a large body costs both;
// ResponseFrameWriter avoids holding the whole JSON.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  return wrap_json_for_pulsar(write_tunnel_message(message), context);
}

std::string ack_frame(std::string_view message_id) {
  std::string out = R"({"messageId":)";
  sj::append_string(out, message_id);
  out += '}';
  return out;
}

}  // namespace korvane::parts::tellary
