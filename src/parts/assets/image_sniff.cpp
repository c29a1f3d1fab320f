#include "parts/assets/image_sniff.hpp"

#include "platform/logging.hpp"
#include "platform/posix_file.hpp"

#include <algorithm>
#include <string>

namespace korvane::parts::assets {

namespace {

constexpr logging::Target TARGET{"korvane::parts::assets"};

using platform::be16;
using platform::be32;
using platform::le16;
using platform::le24;
using platform::le32;

}  // namespace

// ---- Kinds ----

std::string_view kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "Png";
    case ImageKind::Jpeg: return "Jpeg";
    case ImageKind::Webp: return "Webp";
  }
  return "";
}

std::string_view kind_mime(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Webp: return "image/webp";
  }
  return "";
}

std::string_view kind_ext(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpeg: return "jpg";
    case ImageKind::Webp: return "webp";
  }
  return "";
}

// ---- Recognition ----

namespace {

// Walks the markers the way a decoder looks for them (libjpeg's next_marker),
// so that the size read is the one a browser will decode: bytes other than
// FF between segments are skipped, FF fill bytes before a marker too, and FF
// 00 is a stuffed zero, not a marker. Taking it for a segment and jumping by
// the "length" after it would land anywhere, inside a comment's fake frame
// header for one.
std::optional<Dimensions> jpeg_dimensions(std::string_view h) {
  const size_t n = h.size();
  if (n < 6) return std::nullopt;
  size_t pos = 2;
  while (pos + 3 < n) {
    if (std::uint8_t(h[pos]) != 0xFF) {
      ++pos;
      continue;
    }
    size_t m = pos + 1;
    while (m < n && std::uint8_t(h[m]) == 0xFF) ++m;
    if (m >= n) return std::nullopt;
    std::uint8_t marker = std::uint8_t(h[m]);
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      pos = m + 1;
      continue;
    }
    if (m + 2 >= n) return std::nullopt;
    bool sof = (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7) ||
               (marker >= 0xC9 && marker <= 0xCB) || (marker >= 0xCD && marker <= 0xCF);
    if (sof) {
      if (m + 8 > n) return std::nullopt;
      return Dimensions{be16(h, m + 6), be16(h, m + 4)};
    }
    // A length below 2 cannot cover itself; a decoder goes on after the two
    // length bytes.
    pos = m + 1 + std::max<size_t>(be16(h, m + 1), 2);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageKind> sniff(std::string_view head) {
  static constexpr std::string_view PNG_SIG("\x89PNG\r\n\x1a\n", 8);
  if (head.size() >= 8 && head.substr(0, 8) == PNG_SIG) return ImageKind::Png;
  if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF") return ImageKind::Jpeg;
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return ImageKind::Webp;
  if (head.size() < 4) return std::nullopt;
  std::string window(head.substr(0, 512));
  for (char& c : window) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (window.find("<svg") != std::string::npos) {
    ZLOG_WARN(TARGET, "Rejected an SVG upload: SVG executes inline script when served same-origin.");
  }
  return std::nullopt;
}

std::optional<Dimensions> dimensions(ImageKind kind, std::string_view h) {
  switch (kind) {
    case ImageKind::Png:
      if (h.size() >= 24 && h.substr(12, 4) == "IHDR") return Dimensions{be32(h, 16), be32(h, 20)};
      return std::nullopt;
    case ImageKind::Webp:
      if (h.size() < 30 || h.substr(12, 3) != "VP8") return std::nullopt;
      switch (h[15]) {
        case ' ':
          if (h.substr(23, 3) != "\x9D\x01\x2A") return std::nullopt;
          return Dimensions{le16(h, 26) & 0x3FFFu, le16(h, 28) & 0x3FFFu};
        case 'L': {
          if (std::uint8_t(h[20]) != 0x2F) return std::nullopt;
          std::uint32_t v = le32(h, 21);
          return Dimensions{1 + (v & 0x3FFF), 1 + ((v >> 14) & 0x3FFF)};
        }
        case 'X': return Dimensions{1 + le24(h, 24), 1 + le24(h, 27)};
        default: return std::nullopt;
      }
    case ImageKind::Jpeg: return jpeg_dimensions(h);
  }
  return std::nullopt;
}

}  // namespace korvane::parts::assets
