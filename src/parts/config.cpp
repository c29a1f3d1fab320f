/*
 * Loads the YAML configuration into a tree and answers from it, or writes it back with a new
 * device name. A file that cannot be opened or parsed, or whose top level is not a map, ends the
 * process, so a handle is built only around a map. A rewrite works from this handle's tree, not
 * from the file as it is now, and seeing the new name needs a new handle.
 */
#include "parts/config.hpp"

#include "parts/errors.hpp"
#include "platform/atomic_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace korvane::parts::config {

using errors::ErrorCode;

namespace {

// noreturn lets new_ end in its catch block without a return value; fatal_error must not come
// back.
[[noreturn]] void fatal_config(std::string_view reason) {
  errors::fatal_error(errors::code(ErrorCode::ConfigMalformedOrMissing) + " - " + std::string(reason));
}

// Re-emits a loaded node. A scalar that was quoted in the source stays quoted,
// so a text such as "123" or "true" keeps its type.
void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar "!" and a plain one "?"; single quotes come back as double
      // ones.
      if (node.Tag() == "!") out << YAML::DoubleQuoted;
      out << node.Scalar();
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

}  // namespace

AgentConfig AgentConfig::new_() {
  std::ifstream in(CONFIG_PATH, std::ios::binary);
  if (!in) fatal_config(errors::description(ErrorCode::ConfigMalformedOrMissing));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) fatal_config(errors::description(ErrorCode::ConfigMalformedOrMissing));
  try {
    YAML::Node root = YAML::Load(text.str());
    // An empty file loads as Null, which ends here too.
    if (!root.IsMap()) fatal_config(errors::description(ErrorCode::ConfigMalformedOrMissing));
    return AgentConfig(root);
  } catch (const YAML::Exception&) {
    fatal_config(errors::description(ErrorCode::ConfigMalformedOrMissing));
  }
}

std::optional<std::string> AgentConfig::text_of(const char* key) const {
  YAML::Node value = root_[key];
  // A key without a value is Null, not a scalar, and counts as absent; a quoted empty text is
  // returned as it is.
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  return value.Scalar();
}

std::string AgentConfig::get_agent_id() const {
  auto id = text_of("agent_id");
  if (!id) errors::fatal_error(errors::message(ErrorCode::ConfigMissingAgentId));
  return *id;
}

std::string AgentConfig::get_agent_secret() const {
  auto secret = text_of("agent_secret");
  if (!secret) errors::fatal_error(errors::message(ErrorCode::ConfigMissingAgentSecret));
  return *secret;
}

std::uint16_t AgentConfig::get_http_port() const {
  YAML::Node value = root_["http_port"];
  if (!value.IsDefined() || !value.IsScalar()) return DEFAULT_HTTP_PORT;
  std::int64_t port = 0;
  if (!YAML::convert<std::int64_t>::decode(value, port)) return DEFAULT_HTTP_PORT;
  // Checked at 64 bits before the cast, which would turn 70000 into 4464.
  if (port < 1 || port > 65535) return DEFAULT_HTTP_PORT;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> AgentConfig::get_device_name() const { return text_of("device_name"); }

void AgentConfig::set_device_name(const std::string& name) const {
  // A plain Node copy would share its data with root_.
  YAML::Node copy = YAML::Clone(root_);
  if (!copy.IsMap()) fatal_config("Could not deserialize config into map");

  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& kv : copy) {
    // The old entry is left out and the new one added last, so the key occurs once but moves to
    // the end.
    if (kv.first.IsScalar() && kv.first.Scalar() == "device_name") continue;
    out << YAML::Key;
    emit_node(out, kv.first);
    out << YAML::Value;
    emit_node(out, kv.second);
  }
  // Always quoted: a name that looks like a number stays a text, and a line
  // feed or ": " inside it cannot start a new key.
  out << YAML::Key << "device_name" << YAML::Value << YAML::DoubleQuoted << name;
  out << YAML::EndMap;
  // Checked before writing, so a failed emit leaves the old file alone.
  if (!out.good()) fatal_config("Could not serialize updated config");

  std::string document = out.c_str();
  document += '\n';
  struct stat st {};
  // The mask drops the file type bits: 0100640 gives 0640. When stat fails, 0600 keeps the agent's
  // secret from other users.
  mode_t mode = ::stat(CONFIG_PATH, &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (platform::atomic_write(CONFIG_PATH, document, mode)) {
    fatal_config("Failed to write updated config to file");
  }
}

}  // namespace korvane::parts::config
