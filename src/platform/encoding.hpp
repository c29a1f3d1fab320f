#pragma once
// Text and binary encodings used across the agent: UTF-8, Base64, RFC 3339
// times, form and path percent-encoding, SHA-256 and random identifiers.
#include "platform/result.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform::encoding {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// `text` as a log record may show a peer's text: \n \r \t \0 escaped,
// every other control character (C0, DEL, C1) as \u{hex}, so that it can
// never start a line of its own nor steer a terminal; ill-formed UTF-8 as
// U+FFFD. Everything else, quotes and backslashes included, stays as it is,
// so text without control characters comes back unchanged.
std::string escape_controls(std::string_view text);

// `text` double-quoted for a log line or an error text: escaped as above,
// and quote and backslash escaped too.
std::string debug_quote(std::string_view text);

// A URL as a log record or an error text may show it: without its user
// information (user name and password before "@" in the authority), query and
// fragment, where passwords and the tokens of signed URLs live. Text that is
// not a valid URL is cut the same way. A password may hold "/", "?", "#" or
// "@" unencoded, so when the text holds an "@", nothing between the scheme's
// "//" (or the start) and its last "@" is shown.
std::string redact_url(std::string_view url);

// ---- Base64 (RFC 4648) ----

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// The same text appended to `out`.
void base64_append(std::string& out, std::string_view bytes);

// The same text written piece by piece, for input that arrives in parts and
// should never be held whole: `add` appends the symbols of every complete
// group of three bytes and keeps the rest for the next piece; `finish` writes
// the last group with its padding. The pieces' boundaries change nothing.
class Base64Encoder {
 public:
  void add(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  unsigned char carry_[2] = {0, 0};
  std::size_t carried_ = 0;
};

// URL- and file-name-safe alphabet ("-", "_"), with or without "=" padding.
std::string base64url_encode(std::string_view bytes, bool pad);

// Standard alphabet; the text must be exactly what base64_encode writes:
// padding required, no whitespace or other symbol, and the unused low bits of
// the last symbol zero. The error (kind Parse) is a short description such
// as "Invalid symbol 45, offset 3.", "Invalid padding", "Invalid last symbol
// 82, offset 1." or "Invalid input length".
Result<std::string> base64_decode(std::string_view text);
// The same, with the bytes written over the text itself: a large payload is
// decoded without a second buffer. On failure `text` is left as it was.
Status<> base64_decode_in_place(std::string& text);

// URL-safe alphabet; padding may be left out, but when present it must be
// exactly what an encoder writes. Otherwise as strict as base64_decode.
Result<std::string> base64url_decode(std::string_view text);

// ---- Time ----

// A point in time: whole seconds since 1970-01-01T00:00:00Z (rounded towards
// negative infinity) plus the nanoseconds past that second (0..999999999).
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Parses an RFC 3339 date-time: "YYYY-MM-DDThh:mm:ss[.frac]" followed by "Z"
// or a "+hh:mm"/"-hh:mm" offset. "t" and "z" are accepted in lower case; a
// space in place of "T" is not, and text without a zone fails. The fraction
// may have any number of digits; digits below the nanosecond are dropped.
// A leap second (ss = 60) is accepted and rolls over into the first second
// of the next minute, so "23:59:60.5Z" is the same instant as the next day's
// "00:00:00.5Z".
std::optional<Instant> parse_rfc3339(std::string_view text);

// "2026-12-14T20:25:46Z".
std::string format_rfc3339_seconds(std::int64_t unix_seconds);

// "2024-05-01T10:00:00.123456789Z": the fraction without trailing zeros, and
// no fraction at all when it is zero.
std::string format_rfc3339_nanos(Instant t);

// Nanoseconds since the epoch, or nullopt when that count does not fit a
// signed 64-bit integer (before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z).
std::optional<std::int64_t> to_unix_nanos(Instant t);

// Whole microseconds since the epoch, rounded towards negative infinity
// (saturating at the int64 limits, far beyond any calendar year 0-9999).
std::int64_t to_unix_micros(Instant t);

// The current time of the system clock.
Instant now_utc();

// ---- Percent-encoding ----

// application/x-www-form-urlencoded byte serialisation: space becomes "+",
// ASCII letters, digits and "*-._" stay, every other byte becomes %XX.
std::string form_encode(std::string_view text);

// "k1=v1&k2=v2", each side form-encoded, in the given order.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// One URL path segment: only RFC 3986 unreserved characters (letters,
// digits, "-._~") stay; everything else, "/" and "%" included, becomes %XX.
std::string percent_encode_path_segment(std::string_view segment);

// ---- Digests and randomness ----

// Both throw std::runtime_error only if OpenSSL itself fails.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// SHA-256 in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces. Throws std::runtime_error only if
// OpenSSL itself fails.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();
  void update(std::string_view bytes);
  // The digest in lower-case hexadecimal; the stream is spent afterwards.
  std::string finish_hex();

 private:
  void* ctx_;
};

// `n` characters, each drawn uniformly from A-Z, a-z, 0-9 using the system's
// cryptographic random generator. Throws std::runtime_error if that
// generator fails.
std::string random_alphanumeric(std::size_t n);

}  // namespace korvane::platform::encoding
