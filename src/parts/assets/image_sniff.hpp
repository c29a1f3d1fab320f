#pragma once
// Recognising an uploaded image from the head of its bytes: its kind by the
// signature, and its dimensions where the head holds them. Nothing here
// touches a file.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::parts::assets {

enum class ImageKind { Png, Jpeg, Webp };
std::string_view kind_name(ImageKind kind);  // "Png", "Jpeg", "Webp"
std::string_view kind_mime(ImageKind kind);
std::string_view kind_ext(ImageKind kind);

// The image kind whose signature begins `head`; nothing for any other (an SVG
// is logged as refused).
std::optional<ImageKind> sniff(std::string_view head);

struct Dimensions {
  std::uint32_t width = 0, height = 0;
};
// The width and height that the head of an image of `kind` gives, if it
// holds them.
std::optional<Dimensions> dimensions(ImageKind kind, std::string_view head);

}  // namespace korvane::parts::assets
