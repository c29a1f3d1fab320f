#include "parts/deploy/pull_reply.hpp"

#include "platform/docker_stream.hpp"

#include "platform/encoding.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace korvane::parts::deploy::docker {

namespace {

using platform::trim;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned number in `base` (10 or 16) with an optional leading "+",
// no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, int base, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0 || d >= base) return std::nullopt;
    n = n * base + d;
    if (n > max) return std::nullopt;
  }
  return n;
}

// The head's lines, split at line feeds, each without a trailing carriage
// return.
template <class F>
void for_each_line(std::string_view text, F f) {
  for (;;) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// ---- ChunkedDecoder ----

void ChunkedDecoder::fail(const char* text) {
  error_ = text;
  state_ = State::Failed;
  line_.clear();
  after_.clear();
}

void ChunkedDecoder::end_size_line() {
  std::string text = platform::encoding::to_utf8_lossy(std::string_view(line_).substr(0, line_.size() - 2));
  line_.clear();
  std::string_view size_text(text);
  size_text = trim(size_text.substr(0, size_text.find(';')));  // a chunk extension is ignored
  auto size = parse_unsigned(size_text, 16, std::numeric_limits<std::uint32_t>::max());
  if (!size) return fail(INVALID_CHUNK_SIZE);
  if (*size == 0) {
    state_ = State::Done;
    return;
  }
  remaining_ = static_cast<std::uint32_t>(*size);
  state_ = State::Data;
}

void ChunkedDecoder::feed(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::Done:
      case State::Failed:
        return;
      case State::SizeLine: {
        // The line ends at the first carriage return directly followed by a
        // line feed; a lone line feed belongs to the line.
        auto nl = bytes.find('\n');
        auto take = nl == std::string_view::npos ? bytes.size() : nl + 1;
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // The limit counts the line without its line end, however the
        // bytes came: a line still open may yet end in a carriage return.
        const bool ended = line_.size() >= 2 && line_.back() == '\n' && line_[line_.size() - 2] == '\r';
        if (ended ? line_.size() - 2 > SIZE_LINE_LIMIT : line_.size() - 1 > SIZE_LINE_LIMIT) {
          fail(INVALID_CHUNK_SIZE);
        } else if (ended) {
          end_size_line();
        }
        break;
      }
      case State::Data: {
        auto take = std::min<std::size_t>(remaining_, bytes.size());
        out.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        remaining_ -= static_cast<std::uint32_t>(take);
        if (remaining_ == 0) state_ = State::AfterData;
        break;
      }
      case State::AfterData: {
        after_ += bytes.front();
        bytes.remove_prefix(1);
        if (after_.size() < 2) break;
        // The line end after a chunk's data is skipped when it is there;
        // otherwise these bytes already begin the next size line.
        if (after_ != "\r\n") line_ = after_;
        after_.clear();
        state_ = State::SizeLine;
        break;
      }
    }
  }
}

void ChunkedDecoder::finish() {
  switch (state_) {
    case State::Done:
    case State::Failed:
      return;
    case State::Data:
      return fail(CHUNK_EXCEEDS_RESPONSE);
    case State::SizeLine:
    case State::AfterData:
      return fail(INVALID_CHUNKED_RESPONSE);
  }
}

// ---- head ----

std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  auto skip_space = [&] {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  };
  auto word = [&] {
    skip_space();
    std::size_t n = 0;
    while (n < line.size() && !is_space(line[n])) ++n;
    auto w = line.substr(0, n);
    line.remove_prefix(n);
    return w;
  };
  word();  // the protocol
  auto code = word();
  auto status = parse_unsigned(code, 10, std::numeric_limits<std::uint16_t>::max());
  if (!status) return std::nullopt;
  return static_cast<std::uint16_t>(*status);
}

std::optional<ReplyHead> parse_reply_head(std::string_view head) {
  std::string text = platform::encoding::to_utf8_lossy(head);
  ReplyHead out;
  bool first = true;
  bool status_ok = false;
  std::optional<std::string> transfer_encoding;
  for_each_line(text, [&](std::string_view line) {
    if (first) {
      first = false;
      auto status = parse_status_line(line);
      if (status) {
        out.status = *status;
        status_ok = true;
      }
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // A later header of the same name replaces an earlier one.
    if (platform::ascii_lower(trim(line.substr(0, colon))) == "transfer-encoding") {
      transfer_encoding = platform::ascii_lower(trim(line.substr(colon + 1)));
    }
  });
  if (!status_ok) return std::nullopt;
  out.chunked = transfer_encoding && transfer_encoding->find("chunked") != std::string::npos;
  return out;
}

// ---- progress lines ----

std::optional<std::string> progress_line_error(std::string_view line) {
  auto trimmed = trim(line);
  if (trimmed.empty()) return std::nullopt;
  return platform::docker::progress_record_error(trimmed);
}

// ---- PullReplyReader ----

void PullReplyReader::feed(std::string_view bytes) {
  if (invalid_ || bytes.empty()) return;
  if (phase_ == Phase::Body) return take_body(bytes);
  // The empty line may straddle two pieces: look again from just before the
  // new bytes.
  std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(bytes);
  auto end = head_.find("\r\n\r\n", from);
  // The verdict rests on the head's length alone, however the bytes came:
  // a head still open whose last three bytes cannot make it end in time is
  // already too long.
  if (end == std::string::npos ? head_.size() > HEAD_LIMIT + 3 : end > HEAD_LIMIT) {
    invalid_ = INVALID_HTTP_RESPONSE;
    return;
  }
  if (end == std::string::npos) return;
  std::string all = std::move(head_);
  head_.clear();
  start_body(std::string_view(all).substr(0, end), std::string_view(all).substr(end + 4));
}

void PullReplyReader::start_body(std::string_view head, std::string_view rest) {
  auto parsed = parse_reply_head(head);
  if (!parsed) {
    invalid_ = INVALID_HTTP_STATUS;
    return;
  }
  status_ = parsed->status;
  chunked_ = parsed->chunked;
  phase_ = Phase::Body;
  take_body(rest);
}

void PullReplyReader::take_body(std::string_view bytes) {
  if (!chunked_) return take_text(bytes);
  decoded_.clear();
  chunks_.feed(bytes, decoded_);
  if (chunks_.error()) {
    invalid_ = chunks_.error();
    return;
  }
  take_text(decoded_);
}

void PullReplyReader::take_text(std::string_view text) {
  if (!success()) {
    auto room = ERROR_BODY_LIMIT - std::min(ERROR_BODY_LIMIT, error_body_.size());
    error_body_.append(text.substr(0, room));
    return;
  }
  // After the first error nothing more is judged, but the rest is still
  // decoded: a broken framing later on decides the outcome.
  if (stream_error_) return;
  stream_error_ = progress_.feed(text);
}

bool PullReplyReader::settled() const { return invalid_ != nullptr || (chunked_ && chunks_.complete()); }

PullVerdict PullReplyReader::finish() {
  using Kind = PullVerdict::Kind;
  if (!invalid_ && phase_ == Phase::Head) invalid_ = INVALID_HTTP_RESPONSE;
  if (!invalid_ && chunked_) {
    chunks_.finish();
    invalid_ = chunks_.error();
  }
  if (invalid_) return {Kind::InvalidReply, 0, invalid_};
  if (!success()) return {Kind::ServerError, status_, platform::encoding::to_utf8_lossy(error_body_)};
  if (!stream_error_) stream_error_ = progress_.finish();  // the last line may lack its line feed
  if (stream_error_) {
    // A line too long to be judged fails the pull as the engine client's
    // pull fails it.
    auto kind = stream_error_->cause == platform::docker::EngineError::Cause::StreamError ? Kind::StreamError
                                                                                         : Kind::InvalidReply;
    return {kind, 0, stream_error_->message};
  }
  return {Kind::Success, 0, {}};
}

}  // namespace korvane::parts::deploy::docker
