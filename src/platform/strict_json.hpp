#pragma once
// The one reader of JSON text that comes from outside the agent: no
// exceptions, a nesting limit, optionally refusing duplicate keys; and the
// readers of an object's members.
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::platform::json {

// Deeper documents are refused by every reader below, so no value that would
// exhaust the stack when copied or compared ever leaves them.
inline constexpr std::size_t MAX_DEPTH = 64;

// Parses one JSON document, like nlohmann::json::parse, but fails when any
// object in it, at any depth, names the same key twice (a DOM would silently
// keep the last one). Trailing text fails too, and so does a NUL byte
// anywhere (the library's lexer would take it for the end of the text). The
// error (kind Parse) describes the failure. Never throws.
Result<nlohmann::json> parse_strict(std::string_view text);

// Like parse_strict, but only a repetition of one of `keys` (in any object)
// fails; another repeated key keeps its last value.
Result<nlohmann::json> parse_refusing_duplicates(std::string_view text, std::initializer_list<std::string_view> keys);

// Parses one JSON document; a duplicate key keeps its last value. Trailing
// text fails. Never throws.
Result<nlohmann::json> parse_lenient(std::string_view text);

// Members of a parsed object. The errors (kind Invalid) name the member.
// `obj` must be an object.
// A required string.
Result<std::string> take_string(const nlohmann::json& obj, std::string_view key);
// A string that may be absent; null counts as absent.
Result<std::optional<std::string>> take_optional_string(const nlohmann::json& obj, std::string_view key);
// A boolean that may be absent (then `absent`).
Result<bool> take_bool(const nlohmann::json& obj, std::string_view key, bool absent);
// A required object; the pointer refers into `obj`.
Result<const nlohmann::json*> take_object(const nlohmann::json& obj, std::string_view key);
// An object that may be absent or null (then a null pointer).
Result<const nlohmann::json*> take_optional_object(const nlohmann::json& obj, std::string_view key);
// A required array; the pointer refers into `obj`.
Result<const nlohmann::json*> take_array(const nlohmann::json& obj, std::string_view key);

// The same rules for a member's value once it has been found: `value` is null
// when the member is absent (a record given as an array of its values has no
// key to look it up by). `key` names the member in the error texts and
// `record`, when not empty, the record it belongs to (" in <record>").
Result<std::string> string_value(const nlohmann::json* value, std::string_view key, std::string_view record = {});
Result<std::optional<std::string>> optional_string_value(const nlohmann::json* value, std::string_view key,
                                                         std::string_view record = {});
// A required boolean.
Result<bool> bool_value(const nlohmann::json* value, std::string_view key, std::string_view record = {});
// A required object whose values are all strings.
Result<std::map<std::string, std::string>> string_map_value(const nlohmann::json* value, std::string_view key,
                                                            std::string_view record = {});

// The texts of the two member errors, for the readers of members of other
// types: "missing field `key`" and "invalid type for field `key`: expected
// <expected>", each followed by " in <record>" when `record` is not empty.
std::string missing_field(std::string_view key, std::string_view record = {});
std::string wrong_type(std::string_view key, std::string_view expected, std::string_view record = {});

// Moves what a member reader read into `out`, or returns why it could not be
// read. The readers of one record chain as
//   auto read = put(take_string(obj, "a"), r.a);
//   if (read) read = put(take_bool(obj, "b", false), r.b);
// so that a later reader runs only when the earlier ones succeeded.
template <class T, class E, class U>
Status<E> put(Result<T, E> read, U& out) {
  if (!read) return Err{std::move(read.error())};
  out = std::move(*read);
  return Unit{};
}

// Like take_string and take_optional_string, but the string is moved out of
// `obj`, for documents whose strings can be megabytes long. The optional
// one's type error reads "expected a string or null".
Result<std::string> move_string(nlohmann::json& obj, std::string_view key, std::string_view record = {});
Result<std::optional<std::string>> move_optional_string(nlohmann::json& obj, std::string_view key,
                                                        std::string_view record = {});

// Parses like parse_refusing_duplicates, for a document that may hold one
// very large string member named `key` at its top level: the parser keeps two
// growing working copies of every string it reads, so a plain such member (a
// string of printable ASCII without escapes, named once) of 4 KiB or more is
// cut out of the text first and put back into the document afterwards. Any
// other form of the member takes the ordinary path, where the parser judges
// it.
Result<nlohmann::json> parse_with_large_string(std::string_view text, std::string_view key,
                                              std::initializer_list<std::string_view> keys);
// The same for a text the caller gives up: the large member's value is the
// text's own buffer, so a document of tens of megabytes is never copied.
// `text` is left empty when the member was taken, and as it was otherwise.
Result<nlohmann::json> parse_taking_large_string(std::string& text, std::string_view key,
                                                std::initializer_list<std::string_view> keys);

// Appends `text` as a JSON string literal, byte for byte as the JSON
// library's compact dump writes it (no ASCII escaping; an ill-formed UTF-8
// sequence becomes U+FFFD), without building a document for it.
void append_string(std::string& out, std::string_view text);

}  // namespace korvane::platform::json
