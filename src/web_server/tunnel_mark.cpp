/*
 * Adds a per-process secret header to requests aimed at this process's own web server, and
 * recognises that header when it comes back in. set_own_port has to run first: until a port is
 * stored, mark_if_own_server strips the header but adds none. The sending and checking sides share
 * only the port and the lazily made secret.
 */
#include "web_server/tunnel_mark.hpp"
#include "platform/text.hpp"

#include "platform/encoding.hpp"
#include "platform/net.hpp"
#include "web_server/web_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace korvane::web_server {

namespace {

// 0 means the server is not listening yet.
std::atomic<std::uint16_t> OWN_PORT{0};

const std::string& secret() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers get the
  // same value.
  static const std::string value = platform::encoding::random_alphanumeric(43);
  return value;
}

bool is_interface_address(const boost::asio::ip::address& addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && addr.is_v4()) {
      auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // ifaddrs holds the address in network byte order while to_uint() gives host order, hence
      // ntohl.
      found = ntohl(in->sin_addr.s_addr) == addr.to_v4().to_uint();
    } else if (i->ifa_addr->sa_family == AF_INET6 && addr.is_v6()) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      auto bytes = addr.to_v6().to_bytes();
      found = std::memcmp(in6->sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

bool is_this_machine(const platform::net::UrlParts& url) {
  std::string host = platform::ascii_lower(url.host);
  if (url.ip_literal) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    return addr.is_loopback() || addr.is_unspecified() || is_interface_address(addr);
  }
  return names_this_device(host);
}

}  // namespace

void set_own_port(std::uint16_t port) { OWN_PORT.store(port); }

void mark_if_own_server(std::string_view url, std::vector<platform::http::Header>& headers) {
  // Removal comes before every early return, so a mark supplied by the sender never passes
  // through, whatever the target.
  std::erase_if(headers, [](const platform::http::Header& h) { return platform::ascii_lower(h.name) == platform::ascii_lower(TUNNEL_MARK_HEADER); });
  const std::uint16_t port = OWN_PORT.load();
  if (port == 0) return;
  auto parts = platform::net::split_url(url);
  // An https target is never marked, even at the right port.
  if (!parts || parts->secure || parts->port != port || !is_this_machine(*parts)) return;
  headers.push_back({std::string(TUNNEL_MARK_HEADER), secret()});
}

bool is_tunnel_mark(std::string_view value) {
  const std::string& s = secret();
  if (value.size() != s.size()) return false;
  unsigned char diff = 0;
  // Collects the differences of all bytes instead of stopping at the first, so timing does not
  // reveal how much of a guess was right.
  for (std::size_t i = 0; i < s.size(); ++i) diff |= static_cast<unsigned char>(value[i] ^ s[i]);
  return diff == 0;
}

}  // namespace korvane::web_server
