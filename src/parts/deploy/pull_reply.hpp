#pragma once
// The engine's reply to a raw pull request, judged as it arrives: no socket
// here, only bytes in and a verdict out, so every step can be tested alone.
// Memory stays bounded whatever the size of the progress stream: a reply is
// never held whole, only the line being read (and, for an error status, the
// start of the engine's explanation).
#include "platform/docker_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::parts::deploy::docker {

// Failure texts of an invalid reply.
inline constexpr const char* INVALID_HTTP_RESPONSE = "Docker returned an invalid HTTP response";
inline constexpr const char* INVALID_HTTP_STATUS = "Docker returned an invalid HTTP status";
inline constexpr const char* INVALID_CHUNKED_RESPONSE = "Docker returned an invalid chunked response";
inline constexpr const char* INVALID_CHUNK_SIZE = "Docker returned an invalid chunk size";
inline constexpr const char* CHUNK_EXCEEDS_RESPONSE = "Docker chunk exceeds response length";

// A chunked body decoded piece by piece. The body ends at the zero-size chunk;
// whatever follows it (trailers included) is ignored.
class ChunkedDecoder {
 public:
  // A size line longer than this cannot hold a sensible size.
  static constexpr std::size_t SIZE_LINE_LIMIT = 64 * 1024;

  // Decodes the next bytes of the body, appending the chunks' data to `out`.
  // Bytes after a failure or after the last chunk are ignored.
  void feed(std::string_view bytes, std::string& out);
  // The reply has ended: a body that has not reached its zero-size chunk fails.
  void finish();

  // The failure text, or nullptr while there is none.
  const char* error() const { return error_; }
  // The zero-size chunk has been read.
  bool complete() const { return state_ == State::Done; }

 private:
  enum class State { SizeLine, Data, AfterData, Done, Failed };
  void fail(const char* text);
  void end_size_line();

  State state_ = State::SizeLine;
  std::string line_;        // the size line read so far
  std::uint32_t remaining_ = 0;  // data bytes of the current chunk still to come
  std::string after_;       // up to two bytes after a chunk's data
  const char* error_ = nullptr;
};

// The status code of a status line: its second word, an unsigned 16-bit
// decimal number with an optional leading "+".
std::optional<std::uint16_t> parse_status_line(std::string_view line);

// The parts of a reply head that the pull looks at.
struct ReplyHead {
  std::uint16_t status = 0;
  bool chunked = false;  // "transfer-encoding" names "chunked" (any case)
};

// Parses the head, the bytes before the first empty line. Fails only on the
// status line (INVALID_HTTP_STATUS).
std::optional<ReplyHead> parse_reply_head(std::string_view head);

// The error a line of the engine's progress stream reports: the text at
// "errorDetail"."message", else the text at "error". Empty lines and lines
// that are not JSON report none.
std::optional<std::string> progress_line_error(std::string_view line);

// What a whole reply amounts to.
struct PullVerdict {
  enum class Kind { Success, ServerError, StreamError, InvalidReply };
  Kind kind = Kind::Success;
  std::uint16_t status = 0;  // ServerError
  // ServerError: the body as text; StreamError: the first error reported;
  // InvalidReply: one of the failure texts above.
  std::string message;
};

// Reads a reply piece by piece. The verdict is the same as if the whole reply
// had been read first and then judged: a failure of the chunked framing
// anywhere outweighs an error line before it. Progress lines are judged as
// the engine client judges them: a line too long to be judged (IoError there)
// is an invalid reply.
class PullReplyReader {
 public:
  static constexpr std::size_t HEAD_LIMIT = 64 * 1024;
  // How much of an error status's body is kept for the message.
  static constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

  void feed(std::string_view bytes);
  // True when further bytes cannot change the verdict, so reading may stop.
  bool settled() const;
  // The reply has ended.
  PullVerdict finish();

 private:
  enum class Phase { Head, Body };
  void start_body(std::string_view head, std::string_view rest);
  void take_body(std::string_view bytes);
  void take_text(std::string_view text);
  bool success() const { return status_ >= 200 && status_ <= 299; }

  Phase phase_ = Phase::Head;
  std::string head_;
  std::uint16_t status_ = 0;
  bool chunked_ = false;
  ChunkedDecoder chunks_;
  std::string decoded_;  // scratch for one piece's decoded data
  // The same reading of progress lines as the engine client's pull.
  platform::docker::PullProgress progress_;
  std::optional<platform::docker::EngineError> stream_error_;
  std::string error_body_;
  const char* invalid_ = nullptr;
};

}  // namespace korvane::parts::deploy::docker
