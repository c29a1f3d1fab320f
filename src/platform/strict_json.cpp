#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>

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

Result<nlohmann::json, std::string> parse_with(StrictBuilder& builder, std::string_view text) {
  try {
    if (!json::sax_parse(text, &builder)) return Err{std::move(builder.error)};
    return std::move(builder.result);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace

Result<nlohmann::json, std::string> parse_strict(std::string_view text) { return parse_refusing_duplicates(text, {}); }

Result<nlohmann::json, std::string> parse_refusing_duplicates(std::string_view text,
                                                              std::initializer_list<std::string_view> keys) {
  StrictBuilder builder(keys);
  return parse_with(builder, text);
}

Result<nlohmann::json, std::string> parse_lenient(std::string_view text) {
  StrictBuilder builder({}, /*lenient=*/true);
  return parse_with(builder, text);
}

Result<std::string, std::string> take_string(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Err{missing(key)};
  if (!it->is_string()) return Err{wrong_type(key, "a string")};
  return it->get<std::string>();
}

Result<std::optional<std::string>, std::string> take_optional_string(const nlohmann::json& obj,
                                                                     std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err{wrong_type(key, "a string")};
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool, std::string> take_bool(const nlohmann::json& obj, std::string_view key, bool absent) {
  auto it = obj.find(key);
  if (it == obj.end()) return absent;
  if (!it->is_boolean()) return Err{wrong_type(key, "a boolean")};
  return it->get<bool>();
}

Result<const nlohmann::json*, std::string> take_object(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Err{missing(key)};
  if (!it->is_object()) return Err{wrong_type(key, "an object")};
  return &*it;
}

Result<const nlohmann::json*, std::string> take_optional_object(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!it->is_object()) return Err{wrong_type(key, "an object")};
  return &*it;
}

Result<const nlohmann::json*, std::string> take_array(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Err{missing(key)};
  if (!it->is_array()) return Err{wrong_type(key, "an array")};
  return &*it;
}

}  // namespace korvane::platform::json
