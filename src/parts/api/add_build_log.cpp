#include "parts/api/add_build_log.hpp"

#include "parts/api/api.hpp"
#include "parts/config.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/logging.hpp"

#include <nlohmann/json.hpp>

namespace korvane::parts::api::add_build_log {

namespace {

constexpr logging::Target TARGET{"korvane::parts::api::add_build_log"};
// A deployment awaits every line inside the command link's reader: a cloud
// that accepts the connection and then says nothing must not hold it for ever.
constexpr auto BUILD_CALL_TIME_LIMIT = std::chrono::seconds(60);

using platform::http::Error;
using platform::http::Response;

// POSTs `body` with the authenticated headers of a fresh configuration.
boost::asio::awaitable<Result<Response, Error>> post(const char* path, std::string body) {
  platform::http::Request request;
  request.method = "POST";
  request.url = std::string(platform::endpoints::API_ORIGIN) + path;
  request.headers = authenticated_headers(config::AgentConfig::new_());
  request.body = std::move(body);
  auto options = cloud_call_options();
  options.total_timeout = BUILD_CALL_TIME_LIMIT;
  co_return co_await platform::http::send(std::move(request), options);
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The body of a rejected reply as text; an unreadable one says so.
std::string body_text(const Response& response) {
  if (response.body_error) return "(unreadable body: " + response.body_error->text + ")";
  return platform::encoding::to_utf8_lossy(response.body);
}

struct StatusCall {
  const char* path;
  const char* accepted;
  const char* rejected;  // status, body
};

constexpr StatusCall FAILED{"/agent/authenticated/builds/set-status/failed",
                            "Informed cloud of build deployment failure.",
                            "Could not inform cloud of build deployment failure; {}, {}."};
constexpr StatusCall COMPLETED{"/agent/authenticated/builds/set-status/completed",
                               "Informed cloud of build deployment completion.",
                               "Could not inform cloud of build deployment completion; {}, {}."};

boost::asio::awaitable<Status<Error>> change_status(const StatusCall& call, const std::string& build_id) {
  nlohmann::ordered_json body;
  body["buildId"] = build_id;
  auto sent = co_await post(call.path, dump(body));
  if (!sent) co_return platform::Err{sent.error()};
  if (sent->status == 200) {
    ZLOG_INFO(TARGET, "{}", call.accepted);
  } else {
    ZLOG_ERROR(TARGET, fmt::runtime(call.rejected), sent->status, body_text(*sent));
  }
  co_return platform::Unit{};
}

}  // namespace

boost::asio::awaitable<Status<Error>> add_log_to_build_deployment(const std::string& build_id,
                                                                  const std::string& message, bool is_error) {
  nlohmann::ordered_json body;
  body["buildId"] = build_id;
  body["buildLogType"] = is_error ? "error" : "info";
  body["message"] = "[Agent] " + message;
  auto sent = co_await post("/agent/authenticated/builds/add-log", dump(body));
  if (!sent) co_return platform::Err{sent.error()};
  if (sent->status != 200) {
    ZLOG_ERROR(TARGET, "Could not inform cloud of build log message; {}, {}: {}", sent->status, body_text(*sent),
               message);
    co_return platform::Unit{};
  }
  ZLOG_INFO(TARGET, "Informed cloud of build log message: {}", message);
  if (is_error) co_await mark_build_deployment_as_failed(build_id);
  co_return platform::Unit{};
}

boost::asio::awaitable<Status<Error>> mark_build_deployment_as_failed(const std::string& build_id) {
  co_return co_await change_status(FAILED, build_id);
}

boost::asio::awaitable<Status<Error>> mark_build_deployment_as_completed(const std::string& build_id) {
  co_return co_await change_status(COMPLETED, build_id);
}

}  // namespace korvane::parts::api::add_build_log
