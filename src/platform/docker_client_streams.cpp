// The client's streamed replies: pull progress and followed container logs.
#include "platform/docker_client.hpp"

#include "platform/docker_connection.hpp"
#include "platform/docker_stream.hpp"
#include "platform/encoding.hpp"
#include "platform/registry_auth.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace korvane::platform::docker {

namespace asio = boost::asio;
using asio::awaitable;
using boost::beast::http::verb;
using namespace detail;

// ---- image pull ----

namespace {

awaitable<Status<EngineError>> pull_exchange(std::string socket_path, Request req,
                                             std::chrono::milliseconds inactivity_limit) {
  Connection c(co_await asio::this_coro::executor);
  auto opened = co_await open_stream(c, socket_path, req);
  if (!opened) co_return opened;
  PullProgress progress;
  for (;;) {
    auto piece = co_await read_body_piece(c, inactivity_limit);
    if (!piece) co_return Err{piece.error()};
    if (piece->empty()) break;
    if (auto error = progress.feed(*piece)) co_return Err{std::move(*error)};
  }
  if (auto error = progress.finish()) co_return Err{std::move(*error)};
  co_return Unit{};
}

}  // namespace

awaitable<Status<EngineError>> Client::pull_image(const std::string& from_image,
                                                  const std::optional<RegistryCredentials>& creds) {
  std::optional<std::string> auth_header;
  if (creds) {
    auto header = registry_auth_header(*creds);
    if (!header) co_return Err{header.error()};
    auth_header = std::move(*header);
  }
  Request req{verb::post,
              "/images/create?" + encoding::form_encode_pairs({{"fromImage", from_image}}),
              {},
              std::move(auth_header)};
  State st = state_;
  if (auto versioned = co_await add_version(st, req); !versioned) co_return Err{versioned.error()};
  auto strand = new_strand(co_await asio::this_coro::executor);
  auto exchange = pull_exchange(st->socket_path, std::move(req), st->pull_inactivity_limit);
  co_return co_await platform::run_on(strand, std::move(exchange));
}

// ---- log stream ----

struct LogStream::Impl {
  explicit Impl(asio::any_io_executor s) : strand(std::move(s)), conn(strand) {}

  void close() {
    ended = true;
    cancelled = true;
    boost::system::error_code ec;
    conn.stream.socket().shutdown(asio::socket_base::shutdown_both, ec);
    conn.stream.close();
  }

  // Reads until at least one line is ready or the stream has ended. Runs on
  // the strand.
  awaitable<void> fill() {
    while (!decoder->has_line() && !ended) take(co_await read_body_piece(conn, std::nullopt));
  }

  // Takes in the outcome of one read: a failure ends the stream, an empty
  // piece is the end of the body, anything else goes to the decoder.
  void take(Result<std::string, EngineError> piece) {
    if (!piece) {
      // A broken or cancelled stream ends here; an unfinished line is lost.
      if (!cancelled) failure = piece.error();
      close();
    } else if (piece->empty()) {
      decoder->finish();
      if (decoder->failed()) failure = decoder_failure();
      ended = true;
    } else {
      decoder->feed(*piece);
      if (decoder->failed()) {
        failure = decoder_failure();
        close();
      }
    }
  }

  // Feeds the decoder what the buffered bytes hold, without any I/O; false
  // when they hold no further body byte.
  bool feed_buffered() {
    if (ended) return false;
    auto buffered = take_buffered_piece(conn);
    if (!buffered) {
      take(Err{buffered.error()});
    } else if (*buffered) {
      take(std::move(**buffered));
    } else {
      return false;
    }
    return true;
  }

  EngineError decoder_failure() const {
    return EngineError{EngineError::Cause::StreamError, 0, decoder->error()};
  }

  // Runs on the strand.
  awaitable<std::optional<std::string>> next() {
    co_await fill();
    co_return decoder->next_line();
  }

  // Runs on the strand.
  awaitable<std::vector<std::string>> next_all(std::size_t max_lines, std::size_t max_bytes) {
    max_lines = std::max<std::size_t>(max_lines, 1);
    std::vector<std::string> out;
    std::size_t bytes = 0;
    co_await fill();
    // The engine sends every line as a chunk of its own: take in whatever
    // has arrived already, without waiting for more, up to a bound in lines
    // and in bytes.
    auto full = [&] { return out.size() >= max_lines || bytes >= max_bytes; };
    for (;;) {
      while (!full()) {
        auto line = decoder->next_line();
        if (!line) break;
        bytes += line->size();
        out.push_back(std::move(*line));
      }
      if (out.empty() || ended || full()) break;
      if (feed_buffered()) continue;
      // What is left in the buffer is an unfinished chunk, whose rest may
      // not have been sent yet: read on only when bytes are waiting, and only
      // those. Waiting for a whole line here would hold back the lines taken
      // so far until the next one is printed, when the waiting bytes are
      // only the framing around the next chunk.
      boost::system::error_code ec;
      std::size_t waiting = conn.stream.socket().available(ec);
      if (waiting == 0 || ec) break;
      if (auto read = co_await read_into_buffer(conn, waiting)) {
        take(Err{io_error(read)});
        break;
      }
    }
    co_return out;
  }

  asio::any_io_executor strand;
  Connection conn;
  // Made once the framing is known: from the reply's Content-Type, or from
  // the container's terminal setting when the engine names none.
  std::optional<LogDecoder> decoder;
  bool ended = false;
  bool cancelled = false;
  std::optional<EngineError> failure;
};

LogStream::LogStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogStream::~LogStream() { cancel(); }

awaitable<std::optional<std::string>> LogStream::next_line() {
  auto impl = impl_;  // keeps the state alive while the read runs
  auto read = impl->next();
  co_return co_await platform::run_on(impl->strand, std::move(read));
}

awaitable<std::vector<std::string>> LogStream::next_lines(std::size_t max_lines, std::size_t max_bytes) {
  auto impl = impl_;
  auto read = impl->next_all(max_lines, max_bytes);
  co_return co_await platform::run_on(impl->strand, std::move(read));
}

void LogStream::cancel() {
  asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

// Read after next_line has returned, which handed the strand's writes over.
std::optional<EngineError> LogStream::failure() const { return impl_->failure; }

bool LogStream::raw() const { return impl_->decoder && impl_->decoder->framing() == LogDecoder::Framing::Raw; }

namespace {

using LogImpl = LogStream::Impl;

// Opens the log request; on success the stream is positioned at the body.
awaitable<Result<std::shared_ptr<LogImpl>, EngineError>> open_logs(std::string socket_path,
                                                                   Request req) {
  auto impl = std::make_shared<LogImpl>(co_await asio::this_coro::executor);
  auto& c = impl->conn;
  auto opened = co_await open_stream(c, socket_path, req);
  if (!opened) co_return Err{opened.error()};
  // Engines before API 1.42 send no Content-Type; the caller then asks the
  // container whether it has a terminal.
  std::string type = c.header("Content-Type");
  if (type.starts_with("application/vnd.docker.multiplexed-stream")) {
    impl->decoder.emplace(LogDecoder::Framing::Multiplexed);
  } else if (type.starts_with("application/vnd.docker.raw-stream")) {
    impl->decoder.emplace(LogDecoder::Framing::Raw);
  }
  co_return impl;
}

}  // namespace

awaitable<Result<std::unique_ptr<LogStream>, EngineError>> Client::follow_logs(
    const std::string& name, const std::string& since) {
  Request req{verb::get,
              container_path(name, "/logs") + "?" +
                  encoding::form_encode_pairs({{"follow", "true"},
                                               {"stdout", "true"},
                                               {"stderr", "true"},
                                               {"timestamps", "true"},
                                               {"tail", "all"},
                                               {"since", since}}),
              {},
              {}};
  std::string container = name;
  State st = state_;
  if (auto versioned = co_await add_version(st, req); !versioned) co_return Err{versioned.error()};
  auto strand = new_strand(co_await asio::this_coro::executor);
  auto open = open_logs(st->socket_path, std::move(req));
  auto opened = co_await platform::run_on(strand, std::move(open));
  if (!opened) co_return Err{opened.error()};
  auto stream = std::make_unique<LogStream>(*opened);

  if (!(*opened)->decoder) {
    Request inspect{verb::get, container_path(container, "/json"), {}, {}};
    auto inspected = co_await call_for_json(st, std::move(inspect));
    if (!inspected) co_return Err{inspected.error()};  // the stream's destructor closes it
    bool tty = false;
    auto config = inspected->find("Config");
    if (config != inspected->end() && config->is_object()) {
      auto t = config->find("Tty");
      if (t != config->end() && t->is_boolean()) tty = t->get<bool>();
    }
    // Nothing has touched the stream since it was opened on its strand and
    // nobody else holds it yet; the next read's hand-off to the strand orders
    // this write before it.
    auto framing = tty ? LogDecoder::Framing::Raw : LogDecoder::Framing::Multiplexed;
    (*opened)->decoder.emplace(framing);
  }
  co_return stream;
}

}  // namespace korvane::platform::docker
