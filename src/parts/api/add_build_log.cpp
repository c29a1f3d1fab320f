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
// A reply that is not a 200, as the rejection records give it.
struct Rejection {
  unsigned status = 0;
  std::string body;
};

// POSTs `body` through the one cloud call with a fresh configuration. The
// outer error: the request was not sent; the inner one: it was rejected.
boost::asio::awaitable<Result<std::optional<Rejection>>> post(std::string_view what, std::string body) {
  AgentApi api(config::AgentConfig::new_());
  auto sent = co_await api.post_build_call(what, std::move(body));
  if (sent) co_return std::optional<Rejection>{};
  auto& failure = sent.error();
  if (failure.cause == CallFailure::Cause::Unsent) {
    co_return platform::fail(platform::Error::Kind::Network, std::move(failure.text));
  }
  std::string text = failure.body_error ? "(unreadable body: " + failure.body_error->text + ")"
                                        : platform::encoding::to_utf8_lossy(failure.body);
  co_return std::optional<Rejection>{Rejection{failure.status, std::move(text)}};
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct StatusCall {
  const char* path;
  const char* accepted;
  const char* rejected;  // status, body
};

constexpr StatusCall FAILED{"set-status/failed",
                            "Informed cloud of build deployment failure.",
                            "Could not inform cloud of build deployment failure; {}, {}."};
constexpr StatusCall COMPLETED{"set-status/completed",
                               "Informed cloud of build deployment completion.",
                               "Could not inform cloud of build deployment completion; {}, {}."};

boost::asio::awaitable<Status<>> change_status(const StatusCall& call, const std::string& build_id) {
  nlohmann::ordered_json body;
  body["buildId"] = build_id;
  auto sent = co_await post(call.path, dump(body));
  if (!sent) co_return platform::Err{std::move(sent.error())};
  if (!*sent) {
    ZLOG_INFO(TARGET, "{}", call.accepted);
  } else {
    ZLOG_ERROR(TARGET, fmt::runtime(call.rejected), (*sent)->status, (*sent)->body);
  }
  co_return platform::Unit{};
}

}  // namespace

boost::asio::awaitable<Status<>> add_log_to_build_deployment(const std::string& build_id,
                                                             const std::string& message, bool is_error) {
  nlohmann::ordered_json body;
  body["buildId"] = build_id;
  body["buildLogType"] = is_error ? "error" : "info";
  body["message"] = "[Agent] " + message;
  auto sent = co_await post("add-log", dump(body));
  if (!sent) co_return platform::Err{std::move(sent.error())};
  if (*sent) {
    ZLOG_ERROR(TARGET, "Could not inform cloud of build log message; {}, {}: {}", (*sent)->status, (*sent)->body,
               message);
    co_return platform::Unit{};
  }
  ZLOG_INFO(TARGET, "Informed cloud of build log message: {}", message);
  // The line itself was delivered: that is what this call reports.
  if (is_error) (void)co_await mark_build_deployment_as_failed(build_id);
  co_return platform::Unit{};
}

boost::asio::awaitable<Status<>> mark_build_deployment_as_failed(const std::string& build_id) {
  co_return co_await change_status(FAILED, build_id);
}

boost::asio::awaitable<Status<>> mark_build_deployment_as_completed(const std::string& build_id) {
  co_return co_await change_status(COMPLETED, build_id);
}

}  // namespace korvane::parts::api::add_build_log
