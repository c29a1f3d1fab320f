/*
 * Obtains a registry user name and password from Amazon ECR. The manifest's values are checked, a
 * signed request is built and sent, the first token is picked out of the JSON answer, and the
 * decoded token is split at its colon. A step that fails ends the sequence, and its error becomes
 * the result. Only the sending step touches the network, so bad manifest values are reported
 * without a call. Error text from a failed call is masked before it enters a message.
 */
#include "parts/deploy/registry/ecr.hpp"

#include "parts/deploy/registry/sigv4.hpp"
#include "platform/endpoints.hpp"
#include "platform/http_client.hpp"
#include "platform/net.hpp"
#include "platform/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvane::parts::deploy::registry::ecr {

namespace {

using nlohmann::json;

constexpr const char* SERVICE = "ecr";
constexpr const char* OPERATION = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
// Used in both the signed header list and the sent one; the two values must agree or the signature
// does not match.
constexpr const char* CONTENT_TYPE = "application/x-amz-json-1.1";
constexpr std::size_t REPLY_LIMIT = 1024 * 1024;
constexpr std::size_t DESCRIPTION_LIMIT = 300;

using Kind = platform::Error::Kind;

// Credentials the manifest lacks or gives wrongly, or an answer from the
// service that is not what it should be.
platform::Err<platform::Error> failure(std::string text) { return platform::fail(Kind::Invalid, std::move(text)); }

// A description of the call's failure with no credential value in it, even if
// the service (or anything between) echoed one.
std::string scrubbed(std::string text, const sigv4::Credentials& creds) {
  for (const std::string* secret : {&creds.secret_access_key, &creds.access_key_id}) {
    // An empty needle matches at every position, so the loop below would insert masks without end.
    if (secret->empty()) continue;
    // Searching on from `at + 3` skips the mask just written; a key consisting of "*" would
    // otherwise match inside it forever.
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  // The cut follows the masking: cutting first could leave the front part of a key at the
  // boundary, where it no longer matches. It may also split a UTF-8 character, so the conversion
  // comes last.
  if (text.size() > DESCRIPTION_LIMIT) text = text.substr(0, DESCRIPTION_LIMIT) + "...";
  return platform::encoding::to_utf8_lossy(text);
}

// AWS's JSON protocols explain a refusal as {"__type": "...#Name", "message": "..."}.
std::string describe_refusal(unsigned status, const std::string& body) {
  // A body that is not JSON leaves a null value here, and the description then holds the status
  // alone.
  auto parsed = platform::json::parse_lenient(body);
  json reply = parsed ? std::move(*parsed) : json();
  std::string type, message;
  if (reply.is_object()) {
    if (auto t = reply.find("__type"); t != reply.end() && t->is_string()) type = t->get<std::string>();
    for (const char* key : {"message", "Message"}) {
      if (auto m = reply.find(key); m != reply.end() && m->is_string()) {
        message = m->get<std::string>();
        break;
      }
    }
  }
  if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  std::string out = fmt::format("the service answered with status {}", status);
  if (!type.empty()) out += ": " + type;
  // With both parts the text reads "... status 400: Denied - reason"; without a type it is "...
  // status 400: reason".
  if (!message.empty()) out += (type.empty() ? ": " : " - ") + message;
  return out;
}

// The deployment's AWS account, region and key pair, checked in the order
// the record names them.
struct Given {
  std::string account;
  std::string region;
  sigv4::Credentials creds;
};

// The region's format is tested after all four values are known to be present, so a malformed
// region together with a missing secret key reports the secret key.
platform::Result<Given> read_given(const ExternalContainerImageSource& source) {
  if (!source.credentials) return failure("imageSource.credentials is required for Amazon ECR.");
  const auto& given = *source.credentials;
  auto account = require_string(given.aws_account_id, "imageSource.credentials.awsAccountId");
  if (!account) return platform::Err{std::move(account.error())};
  auto region = require_string(given.region, "imageSource.credentials.region");
  if (!region) return platform::Err{std::move(region.error())};
  auto key_id = require_string(given.aws_access_key_id, "imageSource.credentials.awsAccessKeyId");
  if (!key_id) return platform::Err{std::move(key_id.error())};
  auto secret = require_string(given.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey");
  if (!secret) return platform::Err{std::move(secret.error())};
  // The region becomes part of the service's host name.
  if (!is_valid_region(*region)) return failure("imageSource.credentials.region is not a valid region.");
  return Given{std::move(*account), std::move(*region), sigv4::Credentials{std::move(*key_id), std::move(*secret)}};
}

// The GetAuthorizationToken call for the account, signed for its region.
platform::Result<platform::http::Request> signed_request(const Given& given, const EcrOptions& options) {
  std::string url = endpoint_for_region(options.endpoint, given.region);
  auto parts = platform::net::split_url(url);
  if (!parts) {
    return failure(
        fmt::format("Could not authenticate with Amazon ECR: the endpoint is unusable: {}", parts.error().text));
  }
  json body_json = {{"registryIds", json::array({given.account})}};
  // The same serialized bytes are hashed and sent. The `replace` handler substitutes U+FFFD for
  // invalid UTF-8 in the account id, where the default handler would throw.
  std::string body = body_json.dump(-1, ' ', false, json::error_handler_t::replace);
  // One timestamp serves the header, the credential scope and the signature; reading the clock
  // again for one of them could make them disagree.
  std::string date = sigv4::amz_date(options.now ? *options.now : platform::encoding::now_utc());

  sigv4::Request to_sign;
  to_sign.method = "POST";
  to_sign.path = parts->target.substr(0, parts->target.find('?'));
  // Host is signed here but is absent from the request's own headers below, so the Host that goes
  // out on the wire has to equal `authority` for the signature to hold.
  to_sign.headers = {{"Content-Type", CONTENT_TYPE},
                     {"Host", parts->authority},
                     {"X-Amz-Date", date},
                     {"X-Amz-Target", OPERATION}};
  to_sign.body = body;
  const sigv4::Scope scope{given.region, SERVICE};

  platform::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", CONTENT_TYPE},
                     {"X-Amz-Date", date},
                     {"X-Amz-Target", OPERATION},
                     {"Authorization", sigv4::authorization(given.creds, date, scope, to_sign)}};
  request.body = std::move(body);
  return request;
}

// The body of a 200 answer; any other outcome as the failure to report.
boost::asio::awaitable<platform::Result<std::string>> call(platform::http::Request request,
                                                           const sigv4::Credentials& creds,
                                                           const EcrOptions& options) {
  platform::http::Options limits;
  limits.connect_timeout = options.time_limit;
  limits.total_timeout = options.time_limit;
  limits.body_limit = REPLY_LIMIT;

  auto reply = co_await platform::http::send(std::move(request), limits);
  if (!reply) {
    co_return platform::fail(
        Kind::Network, fmt::format("Could not authenticate with Amazon ECR: {}", scrubbed(reply.error().text, creds)));
  }
  // Tested before the status, so a 403 whose body broke off counts as Network and not as Refused.
  if (reply->body_error) {
    co_return platform::fail(Kind::Network, fmt::format("Could not authenticate with Amazon ECR: {}",
                                                        scrubbed(reply->body_error->text, creds)));
  }
  if (reply->status != 200) {
    co_return platform::fail(Kind::Refused, fmt::format("Could not authenticate with Amazon ECR: {}",
                                                        scrubbed(describe_refusal(reply->status, reply->body), creds)));
  }
  co_return std::move(reply->body);
}

// The first authorization token of the answer, still encoded.
platform::Result<std::string> token_from_answer(const std::string& body) {
  auto parsed = platform::json::parse_lenient(body);
  json answer = parsed ? std::move(*parsed) : json();
  const std::string unreadable = "Could not authenticate with Amazon ECR: the service's answer could not be read";
  if (!answer.is_object()) return failure(unreadable);
  auto data = answer.find("authorizationData");
  // An absent, null or empty list means the service gave no data; a value of the wrong type means
  // the answer is unreadable. An absent or mistyped token is told apart the same way below.
  if (data == answer.end() || data->is_null()) return failure("Amazon ECR did not return authorization data.");
  if (!data->is_array()) return failure(unreadable);
  if (data->empty()) return failure("Amazon ECR did not return authorization data.");
  // One account was requested, so later entries are ignored.
  const auto& first = data->front();
  if (!first.is_object()) return failure(unreadable);
  auto token = first.find("authorizationToken");
  if (token == first.end() || token->is_null()) return failure("Amazon ECR authorization data did not include a token.");
  if (!token->is_string()) return failure(unreadable);
  return token->get<std::string>();
}

}  // namespace

EcrOptions default_options() {
  EcrOptions options;
  options.endpoint = platform::endpoints::ECR_ENDPOINT;
  return options;
}

bool is_valid_region(std::string_view region) {
  // `all_of` holds for an empty range, so emptiness needs its own test. Dots, slashes and colons
  // are rejected, so a region cannot add a host label or end the host name early.
  return !region.empty() && region.size() <= 32 && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string endpoint_for_region(std::string_view endpoint, std::string_view region) {
  constexpr std::string_view placeholder = "{region}";
  std::string out;
  // Only the unread rest of `endpoint` is searched, not the text already written. On the last
  // round `at` is npos, and `substr` takes all that remains.
  for (;;) {
    auto at = endpoint.find(placeholder);
    out.append(endpoint.substr(0, at));
    if (at == std::string_view::npos) break;
    out.append(region);
    endpoint.remove_prefix(at + placeholder.size());
  }
  if (!region.starts_with("cn-")) return out;
  constexpr std::string_view global_suffix = ".amazonaws.com";
  auto host_start = out.find("//");
  host_start = host_start == std::string::npos ? 0 : host_start + 2;
  auto host_end = out.find_first_of(":/?#", host_start);
  if (host_end == std::string::npos) host_end = out.size();
  std::string_view host = std::string_view(out).substr(host_start, host_end - host_start);
  // A host that already ends in ".amazonaws.com.cn" does not match, so it gains no second ".cn".
  // `host` views `out` and must not be read after the insert.
  if (host.ends_with(global_suffix)) out.insert(host_end, ".cn");
  return out;
}

platform::Result<std::pair<std::string, std::string>> decode_authorization_token(
    std::string_view token) {
  auto bytes = platform::encoding::base64_decode(token);
  if (!bytes) return failure("Amazon ECR returned an invalid authorization token.");
  if (!platform::encoding::is_valid_utf8(*bytes)) return failure("Amazon ECR authorization token was not valid UTF-8.");
  auto colon = bytes->find(':');
  if (colon == std::string::npos) {
    return failure("Amazon ECR authorization token was not in username:password format.");
  }
  // The first colon separates, so a password may hold more: "AWS:a:b" gives "AWS" and "a:b".
  std::string username = bytes->substr(0, colon);
  std::string password = bytes->substr(colon + 1);
  if (username.empty() || password.empty()) {
    return failure("Amazon ECR authorization token included an empty username or password.");
  }
  return std::pair{std::move(username), std::move(password)};
}

boost::asio::awaitable<CredentialsResult> credentials(const ExternalContainerImageSource& source) {
  EcrOptions options = default_options();
  co_return co_await credentials(source, std::move(options));
}

// `source` is held by reference across the network wait, so the caller must keep it alive until
// the coroutine finishes; `options` is owned by the coroutine.
boost::asio::awaitable<CredentialsResult> credentials(const ExternalContainerImageSource& source,
                                                      EcrOptions options) {
  auto given = read_given(source);
  if (!given) co_return platform::Err{std::move(given.error())};
  auto request = signed_request(*given, options);
  if (!request) co_return platform::Err{std::move(request.error())};
  auto body = co_await call(std::move(*request), given->creds, options);
  if (!body) co_return platform::Err{std::move(body.error())};
  auto token = token_from_answer(*body);
  if (!token) co_return platform::Err{std::move(token.error())};
  auto decoded = decode_authorization_token(*token);
  if (!decoded) co_return platform::Err{std::move(decoded.error())};

  RegistryCredentials record;
  // Encoded again from the decoded pair, and before the moves that give it up.
  record.auth = docker_auth_value(decoded->first, decoded->second);
  record.username = std::move(decoded->first);
  record.password = std::move(decoded->second);
  record.serveraddress = source.registry_host;
  co_return std::optional<RegistryCredentials>(std::move(record));
}

}  // namespace korvane::parts::deploy::registry::ecr
