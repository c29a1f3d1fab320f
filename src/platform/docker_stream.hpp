#pragma once
// The Docker Engine's two streamed reply bodies, read without a socket: bytes
// in, records out. The client feeds them what the connection delivers.
#include "platform/docker_client.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::docker {

// A container log as records. Multiplexed framing is the engine's stream of
// frames, each an 8-byte header (stream kind, three zero bytes, payload size
// as a big-endian 32-bit number) and its payload; standard output (1) and
// standard error (2) carry the log, standard input (0) is skipped, and a
// frame of kind 3 is the engine's own error, after which nothing follows.
// Each output or error frame is one record, exactly as framed: the engine
// frames one log message at a time, with its own time stamp, and splits a
// long line into several messages; joining frames would put one piece's
// time stamp, or another stream's text, inside a line.
//
// A container with a terminal sends one raw stream instead, passed on as
// lines without their "\n", and a raw line longer than MAX_LINE bytes in
// lines of MAX_LINE bytes and a last one with the rest.
class LogDecoder {
 public:
  enum class Framing { Multiplexed, Raw };
  // The engine frames one log message at a time, 16 KiB at the most for its
  // own log drivers; a header that announces more is not a frame header.
  static constexpr std::uint32_t MAX_FRAME = 1u << 20;
  static constexpr std::size_t MAX_LINE = std::size_t{1} << 20;

  explicit LogDecoder(Framing framing) : framing_(framing) {}

  // Takes the next bytes of the stream; the lines they complete are then
  // ready for next_line(). Ignored once the stream has failed.
  void feed(std::string_view bytes);
  // The body ended cleanly: a last unterminated raw line becomes a line.
  // Ending inside a frame is a failed stream.
  void finish();
  // The next record: a whole frame's payload, or a raw line without its
  // "\n" (a terminal's "\r" stays).
  std::optional<std::string> next_line();
  bool has_line() const { return !lines_.empty(); }
  Framing framing() const { return framing_; }

  // The engine reported an error, or the bytes were not frames: the
  // unfinished frame or line is dropped, the records completed before stay
  // ready, and nothing more is taken in.
  bool failed() const { return failed_; }
  // Why: the engine's own error text (its first MAX_ERROR_TEXT bytes), or
  // that the bytes were not frames.
  const std::string& error() const { return error_; }
  static constexpr std::size_t MAX_ERROR_TEXT = 4096;

 private:
  void append_text(std::string_view text);
  void fail(const char* why);

  Framing framing_;
  std::string header_;            // the bytes of a frame header read so far
  std::uint32_t remaining_ = 0;   // payload bytes of the current frame still to come
  unsigned char kind_ = 0;        // stream kind of the current frame
  std::string frame_;             // the payload of the current frame so far
  std::string partial_;           // raw text after the last line break
  std::deque<std::string> lines_;
  bool failed_ = false;
  std::string error_;
};

// The error one pull-progress record (a JSON text) reports: the engine's
// "errorDetail" message, else its "error" text; nothing for a record without
// one or a text that is not JSON.
std::optional<std::string> progress_record_error(std::string_view line);

// The engine's pull progress: JSON records, one a line. None is kept; the
// first record that reports an error ends the pull with a StreamError (the
// engine's "errorDetail" message, else its "error" text). A text that is not
// JSON carries no error. A record that grows to MAX_RECORD bytes without a
// line break ends the pull with an IoError. Feed nothing after an error.
class PullProgress {
 public:
  static constexpr std::size_t MAX_RECORD = std::size_t{1} << 20;

  // The error that the records completed by `bytes` report, if any.
  std::optional<EngineError> feed(std::string_view bytes);
  // The body ended: the last record may lack its line break.
  std::optional<EngineError> finish();

 private:
  std::string pending_;  // the start of a record whose line break has not come
};

}  // namespace korvane::platform::docker
