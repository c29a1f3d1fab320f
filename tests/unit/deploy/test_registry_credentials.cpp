// Registry credential providers: the dispatcher and the three providers with
// their failure texts, the ECR token decoding, the AWS request signer against
// AWS's published Signature Version 4 test suite, and GetAuthorizationToken
// against a scripted service on loopback.
#include "parts/deploy/registry/azure.hpp"
#include "parts/deploy/registry/docker_compatible.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "parts/deploy/registry/registry.hpp"
#include "parts/deploy/registry/sigv4.hpp"

#include "platform/encoding.hpp"
#include "registry_test_support.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace korvane::parts::deploy::registry {
namespace {

using platform::encoding::Instant;

// ---------------------------------------------------------------------------
// Signature Version 4

// The test suite's key, scope and time (2015-08-30T12:36:00Z).
const sigv4::Credentials SUITE_KEY{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
// Region and service, in that order. They follow the day in the credential scope, giving
// "us-east-1/service/aws4_request".
const sigv4::Scope SUITE_SCOPE{"us-east-1", "service"};
// The signer takes the day of the scope from the first eight characters of this text, so header
// and scope cannot disagree.
constexpr const char* SUITE_DATE = "20150830T123600Z";

// 1440938160 leaves 45360 seconds after whole days, which is 12 hours and 36 minutes, hence
// "T123600Z". The 999 in the second member must leave no trace in the text.
TEST(SigV4, AmzDate) { EXPECT_EQ(sigv4::amz_date(Instant{1440938160, 999}), SUITE_DATE); }

TEST(SigV4, AwsTestSuitePostCases) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Host goes first, the extra headers next and the date last. With Content-Type as the extra one
  // the list is out of alphabetical order, so those rows also prove that the signer sorts the
  // names itself.
  auto headers = [](Headers more) {
    Headers out{{"Host", "example.amazonaws.com"}};
    out.insert(out.end(), more.begin(), more.end());
    out.emplace_back("X-Amz-Date", SUITE_DATE);
    return out;
  };
  struct Case {
    const char* name;
    sigv4::Request request;
    const char* signed_headers;
    const char* signature;
  };
  // The first two rows expect the same signature, as the case of a header name must not count. The
  // two My-Header1 rows differ only in the case of the value and expect different signatures, so
  // values must be signed as they are. The query row differs from the first only in its parameter,
  // which must therefore enter the signature.
  const Case cases[] = {
      {"post-vanilla", {"POST", "/", {}, headers({}), ""}, "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-key-case (names in any case)",
       {"POST", "/", {}, {{"HOST", "example.amazonaws.com"}, {"x-amz-DATE", SUITE_DATE}}, ""},
       "host;x-amz-date", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query", {"POST", "/", {{"Param1", "value1"}}, headers({}), ""}, "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-header-key-sort", {"POST", "/", {}, headers({{"My-Header1", "value1"}}), ""},
       "host;my-header1;x-amz-date", "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case", {"POST", "/", {}, headers({{"My-Header1", "VALUE1"}}), ""},
       "host;my-header1;x-amz-date", "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-x-www-form-urlencoded (body hashed)",
       {"POST", "/", {}, headers({{"Content-Type", "application/x-www-form-urlencoded"}}), "Param1=value1"},
       "content-type;host;x-amz-date", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-x-www-form-urlencoded-parameters",
       {"POST", "/", {}, headers({{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}}),
        "Param1=value1"},
       "content-type;host;x-amz-date", "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole header value is compared. A signature says nothing about where it went wrong; when
    // one of these rows fails, the canonical request test below helps to tell a wrong text from a
    // wrong key derivation.
    EXPECT_EQ(sigv4::authorization(SUITE_KEY, SUITE_DATE, SUITE_SCOPE, c.request),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          c.signed_headers, c.signature));
  }
}

TEST(SigV4, CanonicalRequestOfABody) {
  sigv4::Request request{"POST",
                         "/",
                         {},
                         {{"Content-Type", "application/x-www-form-urlencoded"},
                          {"Host", "example.amazonaws.com"},
                          {"X-Amz-Date", SUITE_DATE}},
                         "Param1=value1"};
  // The parts are method, path, query, headers, signed names and body hash, joined by newlines.
  // The empty line after "/" is the empty query. The one before the signed names appears because
  // each header line ends in its own newline. Header names are in lower case, and the last line is
  // the SHA-256 of the body in hex.
  EXPECT_EQ(sigv4::canonical_request(request),
            "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
            "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e");
}

// GetAuthorizationToken as the ECR provider signs it, with the suite's key.
// The expected value was computed separately from AWS's description of the
// algorithm (not a published vector).
const char* const ECR_EXAMPLE_SIGNATURE = "121343554847900b006d96c3f009c2f1721a3a06dac8bfab40857934315b4897";

// Scope and headers differ from the suite's cases: the service is "ecr" and X-Amz-Target is signed
// as well. The body is hashed byte for byte, so even a space added to the JSON would change the
// signature.
TEST(SigV4, GetAuthorizationTokenExample) {
  sigv4::Request request{"POST",
                         "/",
                         {},
                         {{"Content-Type", "application/x-amz-json-1.1"},
                          {"Host", "api.ecr.eu-west-1.amazonaws.com"},
                          {"X-Amz-Date", SUITE_DATE},
                          {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"}},
                         R"({"registryIds":["123456789012"]})"};
  EXPECT_EQ(sigv4::authorization(SUITE_KEY, SUITE_DATE, {"eu-west-1", "ecr"}, request),
            std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/ecr/aws4_request, "
                        "SignedHeaders=content-type;host;x-amz-date;x-amz-target, Signature=") +
                ECR_EXAMPLE_SIGNATURE);
}

// ---------------------------------------------------------------------------
// Providers that need no request

ExternalContainerImageSource source(std::string provider, std::optional<ExternalContainerImageCredentials> creds) {
  // The host carries a port and differs from Docker Hub, so the table can tell whether a provider
  // used the source's host or a fixed one.
  ExternalContainerImageSource s;
  s.provider = std::move(provider);
  s.registry_host = "registry.example:5000";
  s.image_reference = "registry.example:5000/team/app:1.0";
  s.credentials = std::move(creds);
  return s;
}

// The parameters are optional so that a row can pass a missing value or an empty one; the
// providers must reject both with the same "is required" text.
ExternalContainerImageCredentials user_token(std::optional<std::string> user, std::optional<std::string> token) {
  ExternalContainerImageCredentials c;
  c.username = std::move(user);
  c.access_token = std::move(token);
  return c;
}

// This fills only the client id and secret, so the record also serves to show that other providers
// do not accept these in place of a user name and token.
ExternalContainerImageCredentials azure_keys(std::optional<std::string> id, std::optional<std::string> secret) {
  ExternalContainerImageCredentials c;
  c.client_id = std::move(id);
  c.client_secret = std::move(secret);
  return c;
}

// All four parameters have the same type, so swapped arguments still compile. The order is
// account, region, key id, secret, which is also the order in which the provider is expected to
// check them.
ExternalContainerImageCredentials aws_keys(std::optional<std::string> account, std::optional<std::string> region,
                                           std::optional<std::string> key_id, std::optional<std::string> secret) {
  ExternalContainerImageCredentials c;
  c.aws_account_id = std::move(account);
  c.region = std::move(region);
  c.aws_access_key_id = std::move(key_id);
  c.aws_secret_access_key = std::move(secret);
  return c;
}

// The helper functions below fill this by position, so the order of the members must stay in step
// with them.
struct Expected {
  // Exactly one of: a failure text, no record, or a record.
  std::optional<std::string> failure;
  // This separates "success without credentials", which leads to an anonymous pull, from a row
  // that expects a record.
  bool no_record = false;
  std::optional<std::string> username, password, auth, serveraddress;
};

Expected fails(std::string text) { return {std::move(text)}; }
Expected none() { return {std::nullopt, true}; }
// Only auth is optional here, because the Azure provider returns a user name and password without
// it.
Expected record(std::string user, std::string password, std::optional<std::string> auth, std::string server) {
  return {std::nullopt, false, std::move(user), std::move(password), std::move(auth), std::move(server)};
}

// The ASSERT macros return from this helper only. A caller carries on after a failure here, so it
// must not take a good result for granted.
void expect_result(const CredentialsResult& got, const Expected& want) {
  if (want.failure) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, *want.failure);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text;
  if (want.no_record) {
    // There are two layers: the result can be ok and still hold an empty optional. That is the
    // valid answer for a registry used without credentials.
    EXPECT_FALSE(got->has_value());
    return;
  }
  ASSERT_TRUE(got->has_value());
  // The first star opens the result and the second the optional; both were checked just above.
  const auto& r = **got;
  EXPECT_EQ(r.username, want.username);
  EXPECT_EQ(r.password, want.password);
  EXPECT_EQ(r.auth, want.auth);
  EXPECT_EQ(r.serveraddress, want.serveraddress);
  // The remaining fields must stay unset, so that no provider hands over a second, competing way
  // to log in.
  EXPECT_FALSE(r.email || r.identitytoken || r.registrytoken);
}

TEST(RegistryProviders, TableOfSources) {
  const std::string hub = docker_compatible::DOCKER_HUB_INDEX;
  // A record with no field set. It must be treated as incomplete credentials, unlike a missing
  // record, which the Docker-compatible providers accept.
  const ExternalContainerImageCredentials empty;
  struct Case {
    const char* what;
    ExternalContainerImageSource source;
    Expected want;
  };
  // Rows with several faults fix the order of the checks: the first missing field is the one
  // named. For Docker Hub the source's host is ignored in favour of the index address, while
  // "custom" passes on "registry.example:5000" with its port. Provider names are matched exactly,
  // so a capital letter makes them unsupported, and the text repeats the name as it was given.
  const Case cases[] = {
      // Docker Hub and other Docker-compatible registries.
      {"hub without credentials", source("docker-hub", std::nullopt), none()},
      {"custom without credentials", source("custom", std::nullopt), none()},
      {"hub with empty credentials", source("docker-hub", empty), fails("imageSource.credentials.username is required.")},
      {"hub with an empty token", source("docker-hub", user_token("u", "")),
       fails("imageSource.credentials.accessToken is required.")},
      {"custom with an empty user name", source("custom", user_token("", "t")),
       fails("imageSource.credentials.username is required.")},
      {"hub with Azure keys only", source("docker-hub", azure_keys("id", "secret")),
       fails("imageSource.credentials.username is required.")},
      {"custom with Amazon keys only", source("custom", aws_keys("1", "eu-west-1", "AK", "SK")),
       fails("imageSource.credentials.username is required.")},
      {"hub always names Docker Hub", source("docker-hub", user_token("u", "p>?")),
       record("u", "p>?", "dTpwPj8=", hub)},
      {"custom names the registry host", source("custom", user_token("u", "t")),
       record("u", "t", "dTp0", "registry.example:5000")},
      // Azure.
      {"azure without credentials", source("azure-container-registry", std::nullopt),
       fails("imageSource.credentials is required for Azure Container Registry.")},
      {"azure with empty credentials", source("azure-container-registry", empty),
       fails("imageSource.credentials.clientId is required.")},
      {"azure with an empty secret", source("azure-container-registry", azure_keys("id", "")),
       fails("imageSource.credentials.clientSecret is required.")},
      {"azure ignores a user name and token", source("azure-container-registry", user_token("u", "t")),
       fails("imageSource.credentials.clientId is required.")},
      {"azure has no auth", source("azure-container-registry", azure_keys("id", "secret")),
       record("id", "secret", std::nullopt, "registry.example:5000")},
      // Amazon ECR, as far as no request is made.
      {"ecr without credentials", source("amazon-ecr", std::nullopt),
       fails("imageSource.credentials is required for Amazon ECR.")},
      {"ecr with empty credentials", source("amazon-ecr", empty),
       fails("imageSource.credentials.awsAccountId is required.")},
      {"ecr ignores a user name and token", source("amazon-ecr", user_token("u", "t")),
       fails("imageSource.credentials.awsAccountId is required.")},
      {"ecr: the region is checked before the key id", source("amazon-ecr", aws_keys("1", std::nullopt, std::nullopt, "S")),
       fails("imageSource.credentials.region is required.")},
      {"ecr with an empty key id", source("amazon-ecr", aws_keys("1", "eu-west-1", "", "S")),
       fails("imageSource.credentials.awsAccessKeyId is required.")},
      {"ecr without a secret", source("amazon-ecr", aws_keys("1", "eu-west-1", "AK", std::nullopt)),
       fails("imageSource.credentials.awsSecretAccessKey is required.")},
      {"ecr with a region that is no region", source("amazon-ecr", aws_keys("1", "evil.example/x", "AK", "S")),
       fails("imageSource.credentials.region is not a valid region.")},
      // Unknown providers; their credentials are not looked at.
      {"capitalised", source("Docker-Hub", user_token("u", "t")),
       fails("Unsupported external container image provider 'Docker-Hub'.")},
      {"upper case", source("AMAZON-ECR", std::nullopt),
       fails("Unsupported external container image provider 'AMAZON-ECR'.")},
      {"empty", source("", std::nullopt), fails("Unsupported external container image provider ''.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call goes through the dispatcher with no options to redirect it, so an Amazon row added
    // here must fail its checks before the request, or the test would try to reach the real
    // service.
    expect_result(test::run(external_image_credentials(c.source)), c.want);
  }
}

TEST(RegistryProviders, DockerAuthValueIsStandardBase64) {
  EXPECT_EQ(docker_auth_value("u", "p>?"), "dTpwPj8=");  // "+" and "/" stay standard
  // Two empty strings still give the joining colon, and "Og==" is that single character encoded.
  EXPECT_EQ(docker_auth_value("", ""), "Og==");
}

TEST(EcrRegion, OnlyWhatFitsInAHostName) {
  // The last entry has 32 characters, 26 letters and 6 digits, and is the longest one accepted.
  // Lower-case letters, digits and hyphens are allowed.
  for (const char* good : {"eu-west-1", "us-gov-west-1", "a", "cn-north-1", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(ecr::is_valid_region(good)) << good;
  }
  // The region is put into the host name of the endpoint, so a dot, slash, "@" or colon could turn
  // the request to another host. The last entry is the 32-character one with one more digit, so 33
  // is too long.
  for (const char* bad : {"", "EU-WEST-1", "eu_west_1", "eu.west", "a/b", "x@evil", "eu-west-1 ", "127.0.0.1:80",
                          "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(ecr::is_valid_region(bad)) << bad;
  }
  // The placeholder is replaced wherever it stands, in the host or in the path. For the cn-
  // regions an amazonaws.com host also gets ".cn", which must go before a port: ".com:443/"
  // becomes ".com.cn:443/". A host outside that domain keeps its name even for such a region.
  struct Case {
    const char* endpoint;
    const char* region;
    const char* url;
  } cases[] = {
      {"https://api.ecr.{region}.amazonaws.com", "eu-west-1", "https://api.ecr.eu-west-1.amazonaws.com"},
      {"https://api.ecr.{region}.amazonaws.com", "cn-north-1", "https://api.ecr.cn-north-1.amazonaws.com.cn"},
      {"https://api.ecr.{region}.amazonaws.com", "cn-northwest-1", "https://api.ecr.cn-northwest-1.amazonaws.com.cn"},
      {"https://api.ecr.{region}.amazonaws.com:443/", "cn-north-1", "https://api.ecr.cn-north-1.amazonaws.com.cn:443/"},
      {"https://127.0.0.1:18443/ecr/{region}/", "cn-north-1", "https://127.0.0.1:18443/ecr/cn-north-1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ecr::endpoint_for_region(c.endpoint, c.region), c.url) << c.region;
  EXPECT_EQ(ecr::endpoint_for_region("https://127.0.0.1:18443/ecr/{region}/", "x"), "https://127.0.0.1:18443/ecr/x/");
}

// The token must be strict Base64, then valid UTF-8, then hold a colon with text on both sides.
// The split is at the first colon, so "AWS:pass:with:colons" gives the user "AWS" and the password
// "pass:with:colons". Each stage has its own failure text.
TEST(EcrToken, Decoding) {
  struct Case {
    const char* token;
    std::optional<std::pair<std::string, std::string>> parts;
    // This is read only when parts is empty, so rows that succeed can leave it null.
    const char* failure = nullptr;
  } cases[] = {
      {"QVdTOnBhc3M6d2l0aDpjb2xvbnM=", std::pair<std::string, std::string>{"AWS", "pass:with:colons"}},
      {"dXNlcjpwYSBzcw==", std::pair<std::string, std::string>{"user", "pa ss"}},
      {"QVdTOg==", std::nullopt, "Amazon ECR authorization token included an empty username or password."},
      {"OnB3", std::nullopt, "Amazon ECR authorization token included an empty username or password."},
      {"bm9jb2xvbg==", std::nullopt, "Amazon ECR authorization token was not in username:password format."},
      {"QVdTOv8=", std::nullopt, "Amazon ECR authorization token was not valid UTF-8."},
      {"not base64!", std::nullopt, "Amazon ECR returned an invalid authorization token."},
      {"QVdTOg", std::nullopt, "Amazon ECR returned an invalid authorization token."},  // padding missing
      {"QVdTOg-_", std::nullopt, "Amazon ECR returned an invalid authorization token."},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = ecr::decode_authorization_token(c.token);
    if (c.parts) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, *c.parts);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.failure);
    }
  }
}

// These two repeat the values in SUITE_KEY, which lets the test below compute the expected
// signature with that constant.
const char* const KEY_ID = "AKIDEXAMPLE";
const char* const SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

ExternalContainerImageSource ecr_source() {
  auto s = source("amazon-ecr", aws_keys("123456789012", "eu-west-1", KEY_ID, SECRET));
  // The host replaces the one set by source(). The record must return it unchanged as its server
  // address.
  s.registry_host = "123456789012.dkr.ecr.eu-west-1.amazonaws.com";
  return s;
}

ecr::EcrOptions options_for(const test::ScriptedService& service) {
  ecr::EcrOptions o;
  // The endpoint still contains the region placeholder; the provider fills it in, which is why the
  // request path below contains "eu-west-1".
  o.endpoint = service.endpoint();
  o.time_limit = std::chrono::seconds(5);
  // A fixed clock makes the signature repeatable. This is the instant that amz_date turns into
  // SUITE_DATE.
  o.now = Instant{1440938160, 0};
  return o;
}

std::string token_reply(const std::string& token) {
  // The braces matter: nlohmann reads a list of pairs that start with a string as an object and
  // other lists as arrays. This gives an array of two objects, and the second holds a different
  // token so that using the wrong entry would be noticed.
  return nlohmann::json{{"authorizationData",
                         {{{"authorizationToken", token},
                           {"expiresAt", 1.7e9},
                           {"proxyEndpoint", "https://123456789012.dkr.ecr.eu-west-1.amazonaws.com"}},
                          {{"authorizationToken", "b3RoZXI6b25l"}}}}}
      .dump();
}

TEST(EcrCredentials, SignedRequestAndTheFirstToken) {
  test::ScriptedService service({200, token_reply(platform::encoding::base64_encode("AWS:pass:with:colons"))});
  auto got = test::run(ecr::credentials(ecr_source(), options_for(service)));
  expect_result(got, record("AWS", "pass:with:colons", platform::encoding::base64_encode("AWS:pass:with:colons"),
                            "123456789012.dkr.ecr.eu-west-1.amazonaws.com"));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.starts_with("POST /ecr/eu-west-1/ HTTP/1.1\r\n")) << r;
  // A line is matched together with the line breaks on both sides, so a header with a longer name
  // or a longer value does not count as found.
  auto has = [&](const std::string& line) { return r.find("\r\n" + line + "\r\n") != std::string::npos; };
  EXPECT_TRUE(has("Content-Type: application/x-amz-json-1.1")) << r;
  EXPECT_TRUE(has("X-Amz-Target: AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken")) << r;
  EXPECT_TRUE(has("X-Amz-Date: 20150830T123600Z")) << r;
  // The body must follow the blank line directly and end the request, in exactly the compact form
  // that is signed below.
  EXPECT_TRUE(r.ends_with("\r\n\r\n{\"registryIds\":[\"123456789012\"]}")) << r;
  // The signature covers the Host header as sent, the service's path and the body.
  auto host = r.substr(r.find("Host: ") + 6);
  host = host.substr(0, host.find("\r\n"));
  sigv4::Request signed_part{"POST",
                             "/ecr/eu-west-1/",
                             {},
                             {{"Content-Type", "application/x-amz-json-1.1"},
                              {"Host", host},
                              {"X-Amz-Date", SUITE_DATE},
                              {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"}},
                             R"({"registryIds":["123456789012"]})"};
  // The signature is computed again from what arrived. A match shows that host, path, date, target
  // and body were sent just as they were signed; a header changed after signing would fail here.
  EXPECT_TRUE(has("Authorization: " + sigv4::authorization(SUITE_KEY, SUITE_DATE, {"eu-west-1", "ecr"}, signed_part)))
      << r;
  // The secret may only serve as key material for the signature, so it must not appear anywhere in
  // the request text.
  EXPECT_EQ(r.find(SECRET), std::string::npos);
}

// A refusal is reported with its status, the error type cut to the part after "#", and the
// message. If the message repeats the key id or the secret, each is replaced by "***". An answer
// of 200 that cannot be used gets a text for the stage that failed. In the "no token" row the
// second entry does hold a token, but the provider must not move on to it.
TEST(EcrCredentials, AnswersThatFail) {
  using Kind = platform::Error::Kind;
  struct Case {
    const char* what;
    test::ScriptedService::Reply reply;
    const char* failure;
    // The default suits the rows that answer 200, so only the two refusals have to name a kind.
    Kind kind = Kind::Invalid;  // a refusal is told apart from an answer that makes no sense
  } cases[] = {
      {"refused", {400, R"({"__type":"com.amazon.coral.service#UnrecognizedClientException","message":"The security token included in the request is invalid."})"},
       "Could not authenticate with Amazon ECR: the service answered with status 400: UnrecognizedClientException - "
       "The security token included in the request is invalid.", Kind::Refused},
      {"a refusal that echoes the key", {403, fmt::format(R"({{"message":"bad {} and {}"}})", KEY_ID, SECRET)},
       "Could not authenticate with Amazon ECR: the service answered with status 403: bad *** and ***",
       Kind::Refused},
      {"no data", {200, "{}"}, "Amazon ECR did not return authorization data."},
      {"null data", {200, R"({"authorizationData":null})"}, "Amazon ECR did not return authorization data."},
      {"empty data", {200, R"({"authorizationData":[]})"}, "Amazon ECR did not return authorization data."},
      {"no token", {200, R"({"authorizationData":[{"proxyEndpoint":"x"},{"authorizationToken":"QTpC"}]})"},
       "Amazon ECR authorization data did not include a token."},
      {"token not Base64", {200, token_reply("%%%")}, "Amazon ECR returned an invalid authorization token."},
      {"token ends in a colon", {200, token_reply("QVdTOg==")},
       "Amazon ECR authorization token included an empty username or password."},
      {"not JSON", {200, "<html>"}, "Could not authenticate with Amazon ECR: the service's answer could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own service, so the request count below belongs to that row alone.
    test::ScriptedService service(c.reply);
    auto got = test::run(ecr::credentials(ecr_source(), options_for(service)));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.failure);
    EXPECT_EQ(got.error().kind, c.kind);
    // Exactly one request also means that a failed answer is not tried again.
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST(EcrCredentials, NoRequestWithoutEveryKeyOrWithABadRegion) {
  // The service would answer with status 200, so only the provider's own checks can keep these
  // calls from going out.
  test::ScriptedService service({200, token_reply("QTpC")});
  auto bad_region = ecr_source();
  // The dot and the colon both break the region rule, and the other keys are still present, so the
  // region alone must stop the call.
  bad_region.credentials->region = "evil.example:1";
  auto no_secret = ecr_source();
  no_secret.credentials->aws_secret_access_key.reset();
  for (const auto& s : {bad_region, no_secret}) {
    auto got = test::run(ecr::credentials(s, options_for(service)));
    EXPECT_FALSE(got.ok());
  }
  // Checked once after the loop, so it covers both sources. A failed result alone would not show
  // whether the signed request had already been sent.
  EXPECT_TRUE(service.requests().empty());
}

TEST(EcrCredentials, UnreachableServiceFailsWithoutSecrets) {
  ecr::EcrOptions o;
  // Nothing is expected to listen on this port, so the connection fails at once, and the time
  // limit only bounds the wait if it does not.
  o.endpoint = "http://127.0.0.1:1/ecr/{region}/";
  o.time_limit = std::chrono::seconds(5);
  auto got = test::run(ecr::credentials(ecr_source(), o));
  ASSERT_FALSE(got.ok());
  // Only the opening words are compared, because the rest describes the network error and can
  // differ between systems.
  EXPECT_TRUE(got.error().text.starts_with("Could not authenticate with Amazon ECR: ")) << got.error().text;
  EXPECT_EQ(got.error().text.find(SECRET), std::string::npos);
  // Network keeps a service that could not be reached apart from one that refused the keys
  // (Refused) or sent an unusable answer (Invalid).
  EXPECT_EQ(got.error().kind, platform::Error::Kind::Network);
}

}  // namespace
}  // namespace korvane::parts::deploy::registry
