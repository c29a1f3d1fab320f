#pragma once
// The one reader of JSON text that comes from outside the agent: no
// exceptions, a nesting limit, optionally refusing duplicate keys; and the
// readers of an object's members.
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::json {

// Deeper documents are refused by every reader below, so no value that would
// exhaust the stack when copied or compared ever leaves them.
inline constexpr std::size_t MAX_DEPTH = 64;

// Parses one JSON document, like nlohmann::json::parse, but fails when any
// object in it, at any depth, names the same key twice (a DOM would silently
// keep the last one). Trailing text fails too. The error describes the
// failure. Never throws.
Result<nlohmann::json, std::string> parse_strict(std::string_view text);

// Like parse_strict, but only a repetition of one of `keys` (in any object)
// fails; another repeated key keeps its last value.
Result<nlohmann::json, std::string> parse_refusing_duplicates(std::string_view text,
                                                              std::initializer_list<std::string_view> keys);

// Parses one JSON document; a duplicate key keeps its last value. Trailing
// text fails. Never throws.
Result<nlohmann::json, std::string> parse_lenient(std::string_view text);

// Members of a parsed object. The error texts name the member. `obj` must be
// an object.
// A required string.
Result<std::string, std::string> take_string(const nlohmann::json& obj, std::string_view key);
// A string that may be absent; null counts as absent.
Result<std::optional<std::string>, std::string> take_optional_string(const nlohmann::json& obj,
                                                                     std::string_view key);
// A boolean that may be absent (then `absent`).
Result<bool, std::string> take_bool(const nlohmann::json& obj, std::string_view key, bool absent);
// A required object; the pointer refers into `obj`.
Result<const nlohmann::json*, std::string> take_object(const nlohmann::json& obj, std::string_view key);
// An object that may be absent or null (then a null pointer).
Result<const nlohmann::json*, std::string> take_optional_object(const nlohmann::json& obj, std::string_view key);
// A required array; the pointer refers into `obj`.
Result<const nlohmann::json*, std::string> take_array(const nlohmann::json& obj, std::string_view key);

}  // namespace korvane::platform::json
