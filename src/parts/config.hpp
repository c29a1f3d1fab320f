#pragma once
// Handle on the configuration file "config/default.yml" (relative to the
// working directory). Building a handle reads the file; the getters answer from
// that snapshot.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::parts::config {

inline constexpr const char* CONFIG_PATH = "config/default.yml";
inline constexpr std::uint16_t DEFAULT_HTTP_PORT = 8523;

class AgentConfig {
 public:
  // Loads the file; a missing or malformed file is fatal (ZBK-E10007).
  static AgentConfig new_();

  std::string get_agent_id() const;      // fatal (ZBK-E10008) when absent
  std::string get_agent_secret() const;  // fatal (ZBK-E10009) when absent
  std::uint16_t get_http_port() const;   // 8523 when absent or out of range
  std::optional<std::string> get_device_name() const;

  // Rewrites the file with `name` under device_name, atomically and with the
  // old file's permissions. Every failure is fatal. This handle keeps its values.
  void set_device_name(const std::string& name) const;

 private:
  explicit AgentConfig(YAML::Node root) : root_(std::move(root)) {}
  std::optional<std::string> text_of(const char* key) const;

  YAML::Node root_;
};

}  // namespace korvane::parts::config
