#pragma once
// Zip archives put together record by record, for the tests that need what no
// zip writer makes: two directories, end records out of place, local headers
// that disagree with the directory. Data is stored (method 0) unless a test
// compresses it itself.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test::zip {

inline void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, std::uint64_t v) {
  put16(out, v);
  put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, v);
  put32(out, v >> 32);
}

inline std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

inline constexpr std::uint16_t ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t SIZES_AFTER_DATA = 1u << 3;
inline constexpr std::uint16_t UTF8 = 1u << 11;
inline constexpr std::uint32_t SATURATED = 0xffffffffu;

// What a local header or a directory record says of one entry.
struct Fields {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0, compressed = 0, size = 0;
  std::string extra;
};

// `data` stored under `name`.
inline Fields stored(std::string name, std::string_view data, std::uint16_t flags = 0) {
  auto n = static_cast<std::uint32_t>(data.size());
  return Fields{std::move(name), flags, 0, crc32(data), n, n, {}};
}

// A zip64 extra field holding `values` (8 bytes each), in order.
inline std::string zip64_extra(const std::vector<std::uint64_t>& values) {
  std::string out;
  put16(out, 0x0001);
  put16(out, values.size() * 8);
  for (auto v : values) put64(out, v);
  return out;
}

inline std::string local_header(const Fields& f) {
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 45);
  put16(out, f.flags);
  put16(out, f.method);
  put32(out, 0x5a210000);  // a time and a date
  put32(out, f.crc);
  put32(out, f.compressed);
  put32(out, f.size);
  put16(out, f.name.size());
  put16(out, f.extra.size());
  return out + f.name + f.extra;
}

// A directory record; `mode` is the Unix mode, as a Unix zip writer keeps it.
inline std::string central_record(const Fields& f, std::uint64_t local_offset, std::uint32_t mode = 0100644,
                                  std::string_view comment = {}) {
  std::string out;
  put32(out, 0x02014b50);
  put16(out, 0x0300 | 45);  // made on Unix
  put16(out, 45);
  put16(out, f.flags);
  put16(out, f.method);
  put32(out, 0x5a210000);
  put32(out, f.crc);
  put32(out, f.compressed);
  put32(out, f.size);
  put16(out, f.name.size());
  put16(out, f.extra.size());
  put16(out, comment.size());
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, static_cast<std::uint64_t>(mode) << 16);
  put32(out, local_offset);
  return out + f.name + f.extra + std::string(comment);
}

// The end of central directory record; `comment_length` overrides the
// comment's own length.
inline std::string end_record(std::uint64_t count, std::uint64_t size, std::uint64_t offset,
                              std::string_view comment = {}, std::optional<std::uint16_t> comment_length = {}) {
  std::string out;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, size);
  put32(out, offset);
  put16(out, comment_length.value_or(static_cast<std::uint16_t>(comment.size())));
  return out + std::string(comment);
}

// The zip64 end of central directory record, to be written at `at`, and its
// locator.
inline std::string zip64_end_records(std::uint64_t count, std::uint64_t size, std::uint64_t offset, std::uint64_t at) {
  std::string out;
  put32(out, 0x06064b50);
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, count);
  put64(out, count);
  put64(out, size);
  put64(out, offset);
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, at);
  put32(out, 1);
  return out;
}

}  // namespace korvane::test::zip
