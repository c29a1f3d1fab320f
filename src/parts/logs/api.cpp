/*
 * Fetches the channel grants through the agent's API and turns the outcome into decoded grants or
 * a logged error. A reply goes through the same reader whether the API call reported it as a
 * success or as a failure; only a request that was never sent is handled apart. The reader goes by
 * the status: a 2xx body is passed to the JSON decoder as raw bytes, while another status gives an
 * error text made of the status line and the body, converted to UTF-8.
 */
#include "parts/logs/api.hpp"

#include "parts/api/api.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/http_client.hpp"
#include "platform/logging.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <utility>

namespace korvane::channel_manager::api {

namespace {

constexpr logging::Target TARGET{"korvane::channel_manager::api"};

std::string lowercase(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, which a byte above 0x7F could become
  // without the unsigned cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The "charset" parameter of a Content-Type value, lower-cased; empty when
// it names none.
std::string charset_of(std::string_view content_type) {
  // Lower-casing the whole value lets the search match any spelling. For example, `text/html;
  // Charset="ISO-8859-1" ; a=b` is cut at the next semicolon, loses its trailing blank, then its
  // quotes, and gives `iso-8859-1`.
  std::string lower = lowercase(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  auto end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  // Must follow the trimming: with a blank still at the end, the closing quote would not be the
  // last character.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// Converts with iconv; undecodable bytes become U+FFFD. Nothing when iconv
// does not know the character set.
std::optional<std::string> convert_to_utf8(const std::string& bytes, const std::string& charset) {
  // iconv_open takes the target character set first, then the source.
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // iconv takes a pointer to non-const input, so it works on a copy; it moves inp and inleft past
  // what it has converted.
  std::string in = bytes;
  char* inp = in.data();
  std::size_t inleft = in.size();
  char buf[4096];
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    std::size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r == static_cast<std::size_t>(-1)) {
      // The output buffer was full. What it held is already appended and inp stands at the first
      // unconverted byte, so the next turn goes on with an empty buffer.
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: one replacement, one byte on.
      out += "\xEF\xBF\xBD";
      // iconv leaves inp at the sequence it could not convert; without this step it would report
      // the same one forever.
      ++inp;
      --inleft;
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::shared_ptr<ChannelApiClient> ChannelApiClient::new_(parts::config::AgentConfig config) {
  // Both are read now, so that a configuration without them ends the agent
  // at start-up rather than at the first refresh.
  (void)config.get_agent_id();
  (void)config.get_agent_secret();
  return std::make_shared<ChannelApiClient>(std::move(config));
}

std::string status_line_text(unsigned status) {
  // The registered reason phrases; others have none.
  static constexpr std::pair<unsigned, const char*> REASONS[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : REASONS) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::string body_text(const platform::http::Response& response) {
  if (response.body_error) return {};
  std::string charset;
  for (const auto& header : response.headers) {
    // Header names are case-insensitive in HTTP. The first Content-Type decides, even when it
    // names no character set.
    if (lowercase(header.name) == "content-type") {
      charset = charset_of(header.value);
      break;
    }
  }
  // charset_of has lower-cased the name, so these two spellings also cover "UTF-8" and "UTF8".
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return platform::encoding::to_utf8_lossy(response.body);
  // A name that iconv does not know gives nothing here, and the body is then read as UTF-8.
  if (auto converted = convert_to_utf8(response.body, charset)) return *converted;
  return platform::encoding::to_utf8_lossy(response.body);
}

platform::Result<std::vector<api_response::ChannelGrant>> read_grants_reply(const platform::http::Response& response) {
  using Kind = platform::Error::Kind;
  if (response.status >= 200 && response.status <= 299) {
    if (response.body_error) {
      ZLOG_ERROR(TARGET, "Failed to deserialize response: {}", response.body_error->text);
      // The kind is passed on unchanged, so the caller can still tell why reading the body failed.
      return platform::fail(response.body_error->kind, "Failed to deserialize response: " + response.body_error->text);
    }
    auto grants = api_response::decode_channel_grants(response.body);
    if (!grants) {
      ZLOG_ERROR(TARGET, "Failed to deserialize response: {}", grants.error().text);
      return platform::fail(grants.error().kind, "Failed to deserialize response: " + grants.error().text);
    }
    // Without the move the whole vector would be copied, since *grants is an lvalue.
    return std::move(*grants);
  }
  std::string text = fmt::format("Get channel grants API call failed with status {}: Response body: {}",
                                 status_line_text(response.status), body_text(response));
  ZLOG_ERROR(TARGET, "{}", text);
  return platform::fail(Kind::Refused, std::move(text));
}

boost::asio::awaitable<platform::Result<std::vector<api_response::ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  auto sent = co_await api_.get_channel_grants();
  if (sent) co_return read_grants_reply(*sent);
  auto& failure = sent.error();
  // Without a reply there is no status to judge, so this case becomes a Network error here and
  // does not reach read_grants_reply.
  if (failure.cause == parts::api::CallFailure::Cause::Unsent) {
    ZLOG_ERROR(TARGET, "Failed to send request: {}", failure.text);
    co_return platform::fail(platform::Error::Kind::Network, "Failed to send request: " + failure.text);
  }
  // Any status but 200: the reply as it came, for the reader to judge.
  platform::http::Response reply;
  // A 201 comes this way as a failure of the call, yet read_grants_reply accepts it as a success.
  // The body error must be carried along too, or a broken body would be taken for a whole one.
  reply.status = failure.status;
  reply.headers = std::move(failure.headers);
  reply.body = std::move(failure.body);
  reply.body_error = std::move(failure.body_error);
  co_return read_grants_reply(reply);
}

}  // namespace korvane::channel_manager::api
