/*
 * Computes the "Authorization" header value for an AWS request. The request is first written as
 * one canonical text, the hash of that text goes into a string to sign, and a key derived from the
 * secret, date, region and service signs that string. The list of signed names and the canonical
 * header lines come from the same normalized map, so they agree with each other. The functions
 * keep no state, and the same timestamp and scope must be used throughout.
 */
#include "parts/deploy/registry/sigv4.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <stdexcept>

namespace korvane::parts::deploy::registry::sigv4 {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // A failed HMAC throws instead of returning, since an all-zero digest would flow on as a wrong
  // signature.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

// The view points into `d`, so the digest must outlive it.
std::string_view as_text(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::string hex(const Digest& d) {
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// RFC 3986 unreserved characters stay; every other byte is %XX in capitals.
std::string uri_encode(std::string_view s) {
  std::string out;
  // "a b/c" becomes "a%20b%2Fc"; the slash is encoded too, so this does not suit a whole path.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Leading and trailing blanks go; runs of blanks inside become one.
std::string trim_all(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written once the next visible character arrives, which drops trailing ones: " a
    // \t b " gives "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Header names in order, each with its values joined by "," in the order sent.
std::map<std::string, std::string> canonical_headers(const Request& request) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : request.headers) {
    // The map sorts by lower-case name; "X-A: 1" and "x-a: 2" become one entry, "1,2".
    auto [it, fresh] = out.try_emplace(platform::ascii_lower(name), trim_all(value));
    if (!fresh) it->second += "," + trim_all(value);
  }
  return out;
}

}  // namespace

std::string amz_date(const platform::encoding::Instant& t) {
  // "2015-08-30T12:36:00Z" without its separators.
  std::string text = platform::encoding::format_rfc3339_seconds(t.seconds);
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

std::string signed_headers(const Request& request) {
  std::string out;
  for (const auto& [name, value] : canonical_headers(request)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string canonical_request(const Request& request) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : request.query) query.emplace_back(uri_encode(k), uri_encode(v));
  // Sorted after encoding, as the signing scheme orders the encoded bytes; equal names are ordered
  // by value.
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [k, v] : query) {
    if (!query_text.empty()) query_text += '&';
    query_text += k + "=" + v;
  }
  std::string headers_text;
  for (const auto& [name, value] : canonical_headers(request)) headers_text += name + ":" + value + "\n";
  // `headers_text` ends in a newline and the format adds another, which gives the empty line the
  // scheme requires before the signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path, query_text, headers_text,
                     signed_headers(request), platform::encoding::sha256_hex(request.body));
}

std::string string_to_sign(std::string_view amz_date, const Scope& scope, std::string_view canonical) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date, amz_date.substr(0, 8),
                     scope.region, scope.service, platform::encoding::sha256_hex(canonical));
}

std::string signature(const Credentials& creds, std::string_view amz_date, const Scope& scope,
                      std::string_view string_to_sign) {
  // Each HMAC result keys the next, so the final key fits one day, region and service; these must
  // equal the scope in the string to sign.
  auto date_key = hmac_sha256("AWS4" + creds.secret_access_key, amz_date.substr(0, 8));
  auto region_key = hmac_sha256(as_text(date_key), scope.region);
  auto service_key = hmac_sha256(as_text(region_key), scope.service);
  auto signing_key = hmac_sha256(as_text(service_key), "aws4_request");
  return hex(hmac_sha256(as_text(signing_key), string_to_sign));
}

std::string authorization(const Credentials& creds, std::string_view amz_date, const Scope& scope,
                          const Request& request) {
  auto to_sign = string_to_sign(amz_date, scope, canonical_request(request));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
                     creds.access_key_id, amz_date.substr(0, 8), scope.region, scope.service,
                     signed_headers(request), signature(creds, amz_date, scope, to_sign));
}

}  // namespace korvane::parts::deploy::registry::sigv4
