/*
 * Turns the byte chunks of two streamed Docker Engine replies into log records and pull errors,
 * wherever the chunks are cut. For logs, feed() cuts frames or raw lines and queues them in
 * lines_, which next_line() empties from the front; finish() must follow the last chunk so that an
 * unterminated raw line comes out. For a pull, complete lines go through record_error(), and only
 * an error comes back. A failed log stream stays failed, but its queued lines can still be read.
 */
#include "platform/docker_stream.hpp"

#include <fmt/format.h>
#include "platform/encoding.hpp"
#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace korvane::platform::docker {

namespace {

constexpr std::size_t HEADER_SIZE = 8;

enum StreamKind : unsigned char { STDIN = 0, STDOUT = 1, STDERR = 2, SYSTEM_ERROR = 3 };

std::string_view trim(std::string_view s) {
  constexpr const char* SPACE = " \t\r\n\f\v";
  auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(SPACE);
  return s.substr(first, last - first + 1);
}

std::optional<EngineError> record_error(std::string_view record) {
  // Trimming drops the "\r" of a "\r\n" ending, and a blank line counts as no record.
  auto line = trim(record);
  if (line.empty()) return std::nullopt;
  auto message = progress_record_error(line);
  if (!message) return std::nullopt;
  return EngineError{EngineError::Cause::StreamError, 0, std::move(*message)};
}

}  // namespace

std::optional<std::string> progress_record_error(std::string_view line) {
  // A record that is not valid UTF-8 still reports its error, the bad bytes
  // replaced.
  auto record = json::parse_lenient(encoding::to_utf8_lossy(line));
  // A line that is not JSON carries no error; the pull goes on.
  if (!record || !record->is_object()) return std::nullopt;
  auto detail = record->find("errorDetail");
  // An "errorDetail" without a string "message" is passed over, so a plain "error" text beside it
  // is still found.
  if (detail != record->end() && detail->is_object()) {
    auto message = detail->find("message");
    if (message != detail->end() && message->is_string()) return message->get<std::string>();
  }
  auto error = record->find("error");
  if (error != record->end() && error->is_string()) return error->get<std::string>();
  return std::nullopt;
}

// ---- LogDecoder ----

void LogDecoder::feed(std::string_view bytes) {
  if (failed_) return;
  if (framing_ == Framing::Raw) {
    append_text(bytes);
    return;
  }
  // header_, frame_ and remaining_ carry a frame across calls: after a header announcing 5 bytes
  // and the payload "hel", remaining_ is 2, and "lo" in the next call completes the record.
  while (!bytes.empty() && !failed_) {
    if (remaining_ == 0) {
      std::size_t take = std::min(HEADER_SIZE - header_.size(), bytes.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_.size() < HEADER_SIZE) return;
      auto h = reinterpret_cast<const unsigned char*>(header_.data());
      kind_ = h[0];
      // Widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit a
      // signed int. The bytes 0, 0, 1, 2 give 258.
      remaining_ = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) |
                   (std::uint32_t(h[6]) << 8) | std::uint32_t(h[7]);
      bool framed = kind_ <= SYSTEM_ERROR && h[1] == 0 && h[2] == 0 && h[3] == 0;
      header_.clear();
      if (!framed || remaining_ > MAX_FRAME) {
        fail("the log stream is not in the engine's framing");
        return;
      }
      if (remaining_ == 0) {
        if (kind_ == SYSTEM_ERROR) fail("the engine reported an error without a text");
        continue;
      }
    }
    std::size_t take = std::min<std::size_t>(remaining_, bytes.size());
    // Standard input payload is counted off but not stored, or the next header would be looked for
    // in the middle of it.
    if (kind_ == STDOUT || kind_ == STDERR) frame_.append(bytes.substr(0, take));
    if (kind_ == SYSTEM_ERROR && error_.size() < MAX_ERROR_TEXT)
      error_.append(bytes.substr(0, std::min(take, MAX_ERROR_TEXT - error_.size())));
    bytes.remove_prefix(take);
    remaining_ -= static_cast<std::uint32_t>(take);
    // The error text is already in error_, and fail() keeps it in place of this message.
    if (remaining_ == 0 && kind_ == SYSTEM_ERROR) fail("the engine reported an error without a text");
    if (remaining_ == 0 && !frame_.empty()) lines_.push_back(std::exchange(frame_, {}));
  }
}

void LogDecoder::finish() {
  if (failed_) return;
  if (remaining_ > 0 || !header_.empty()) {
    fail("the log stream ended inside a frame");
    return;
  }
  if (!partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
}

std::optional<std::string> LogDecoder::next_line() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LogDecoder::append_text(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto piece = text.substr(0, nl);
    // partial_ never exceeds MAX_LINE, so room cannot wrap below zero. A line of exactly MAX_LINE
    // bytes is not cut, and its "\n" adds no empty line.
    std::size_t room = MAX_LINE - partial_.size();
    if (piece.size() > room) {
      // Cut at the bound; the rest starts a line of its own.
      partial_.append(piece.substr(0, room));
      lines_.push_back(std::exchange(partial_, {}));
      text.remove_prefix(room);
      continue;
    }
    partial_.append(piece);
    if (nl == std::string_view::npos) return;
    lines_.push_back(std::exchange(partial_, {}));
    text.remove_prefix(nl + 1);
  }
}

void LogDecoder::fail(const char* why) {
  failed_ = true;
  if (error_.empty()) error_ = why;
  partial_.clear();
  frame_.clear();
  header_.clear();
  remaining_ = 0;
}

// ---- PullProgress ----

std::optional<EngineError> PullProgress::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    auto piece = bytes.substr(0, nl);
    // Checked before anything is appended, so pending_ stays below MAX_RECORD; a record whose line
    // break is already here is held to the same bound.
    if (pending_.size() + piece.size() >= MAX_RECORD) {
      return EngineError{EngineError::Cause::IoError, 0,
                         fmt::format("The Docker Engine sent a pull progress record of {} bytes "
                                     "or more",
                                     MAX_RECORD)};
    }
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return std::nullopt;
    }
    bytes.remove_prefix(nl + 1);
    std::optional<EngineError> error;
    if (pending_.empty()) {
      error = record_error(piece);
    } else {
      pending_.append(piece);
      error = record_error(pending_);
      pending_.clear();
    }
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<EngineError> PullProgress::finish() {
  return record_error(std::exchange(pending_, {}));
}

}  // namespace korvane::platform::docker
