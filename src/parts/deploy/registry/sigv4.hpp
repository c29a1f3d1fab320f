#pragma once
// AWS Signature Version 4 for requests with a body in the header
// ("Authorization") form, over OpenSSL's HMAC-SHA256 and SHA-256.
#include "platform/encoding.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::parts::deploy::registry::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

struct Scope {
  std::string region;
  std::string service;
};

struct Request {
  std::string method;
  std::string path = "/";  // already URI-encoded
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  // Every header to sign, "host" and "x-amz-date" included, as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "20150830T123600Z", the form of "X-Amz-Date".
std::string amz_date(const platform::encoding::Instant& t);

std::string canonical_request(const Request& request);
// The signed header names: lower case, sorted, joined by ";".
std::string signed_headers(const Request& request);
std::string string_to_sign(std::string_view amz_date, const Scope& scope, std::string_view canonical);
// The signature in lower-case hexadecimal.
std::string signature(const Credentials& creds, std::string_view amz_date, const Scope& scope,
                      std::string_view string_to_sign);
// The "Authorization" value.
std::string authorization(const Credentials& creds, std::string_view amz_date, const Scope& scope,
                          const Request& request);

}  // namespace korvane::parts::deploy::registry::sigv4
