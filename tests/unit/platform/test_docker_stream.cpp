// The engine's log framing and pull progress, fed byte by byte and at every
// split point, without a socket.
#include "platform/docker_stream.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::platform::docker {
namespace {

using test::docker_frame;
using Framing = LogDecoder::Framing;

// A frame header alone, announcing `size` payload bytes.
std::string header(unsigned char kind, std::uint32_t size) {
  return docker_frame(kind, "").substr(0, 4) + std::string{static_cast<char>(size >> 24),
                                                         static_cast<char>(size >> 16),
                                                         static_cast<char>(size >> 8),
                                                         static_cast<char>(size)};
}

// Every way of cutting `bytes` that a test looks at: whole, into two pieces
// at each position, and one byte at a time.
std::vector<std::vector<std::string>> cuttings(const std::string& bytes) {
  std::vector<std::vector<std::string>> out{{bytes}};
  for (std::size_t at = 1; at < bytes.size(); ++at) {
    out.push_back({bytes.substr(0, at), bytes.substr(at)});
  }
  std::vector<std::string> single;
  for (char c : bytes) single.emplace_back(1, c);
  out.push_back(single);
  return out;
}

struct Decoded {
  std::vector<std::string> lines;
  bool failed = false;
  bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& d, std::ostream* os) {
  *os << (d.failed ? "failed" : "ok") << " " << testing::PrintToString(d.lines);
}

Decoded decode(Framing framing, const std::vector<std::string>& pieces) {
  LogDecoder decoder(framing);
  Decoded out;
  for (const auto& piece : pieces) {
    decoder.feed(piece);
    while (auto line = decoder.next_line()) out.lines.push_back(*line);
  }
  decoder.finish();
  while (auto line = decoder.next_line()) out.lines.push_back(*line);
  out.failed = decoder.failed();
  return out;
}

TEST(LogDecoder, SameRecordsWhereverTheBytesAreCut) {
  struct Case {
    std::string name;
    Framing framing;
    std::string bytes;
    Decoded want;
  };
  const std::string padded = docker_frame(1, "x\n");
  const std::string looks_framed = docker_frame(1, "hi\n");
  const Case cases[] = {
      // One record per frame of standard output or error, exactly as the
      // engine framed it: the cloud gets each frame's own time stamp and
      // text, and nothing the program did not print.
      {"output and error; input skipped", Framing::Multiplexed,
       docker_frame(1, "a\n") + docker_frame(2, "b\n") + docker_frame(0, "in\n") +
           docker_frame(1, "c\n"),
       {{"a\n", "b\n", "c\n"}}},
      {"pieces of one line stay apart, each with its own time", Framing::Multiplexed,
       docker_frame(1, "t1 lo") + docker_frame(1, "t2 ng\n"), {{"t1 lo", "t2 ng\n"}}},
      {"output pieces around an error line are never joined with it", Framing::Multiplexed,
       docker_frame(1, "t1 out-") + docker_frame(2, "t2 err\n") + docker_frame(1, "t3 put\n"),
       {{"t1 out-", "t2 err\n", "t3 put\n"}}},
      {"empty frames carry nothing", Framing::Multiplexed,
       docker_frame(1, "a") + docker_frame(1, "") + docker_frame(1, "b\n") + docker_frame(2, ""),
       {{"a", "b\n"}}},
      {"several line breaks in a frame stay in it", Framing::Multiplexed,
       docker_frame(1, "a\n\nb\n"), {{"a\n\nb\n"}}},
      {"no line break is added", Framing::Multiplexed, docker_frame(1, "x\ny"), {{"x\ny"}}},
      {"engine error frame", Framing::Multiplexed,
       docker_frame(1, "a\n") + docker_frame(1, "part") + docker_frame(3, "boom\n") +
           docker_frame(1, "b\n"),
       {{"a\n", "part"}, true}},
      {"empty engine error frame", Framing::Multiplexed,
       docker_frame(1, "a\n") + docker_frame(3, "") + docker_frame(1, "b\n"), {{"a\n"}, true}},
      {"oversize frame header", Framing::Multiplexed,
       docker_frame(1, "a\n") + header(1, LogDecoder::MAX_FRAME + 1) + "b\n", {{"a\n"}, true}},
      {"unknown stream kind", Framing::Multiplexed,
       docker_frame(1, "a\n") + docker_frame(4, "b\n"), {{"a\n"}, true}},
      {"header padding not zero", Framing::Multiplexed,
       docker_frame(1, "a\n") + padded.substr(0, 2) + "\x01" + padded.substr(3), {{"a\n"}, true}},
      {"text that is not framed", Framing::Multiplexed, "2024-05-01T10:00:00Z hello\n",
       {{}, true}},
      {"ends inside a header", Framing::Multiplexed,
       docker_frame(1, "a\n") + docker_frame(1, "b").substr(0, 5), {{"a\n"}, true}},
      {"ends inside a payload", Framing::Multiplexed,
       docker_frame(1, "a\n") + docker_frame(1, "bcd\n").substr(0, 10), {{"a\n"}, true}},
      {"raw, terminal line ends", Framing::Raw, "a\r\nb\r\nc", {{"a\r", "b\r", "c"}}},
      {"raw bytes that look like a frame", Framing::Raw, looks_framed,
       {{looks_framed.substr(0, looks_framed.size() - 1)}}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : cuttings(c.bytes)) {
      SCOPED_TRACE(c.name + ", first piece of " + std::to_string(pieces.front().size()) +
                   " bytes, " + std::to_string(pieces.size()) + " pieces");
      ASSERT_EQ(decode(c.framing, pieces), c.want);
    }
  }
}

TEST(LogDecoder, LongLinesAndLargeFramesStayBounded) {
  constexpr auto MAX = LogDecoder::MAX_LINE;
  struct Case {
    std::string name;
    Framing framing;
    std::vector<std::string> pieces;
    std::vector<std::size_t> line_sizes;
  };
  const std::string big(2 * MAX + 5, 'x');
  const std::string frame_payload(LogDecoder::MAX_FRAME - 1, 'y');
  const Case cases[] = {
      {"a line of exactly the bound", Framing::Raw, {std::string(MAX, 'x') + "\nz\n"}, {MAX, 1}},
      {"a longer line is cut at the bound", Framing::Raw, {big + "\n"}, {MAX, MAX, 5}},
      {"cut across pieces", Framing::Raw,
       {big.substr(0, 10), big.substr(10, MAX), big.substr(10 + MAX), "\n"}, {MAX, MAX, 5}},
      {"a frame of the largest size", Framing::Multiplexed,
       {header(2, LogDecoder::MAX_FRAME), frame_payload.substr(0, 1000),
        frame_payload.substr(1000) + "\n", docker_frame(1, "b\n")},
       {LogDecoder::MAX_FRAME, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.framing, c.pieces);
    EXPECT_FALSE(got.failed);
    std::vector<std::size_t> sizes;
    for (const auto& line : got.lines) sizes.push_back(line.size());
    EXPECT_EQ(sizes, c.line_sizes);
  }
}

TEST(LogDecoder, LinesBeforeAFailureStayReadyAndNothingFollows) {
  LogDecoder decoder(Framing::Multiplexed);
  decoder.feed(docker_frame(1, "a\n") + docker_frame(2, "b\n") + docker_frame(3, "oops") + docker_frame(1, "c\n"));
  EXPECT_TRUE(decoder.failed());
  decoder.feed(docker_frame(1, "d\n"));
  decoder.finish();
  EXPECT_EQ(decoder.next_line(), "a\n");
  EXPECT_EQ(decoder.next_line(), "b\n");
  EXPECT_EQ(decoder.next_line(), std::nullopt);
}

TEST(LogDecoder, TheFailureSaysWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    bool finish;
    std::string error;
  };
  const std::string long_text(LogDecoder::MAX_ERROR_TEXT + 100, 'e');
  const std::vector<Case> cases = {
      {"the engine's own text, split across pieces", docker_frame(3, "no such container"), false,
       "no such container"},
      {"an engine error longer than the bound is cut", docker_frame(3, long_text), false,
       long_text.substr(0, LogDecoder::MAX_ERROR_TEXT)},
      {"an engine error without a text", docker_frame(3, ""), false, "the engine reported an error without a text"},
      {"bytes that are not frames", std::string("\x07\0\0\0\0\0\0\1x", 9), false,
       "the log stream is not in the engine's framing"},
      {"a body that ends inside a frame", docker_frame(1, "abc\n").substr(0, 10), true,
       "the log stream ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDecoder decoder(Framing::Multiplexed);
    // One byte at a time: the text must not depend on how the bytes arrive.
    for (char b : c.bytes) decoder.feed(std::string_view(&b, 1));
    if (c.finish) decoder.finish();
    EXPECT_TRUE(decoder.failed());
    EXPECT_EQ(decoder.error(), c.error);
  }
}

// ---------------------------------------------------------------------------

struct Outcome {
  std::optional<EngineError::Cause> kind;  // nullopt: the pull succeeds
  std::string message;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.kind ? static_cast<int>(*o.kind) : -1) << " " << testing::PrintToString(o.message);
}

Outcome read_progress(const std::vector<std::string>& pieces) {
  PullProgress progress;
  auto outcome = [](const EngineError& e) { return Outcome{e.cause, e.message}; };
  for (const auto& piece : pieces) {
    if (auto error = progress.feed(piece)) return outcome(*error);
  }
  if (auto error = progress.finish()) return outcome(*error);
  return {};
}

TEST(PullProgress, SameOutcomeWhereverTheBytesAreCut) {
  using Cause = EngineError::Cause;
  struct Case {
    std::string name;
    std::string bytes;
    Outcome want;
  };
  const Case cases[] = {
      {"progress only", "{\"status\":\"Pulling fs layer\",\"id\":\"1\"}\r\n{\"status\":\"Done\"}\r\n",
       {}},
      {"detail wins over error",
       "{\"status\":\"x\"}\n{\"errorDetail\":{\"message\":\"A\"},\"error\":\"B\"}\n",
       {Cause::StreamError, "A"}},
      {"error alone", "{\"error\":\"B\"}\n", {Cause::StreamError, "B"}},
      {"detail without a message", "{\"errorDetail\":{},\"error\":\"B\"}\n",
       {Cause::StreamError, "B"}},
      {"the word error in a status", "{\"status\":\"error\"}\n", {}},
      {"not JSON is skipped", "garbage\n{\"status\":\"ok\"}\n", {}},
      {"not an object", "[{\"error\":\"x\"}]\n\"error\"\n", {}},
      {"blank lines", "\n\r\n  \n{\"status\":\"ok\"}\n", {}},
      {"the first error counts", "{\"error\":\"one\"}\n{\"error\":\"two\"}\n",
       {Cause::StreamError, "one"}},
      {"last record without line end", "{\"status\":\"x\"}\n{\"error\":\"last\"}",
       {Cause::StreamError, "last"}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : cuttings(c.bytes)) {
      SCOPED_TRACE(c.name + ", first piece of " + std::to_string(pieces.front().size()) +
                   " bytes, " + std::to_string(pieces.size()) + " pieces");
      ASSERT_EQ(read_progress(pieces), c.want);
    }
  }
}

TEST(PullProgress, AnOverlongRecordEndsThePull) {
  constexpr auto MAX = PullProgress::MAX_RECORD;
  const std::string almost(MAX - 1, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool fails;
  };
  const Case cases[] = {
      {"just under the bound", {almost.substr(0, 100), almost.substr(100) + "\n"}, false},
      {"at the bound, in pieces", {almost, "x"}, true},
      {"at the bound, at once", {almost + "x\n{\"status\":\"ok\"}\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_progress(c.pieces);
    if (!c.fails) {
      EXPECT_EQ(got, Outcome{});
      continue;
    }
    EXPECT_EQ(got.kind, EngineError::Cause::IoError);
    EXPECT_EQ(got.message, "The Docker Engine sent a pull progress record of 1048576 bytes or more");
  }
}

}  // namespace
}  // namespace korvane::platform::docker
