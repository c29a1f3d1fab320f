/*
 * Keeps, for each program, a small JSON file saying how far its container log has been forwarded,
 * and turns raw log lines into the frames that are sent. Changes to a file go through one lock per
 * program id: the record is loaded, altered and saved on a blocking thread while the lock is held.
 * Stored positions lie a fixed window behind the line they were taken from, and the engine is
 * asked to start a further window back. Lines read again through that overlap are filtered by
 * comparing their time with the stored position.
 */
#include "parts/logs/program_logs.hpp"

#include "platform/async_mutex.hpp"
#include "platform/atomic_file.hpp"
#include "platform/encoding.hpp"
#include "platform/strict_json.hpp"
#include "platform/endpoints.hpp"
#include "platform/logging.hpp"
#include "platform/program_id.hpp"
#include "platform/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::parts::cc::program_logs {

namespace {

using platform::Err;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::Unit;
namespace encoding = platform::encoding;

constexpr logging::Target TARGET{"korvane::parts::cc::program_logs"};

constexpr mode_t DIR_MODE = 0750;
constexpr mode_t FILE_MODE = 0640;
// Applied twice: once when a position is recorded and again when the engine's start time is
// derived from it. A line at second 1000 is stored as 940 and the next request starts at 880;
// lines up to 940 are then dropped by prepare_line, so about a minute is sent again.
constexpr std::int64_t REPLAY_WINDOW_SECONDS = 60;
constexpr long SENT_LOG_PAUSE_MS = 500;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An id that failed validation may hold anything; quote it so it cannot
// forge log lines.
std::string json_quoted(std::string_view text) {
  // The replace handler matters because dump throws on ill-formed UTF-8 by default, and a rejected
  // id may well contain some. Quotes and control characters such as newlines come out escaped.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string file_path(const std::string& program_id) {
  return log_positions_dir() + "/" + program_id + ".json";
}

// Runs before an id becomes part of a path or a key in the lock registry, so neither sees an id
// that fails validation.
Status<> check_id(const std::string& program_id) {
  if (platform::is_valid_program_id(program_id)) return Unit{};
  return fail(Error::Kind::Invalid, "Invalid program id " + json_quoted(program_id));
}

// Reads until end of file in chunks of up to 8192 bytes and closes the descriptor on success and
// on failure. An empty file yields an empty string, which from_json then rejects as a parse error.
Result<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::Kind::Io, "Cannot open " + path + ": " + errno_text(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing was lost, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return fail(Error::Kind::Io, "Cannot read " + path + ": " + errno_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Reads the file format straight into the record. Only the record's own keys
// are checked for duplicates: program ids inside "last_position" may repeat
// (the later wins), and unknown keys are skipped with whatever they hold.
class PositionsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  LogPositions record;
  Error error{Error::Kind::Parse, {}};

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override {
    // The depth test comes first in every value event: inside a skipped container next_ still
    // holds Skipped and the values there carry no meaning for the record.
    if (skip_depth_ == 0 && next_ == Next::RefreshTailing) {
      record.refresh_tailing = v;
      next_ = Next::Key;
      return true;
    }
    return scalar("a boolean");
  }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool string(string_t& v) override {
    if (skip_depth_ == 0 && next_ == Next::Timestamp) {
      entry_timestamp_ = std::move(v);
      next_ = Next::Key;
      return true;
    }
    return scalar("a string");
  }

  bool start_object(std::size_t) override {
    // Either already inside skipped content or at the first container under an unknown key; both
    // only raise the depth and push no frame.
    if (skip_depth_ > 0 || next_ == Next::Skipped) return skip_container();
    switch (next_) {
      case Next::Document: frames_.push_back(Frame::Top); break;
      case Next::LastPosition: frames_.push_back(Frame::Positions); break;
      case Next::Entry:
        frames_.push_back(Frame::Entry);
        // Entry state is shared by all entries, so it is reset here; otherwise an entry without a
        // timestamp would inherit the previous one's and pass the check at its end.
        entry_has_timestamp_ = false;
        entry_timestamp_.clear();
        break;
      default: return wrong_type("an object");
    }
    next_ = Next::Key;
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) return leave_skipped();
    Frame frame = frames_.back();
    frames_.pop_back();
    next_ = Next::Key;
    switch (frame) {
      case Frame::Top:
        // Required fields can be judged only when the object closes, since its keys may come in
        // any order.
        if (!seen_last_position_) return fail(Error::Kind::Invalid, "missing field `last_position`");
        if (!seen_refresh_tailing_) return fail(Error::Kind::Invalid, "missing field `refresh_tailing`");
        break;
      case Frame::Positions: break;
      case Frame::Entry:
        if (!entry_has_timestamp_) return fail(Error::Kind::Invalid, "missing field `timestamp`");
        // Stored at the entry's end, once its timestamp is known to be there. insert_or_assign,
        // unlike insert, lets a repeated program id overwrite the earlier entry.
        record.last_position.insert_or_assign(std::move(entry_id_),
                                              LogPositionData{std::move(entry_timestamp_)});
        break;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0 || next_ == Next::Skipped) return skip_container();
    return wrong_type("an array");
  }
  // No array is ever accepted as a known value, so an array that ends here was opened by
  // skip_container and needs no depth test.
  bool end_array() override { return leave_skipped(); }

  bool key(string_t& k) override {
    // Keys inside skipped content must not touch next_ or the duplicate flags, even when they are
    // spelled like a known field.
    if (skip_depth_ > 0) return true;
    switch (frames_.back()) {
      case Frame::Top:
        if (k == "last_position") return known_key(seen_last_position_, k, Next::LastPosition);
        if (k == "refresh_tailing") return known_key(seen_refresh_tailing_, k, Next::RefreshTailing);
        next_ = Next::Skipped;
        return true;
      case Frame::Positions:
        // Any key is accepted here as a program id; it is kept until end_object files the entry
        // under it.
        entry_id_ = std::move(k);
        next_ = Next::Entry;
        return true;
      case Frame::Entry:
        if (k == "timestamp") return known_key(entry_has_timestamp_, k, Next::Timestamp);
        next_ = Next::Skipped;
        return true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(Error::Kind::Parse, ex.what());
  }

 private:
  // What the next value event means.
  enum class Next { Document, Key, LastPosition, RefreshTailing, Entry, Timestamp, Skipped };
  enum class Frame { Top, Positions, Entry };

  // Handles every scalar that is not the expected one: swallowed inside a skipped container,
  // consumed as the whole value of an unknown key, or otherwise refused as a type error.
  bool scalar(const char* what) {
    if (skip_depth_ > 0) return true;
    if (next_ == Next::Skipped) {
      next_ = Next::Key;
      return true;
    }
    return wrong_type(what);
  }
  bool skip_container() {
    ++skip_depth_;
    return true;
  }
  // Only the close of the outermost skipped container ends the skipping. For "x":{"a":[1]} the
  // depth goes 1, 2, 1, 0, and at 0 the enclosing object's next key is expected again.
  bool leave_skipped() {
    if (--skip_depth_ == 0) next_ = Next::Key;
    return true;
  }
  // Refuses a repeat as soon as the key appears, before its value is read, and otherwise arms
  // next_ for that value.
  bool known_key(bool& seen, const std::string& k, Next next) {
    if (seen) return fail(Error::Kind::Parse, "duplicate field `" + k + "`");
    seen = true;
    next_ = next;
    return true;
  }
  bool wrong_type(const char* what) {
    const char* expected = "a JSON object";
    if (next_ == Next::RefreshTailing) expected = "a boolean";
    if (next_ == Next::Timestamp) expected = "a string";
    return fail(Error::Kind::Invalid, std::string("invalid type: ") + what + ", expected " + expected);
  }
  // Hides the namespace's fail inside this class: it stores the error and returns false, which is
  // what makes the parser stop.
  bool fail(Error::Kind kind, std::string why) {
    error = Error{kind, std::move(why)};
    return false;
  }

  std::vector<Frame> frames_;
  Next next_ = Next::Document;
  int skip_depth_ = 0;
  bool seen_last_position_ = false;
  bool seen_refresh_tailing_ = false;
  bool entry_has_timestamp_ = false;
  std::string entry_id_;
  std::string entry_timestamp_;
};

// Creates the directory only when it is missing; an existing one keeps its mode.
Status<> ensure_directory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Unit{};
  std::error_code ec;
  std::filesystem::path p(dir);
  // Missing parents get the default permissions. Only the last directory is given DIR_MODE, so it
  // is made separately below.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fail(Error::Kind::Io, "Cannot create " + p.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), DIR_MODE) != 0) {
    // Someone else made it in the meantime: theirs stands as it is.
    if (errno == EEXIST) return Unit{};
    return fail(Error::Kind::Io, "Cannot create " + dir + ": " + errno_text(errno));
  }
  // The umask may have narrowed the mode.
  if (::chmod(dir.c_str(), DIR_MODE) != 0) {
    return fail(Error::Kind::Io, "Cannot set permissions of " + dir + ": " + errno_text(errno));
  }
  return Unit{};
}

// One lock per program id, alive while anybody holds or waits for it.
using ProgramLock = platform::AsyncMutex<Unit>;

// Hands out the lock shared by everyone now working on the same program. The registry keeps weak
// pointers, so a caller must hold the returned pointer for as long as it uses the lock; once the
// last holder lets go, the next caller gets a new one.
std::shared_ptr<ProgramLock> lock_for(const std::string& program_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<ProgramLock>> registry;
  std::lock_guard guard(registry_mutex);
  // operator[] adds an empty entry for an unknown id. It counts as expired, so the sweep below
  // removes it together with the leftovers of other programs, and the registry does not grow with
  // ids no longer in use.
  if (auto existing = registry[program_id].lock()) return existing;
  std::erase_if(registry, [](const auto& kv) { return kv.second.expired(); });
  auto lock = std::make_shared<ProgramLock>();
  registry[program_id] = lock;
  return lock;
}

// Load, change and save under the program's lock. `change` returns false to
// leave the file as the load left it.
boost::asio::awaitable<Status<>> locked_change(const std::string& program_id,
                                               std::function<bool(LogPositions&)> change) {
  if (auto valid = check_id(program_id); !valid) co_return valid;
  // Declared before the guard, so that it is destroyed after it: the mutex outlives the guard that
  // releases it.
  std::shared_ptr<ProgramLock> lock = lock_for(program_id);
  auto guard = co_await lock->lock();
  // Captures by reference are valid because this coroutine stays suspended, with its frame alive,
  // until the blocking work is done. The id belongs to the caller, who must keep it alive until
  // the result arrives.
  auto work = [&program_id, &change]() -> Status<> {
    auto loaded = LogPositions::load(program_id);
    // Any load failure, such as a malformed file, falls back to the default record. The file
    // itself is replaced only if `change` asks for a save.
    LogPositions record = loaded ? std::move(*loaded) : LogPositions::new_();
    if (!change(record)) return Unit{};
    return record.save(program_id);
  };
  co_return co_await platform::run_blocking(std::move(work));
}

// Whole seconds of 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z: the
// calendar that RFC 3339 times can name.
constexpr std::int64_t FIRST_SECOND = -62167219200;
constexpr std::int64_t END_SECOND = 253402300800;

// Accepts an optional sign followed by decimal digits only. Empty text, a lone sign, spaces, other
// characters and values outside 64 bits all give nothing.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With -922337203685477580 so far,
    // a digit 8 passes and reaches the minimum exactly, while for 9 the bound is
    // -922337203685477579 and the value is refused.
    if (value < (MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart: "9223372036854775808" without a minus sign is one too
  // large, and negating it would overflow.
  if (value == MIN) return std::nullopt;
  return -value;
}

}  // namespace

std::string log_positions_dir() {
  return std::string(platform::endpoints::STATE_DIR) + "/programs/log_positions";
}

LogPositions LogPositions::new_() { return LogPositions{}; }

Result<LogPositions> LogPositions::load(const std::string& program_id) {
  if (auto valid = check_id(program_id); !valid) return Err{valid.error()};
  std::string path = file_path(program_id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that does not exist leads to a new record; other errors, such as denied access,
    // are reported so that nothing is written over a file that may be there.
    int err = errno;
    if (err != ENOENT) return fail(Error::Kind::Io, "Cannot query " + path + ": " + errno_text(err));
    LogPositions record = new_();
    if (auto saved = record.save(program_id); !saved) return Err{saved.error()};
    return record;
  }
  auto text = read_whole(path);
  if (!text) return Err{text.error()};
  auto record = from_json(*text);
  // Keeps the reader's error kind, so callers can still tell malformed JSON (Parse) from a missing
  // field or wrong type (Invalid), and adds the path.
  if (!record) return fail(record.error().kind, "Cannot parse " + path + ": " + record.error().text);
  return record;
}

Status<> LogPositions::save(const std::string& program_id) const {
  if (auto valid = check_id(program_id); !valid) return valid;
  if (auto dir = ensure_directory(log_positions_dir()); !dir) return dir;
  std::string path = file_path(program_id);
  if (auto ec = platform::atomic_write(path, to_json(), FILE_MODE, platform::Durability::Unsynced)) {
    return fail(Error::Kind::Io, "Cannot write " + path + ": " + ec.message());
  }
  return Unit{};
}

void LogPositions::set_position(const std::string& program_id, std::string ts) {
  last_position.insert_or_assign(program_id, LogPositionData{std::move(ts)});
}

// Nothing means no position was recorded for the id; the tail then asks the engine for the log
// from time 0 and filters no line by time.
std::optional<std::string> LogPositions::get_timestamp(const std::string& program_id) const {
  auto it = last_position.find(program_id);
  if (it == last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

std::string LogPositions::to_json() const {
  // Starts as an explicit object so that an empty map is written as {}; a default value would be
  // written as null, which the reader refuses.
  nlohmann::ordered_json positions = nlohmann::ordered_json::object();
  for (const auto& [id, data] : last_position) positions[id] = {{"timestamp", data.timestamp}};
  nlohmann::ordered_json doc;
  doc["last_position"] = std::move(positions);
  doc["refresh_tailing"] = refresh_tailing;
  // Ill-formed UTF-8 becomes U+FFFD instead of making dump throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<LogPositions> LogPositions::from_json(std::string_view text) {
  PositionsReader reader;
  try {
    // Syntax errors and the reader's own refusals both end here with the reason in reader.error;
    // the handler below turns exceptions into a parse error as well.
    if (!nlohmann::json::sax_parse(text, &reader)) return Err{reader.error};
  } catch (const std::exception& e) {
    return fail(Error::Kind::Parse, e.what());
  }
  return std::move(reader.record);
}

boost::asio::awaitable<Status<>> modify_log_positions(const std::string& program_id,
                                                      std::function<void(LogPositions&)> change) {
  // Adapts a change that returns nothing to locked_change's contract. Holding `change` by
  // reference works because this frame waits for the whole operation.
  std::function<bool(LogPositions&)> always_save = [&change](LogPositions& record) {
    change(record);
    return true;
  };
  co_return co_await locked_change(program_id, std::move(always_save));
}

boost::asio::awaitable<Result<LogPositions>> load_log_positions(const std::string& program_id) {
  if (auto valid = check_id(program_id); !valid) co_return Err{valid.error()};
  // Reading needs the lock too: loading a missing file writes the default record, which could
  // otherwise replace a position saved in between.
  std::shared_ptr<ProgramLock> lock = lock_for(program_id);
  auto guard = co_await lock->lock();
  auto work = [&program_id]() { return LogPositions::load(program_id); };
  co_return co_await platform::run_blocking(std::move(work));
}

namespace {

// Shared by both public recording functions. With unless_held set, a record whose refresh_tailing
// is true is left alone; otherwise the position is stored and the flag cleared. Failures end in
// the debug log and do not reach the caller.
boost::asio::awaitable<void> record_position(std::string program_id, std::string time_text, bool unless_held) {
  if (!platform::is_valid_program_id(program_id)) {
    ZLOG_DEBUG(TARGET, "Refusing to record a log position for the invalid program id {}", json_quoted(program_id));
    co_return;
  }
  std::optional<encoding::Instant> time = encoding::parse_rfc3339(time_text);
  std::function<bool(LogPositions&)> record_line = [&](LogPositions& record) {
    // Tested on the record loaded under the lock, so a hold set by an earlier writer is seen and
    // not overwritten.
    if (unless_held && record.refresh_tailing) return false;
    // The load above has already created a missing file; that stays.
    if (!time) {
      ZLOG_DEBUG(TARGET, "Failed to parse log timestamp: {}", time_text);
      return false;
    }
    // For a line at 1970-01-01T00:02:00Z, second 120 becomes 60 and the stored text is "60000000",
    // in microseconds.
    encoding::Instant replay_from{time->seconds - REPLAY_WINDOW_SECONDS, time->nanos};
    record.set_position(program_id, std::to_string(encoding::to_unix_micros(replay_from)));
    record.refresh_tailing = false;
    return true;
  };
  Status<> saved = co_await locked_change(program_id, std::move(record_line));
  if (!saved) {
    ZLOG_DEBUG(TARGET, "Error saving log positions for program {}: {}", program_id, saved.error().text);
  }
}

}  // namespace

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time_text) {
  co_await record_position(std::move(program_id), std::move(time_text), false);
}

boost::asio::awaitable<void> record_delivered_position(std::string program_id, std::string time_text,
                                                       bool lift_hold) {
  // The flag is inverted: lifting the hold means recording regardless of it, just as
  // update_log_position does.
  co_await record_position(std::move(program_id), std::move(time_text), !lift_hold);
}

namespace {

// Builds the inner JSON first, then wraps it as base64 in the outer frame. Base64 contains no
// character that JSON must escape, so it goes between the quotes as it is.
std::string payload_frame(std::string_view message, const encoding::Instant& time) {
  std::string inner;
  inner.reserve(message.size() + 64);
  inner += R"({"body":)";
  platform::json::append_string(inner, message);
  inner += R"(,"createdAt":)";
  if (auto nanos = encoding::to_unix_nanos(time)) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *nanos).ptr;
    inner.append(digits, end);
  } else {
    inner += "null";
  }
  inner += '}';
  std::string frame;
  // Base64 turns every started group of 3 bytes into 4 characters, and the fixed text around it
  // takes 14, so the frame fits this reservation: 10 inner bytes give 16 characters, 30 in all,
  // with 32 reserved.
  frame.reserve(16 + (inner.size() + 2) / 3 * 4);
  frame += R"({"payload":")";
  encoding::base64_append(frame, inner);
  frame += R"("})";
  return frame;
}

// The stored position as an instant, or nothing when it does not parse or
// lies outside the calendar.
std::optional<encoding::Instant> position_instant(std::string_view position) {
  std::optional<std::int64_t> micros = parse_i64(position);
  if (!micros) return std::nullopt;
  std::int64_t seconds = *micros / 1'000'000;
  std::int64_t rest = *micros % 1'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, second 0 and rest -1 become second -1 and rest 999999, keeping the fraction
  // non-negative.
  if (rest < 0) {
    seconds -= 1;
    rest += 1'000'000;
  }
  if (seconds < FIRST_SECOND || seconds >= END_SECOND) return std::nullopt;
  return encoding::Instant{seconds, static_cast<std::uint32_t>(rest * 1000)};
}

}  // namespace

std::optional<std::string> create_payload(std::string_view message, std::string_view time_text) {
  std::optional<encoding::Instant> time = encoding::parse_rfc3339(time_text);
  if (!time) return std::nullopt;
  return payload_frame(message, *time);
}

// The cheap tests come first, so a line that is dropped costs no encoding. The returned entry owns
// its strings and does not depend on raw_line.
std::optional<LogEntry> prepare_line(std::string_view raw_line, const std::optional<std::string>& position) {
  // Nearly every line is valid UTF-8: it is then looked at, not copied.
  std::string lossy;
  std::string_view line = raw_line;
  if (!encoding::is_valid_utf8(raw_line)) {
    // `line` becomes a view into this string, which is why it is declared outside the block: it
    // must live until the entry is built.
    lossy = encoding::to_utf8_lossy(raw_line);
    line = lossy;
  }
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view time_text = line.substr(0, space);
  std::string_view message = line.substr(space + 1);
  std::optional<encoding::Instant> time = encoding::parse_rfc3339(time_text);
  if (!time) return std::nullopt;
  if (position) {
    std::optional<encoding::Instant> stored = position_instant(*position);
    // The comparison is strict, so a line at exactly the stored time is dropped. A stored position
    // that cannot be read as a time lets no line through.
    if (!stored || !(*time > *stored)) return std::nullopt;
  }
  // The message itself is only for the debug log of what was sent.
  std::string kept = logging::enabled(logging::Level::Debug, TARGET) ? std::string(message) : std::string();
  return LogEntry{payload_frame(message, *time), std::move(kept), std::string(time_text)};
}

std::int64_t since_for_position(std::string_view position) {
  // "1700000000123456" gives second 1700000000 and a start of 1699999940. Unparsable text counts
  // as 0 and gives -60.
  std::int64_t seconds = parse_i64(position).value_or(0) / 1'000'000;
  std::int64_t since = seconds - REPLAY_WINDOW_SECONDS;
  // A very large position such as "9223372036854775807" is 9223372036854 seconds and is cut to
  // 2147483647.
  return std::clamp<std::int64_t>(since, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

// The same strict test that prepare_line makes, for a caller that has only the two texts.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view position) {
  std::optional<encoding::Instant> stored = position_instant(position);
  if (!stored) return false;
  std::optional<encoding::Instant> line = encoding::parse_rfc3339(line_time);
  if (!line) return false;
  return *line > *stored;
}

boost::asio::awaitable<Status<channel_manager::manager::ChannelProviderErr>> send_log(
    channel_manager::manager::SharedChannelManager manager, std::string program_id, std::string line) {
  auto locked = co_await manager->lock();
  const std::string key = channel_manager::manager::program_channel_key(program_id);
  bool has_channel = co_await locked->has_channel(key);
  // Returning here or below releases the manager's lock through the guard's destructor; only the
  // sending path unlocks by hand.
  if (!has_channel) co_return platform::Unit{};
  auto space = line.find(' ');
  if (space == std::string::npos) co_return platform::Unit{};
  std::string time_text = line.substr(0, space);
  std::string message = line.substr(space + 1);
  // The manager's lock covers the key test only; the send goes through a
  // copy that shares the sockets, so that a slow channel holds nobody else.
  channel_manager::manager::ChannelManager channels = *locked;
  // Must follow the copy, which reads the manager and so needs the lock. From here on only the
  // copy may be used.
  locked.unlock();
  auto sent = co_await channels.send_program_log(program_id, message, time_text);
  if (!sent) {
    ZLOG_DEBUG(TARGET, "Failed to send log: {} to channel: {}, Error: {}", line, program_id, sent.error().debug());
    co_return sent;
  }
  ZLOG_DEBUG(TARGET, "Sent Docker log to cloud for program_id {}: {}", program_id, message);
  co_await platform::sleep_for_ms(SENT_LOG_PAUSE_MS);
  co_return platform::Unit{};
}

}  // namespace korvane::parts::cc::program_logs
