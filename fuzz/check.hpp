#pragma once
// What the fuzz targets share: a failed expectation is a finding, reported
// like a crash so that libFuzzer keeps the input that shows it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// How deep the containers of a document nest (a scalar is 0).
inline std::size_t depth(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t inner = 0;
  for (const auto& member : value) inner = std::max(inner, depth(member));
  return inner + 1;
}

// nlohmann's own reading of a text: nothing when it is not one JSON document.
inline std::optional<nlohmann::json> reference_parse(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

struct Repeats {
  bool any = false;      // some object names a key twice
  bool watched = false;  // ... and that key is `watched`
};

// Finds repeated keys with nlohmann's parser callback, a way through the text
// independent of the agent's SAX readers. The text must be readable JSON.
inline Repeats repeated_keys(std::string_view text, std::string_view watched) {
  using nlohmann::json;
  Repeats out;
  std::vector<std::set<std::string>> open;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end: open.pop_back(); break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open.back().insert(key).second) {
          out.any = true;
          if (key == watched) out.watched = true;
        }
        break;
      }
      default: break;
    }
    return true;
  };
  (void)json::parse(text, callback, /*allow_exceptions=*/false);
  return out;
}

using Pieces = std::vector<std::string_view>;

// Ways to cut `bytes` into reads: whole, byte by byte, in two at every point
// of a short input and at a few points of a longer one, and in pieces of
// mixed sizes. A decoder's result must not depend on the cut. The points
// depend on the input, so the many inputs of a run try many of them.
inline std::vector<Pieces> splits(std::string_view bytes) {
  std::vector<Pieces> out;
  out.push_back({bytes});
  Pieces single;
  for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
  out.push_back(std::move(single));
  std::uint32_t seed = static_cast<std::uint32_t>(std::hash<std::string_view>()(bytes.substr(0, 32)) + bytes.size());
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 4; };
  if (bytes.size() <= 16) {
    for (std::size_t i = 1; i < bytes.size(); ++i) out.push_back({bytes.substr(0, i), bytes.substr(i)});
  } else {
    for (int n = 0; n < 6; ++n) {
      std::size_t i = 1 + next() % (bytes.size() - 1);
      out.push_back({bytes.substr(0, i), bytes.substr(i)});
    }
  }
  for (std::size_t limit : {16, 256, 4096}) {
    Pieces mixed;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), 1 + next() % limit);
      mixed.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    out.push_back(std::move(mixed));
  }
  return out;
}

}  // namespace fuzz
