// The ECR authorization token: a token that decodes is the strict base64 of
// "user:password", and credentials encoded as the service does decode back to
// themselves. The first byte picks the direction.
#include "check.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "platform/encoding.hpp"

namespace {

namespace ecr = korvane::parts::deploy::registry::ecr;
namespace enc = korvane::platform::encoding;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto text = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    auto decoded = ecr::decode_authorization_token(text);
    if (!decoded) return 0;
    const auto& [user, password] = *decoded;
    FUZZ_CHECK(!user.empty() && !password.empty() && user.find(':') == std::string::npos);
    FUZZ_CHECK(enc::is_valid_utf8(user) && enc::is_valid_utf8(password));
    FUZZ_CHECK(enc::base64_encode(user + ":" + password) == text);
    return 0;
  }
  // "user:password" from the bytes: the user ends at the first colon.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string user(text.substr(0, colon)), password(text.substr(colon + 1));
  auto decoded = ecr::decode_authorization_token(enc::base64_encode(text));
  bool valid = !user.empty() && !password.empty() && enc::is_valid_utf8(text);
  FUZZ_CHECK(decoded.ok() == valid);
  if (decoded) FUZZ_CHECK(decoded->first == user && decoded->second == password);
  return 0;
}
