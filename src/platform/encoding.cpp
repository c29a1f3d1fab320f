/*
 * Converts between raw bytes and text forms: repaired or escaped UTF-8, Base64, RFC 3339 times,
 * percent-encoding, hex digests, random strings and URLs without credentials. The public functions
 * are mostly thin fronts over shared helpers; one UTF-8 scanner serves validation, repair and
 * escaping, and one Base64 writer and one checker serve both alphabets. Malformed text to decode
 * comes back as an error or an empty optional, while a failing digest or random generator throws.
 * Base64Encoder and Sha256Stream take their input in pieces, and the result is complete only after
 * their finishing call.
 */
#include "platform/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace korvane::platform::encoding {

namespace {

// The sequence at the start of `s` (not empty): whether it is well-formed
// UTF-8 (per the Unicode standard's table of well-formed byte sequences), and
// how many bytes it spans; for an ill-formed one that is its maximal subpart,
// which one U+FFFD replaces.
struct Sequence {
  size_t length;
  bool valid;
};

// Returns a length of at least 1 in every case, so the loops that strip sequences always advance.
// E2 82 41 gives length 2, not valid: the 41 is left to be read as a character of its own.
Sequence next_sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c = b(0);
  if (c < 0x80) return {1, true};
  size_t len;
  // Bounds for the second byte alone; later ones may be anything from 80 to BF. The narrowed cases
  // below shut out overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return {1, false};
  size_t i = 1;
  if (i < s.size() && b(i) >= lo && b(i) <= hi) {
    ++i;
    while (i < len && i < s.size() && b(i) >= 0x80 && b(i) <= 0xBF) ++i;
  }
  // A sequence cut off by the end of the input stops with i below len and is reported as
  // ill-formed.
  return {i, i == len};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Sequence seq = next_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

namespace {

// Appends well-formed UTF-8 `text` with every control character (C0, DEL and
// the C1 range U+0080..U+009F, which some terminals obey as escape sequences)
// written as an escape; `quoting` also escapes the quote and the backslash.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
  static constexpr char HEX[] = "0123456789abcdef";
  auto code = [&](unsigned char c) {
    out += "\\u{";
    if (c >= 0x10) out += HEX[c >> 4];
    out += HEX[c & 0xf];
    out += '}';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Here continue goes on to the next byte, while break drops to the tests below, which copy an
    // unescaped quote or backslash as it stands.
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      case '"':
        if (quoting) {
          out += "\\\"";
          continue;
        }
        break;
      case '\\':
        if (quoting) {
          out += "\\\\";
          continue;
        }
        break;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      code(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
}

// `raw` escaped into `out`; ill-formed UTF-8 from a peer becomes U+FFFD first,
// since a log line is text.
void escape_into(std::string& out, std::string_view raw, bool quoting) {
  // Valid text is escaped straight from the caller's bytes; the repaired copy is made only when
  // needed. append_escaped() relies on well-formed input for its C2 test.
  if (is_valid_utf8(raw)) {
    append_escaped(out, raw, quoting);
  } else {
    append_escaped(out, to_utf8_lossy(raw), quoting);
  }
}

}  // namespace

std::string debug_quote(std::string_view raw) {
  std::string out = "\"";
  escape_into(out, raw, true);
  return out + "\"";
}

// Backslashes are left alone, so the result is for reading and cannot be turned back: a line break
// and a literal backslash followed by "n" look the same. debug_quote() keeps them apart.
std::string escape_controls(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  escape_into(out, raw, false);
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first estimate only: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Sequence seq = next_sequence(bytes);
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

// ---- Base64 ----

namespace {

// A symbol's position is its 6-bit value, so the order must not change. The two alphabets differ
// only in the last two symbols.
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends to whatever `out` already holds. `bytes` must not point into `out`, because the resize
// may move or overwrite its storage.
void append_base64(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
  auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  size_t length = whole * 4;
  // One leftover byte needs two symbols and two leftover bytes need three; padding fills either up
  // to four. Four input bytes thus take 8 characters padded and 6 unpadded.
  if (rest > 0) length += pad ? 4 : rest + 1;
  // Written in place: a log line's frame is encoded here, thousands a second.
  const size_t start = out.size();
  out.resize(start + length);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read off as four 6-bit indexes from the top down.
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    *o++ = alphabet[v >> 6 & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest == 1) {
    // The missing bytes count as zero, so the spare low bits of the last symbol are zero, which
    // checked_symbols() insists on when decoding.
    std::uint32_t v = byte(i) << 16;
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    *o++ = alphabet[v >> 6 & 63];
    if (pad) *o++ = '=';
  }
}

std::string encode_base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  append_base64(out, bytes, alphabet, pad);
  return out;
}

enum class Padding { required, optional };

// The symbol is given as its decimal byte value, so an unprintable byte cannot spoil the message:
// a "%" at the fifth place reads "Invalid symbol 37, offset 4."
std::string symbol_error(const char* what, unsigned char symbol, size_t offset) {
  return std::string(what) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
}

using SymbolValues = std::array<int, 256>;

// Builds the reverse table: -1 marks a byte outside the alphabet. The index is cast to unsigned
// char because a plain char may be negative.
SymbolValues symbol_values(std::string_view alphabet) {
  SymbolValues value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return value;
}

// Accepts only the text that the encoder writes for some input, so that every
// byte string has exactly one accepted spelling. Yields the symbols without
// their padding.
Result<std::string_view> checked_symbols(std::string_view text, const SymbolValues& value, Padding padding) {
  // Only "=" signs at the very end count as padding. One further in stays among the symbols and
  // fails as an invalid symbol, since its table value is -1.
  size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  std::string_view symbols = text.substr(0, text.size() - pads);
  for (size_t i = 0; i < symbols.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(symbols[i]);
    if (value[c] < 0) return fail(Error::Kind::Parse, symbol_error("Invalid symbol", c, i));
  }

  // A final group of one symbol carries fewer than 8 bits: no padding fixes it.
  size_t tail = symbols.size() % 4;
  if (tail == 1) return fail(Error::Kind::Parse, "Invalid input length");
  // Two symbols in the last group call for two "=" signs, three for one, and a full group for
  // none. With optional padding the choice is all or nothing: one "=" where two belong is still
  // refused.
  size_t expected_pads = tail == 0 ? 0 : 4 - tail;
  bool pads_ok = pads == expected_pads || (padding == Padding::optional && pads == 0);
  if (!pads_ok) return fail(Error::Kind::Parse, "Invalid padding");

  if (tail != 0) {
    size_t last = symbols.size() - 1;
    unsigned char c = static_cast<unsigned char>(symbols[last]);
    // Two symbols hold 12 bits for one byte, leaving 4 spare; three hold 18 bits for two bytes,
    // leaving 2. "QQ==" decodes to "A", but "QR==" is refused because R (17) has its lowest bit
    // set, and it would otherwise decode to "A" as well.
    int unused_mask = tail == 2 ? 0x0F : 0x03;
    if (value[c] & unused_mask) return fail(Error::Kind::Parse, symbol_error("Invalid last symbol", c, last));
  }
  return symbols;
}

// Rounds down and so discards the spare bits: 4 symbols give 3 bytes, 3 give 2, and 2 give 1.
std::size_t decoded_size(std::string_view symbols) { return symbols.size() * 6 / 8; }

// Writes the bytes of checked symbols to `out`, which may be where the
// symbols themselves begin: a byte is written only once the symbols it comes
// from have been read, never ahead of them.
void decode_symbols(std::string_view symbols, const SymbolValues& value, char* out) {
  // acc collects bits from the right, and bits counts those not yet written. For "QQ" (16, 16) it
  // reaches 1040 with 12 bits; shifting out the spare 4 yields 65, the letter "A". The mask keeps
  // old bits from piling up.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : symbols) {
    acc = (acc << 6 | static_cast<std::uint32_t>(value[static_cast<unsigned char>(ch)])) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>(acc >> bits & 0xFF);
    }
  }
}

Result<std::string> decode_base64(std::string_view text, std::string_view alphabet, Padding padding) {
  const SymbolValues value = symbol_values(alphabet);
  auto symbols = checked_symbols(text, value, padding);
  if (!symbols) return Err{std::move(symbols.error())};
  std::string out(decoded_size(*symbols), '\0');
  decode_symbols(*symbols, value, out.data());
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode_base64(bytes, kStandardAlphabet, true);
}

void base64_append(std::string& out, std::string_view bytes) { append_base64(out, bytes, kStandardAlphabet, true); }

// Encodes a stream chunk by chunk with the same result as encoding it in one go. Only whole groups
// of three are written; the 0 to 2 bytes left wait in carry_. Chunks of 4 and 2 bytes write 4
// symbols each time, with one byte carried between them.
void Base64Encoder::add(std::string_view bytes, std::string& out) {
  if (carried_ > 0) {
    unsigned char group[3] = {carry_[0], carry_[1], 0};
    while (carried_ < 3 && !bytes.empty()) {
      group[carried_++] = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
    }
    // The chunk ran out before the group was full, so the bytes go back to carry_ and nothing is
    // written.
    if (carried_ < 3) {
      carry_[0] = group[0];
      carry_[1] = group[1];
      return;
    }
    append_base64(out, std::string_view(reinterpret_cast<const char*>(group), 3), kStandardAlphabet, true);
    carried_ = 0;
  }
  // Nothing is carried at this point, so at most two bytes are left over and they fit carry_. A
  // multiple of three also means no "=" can land in the middle of the stream.
  const std::size_t whole = bytes.size() / 3 * 3;
  append_base64(out, bytes.substr(0, whole), kStandardAlphabet, true);
  for (std::size_t i = whole; i < bytes.size(); ++i) carry_[carried_++] = static_cast<unsigned char>(bytes[i]);
}

// Writes the last short group with its padding, or nothing when no byte is carried. The encoder
// can then start on a new stream.
void Base64Encoder::finish(std::string& out) {
  append_base64(out, std::string_view(reinterpret_cast<const char*>(carry_), carried_), kStandardAlphabet, true);
  carried_ = 0;
}

std::string base64url_encode(std::string_view bytes, bool pad) {
  return encode_base64(bytes, kUrlSafeAlphabet, pad);
}

Result<std::string> base64_decode(std::string_view text) {
  return decode_base64(text, kStandardAlphabet, Padding::required);
}

// Decodes without a second buffer. A failed check leaves `text` as it was, because all checks come
// before the first write.
Status<> base64_decode_in_place(std::string& text) {
  // Built once and shared by later calls; C++ makes the initialization of a local static
  // thread-safe.
  static const SymbolValues value = symbol_values(kStandardAlphabet);
  auto symbols = checked_symbols(text, value, Padding::required);
  if (!symbols) return Err{std::move(symbols.error())};
  // Taken before decoding, because `symbols` is a view into the text that is about to be
  // overwritten.
  const std::size_t size = decoded_size(*symbols);
  decode_symbols(*symbols, value, text.data());
  text.resize(size);
  return Unit{};
}

Result<std::string> base64url_decode(std::string_view text) {
  return decode_base64(text, kUrlSafeAlphabet, Padding::optional);
}

// ---- Time ----

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid far beyond the years 0000-9999.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of a year and does not shift
  // the months after it. January and February belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Division truncates
  // toward zero, so negative years are first moved down to get the floor.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil(), with the same eras and March-based years. Day 0 gives era 4,
// doe 135080, yoe 369, doy 306 and mp 10, which is January 1, and the final correction lifts the
// year from 1969 to 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse_rfc3339() tests the month before it calls
// this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the fixed-width fields of an RFC 3339 text from left to right.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // Takes exactly `width` digits. On failure neither the position nor `out` changes. i_ never
  // passes the end, so the subtraction cannot wrap.
  bool number(size_t width, int& out) {
    if (s_.size() - i_ < width) return false;
    int v = 0;
    for (size_t k = 0; k < width; ++k) {
      if (!is_digit(s_[i_ + k])) return false;
      v = v * 10 + (s_[i_ + k] - '0');
    }
    out = v;
    i_ += width;
    return true;
  }
  bool literal(char c) { return accept([c](char x) { return x == c; }); }
  bool either(char a, char b) { return accept([a, b](char x) { return x == a || x == b; }); }
  bool peek_digit() const { return i_ < s_.size() && is_digit(s_[i_]); }
  // Does no bounds check: call it only after peek_digit() has returned true.
  int take_digit() { return s_[i_++] - '0'; }
  bool at_end() const { return i_ == s_.size(); }

 private:
  template <class Pred>
  bool accept(Pred p) {
    if (i_ < s_.size() && p(s_[i_])) {
      ++i_;
      return true;
    }
    return false;
  }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int year, month, day, hour, minute, second;
  if (!c.number(4, year) || !c.literal('-') || !c.number(2, month) || !c.literal('-') ||
      !c.number(2, day) || !c.either('T', 't') || !c.number(2, hour) || !c.literal(':') ||
      !c.number(2, minute) || !c.literal(':') || !c.number(2, second)) {
    return std::nullopt;
  }

  std::uint32_t nanos = 0;
  if (c.literal('.')) {
    // A point must be followed by at least one digit.
    if (!c.peek_digit()) return std::nullopt;
    int digits = 0;
    while (c.peek_digit()) {
      int d = c.take_digit();
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded, and
      // nanos stays below one second.
      if (digits < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(d);
        ++digits;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight more zeros
    // make 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int offset_seconds = 0;
  if (!c.either('Z', 'z')) {
    int sign;
    if (c.literal('+')) sign = 1;
    else if (c.literal('-')) sign = -1;
    else return std::nullopt;
    int oh, om;
    if (!c.number(2, oh) || !c.literal(':') || !c.number(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!c.at_end()) return std::nullopt;

  // The order matters, since days_in_month() needs a valid month. Second 60 is let through for
  // leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }

  // The offset is subtracted to reach UTC, which may change the day: 00:30 at +01:00 is 23:30 of
  // the day before.
  std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                             kSecondsPerDay +
                         hour * 3600 + minute * 60 + second - offset_seconds;
  return Instant{seconds, nanos};
}

namespace {

std::string format_date_time(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t secs = unix_seconds % kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 needs a day borrowed: -1 gives day -1
  // and second 86399, which is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  Civil date = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02d", date.year < 0 ? "-" : "",
                static_cast<long long>(date.year < 0 ? -date.year : date.year), date.month, date.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace

std::string format_rfc3339_seconds(std::int64_t unix_seconds) {
  return format_date_time(unix_seconds) + "Z";
}

std::string format_rfc3339_nanos(Instant t) {
  std::string out = format_date_time(t.seconds);
  // A whole second gets no fraction at all. Otherwise a nonzero digit is sure to stop the trimming
  // loop: 500000000 becomes ".5" and 1000 becomes ".000001".
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", static_cast<unsigned>(t.nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

// No 128-bit integers here: the 32-bit ARM target has none. Before a
// negative second the fraction is borrowed from the next second, so that a
// sum just inside the range is not taken for an overflow of the product.
std::optional<std::int64_t> to_unix_nanos(Instant t) {
  std::int64_t seconds = t.seconds;
  std::int64_t nanos = t.nanos;
  // The lowest 64-bit value is second -9223372037 plus 145224192 ns, and that second alone times
  // 10^9 overflows. As -9223372036 s and -854775808 ns, both steps fit.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  std::int64_t v = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &v) || __builtin_add_overflow(v, nanos, &v)) {
    return std::nullopt;
  }
  return v;
}

// Unlike to_unix_nanos(), a time out of range yields the nearest limit instead of nothing.
// Nanoseconds below a full microsecond are dropped, which rounds toward the earlier time.
std::int64_t to_unix_micros(Instant t) {
  std::int64_t seconds = t.seconds;
  std::int64_t micros = t.nanos / 1000;
  if (seconds < 0 && micros > 0) {
    seconds += 1;
    micros -= 1'000'000;
  }
  std::int64_t v = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &v) || __builtin_add_overflow(v, micros, &v)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return v;
}

Instant now_utc() {
  // clock_gettime rather than system_clock: its nanosecond count would end in 2262.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// ---- Percent-encoding ----

namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// Follows the form rules, where a space becomes "+" and "~" is escaped. In a path use
// percent_encode_path_segment(), which writes a space as "%20".
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') out += '+';
    else if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
    else append_percent(out, c);
  }
  return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // After the first pair `out` holds at least its "=", so the separator comes out right even
    // when keys and values are empty.
    if (!out.empty()) out += '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Takes one segment, not a whole path: a "/" inside it becomes "%2F" and so cannot split it.
std::string percent_encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
    else append_percent(out, c);
  }
  return out;
}

// ---- Digests and randomness ----

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    throw std::runtime_error("SHA-256 computation failed");
  }
  return digest;
}

namespace {
std::string lower_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return lower_hex(digest.data(), digest.size());
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 computation failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 computation failed");
  }
}

// Ends the digest: OpenSSL allows no further update on this context without a new initialization,
// so call it once, after the last update().
std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 computation failed");
  }
  return lower_hex(digest, len);
}

std::string random_alphanumeric(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of 62 are dropped, otherwise the
  // first characters of the alphabet would come up more often.
  constexpr unsigned kLimit = 256 / kAlphabet.size() * kAlphabet.size();
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  // Each round draws 64 bytes and may lose some to the limit of 248, hence the loop. Below it,
  // each of the 62 characters is matched by exactly four byte values.
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("random generator failed");
    for (unsigned char b : buf) {
      if (out.size() == n) break;
      if (b < kLimit) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

std::string redact_url(std::string_view url) {
  // The authority follows the "//" after the scheme, or at the very start; a
  // text without either is taken as starting with its authority.
  auto slashes = url.find("//");
  std::size_t start = 0;
  if (slashes != std::string_view::npos) {
    std::string_view scheme = url.substr(0, slashes);
    if (scheme.empty()) {
      // The "//" counts as the end of a scheme only after a well-formed scheme name and its colon.
      // In "user:pa//ss@host" it does not, so start stays 0 and everything up to the "@" is
      // dropped.
      start = 2;
    } else if (scheme.back() == ':' && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
               scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                   scheme.size() - 1) {
      start = slashes + 2;
    }
  }
  // A password may hold "/", "?", "#" or "@" unencoded, where a parser ends
  // the user information early: whatever lies before the last "@" may be part
  // of it, so none of it is shown.
  auto at = url.rfind('@');
  std::string out(url.substr(0, start));
  // With no "@" at or after start, the text is kept from start on.
  std::string_view rest = url.substr(at != std::string_view::npos && at >= start ? at + 1 : start);
  // Cut only after the last "@" has been found, since a "?" or "#" in a password would otherwise
  // end the text too early. With neither present, substr() takes everything.
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

}  // namespace korvane::platform::encoding
