#include "platform/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace enc = korvane::platform::encoding;
using enc::Instant;

namespace {

// ---- Base64 ----

// What a decoder gave, or nothing when it failed: a table compares in one step.
std::optional<std::string> decoded(korvane::platform::Result<std::string> result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

TEST(EncodingBase64, EncodesTheRfc4648Vectors) {
  struct Case {
    std::string in, standard, url_unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ only in the last two symbols.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(enc::base64_encode(c.in), c.standard);
    EXPECT_EQ(enc::base64url_encode(c.in, false), c.url_unpadded);
    std::string url_padded = c.url_unpadded + std::string((4 - c.url_unpadded.size() % 4) % 4, '=');
    EXPECT_EQ(enc::base64url_encode(c.in, true), url_padded);
    EXPECT_EQ(decoded(enc::base64_decode(c.standard)), c.in);
    EXPECT_EQ(decoded(enc::base64url_decode(c.url_unpadded)), c.in);
    EXPECT_EQ(decoded(enc::base64url_decode(url_padded)), c.in);
  }
}

TEST(EncodingBase64, RoundTripsEveryByteValueAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string bytes = all.substr(all.size() - len);
    EXPECT_EQ(decoded(enc::base64_decode(enc::base64_encode(bytes))), bytes);
    EXPECT_EQ(decoded(enc::base64url_decode(enc::base64url_encode(bytes, false))), bytes);
  }
}

TEST(EncodingBase64, PiecewiseEncoderMatchesAtEverySplit) {
  // Two cuts anywhere, pieces empty or not: the text never depends on them.
  std::string bytes;
  for (int i = 0; i < 11; ++i) bytes += static_cast<char>(0xF0 ^ (i * 37));
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string input = bytes.substr(0, length);
    for (std::size_t a = 0; a <= length; ++a) {
      for (std::size_t b = a; b <= length; ++b) {
        enc::Base64Encoder encoder;
        std::string out = "x";  // appended to, never replaced
        encoder.add(std::string_view(input).substr(0, a), out);
        encoder.add(std::string_view(input).substr(a, b - a), out);
        encoder.add(std::string_view(input).substr(b), out);
        encoder.finish(out);
        ASSERT_EQ(out, "x" + enc::base64_encode(input)) << length << " cut at " << a << ", " << b;
      }
    }
  }
}

TEST(EncodingBase64, StrictDecoderRejectsNonCanonicalText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Zg", "Invalid padding"},     // padding is required
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},    // too little
      {"Zm8==", "Invalid padding"},  // too much
      {"Zm9v=", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},  // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},  // URL-safe symbol
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},  // whitespace
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding in the middle
      {"Z", "Invalid input length"},
      {"Zm9vY===", "Invalid input length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = enc::base64_decode(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, korvane::platform::Error::Kind::Parse);
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(EncodingBase64, InPlaceDecoderAgreesWithTheDecoder) {
  // The same bytes or the same error; a refused text is left as it was.
  std::vector<std::string> texts = {"",     "Zg==", "Zm8=",  "Zm9v", "+/+/",     "+/8=", "Zg",
                                    "QR==", "Zm9-", "Zm 9v", "Z",    "Zg==Zg==", "Zm9vY==="};
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (std::size_t length = 0; length <= all.size(); length += 37) texts.push_back(enc::base64_encode(all.substr(0, length)));
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto expected = enc::base64_decode(text);
    std::string in_place = text;
    auto result = enc::base64_decode_in_place(in_place);
    ASSERT_EQ(result.ok(), expected.ok());
    if (expected) {
      EXPECT_EQ(in_place, *expected);
    } else {
      EXPECT_EQ(result.error().text, expected.error().text);
      EXPECT_EQ(in_place, text);
    }
  }
}

TEST(EncodingBase64, UrlSafeDecoderAcceptsOnlyCanonicalOptionalPadding) {
  EXPECT_EQ(decoded(enc::base64url_decode("-_8")), "\xfb\xff");
  EXPECT_EQ(decoded(enc::base64url_decode("-_8=")), "\xfb\xff");
  for (const char* bad : {"-_8==", "Zg=", "+/8=", "-_9", "Zm9v=", "Zg==Zg"}) {
    SCOPED_TRACE(bad);
    auto result = enc::base64url_decode(bad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, korvane::platform::Error::Kind::Parse);
    EXPECT_FALSE(result.error().text.empty());
  }
}

// ---- RFC 3339 ----

TEST(EncodingRfc3339, ParsesValidTimes) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01t10:00:00z", 1714557600, 0},
      {"2024-05-01T12:00:00+02:00", 1714557600, 0},
      {"2024-05-01T05:30:00-04:30", 1714557600, 0},
      {"2024-05-01T10:00:00-00:00", 1714557600, 0},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"2024-05-01T10:00:00.000000001Z", 1714557600, 1},
      // Digits below the nanosecond are truncated, not rounded.
      {"2024-05-01T10:00:00.1234567899999Z", 1714557600, 123456789},
      {"1970-01-01T00:00:00Z", 0, 0},
      // Before the epoch the seconds round down and the fraction stays positive.
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      // A leap second rolls over into the next minute.
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      {"2016-12-31T23:59:60.5Z", 1483228800, 500000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = enc::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
  }
  EXPECT_EQ(enc::parse_rfc3339("2024-05-01T12:00:00+02:00"), enc::parse_rfc3339("2024-05-01T10:00:00Z"));
}

TEST(EncodingRfc3339, RejectsMalformedTimes) {
  for (const char* text : {
           "",
           "2024-05-01T10:00:00",         // no zone
           "2024-05-01T10:00:00.5",       // no zone
           "2024-05-01 10:00:00Z",        // space separator
           "2024-05-01",                  // date only
           "2024-13-01T00:00:00Z",        // month
           "2024-00-01T00:00:00Z",
           "2024-02-30T00:00:00Z",        // day beyond the month
           "2023-02-29T00:00:00Z",        // not a leap year
           "1900-02-29T00:00:00Z",
           "2024-04-31T00:00:00Z",
           "2024-05-00T00:00:00Z",
           "2024-05-01T24:00:00Z",
           "2024-05-01T10:60:00Z",
           "2024-05-01T10:00:61Z",
           "2024-05-01T10:00:00.Z",       // empty fraction
           "2024-05-01T10:00:00,5Z",
           "2024-05-01T10:00:00+0200",    // offset without colon
           "2024-05-01T10:00:00+02",
           "2024-05-01T10:00:00+24:00",
           "2024-05-01T10:00:00+02:60",
           "2024-05-01T10:00:00ZZ",       // trailing text
           "2024-05-01T10:00:00Z ",
           " 2024-05-01T10:00:00Z",
           "24-05-01T10:00:00Z",
           "12024-05-01T10:00:00Z",
           "2024-5-01T10:00:00Z",
           "+2024-05-01T10:00:00Z",
           "2024-05-01T1:00:00Z",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(enc::parse_rfc3339(text), std::nullopt);
  }
}

TEST(EncodingRfc3339, OrdersInstantsBySecondsThenNanos) {
  EXPECT_LT((Instant{-1, 999999999}), (Instant{0, 0}));
  EXPECT_LT((Instant{5, 1}), (Instant{5, 2}));
  EXPECT_GT((Instant{6, 0}), (Instant{5, 999999999}));
  EXPECT_EQ((Instant{5, 7}), (Instant{5, 7}));
  EXPECT_LT(enc::parse_rfc3339("2024-05-01T10:00:00.1+00:00"), enc::parse_rfc3339("2024-05-01T10:00:00.2Z"));
}

TEST(EncodingRfc3339, FormatsUtcTimes) {
  EXPECT_EQ(enc::format_rfc3339_seconds(1797279946), "2026-12-14T20:25:46Z");
  EXPECT_EQ(enc::format_rfc3339_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(enc::format_rfc3339_seconds(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(enc::format_rfc3339_seconds(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(enc::format_rfc3339_seconds(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(enc::format_rfc3339_seconds(253402300799), "9999-12-31T23:59:59Z");

  struct Case {
    Instant t;
    const char* text;
  };
  const Case cases[] = {
      {{1714557600, 123456789}, "2024-05-01T10:00:00.123456789Z"},
      {{1714557600, 0}, "2024-05-01T10:00:00Z"},
      {{1714557600, 500000000}, "2024-05-01T10:00:00.5Z"},
      {{1714557600, 120000}, "2024-05-01T10:00:00.00012Z"},
      {{-1, 1}, "1969-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc::format_rfc3339_nanos(c.t), c.text);
    EXPECT_EQ(enc::parse_rfc3339(c.text), c.t) << c.text;
  }
}

TEST(EncodingRfc3339, ConvertsToNanosWithinInt64Only) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> nanos;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00.123456789Z", 1714557600123456789},
      {"1969-12-31T23:59:59.5Z", -500000000},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = enc::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(enc::to_unix_nanos(*t), c.nanos);
  }
}

TEST(EncodingRfc3339, ConvertsToMicrosRoundingDown) {
  struct Case {
    const char* text;
    std::int64_t micros;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:30Z", 30000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600123456},
      {"1969-12-31T23:59:59.9999999Z", -1},
      {"1969-12-31T23:59:59.000000001Z", -1000000},
      {"0001-01-01T00:00:00Z", -62135596800000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = enc::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(enc::to_unix_micros(*t), c.micros);
  }
}

TEST(EncodingRfc3339, ClockReadsTheCurrentTime) {
  Instant t = enc::now_utc();
  EXPECT_LT(t.nanos, 1000000000u);
  EXPECT_GT(t, (Instant{1704067200, 0}));  // after 2024-01-01
  EXPECT_LE(t, enc::now_utc());
}

// ---- Percent-encoding ----

TEST(EncodingPercent, FormEncodesLikeHtmlForms) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a&b=c+d e", "a%26b%3Dc%2Bd+e"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~/?#%", "%7E%2F%3F%23%25"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc::form_encode(c.in), c.out) << c.in;

  EXPECT_EQ(enc::form_encode_pairs({{"subscriptionType", "Key_Shared"}, {"token", "a b&c=d"}, {"k y", ""}}),
            "subscriptionType=Key_Shared&token=a+b%26c%3Dd&k+y=");
  EXPECT_EQ(enc::form_encode_pairs({}), "");
}

TEST(EncodingPercent, PathSegmentKeepsOnlyUnreserved) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a/b?c#d%", "a%2Fb%3Fc%23d%25"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c*", "a%20b%2Bc%2A"},
      {"..", ".."},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc::percent_encode_path_segment(c.in), c.out) << c.in;
}

TEST(EncodingRedactUrl, DropsUserInformationQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:s3cret@host/b.zip", "https://host/b.zip"},
      {"https://user:s3cret@host:8443/b.zip?X-Amz-Signature=x#f", "https://host:8443/b.zip"},
      {"http://user:p@ss@host/", "http://host/"},               // an "@" in the password
      {"https://token@host", "https://host"},
      {"//user:pw@host/x", "//host/x"},                         // no scheme
      {"user:pw@host/x", "host/x"},                             // no "//" either
      {"https://h/b.zip?X-Amz-Signature=secret#frag", "https://h/b.zip"},
      {"https://h/b.zip#x?y", "https://h/b.zip"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc::redact_url(c.in), c.out) << c.in;
}

// A parser stops the user information at the first unencoded "/", "?" or
// "#"; a password may hold any of them, so the text up to the last "@" is
// hidden whatever it seems to be.
TEST(EncodingRedactUrl, NothingBeforeTheLastAtIsShown) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://deploy:hunter2#x@example.com/b.zip", "https://example.com/b.zip"},     // fragment
      {"https://deploy:hun?ter2@example.com/b.zip", "https://example.com/b.zip"},      // query
      {"https://deploy:hun/ter2@example.com/b.zip", "https://example.com/b.zip"},      // path
      {"https://deploy:h#u?n/t@er2@example.com/b.zip?s=1#f", "https://example.com/b.zip"},  // several "@"
      {"https://deploy@x:hunter2#@example.com:8443/b.zip", "https://example.com:8443/b.zip"},
      {"https://deploy:hun%40ter2@example.com/b.zip", "https://example.com/b.zip"},   // percent-encoded "@"
      {"https://deploy:hun%23ter2#@example.com/b.zip", "https://example.com/b.zip"},
      {"https://deploy:hunter2@", "https://"},
      {"https://host/@scope/pkg.zip", "https://scope/pkg.zip"},   // cannot be told from a password with "/"
      {"https://host/a?u=x@y", "https://y"},
      {"https://host/a#x@y/z", "https://y/z"},
      {"deploy:hun#ter2@example.com/b.zip", "example.com/b.zip"},                      // no scheme
      {"//deploy:hun?ter2@example.com/b.zip", "//example.com/b.zip"},
      {"deploy:hun/ter2@example.com", "example.com"},
      {"deploy:hunter2@example.com//b.zip", "example.com//b.zip"},
      {"https://example.com/b.zip", "https://example.com/b.zip"},                      // no user information
      {"https://example.com:8443/b.zip?X-Amz-Signature=s#f", "https://example.com:8443/b.zip"},
      {"example.com/b.zip", "example.com/b.zip"},
  };
  for (const auto& c : cases) {
    const std::string shown = enc::redact_url(c.in);
    EXPECT_EQ(shown, c.out) << c.in;
    for (const char* secret : {"hunter2", "hun", "ter2", "deploy"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << c.in << " -> " << shown;
    }
  }
}

// ---- Digests and randomness ----

TEST(EncodingSha256, MatchesKnownDigests) {
  EXPECT_EQ(enc::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(enc::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(enc::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  std::array<unsigned char, 32> raw = enc::sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

TEST(EncodingRandom, DrawsAlphanumericsOfTheRequestedLength) {
  EXPECT_EQ(enc::random_alphanumeric(0), "");
  EXPECT_EQ(enc::random_alphanumeric(10).size(), 10u);
  EXPECT_EQ(enc::random_alphanumeric(1000).size(), 1000u);

  // Many draws: every character is from the alphabet, all 62 turn up, and
  // no character is grossly over-represented (a modulo bias or a stuck
  // generator would show here; the bound is far outside chance).
  const std::string s = enc::random_alphanumeric(62 * 1000);
  std::map<char, int> counts;
  for (char c : s) {
    ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << int(c);
    ++counts[c];
  }
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1200) << c;
  }
  EXPECT_NE(enc::random_alphanumeric(32), enc::random_alphanumeric(32));
}

}  // namespace

TEST(EncodingUtf8, ValidityAndLossyReplacementTable) {
  using namespace korvane::platform::encoding;
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE8\xA8\xAD \xF0\x9F\x98\x80", true, "Gr\xC3\xBC\xC3\x9F" "e \xE8\xA8\xAD \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                 // overlong: each byte replaced
      {"\xE0\x80\x80", false, R + R + R},         // overlong 3-byte form
      {"\xED\xA0\x80", false, R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R}, // beyond U+10FFFF
      {"\xE2\x82", false, R},                     // truncated: one replacement for the maximal subpart
      {"\xE2\x82" "x", false, R + "x"},
      {"\xF0\x9F\x98", false, R},
      {std::string("nul\0byte", 8), true, std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(EncodingDebugQuote, EscapesWhatCouldBreakALogLine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain /path", "\"plain /path\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"/x-\xff\n", "\"/x-\xef\xbf\xbd\\n\""},  // never raw bytes that are no text
      {"csi \xc2\x9b" "2J", "\"csi \\u{9b}2J\""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc::debug_quote(c.text), c.quoted) << c.text;
}

TEST(EncodingEscapeControls, EscapesControlsAndKeepsEverythingElse) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"plain /path say \"hi\" \\ 'x' {}", "plain /path say \"hi\" \\ 'x' {}"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82 \xc2\xa0"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[31m\x01\x1f\x7f", "\\u{1b}[31m\\u{1}\\u{1f}\\u{7f}"},
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u{80}\\u{85}\\u{9b}\\u{9f}"},  // C1 as UTF-8
      {"\x9b" "2J \xff \xc2", "\xef\xbf\xbd" "2J \xef\xbf\xbd \xef\xbf\xbd"},         // not UTF-8 at all
  };
  for (const auto& c : cases) EXPECT_EQ(enc::escape_controls(c.text), c.shown) << c.text;
}
