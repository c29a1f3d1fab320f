// The pull with registry credentials: the header's exact bytes, the reply's
// pieces (chunked framing, status line, progress lines) judged without a
// socket, the request against a scripted engine, and a real pull from a
// private registry on loopback.
#include "parts/deploy/docker_pull.hpp"

#include "platform/docker_stream.hpp"
#include "platform/encoding.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "platform/logging.hpp"
#include "loopback_registry.hpp"
#include "registry_test_support.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace korvane::parts::deploy::docker {
namespace {

namespace fs = std::filesystem;
using Cause = EngineError::Cause;
using VerdictKind = PullVerdict::Kind;

// ---------------------------------------------------------------------------
// X-Registry-Auth

TEST(RegistryAuthHeader, ExactBytes) {
  // The table pins the header at two levels: `json` is the text the header must decode to, with
  // its keys in byte order and unset fields left out, and `header` is that text in the URL-safe
  // base64 alphabet with its padding kept. The password "p>?" is chosen for the alphabet: its
  // bytes give a group with the value 62, written "-" here where plain base64 writes "+".
  struct Case {
    const char* what;
    RegistryCredentials creds;
    const char* json;
    const char* header;
  };
  // Sets the four fields most cases vary and leaves email, identitytoken and registrytoken unset.
  // std::nullopt and "" are different inputs: an unset field has no key in the JSON, an empty one
  // appears as "". Two empty texts for user and password therefore still displace auth.
  auto creds = [](std::optional<std::string> user, std::optional<std::string> password,
                  std::optional<std::string> auth, std::optional<std::string> server) {
    RegistryCredentials c;
    c.username = std::move(user);
    c.password = std::move(password);
    c.auth = std::move(auth);
    c.serveraddress = std::move(server);
    return c;
  };
  // The user name stays unset on purpose. With both user name and password present auth would be
  // dropped, and this case could not show the place of the auth key among the others.
  RegistryCredentials all_but_user;
  all_but_user.password = "pw";
  all_but_user.auth = "QQ==";
  all_but_user.email = "e@x";
  all_but_user.serveraddress = "s";
  all_but_user.identitytoken = "i";
  all_but_user.registrytoken = "r";
  const Case cases[] = {
      {"user name and password make auth superfluous", creds("u", "p>?", "dTpwPj8=", "myregistry:5000"),
       R"({"password":"p>?","serveraddress":"myregistry:5000","username":"u"})",
       "eyJwYXNzd29yZCI6InA-PyIsInNlcnZlcmFkZHJlc3MiOiJteXJlZ2lzdHJ5OjUwMDAiLCJ1c2VybmFtZSI6InUifQ=="},
      {"auth and server address only", creds(std::nullopt, std::nullopt, "dTpwPj8=", "myregistry:5000"),
       R"({"auth":"dTpwPj8=","serveraddress":"myregistry:5000"})",
       "eyJhdXRoIjoiZFRwd1BqOD0iLCJzZXJ2ZXJhZGRyZXNzIjoibXlyZWdpc3RyeTo1MDAwIn0="},
      {"a user name without password keeps auth", creds("u", std::nullopt, "QQ==", std::nullopt),
       R"({"auth":"QQ==","username":"u"})", "eyJhdXRoIjoiUVE9PSIsInVzZXJuYW1lIjoidSJ9"},
      {"every key in byte order", all_but_user,
       R"({"auth":"QQ==","email":"e@x","identitytoken":"i","password":"pw","registrytoken":"r","serveraddress":"s"})",
       "eyJhdXRoIjoiUVE9PSIsImVtYWlsIjoiZUB4IiwiaWRlbnRpdHl0b2tlbiI6ImkiLCJwYXNzd29yZCI6InB3IiwicmVnaXN0cnl0b2tlbiI6"
       "InIiLCJzZXJ2ZXJhZGRyZXNzIjoicyJ9"},
      {"empty texts are present", creds("", "", "QQ==", ""), R"({"password":"","serveraddress":"","username":""})",
       "eyJwYXNzd29yZCI6IiIsInNlcnZlcmFkZHJlc3MiOiIiLCJ1c2VybmFtZSI6IiJ9"},
      {"nothing present", RegistryCredentials{}, "{}", "e30="},
      {"escaped as JSON requires", creds("\xC3\xBC\"\\", "a\nb", std::nullopt, std::nullopt),
       R"({"password":"a\nb","username":"ü\"\\"})", "eyJwYXNzd29yZCI6ImFcbmIiLCJ1c2VybmFtZSI6IsO8XCJcXCJ9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto header = registry_auth_header(c.creds);
    ASSERT_TRUE(header.ok());
    // EXPECT rather than ASSERT, so that on a mismatch the decoded JSON is compared as well and
    // shows which key or value differs.
    EXPECT_EQ(*header, c.header);
    auto json = platform::encoding::base64url_decode(*header);
    ASSERT_TRUE(json.ok()) << *header;
    EXPECT_EQ(*json, c.json);
  }
}

TEST(RegistryAuthHeader, TextThatIsNotUtf8IsAJsonErrorWithoutTheSecret) {
  RegistryCredentials creds;
  creds.username = "u";
  // The byte 0xFF occurs nowhere in valid UTF-8, so this password cannot be written as a JSON
  // string.
  creds.password = "secret\xFF";
  auto header = registry_auth_header(creds);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().cause, Cause::JsonError);
  // The error's text may end up in a log, so it must not quote the value that failed to serialize.
  EXPECT_EQ(header.error().display().find("secret"), std::string::npos) << header.error().display();
}

// ---------------------------------------------------------------------------
// Chunked framing

TEST(ChunkedResponse, DecodesOrFailsWithItsText) {
  // One table drives both decoders, the one for a whole body and the incremental one. Sizes are
  // hexadecimal and must fit 32 bits: "1a" announces 26 bytes, "ffffffff" is still a legal size,
  // and "100000000", which is 2^32, is not.
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> data;  // nullopt: fails
    // Stays null in the cases that decode. The three texts tell the failures apart:
    // INVALID_CHUNK_SIZE for a size that cannot be parsed, CHUNK_EXCEEDS_RESPONSE when less data
    // follows than announced ("5" with "abc"), and INVALID_CHUNKED_RESPONSE when the body ends
    // before a complete size line or the last chunk.
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"upper-case size, leading plus", "+A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"extension ignored: 1a is 26", "1a;name=value\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", std::string(26, 'x')},
      {"blanks around the size", " 3 \r\nabc\r\n0\r\n\r\n", "abc"},
      {"trailers after the last chunk are not read", "1\r\na\r\n0\r\nX-T: 1\r\n\r\ngarbage", "a"},
      {"data without its line end", "1\r\na2\r\nbc\r\n0\r\n\r\n", "abc"},
      {"only a last chunk", "0\r\n", ""},
      {"no last chunk", "3\r\nabc\r\n", std::nullopt, INVALID_CHUNKED_RESPONSE},
      {"empty body", "", std::nullopt, INVALID_CHUNKED_RESPONSE},
      {"size line without its end", "3", std::nullopt, INVALID_CHUNKED_RESPONSE},
      {"a lone line feed does not end the size line", "3\nabc", std::nullopt, INVALID_CHUNKED_RESPONSE},
      {"one byte after the data", "3\r\nabc\r", std::nullopt, INVALID_CHUNKED_RESPONSE},
      {"not hexadecimal", "xyz\r\nabc\r\n0\r\n\r\n", std::nullopt, INVALID_CHUNK_SIZE},
      {"empty size", "\r\nabc\r\n0\r\n\r\n", std::nullopt, INVALID_CHUNK_SIZE},
      {"a lone sign", "+\r\n0\r\n\r\n", std::nullopt, INVALID_CHUNK_SIZE},
      {"a minus sign", "-1\r\na\r\n0\r\n\r\n", std::nullopt, INVALID_CHUNK_SIZE},
      {"more than 32 bits", "100000000\r\n", std::nullopt, INVALID_CHUNK_SIZE},
      {"the largest size announced, too little data", "ffffffff\r\nabc", std::nullopt, CHUNK_EXCEEDS_RESPONSE},
      {"data past the end", "5\r\nabc", std::nullopt, CHUNK_EXCEEDS_RESPONSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto whole = decode_chunked_response(c.body);
    if (c.data) {
      ASSERT_TRUE(whole.ok()) << whole.error().display();
      EXPECT_EQ(*whole, *c.data);
    } else {
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.error().cause, Cause::IoError);
      // The display text must be the constant alone, with no prefix or added context.
      EXPECT_EQ(whole.error().display(), c.error);
    }
    // Byte by byte, the decoder comes to the same end.
    ChunkedDecoder decoder;
    std::string out;
    // `out` collects the data over all calls, so after the loop it must equal what the one-call
    // decoder returned. Single bytes also split every CR LF pair and every size line of more than
    // one digit.
    for (char ch : c.body) decoder.feed(std::string_view(&ch, 1), out);
    // Needed before error() is read: a body that merely stops, such as "3\r\nabc\r\n" without a
    // last chunk, looks like one with more to come until the decoder is told that the input has
    // ended.
    decoder.finish();
    if (c.data) {
      EXPECT_EQ(decoder.error(), nullptr);
      EXPECT_EQ(out, *c.data);
    } else {
      // Fatal, since the text comparison below needs a non-null error.
      ASSERT_NE(decoder.error(), nullptr);
      EXPECT_STREQ(decoder.error(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Status line

TEST(PullStatusLine, SecondWordIsTheCode) {
  // nullopt means the line has no usable code. The code must fit 16 bits, so 65535 passes and
  // 70000 does not. A leading plus is accepted and a minus refused, any run of blanks or tabs
  // separates the words, and "2OO" fails because it holds two letters O.
  struct Case {
    const char* line;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.1   500", 500},
      {"HTTP/1.1\t+201 Created", 201},
      {"HTTP/1.1 65535 Max", 65535},
      {"HTTP/1.1 70000 Odd", std::nullopt},
      {"HTTP/1.1 2OO OK", std::nullopt},
      {"HTTP/1.1 -200 OK", std::nullopt},
      {"HTTP/1.1", std::nullopt},
      {"", std::nullopt},
  };
  // Compares optionals, so a missing code is never mistaken for a code of 0.
  for (const auto& c : cases) EXPECT_EQ(parse_status_line(c.line), c.status) << c.line;
}

// ---------------------------------------------------------------------------
// Progress lines

TEST(PullProgressLine, ErrorDetailBeforeError) {
  // nullopt means that the line reports no error, which also covers lines that are not JSON or not
  // an object. Only texts count: an errorDetail message of 5, or an errorDetail that is itself a
  // string, falls back to "error", and an "error" that is an object yields nothing.
  struct Case {
    const char* line;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"errorDetail":{"message":"A"},"error":"B"})", "A"},
      {R"({"error":"B"})", "B"},
      {R"(  {"error":"B"}  )", "B"},
      {R"({"errorDetail":{"message":5},"error":"B"})", "B"},
      {R"({"errorDetail":"A","error":"B"})", "B"},
      {R"({"errorDetail":{"message":"A"}})", "A"},
      {R"({"error":{"message":"A"}})", std::nullopt},
      {R"({"status":"Downloading","progress":"[==>  ]"})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {"not json {\"error\":\"B\"}", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line_error(c.line), c.error) << c.line;
}

// ---------------------------------------------------------------------------
// Whole replies

using test::chunk;

// A complete head with its empty line. Cases append chunks and then "0\r\n\r\n"; leaving out that
// last chunk makes a reply that was cut short.
const std::string CHUNKED_OK = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// One scripted reply and the verdict it must lead to. The reader is checked against it directly,
// whole and in pieces, and the cases that turn on the progress stream are also sent through both
// pull paths over a socket.
struct ReplyCase {
  const char* what;
  std::string reply;
  VerdictKind kind;
  // Differs from 0 only in the ServerError cases; a status that could not be parsed, or a reply
  // with broken framing, leaves it at 0.
  std::uint16_t status = 0;
  std::string message;
  // The engine client's HTTP parser refuses this head (it allows 8 KiB and
  // one Transfer-Encoding): it fails where the raw pull succeeds.
  bool head_refused_by_engine_client = false;
};

// This message belongs to an InvalidReply, yet it is a judgement on the progress stream and not on
// the HTTP framing. The comparison of both pull paths uses the text to recognize that case.
const std::string OVERLONG_LINE = "The Docker Engine sent a pull progress record of 1048576 bytes or more";

// A head of exactly `size` bytes before its empty line.
std::string head_of(std::size_t size) {
  // The text up to "X-Pad: " takes 52 bytes, so head_of(100) appends 48 letters. `size` must be at
  // least 52: below that the unsigned subtraction in the next line would wrap to a huge count.
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
  head.append(size - head.size(), 'p');
  return head + "\r\n\r\n";
}

// A chunk of one byte whose size line, without its line end, is `size`
// bytes long (the rest a chunk extension).
std::string chunk_with_size_line(std::size_t size) {
  // For a size of 5 this gives "1;eee\r\n", then the one data byte and its line end. The data byte
  // is a line feed, which the progress reader sees as an empty line, so the length of the size
  // line alone decides the verdict. `size` must be at least 2.
  std::string line = "1;";
  line.append(size - line.size(), 'e');
  return line + "\r\n\n\r\n";
}

// Built anew for each caller. The texts are std::string and not C strings because several are
// assembled from the limits of the reader, which keeps the boundary cases in step when a limit
// changes.
std::vector<ReplyCase> reply_cases() {
  const std::string progress = R"({"status":"Pulling fs layer","id":"a"})" "\n";
  // A well-formed error line whose text alone already has MAX_RECORD bytes. The reader must refuse
  // it: skipping it as unreadable would turn a failed pull into a success.
  const std::string long_error = R"({"error":")" + std::string(platform::docker::PullProgress::MAX_RECORD, 'x') + "\"}\n";
  // The order of precedence to keep: broken framing outweighs both an error status and an error
  // line seen earlier, an error status makes the whole body the message, and otherwise the first
  // error line decides. In "the later header wins" the body counts as not chunked, so the chunk
  // size lines reach the progress reader as lines of their own and must pass without being taken
  // for errors.
  return {
      {"an error line too long to judge",
       CHUNKED_OK + chunk(progress) + chunk(long_error) + chunk(progress) + "0\r\n\r\n", VerdictKind::InvalidReply, 0,
       OVERLONG_LINE},
      {"an error line not in UTF-8", CHUNKED_OK + chunk("{\"error\":\"bad \xff byte\"}\n") + "0\r\n\r\n",
       VerdictKind::StreamError, 0, "bad \xEF\xBF\xBD byte"},
      {"a head of the largest size", head_of(PullReplyReader::HEAD_LIMIT) + chunk(progress) + "0\r\n\r\n",
       VerdictKind::Success, 0, "", true},
      {"a head one byte too long", head_of(PullReplyReader::HEAD_LIMIT + 1) + chunk(progress) + "0\r\n\r\n",
       VerdictKind::InvalidReply, 0, INVALID_HTTP_RESPONSE},
      {"a chunk size line of the largest size",
       CHUNKED_OK + chunk_with_size_line(ChunkedDecoder::SIZE_LINE_LIMIT) + "0\r\n\r\n", VerdictKind::Success},
      {"a chunk size line one byte too long",
       CHUNKED_OK + chunk_with_size_line(ChunkedDecoder::SIZE_LINE_LIMIT + 1) + "0\r\n\r\n",
       VerdictKind::InvalidReply, 0, INVALID_CHUNK_SIZE},
      {"progress only", CHUNKED_OK + chunk(progress) + chunk(progress) + "0\r\n\r\n", VerdictKind::Success},
      {"not chunked, read to the end", "HTTP/1.1 200 OK\r\n\r\n" + progress + R"({"status":"done"})",
       VerdictKind::Success},
      {"Chunked in any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunk(progress) + "0\r\n\r\n",
       VerdictKind::Success},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n" + chunk(progress) + "0\r\n\r\n",
       VerdictKind::Success},
      {"the later header wins",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + chunk(progress) +
           "0\r\n\r\n",
       VerdictKind::Success, 0, "", true},
      {"errorDetail before error",
       CHUNKED_OK + chunk(progress) + chunk(R"({"errorDetail":{"message":"A"},"error":"B"})" "\n") + "0\r\n\r\n",
       VerdictKind::StreamError, 0, "A"},
      {"error alone", CHUNKED_OK + chunk(R"({"error":"B"})" "\n") + "0\r\n\r\n", VerdictKind::StreamError, 0, "B"},
      {"the first error counts",
       CHUNKED_OK + chunk(R"({"error":"first"})" "\n" R"({"error":"second"})" "\n") + "0\r\n\r\n",
       VerdictKind::StreamError, 0, "first"},
      {"a last line without line feed", CHUNKED_OK + chunk(progress + R"({"error":"late"})") + "0\r\n\r\n",
       VerdictKind::StreamError, 0, "late"},
      {"a line split across chunks",
       CHUNKED_OK + chunk(R"({"err)") + chunk(R"(or":"split"})" "\n") + "0\r\n\r\n", VerdictKind::StreamError, 0,
       "split"},
      {"non-JSON lines are skipped", CHUNKED_OK + chunk("garbage\n\n" + progress) + "0\r\n\r\n", VerdictKind::Success},
      {"error status: the whole body is the message",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n{\"message\":\"no such image\"}\n",
       VerdictKind::ServerError, 404, "{\"message\":\"no such image\"}\n"},
      {"error status, chunked body", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("bad") +
                                         "0\r\n\r\n",
       VerdictKind::ServerError, 500, "bad"},
      {"no empty line", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n", VerdictKind::InvalidReply, 0, INVALID_HTTP_RESPONSE},
      {"nothing at all", "", VerdictKind::InvalidReply, 0, INVALID_HTTP_RESPONSE},
      {"status out of range", "HTTP/1.1 70000 Odd\r\n\r\n", VerdictKind::InvalidReply, 0, INVALID_HTTP_STATUS},
      {"status missing", "HTTP/1.1\r\n\r\n", VerdictKind::InvalidReply, 0, INVALID_HTTP_STATUS},
      {"stream cut before its last chunk", CHUNKED_OK + chunk(progress), VerdictKind::InvalidReply, 0,
       INVALID_CHUNKED_RESPONSE},
      {"a broken framing outweighs an earlier error line",
       CHUNKED_OK + chunk(R"({"error":"B"})" "\n") + "zz\r\n", VerdictKind::InvalidReply, 0, INVALID_CHUNK_SIZE},
      {"a broken framing outweighs an error status", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab",
       VerdictKind::InvalidReply, 0, CHUNK_EXCEEDS_RESPONSE},
  };
}

// Non-fatal checks, so a wrong case shows all three fields and the caller's loop goes on.
// SCOPED_TRACE in the caller supplies the name of the case.
void expect_verdict(const PullVerdict& v, const ReplyCase& c) {
  EXPECT_EQ(v.kind, c.kind);
  EXPECT_EQ(v.status, c.status);
  EXPECT_EQ(v.message, c.message);
}

// Where a reply is cut in two: everywhere in a short reply; in a long one
// around its ends and the reader's limits (the head's and a size line's at
// 64 KiB, a progress line's at 1 MiB), where a cut could change the verdict.
std::vector<std::size_t> split_points(std::size_t size) {
  std::vector<std::size_t> out;
  // Bytes on each side of an edge. The limits are measured from the start of the reply here, while
  // a size line starts only after the 79 bytes of CHUNKED_OK; the window is wide enough to cover
  // that shift.
  const std::size_t window = 200;
  // Written with sums because the values are unsigned: i - edge would wrap for a cut before the
  // edge. For an edge of 65536 it accepts the cuts from 65336 to 65736.
  auto near = [&](std::size_t i, std::size_t edge) { return i + window >= edge && i <= edge + window; };
  // Starts at 1 and stops before `size`, so both parts hold at least one byte; a reply of no or
  // one byte has no cut.
  for (std::size_t i = 1; i < size; ++i) {
    if (size <= 8192 || i < window || i + window > size || near(i, PullReplyReader::HEAD_LIMIT) ||
        near(i, platform::docker::PullProgress::MAX_RECORD)) {
      out.push_back(i);
    }
  }
  return out;
}

TEST(PullReply, WholeAndPiecewiseGiveTheSameVerdict) {
  for (const auto& c : reply_cases()) {
    SCOPED_TRACE(c.what);
    PullReplyReader whole;
    whole.feed(c.reply);
    expect_verdict(whole.finish(), c);
    // Steps of 1, 2, 3 and 7 bytes shift the piece borders against CR LF pairs, size lines and
    // JSON text, so a reader that relies on finding any of these within one call fails here.
    for (std::size_t step : {1, 2, 3, 7}) {
      SCOPED_TRACE(step);
      PullReplyReader pieces;
      // substr shortens the last piece when fewer than `step` bytes remain. For the empty reply
      // the loop feeds nothing, and finish() alone must report the missing head.
      for (std::size_t i = 0; i < c.reply.size(); i += step) pieces.feed(std::string_view(c.reply).substr(i, step));
      expect_verdict(pieces.finish(), c);
    }
    for (std::size_t at : split_points(c.reply.size())) {
      PullReplyReader two;
      two.feed(std::string_view(c.reply).substr(0, at));
      two.feed(std::string_view(c.reply).substr(at));
      auto v = two.finish();
      // Compared by hand instead of through expect_verdict: a fault would likely repeat at many
      // cuts, so the first one is reported with its position, its message clipped to 200 bytes,
      // and the rest of this case is skipped.
      if (v.kind != c.kind || v.message != c.message) {
        ADD_FAILURE() << "cut at " << at << ": " << static_cast<int>(v.kind) << " " << v.message.substr(0, 200);
        break;
      }
    }
  }
}

TEST(PullReply, MemoryStaysBoundedByOneLine) {
  // Far more progress than any buffer of the reader may hold, then the error
  // that decides.
  PullReplyReader reader;
  reader.feed(CHUNKED_OK);
  // The leading blanks make each line about 4 KB long while it remains valid JSON, so every line
  // is judged and none comes near the limit for one line.
  const std::string progress = chunk(std::string(4000, ' ') + R"({"status":"Downloading"})" "\n");
  // The total is far above the 1 MiB allowed to a single line. If the reader counted bytes across
  // lines, the verdict would be InvalidReply instead of the error sent last.
  for (int i = 0; i < 20000; ++i) reader.feed(progress);  // about 80 MB
  reader.feed(chunk(R"({"error":"after"})" "\n") + "0\r\n\r\n");
  // Checked before finish(): once the last chunk has arrived the reader must know by itself that
  // no further byte is needed.
  EXPECT_TRUE(reader.settled());
  auto v = reader.finish();
  EXPECT_EQ(v.kind, VerdictKind::StreamError);
  EXPECT_EQ(v.message, "after");
}

TEST(PullReply, HandleLogsTheOutcome) {
  // The level is global to the process. Info lets the success record through, and the test sets it
  // back to Off at its end so that later tests start silent.
  logging::init(logging::Level::Info);
  struct Case {
    std::string reply;
    // Looked for inside the captured text rather than compared with all of it, so anything written
    // before the level name does not matter. The line feed at the end proves that nothing follows
    // the message.
    const char* log;
  } cases[] = {
      {CHUNKED_OK + chunk("{}\n") + "0\r\n\r\n", "INFO: Successfully pulled image: app:1\n"},
      {CHUNKED_OK + chunk(R"({"error":"B"})" "\n") + "0\r\n\r\n", "ERROR: Failed to pull image: app:1. B\n"},
      {"HTTP/1.1 404 NF\r\n\r\n{\"message\":\"m\"}",
       "ERROR: Failed to pull image: app:1. Server responded with status code 404: {\"message\":\"m\"}\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    (void)handle_pull_response("app:1", c.reply);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // An invalid reply is returned, not logged here.
  ::testing::internal::CaptureStderr();
  // The head has no empty line, so there is no verdict on the pull itself; the caller gets an
  // IoError and decides what to log.
  auto invalid = handle_pull_response("app:1", "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().cause, Cause::IoError);
  EXPECT_EQ(invalid.error().display(), INVALID_HTTP_RESPONSE);
  logging::init(logging::Level::Off);
}

TEST(PullRequest, ExactBytes) {
  // The colon and the slashes of the reference are percent-encoded, which keeps registry, path and
  // tag together in the one fromImage parameter. The credentials header is inserted as given,
  // already encoded. "Connection: close" makes the engine end the connection after its reply,
  // which a reply without chunked framing needs to mark its end.
  EXPECT_EQ(raw_pull_request("1.41", "myregistry:5000/team/app:1.0", "SECRET"),
            "POST /v1.41/images/create?fromImage=myregistry%3A5000%2Fteam%2Fapp%3A1.0 HTTP/1.1\r\n"
            "Host: docker\r\n"
            "User-Agent: zembrik-agent\r\n"
            "X-Registry-Auth: SECRET\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

// ---------------------------------------------------------------------------
// Against the kit's scripted engine: it answers the version ping, then the
// pull with `reply` in one piece and, when `stall`, keeps the connection open
// without a further byte until the client hangs up.

test::FakeEngine pull_engine(std::string reply, bool stall) {
  // The handler returns a copy of `reply` and keeps its own, so one engine can answer several
  // pulls, as the comparison of both pull paths needs.
  return test::FakeEngine("1.41", [reply = std::move(reply), stall](const std::string&) {
    return test::Canned{{reply}, stall};
  });
}

RegistryCredentials user_and_password(const std::string& user, const std::string& password,
                                      const std::string& server) {
  RegistryCredentials c;
  c.username = user;
  c.password = password;
  // The same pair once more in its encoded form: "u" and "p" give "dTpw". Since user name and
  // password are both set, registry_auth_header leaves this field out.
  c.auth = platform::encoding::base64_encode(user + ":" + password);
  c.serveraddress = server;
  return c;
}

TEST(RawPull, NegotiatedVersionAndLatestTag) {
  test::FakeEngine engine = pull_engine(CHUNKED_OK + chunk("{}\n") + "0\r\n\r\n", false);
  RawPullOptions options;
  options.socket_path = engine.path();
  auto creds = user_and_password("u", "p", "r:5000");
  // The only colon in this reference belongs to the registry's port. Taking it for a tag separator
  // would leave out ":latest" and ask for the wrong image.
  auto pulled = test::run(pull_image_reference_with_registry_auth("r:5000/team/app", creds, options));
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug();
  auto heads = engine.requests();
  // One ping to learn the API version, then one pull. The 1.41 in the second request's path comes
  // from the engine's answer to the ping.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /_ping ")) << heads[0];
  auto header = registry_auth_header(creds);
  // The whole head is compared, so the default tag, the negotiated version and the credentials are
  // all checked against the builder whose bytes are pinned above.
  EXPECT_EQ(heads[1], raw_pull_request("1.41", "r:5000/team/app:latest", *header));
}

TEST(RawPull, ASilentEngineEndsThePullAfterTheInactivityLimit) {
  // The head and one progress line, then nothing.
  test::FakeEngine engine = pull_engine(CHUNKED_OK + chunk(R"({"status":"Downloading"})" "\n"), true);
  RawPullOptions options;
  options.socket_path = engine.path();
  // Shortened to keep the test quick. The limit covers the time without new bytes, and the stalled
  // connection stays open, so without it the pull would wait for a last chunk that never comes.
  options.inactivity_limit = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto pulled = test::run(pull_image_reference_with_registry_auth("app:1", user_and_password("u", "p", "r"), options));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().cause, Cause::IoError);
  // The lower bound shows that the pull really waited instead of failing at once; the upper one is
  // generous so that a busy machine does not break the test.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RawPull, NoEngineIsAnIoError) {
  RawPullOptions options;
  // Nothing listens at this path, so the failure comes from connecting, before any request is
  // sent.
  options.socket_path = "/tmp/zembrik-no-such-engine.sock";
  auto pulled = test::run(pull_image_reference_with_registry_auth("app:1", user_and_password("u", "p", "r"), options));
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().cause, Cause::IoError);
}

// The pull with credentials and the engine client's pull (without them) judge
// a successful reply's progress stream alike.
TEST(RawPull, BothPullPathsJudgeTheProgressAlike) {
  for (const auto& c : reply_cases()) {
    // Keeps the cases decided by the content of the progress stream. The overlong line is named
    // separately because its kind, InvalidReply, is shared with the framing and status failures,
    // which are not compared here.
    const bool stream_verdict = c.kind == VerdictKind::Success || c.kind == VerdictKind::StreamError ||
                                c.message == OVERLONG_LINE;
    if (!stream_verdict || c.head_refused_by_engine_client) continue;
    SCOPED_TRACE(c.what);
    test::FakeEngine engine = pull_engine(c.reply, false);
    RawPullOptions options;
    options.socket_path = engine.path();
    // Both pulls go to the same scripted engine one after the other and receive the same bytes, so
    // any difference comes from the way the reply is judged.
    auto raw = test::run(pull_image_reference_with_registry_auth("app:1", user_and_password("u", "p", "r"), options));
    auto client = platform::docker::Client::at_socket(engine.path());
    ASSERT_TRUE(client.ok());
    auto plain = test::run(client->pull_image("app:1", std::nullopt));
    EXPECT_EQ(raw.ok(), c.kind == VerdictKind::Success) << (raw.ok() ? "" : raw.error().debug());
    EXPECT_EQ(plain.ok(), raw.ok()) << (plain.ok() ? "" : plain.error().debug());
    // error() may be read only on a failed result. If just one pull succeeded, the check above has
    // already reported it.
    if (raw.ok() || plain.ok()) continue;
    EXPECT_EQ(plain.error().cause, raw.error().cause);
    EXPECT_EQ(plain.error().message, raw.error().message);
    // Ties both paths to the expected text; agreeing with each other on a wrong message would not
    // be enough.
    EXPECT_EQ(raw.error().message, c.message);
  }
}

// ---------------------------------------------------------------------------
// The real engine pulls from a private registry on loopback
// (tests/images/registry.sh: user "user", password "pass", the test image as
// zembrik/busybox:1.0 and :latest). The engine itself connects to the
// registry, so this runs in the host's network namespace on a free port.

using test::engine_present;
using test::image_present;
using test::untag;

// The registry is started once for the whole suite, while the image tags are removed around each
// test. Without that, an image left by an earlier pull would make image_present true even if the
// pull under test had done nothing.
class RawPullFromRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (engine_present()) registry_.start();
  }
  static void TearDownTestSuite() { registry_.stop(); }
  void SetUp() override {
    if (!engine_present()) GTEST_SKIP() << "no Docker Engine";
    // A fatal failure in SetUp keeps the test body from running. An absent engine is a reason to
    // skip, but an engine without a working registry is a failure.
    ASSERT_TRUE(registry_.ready) << "tests/images/registry.sh could not set up the registry";
    untag_all();
  }
  void TearDown() override { untag_all(); }
  static std::string host() { return registry_.host(); }
  static void untag_all() {
    for (const char* tag : {":1.0", ":latest"}) untag(registry_.image(tag));
  }
  // Returns the outcome together with everything logged during the pull, so tests can look for the
  // expected records and for secrets that must not appear.
  static std::pair<Status<EngineError>, std::string> logged_pull(const std::string& ref, const std::string& user,
                                                                 const std::string& password) {
    // The most detailed level, so that the search for passwords also covers records normally not
    // written.
    logging::init(logging::Level::Trace);
    ::testing::internal::CaptureStderr();
    auto pulled = test::run(pull_image_reference_with_registry_auth(ref, user_and_password(user, password, host())));
    // Ends the capture before anything is asserted, so failure messages reach the real stderr.
    std::string log = ::testing::internal::GetCapturedStderr();
    logging::init(logging::Level::Off);
    return {std::move(pulled), std::move(log)};
  }

  // Inline, so this one object is defined inside the class; it is static because SetUpTestSuite
  // and TearDownTestSuite run without a fixture object.
  static inline test::LoopbackRegistry registry_;
};

TEST_F(RawPullFromRegistry, RightCredentialsPull) {
  std::string ref = host() + "/zembrik/busybox:1.0";
  auto [pulled, log] = logged_pull(ref, "user", "pass");
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  EXPECT_TRUE(image_present(ref));
  EXPECT_NE(log.find("INFO: Attempting to pull image: " + ref + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: Successfully pulled image: " + ref + "\n"), std::string::npos) << log;
  // Neither the reference nor the expected records contain "pass", so any match would be the
  // password.
  EXPECT_EQ(log.find("pass"), std::string::npos) << log;
}

TEST_F(RawPullFromRegistry, UntaggedPullsOnlyLatest) {
  std::string ref = host() + "/zembrik/busybox";
  auto [pulled, log] = logged_pull(ref, "user", "pass");
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug() << "\n" << log;
  EXPECT_TRUE(image_present(ref + ":latest"));
  // The Docker API pulls all tags of a repository when no tag is given. That 1.0 is absent shows
  // that the default tag was added before the request.
  EXPECT_FALSE(image_present(ref + ":1.0"));
}

TEST_F(RawPullFromRegistry, WrongCredentialsFailWithTheEnginesText) {
  std::string ref = host() + "/zembrik/busybox:1.0";
  // A known user with a wrong password, then an unknown user with the right one; both must fail in
  // the same manner.
  for (auto [user, password] : {std::pair{"user", "wrong-secret"}, std::pair{"nobody", "pass"}}) {
    auto [pulled, log] = logged_pull(ref, user, password);
    ASSERT_FALSE(pulled.ok()) << log;
    const auto& e = pulled.error();
    std::string expected;
    // The engine's text as a record shows it: its line feed escaped.
    const std::string message = korvane::platform::encoding::escape_controls(e.message);
    // The engine may refuse with an error status or accept the request and report the failure as a
    // progress line. Both are valid, but the log text differs: only the first form names a status
    // code.
    if (e.cause == Cause::ServerError) {
      expected = fmt::format("ERROR: Failed to pull image: {}. Server responded with status code {}: {}\n", ref,
                             e.status_code, message);
    } else {
      ASSERT_EQ(e.cause, Cause::StreamError) << e.debug();
      expected = fmt::format("ERROR: Failed to pull image: {}. {}\n", ref, message);
    }
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(log.find("Successfully pulled"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-secret"), std::string::npos) << log;
    // A refused pull must not leave the tag behind, even if the engine had begun its work.
    EXPECT_FALSE(image_present(ref));
  }
}


TEST_F(RawPullFromRegistry, AnEcrTokenOpensTheRegistry) {
  // The service hands out the registry's own user and password as the token.
  test::ScriptedService ecr_service(
      {200, fmt::format(R"({{"authorizationData":[{{"authorizationToken":"{}"}}]}})",
                        platform::encoding::base64_encode("user:pass"))});
  registry::ExternalContainerImageSource source;
  source.provider = "amazon-ecr";
  // Names the loopback registry although the provider is ECR, so the token obtained below is used
  // against the registry that accepts it.
  source.registry_host = host();
  source.image_reference = host() + "/zembrik/busybox:1.0";
  source.credentials.emplace();
  source.credentials->aws_account_id = "123456789012";
  source.credentials->region = "eu-west-1";
  source.credentials->aws_access_key_id = "AKIDEXAMPLE";
  source.credentials->aws_secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  registry::ecr::EcrOptions options;
  // Sends the token request to the scripted service instead of AWS, so the account and key values
  // above need only be present, not real.
  options.endpoint = ecr_service.endpoint();
  options.time_limit = std::chrono::seconds(10);
  auto creds = test::run(registry::ecr::credentials(source, options));
  ASSERT_TRUE(creds.ok()) << creds.error().text;
  // Two layers: the call can succeed and still hold no credentials. Both must be checked before
  // the double dereference below.
  ASSERT_TRUE(creds->has_value());
  EXPECT_EQ(ecr_service.requests().size(), 1u);
  // The token is the encoded "user:pass", the pair this registry accepts. The pull can succeed
  // only if the token was turned into credentials that registry_auth_header passes on correctly.
  auto pulled = test::run(pull_image_reference_with_registry_auth(source.image_reference, **creds));
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug();
  EXPECT_TRUE(image_present(source.image_reference));
}

}  // namespace
}  // namespace korvane::parts::deploy::docker
