#pragma once
// Reading JSON text without exceptions, optionally refusing duplicate keys.
#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::json {

// Parses one JSON document, like nlohmann::json::parse, but fails when any
// object in it, at any depth, names the same key twice (a DOM would silently
// keep the last one). Trailing text after the document fails too. On failure
// `*error` (when given) receives a description. Never throws.
std::optional<nlohmann::json> parse_strict(std::string_view text, std::string* error = nullptr);

// Like parse_strict, but only a repetition of one of `keys` (in any object)
// fails; another repeated key keeps its last value.
std::optional<nlohmann::json> parse_refusing_duplicates(std::string_view text,
                                                        std::initializer_list<std::string_view> keys,
                                                        std::string* error = nullptr);

// Parses one JSON document; a duplicate key keeps its last value. Trailing
// text fails. Never throws.
std::optional<nlohmann::json> parse_lenient(std::string_view text);

}  // namespace korvane::platform::json
