#pragma once
// How the web server knows a request came through the remote-access tunnel.
//
// The cloud has already authenticated what it sends through the tunnel, but
// the browser behind it still names the cloud's page in "Origin", which the
// server would refuse as a cross-origin change. The tunnel therefore marks the
// requests it sends to this agent's own web server with a header holding a
// secret made once per process; a request without the exact secret is judged
// like any other. The secret never leaves the machine: it is added only when
// the target is one of this machine's own addresses at the server's port.
#include "platform/http_client.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::web_server {

inline constexpr std::string_view TUNNEL_MARK_HEADER = "X-Zembrik-Tunnel";

// Called by the server once it listens.
void set_own_port(std::uint16_t port);

// Drops any header of the mark's name that came with the request, then adds
// the mark when `url` addresses this agent's own web server.
void mark_if_own_server(std::string_view url, std::vector<platform::http::Header>& headers);

// True when `value` is this process's secret (compared in constant time).
bool is_tunnel_mark(std::string_view value);

}  // namespace korvane::web_server
