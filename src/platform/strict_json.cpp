#include "platform/strict_json.hpp"

#include "platform/encoding.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <vector>

namespace korvane::platform::json {

namespace {

using nlohmann::json;

// Builds the document from SAX events, as nlohmann's own DOM builder does,
// and stops the parse at the first key that its object already holds.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  // Keys whose repetition fails the parse; empty means every key (unless
  // `lenient`, which lets every repeated key keep its last value).
  explicit StrictBuilder(std::initializer_list<std::string_view> watched = {}, bool lenient = false)
      : watched_(watched), lenient_(lenient) {}

  json result;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    containers_.push_back(slot(json::object()));
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!lenient_ && !keys_.back().insert(k).second && is_watched(k)) {
      error = "duplicate key \"" + k + "\" in an object";
      return false;
    }
    member_ = &(*containers_.back())[k];
    return true;
  }
  bool end_object() override {
    containers_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    containers_.push_back(slot(json::array()));
    return true;
  }
  bool end_array() override {
    containers_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  template <class V>
  bool put(V&& v) {
    slot(json(std::forward<V>(v)));
    return true;
  }

  // Stores a value where the parse currently is and returns its address. The
  // address stays valid while it is on the container stack: a container is
  // only appended to when it is the innermost open one.
  json* slot(json v) {
    if (containers_.empty()) {
      result = std::move(v);
      return &result;
    }
    json* parent = containers_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool too_deep() {
    if (containers_.size() < MAX_DEPTH) return false;
    error = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
    return true;
  }

  bool is_watched(const std::string& k) const {
    if (watched_.size() == 0) return true;
    for (auto w : watched_) {
      if (w == k) return true;
    }
    return false;
  }

  std::initializer_list<std::string_view> watched_;
  bool lenient_;
  std::vector<json*> containers_;
  std::vector<std::unordered_set<std::string>> keys_;
  json* member_ = nullptr;
};

}  // namespace

namespace {

// JSON text holds a NUL byte nowhere (white space is four other bytes, and a
// string must escape it), but the library's lexer takes one for the end of
// the text: a document followed by a NUL and anything at all would be read as
// the document alone. One memchr refuses such text before the parser sees it;
// the position is given the way the library gives its own.
std::optional<std::string> nul_byte_error(std::string_view text) {
  const void* found = std::memchr(text.data(), '\0', text.size());
  if (!found) return std::nullopt;
  const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  const auto before = text.substr(0, at);
  const auto line_start = before.rfind('\n');
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "[json.exception.parse_error.101] parse error at line " + std::to_string(line) + ", column " +
         std::to_string(column) + ": syntax error - a NUL byte (U+0000) is never part of JSON text";
}

Result<nlohmann::json> parse_with(StrictBuilder& builder, std::string_view text) {
  if (auto nul = nul_byte_error(text)) return fail(Error::Kind::Parse, std::move(*nul));
  try {
    if (!json::sax_parse(text, &builder)) return fail(Error::Kind::Parse, std::move(builder.error));
    return std::move(builder.result);
  } catch (const std::exception& e) {
    return fail(Error::Kind::Parse, e.what());
  }
}

std::string in_record(std::string_view record) {
  return record.empty() ? std::string() : " in " + std::string(record);
}


const nlohmann::json* find(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

nlohmann::json* find(nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string wrong_type(std::string_view key, std::string_view expected, std::string_view record) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected) + in_record(record);
}

std::string missing_field(std::string_view key, std::string_view record) {
  return "missing field `" + std::string(key) + "`" + in_record(record);
}

Result<nlohmann::json> parse_strict(std::string_view text) { return parse_refusing_duplicates(text, {}); }

Result<nlohmann::json> parse_refusing_duplicates(std::string_view text,
                                                 std::initializer_list<std::string_view> keys) {
  StrictBuilder builder(keys);
  return parse_with(builder, text);
}

Result<nlohmann::json> parse_lenient(std::string_view text) {
  StrictBuilder builder({}, /*lenient=*/true);
  return parse_with(builder, text);
}

Result<std::string> take_string(const nlohmann::json& obj, std::string_view key) {
  return string_value(find(obj, key), key);
}

Result<std::optional<std::string>> take_optional_string(const nlohmann::json& obj,
                                                        std::string_view key) {
  return optional_string_value(find(obj, key), key);
}

Result<bool> take_bool(const nlohmann::json& obj, std::string_view key, bool absent) {
  auto it = obj.find(key);
  if (it == obj.end()) return absent;
  if (!it->is_boolean()) return fail(Error::Kind::Invalid, wrong_type(key, "a boolean"));
  return it->get<bool>();
}

Result<const nlohmann::json*> take_object(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(Error::Kind::Invalid, missing_field(key));
  if (!it->is_object()) return fail(Error::Kind::Invalid, wrong_type(key, "an object"));
  return &*it;
}

Result<const nlohmann::json*> take_optional_object(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!it->is_object()) return fail(Error::Kind::Invalid, wrong_type(key, "an object"));
  return &*it;
}

Result<const nlohmann::json*> take_array(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(Error::Kind::Invalid, missing_field(key));
  if (!it->is_array()) return fail(Error::Kind::Invalid, wrong_type(key, "an array"));
  return &*it;
}

Result<std::string> string_value(const nlohmann::json* value, std::string_view key,
                                 std::string_view record) {
  if (!value) return fail(Error::Kind::Invalid, missing_field(key, record));
  if (!value->is_string()) return fail(Error::Kind::Invalid, wrong_type(key, "a string", record));
  return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string_value(const nlohmann::json* value,
                                                         std::string_view key, std::string_view record) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(Error::Kind::Invalid, wrong_type(key, "a string", record));
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool> bool_value(const nlohmann::json* value, std::string_view key, std::string_view record) {
  if (!value) return fail(Error::Kind::Invalid, missing_field(key, record));
  if (!value->is_boolean()) return fail(Error::Kind::Invalid, wrong_type(key, "a boolean", record));
  return value->get<bool>();
}

Result<std::map<std::string, std::string>> string_map_value(const nlohmann::json* value,
                                                            std::string_view key,
                                                            std::string_view record) {
  if (!value) return fail(Error::Kind::Invalid, missing_field(key, record));
  if (!value->is_object()) return fail(Error::Kind::Invalid, wrong_type(key, "a map of strings", record));
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : value->items()) {
    if (!item.is_string()) return fail(Error::Kind::Invalid, wrong_type(key, "a map of strings", record));
    out.emplace(name, item.get<std::string>());
  }
  return out;
}

Result<std::string> move_string(nlohmann::json& obj, std::string_view key, std::string_view record) {
  auto* value = find(obj, key);
  if (!value) return fail(Error::Kind::Invalid, missing_field(key, record));
  if (!value->is_string()) return fail(Error::Kind::Invalid, wrong_type(key, "a string", record));
  return std::move(value->get_ref<std::string&>());
}

Result<std::optional<std::string>> move_optional_string(nlohmann::json& obj, std::string_view key,
                                                        std::string_view record) {
  auto* value = find(obj, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(Error::Kind::Invalid, wrong_type(key, "a string or null", record));
  return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
}

// ---- a large string member cut out before parsing ----

namespace {

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Past the closing quote of the string that starts at `i`; npos when it does
// not end. `escaped` tells whether it holds a backslash.
std::size_t skip_string(std::string_view t, std::size_t i, bool& escaped) {
  escaped = false;
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      escaped = true;
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past any value that starts at `i`, without judging it (the parser will).
std::size_t skip_value(std::string_view t, std::size_t i) {
  int depth = 0;
  bool escaped;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = skip_string(t, i, escaped);
      if (i == std::string_view::npos) return i;
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
    ++i;
  }
  return i;
}

struct Span {
  std::size_t begin, end;  // the value, quotes included
};

std::optional<Span> plain_string_member(std::string_view t, std::string_view key) {
  std::optional<Span> found;
  bool escaped;
  std::size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') return std::nullopt;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    std::size_t key_end = skip_string(t, i, escaped);
    // An escaped name might spell the key: leave such text to the parser.
    if (key_end == std::string_view::npos || escaped) return std::nullopt;
    const bool wanted = t.substr(i + 1, key_end - i - 2) == key;
    i = skip_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_ws(t, i + 1);
    std::size_t value_end = skip_value(t, i);
    if (value_end == std::string_view::npos || value_end == i) return std::nullopt;
    if (wanted) {
      if (found || t[i] != '"') return std::nullopt;
      for (std::size_t k = i + 1; k + 1 < value_end; ++k) {
        auto c = static_cast<unsigned char>(t[k]);
        if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
      }
      found = Span{i, value_end};
    }
    i = skip_ws(t, value_end);
    if (i < t.size() && t[i] == ',') {
      i = skip_ws(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}' && skip_ws(t, i + 1) == t.size()) return found;
    return std::nullopt;
  }
}

}  // namespace

namespace {

// The document with the large member's value left empty: everything but that
// one string goes through the strict reader as usual.
Result<nlohmann::json> parse_around(std::string_view text, Span span, std::initializer_list<std::string_view> keys) {
  std::string rest;
  rest.reserve(text.size() - (span.end - span.begin) + 2);
  rest.append(text.substr(0, span.begin));
  rest.append("\"\"");
  rest.append(text.substr(span.end));
  return parse_refusing_duplicates(rest, keys);
}

}  // namespace

Result<nlohmann::json> parse_with_large_string(std::string_view text, std::string_view key,
                                               std::initializer_list<std::string_view> keys) {
  auto span = plain_string_member(text, key);
  if (!span || span->end - span->begin < 4096) return parse_refusing_duplicates(text, keys);
  auto doc = parse_around(text, *span, keys);
  if (doc && doc->is_object()) {
    (*doc)[std::string(key)] = std::string(text.substr(span->begin + 1, span->end - span->begin - 2));
  }
  return doc;
}

Result<nlohmann::json> parse_taking_large_string(std::string& text, std::string_view key,
                                                std::initializer_list<std::string_view> keys) {
  auto span = plain_string_member(text, key);
  if (!span || span->end - span->begin < 4096) return parse_refusing_duplicates(text, keys);
  auto doc = parse_around(text, *span, keys);
  if (doc && doc->is_object()) {
    // The member's characters move to the front of the text's own room.
    text.erase(span->end - 1);
    text.erase(0, span->begin + 1);
    (*doc)[std::string(key)] = std::move(text);
    text.clear();
  }
  return doc;
}

// Every log line and tunnel reply passes here: the cloud receives byte for
// byte what the library's dump wrote, without a document built for each.
void append_string(std::string& out, std::string_view text) {
  if (!encoding::is_valid_utf8(text)) {
    // Rare (the tails hand over valid text): the library's own replacement
    // rule, to the byte.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xf];
    }
  }
  out.append(text.data() + copied, text.size() - copied);
  out += '"';
}

}  // namespace korvane::platform::json
