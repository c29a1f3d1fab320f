// Image sniffing for the header logo. Made images: the fuzzer picks the kind,
// the claimed dimensions and, for JPEG, the segments before the frame header
// and what lies between them; the kind and dimensions read must be the ones
// written. Any bytes: a size found in a head is the size found in the whole
// file, and whenever libjpeg reads a JPEG head's header, the size found is the
// one libjpeg reads.
#include "check.hpp"
#include "parts/assets/assets.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

namespace {

namespace assets = korvane::parts::assets;

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
};

// Width and height as libjpeg's jpeg_read_header gives them; nothing when it
// refuses the header. Nothing here owns a destructor, so libjpeg's errors
// may leave through longjmp.
std::optional<assets::Dimensions> libjpeg_size(std::string_view bytes) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->escape, 1); };
  error.manager.output_message = [](j_common_ptr) {};
  std::optional<assets::Dimensions> size;
  jpeg_create_decompress(&info);
  if (setjmp(error.escape) == 0) {
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) size = assets::Dimensions{info.image_width, info.image_height};
  }
  jpeg_destroy_decompress(&info);
  return size;
}

bool same(const std::optional<assets::Dimensions>& a, const std::optional<assets::Dimensions>& b) {
  if (!a || !b) return !a && !b;
  return a->width == b->width && a->height == b->height;
}

void be16(std::string& out, std::uint32_t v) {
  out += char(v >> 8);
  out += char(v);
}
void be32(std::string& out, std::uint32_t v) {
  be16(out, v >> 16);
  be16(out, v);
}
void le16(std::string& out, std::uint32_t v) {
  out += char(v);
  out += char(v >> 8);
}
void le24(std::string& out, std::uint32_t v) {
  le16(out, v);
  out += char(v >> 16);
}
void le32(std::string& out, std::uint32_t v) {
  le16(out, v);
  le16(out, v >> 16);
}

struct Made {
  std::string bytes;
  assets::ImageKind kind;
  assets::Dimensions size;
};

Made png(FuzzedDataProvider& in) {
  std::uint32_t w = in.ConsumeIntegral<std::uint32_t>(), h = in.ConsumeIntegral<std::uint32_t>();
  std::string out("\x89PNG\r\n\x1a\n", 8);
  be32(out, 13);
  out += "IHDR";
  be32(out, w);
  be32(out, h);
  out += in.ConsumeRandomLengthString(64);
  return {out, assets::ImageKind::Png, {w, h}};
}

Made jpeg(FuzzedDataProvider& in) {
  static constexpr unsigned char SOF[] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7,
                                          0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF};
  static constexpr unsigned char SEGMENTS[] = {0xE0, 0xE1, 0xED, 0xEF, 0xDB, 0xC4, 0xC8, 0xCC, 0xFE, 0xDD};
  static constexpr unsigned char STANDALONE[] = {0x01, 0xD0, 0xD7};
  // Between segments a decoder skips stray bytes and stuffed zeros (FF 00).
  static constexpr std::string_view STRAY[] = {{"\xFF\x00", 2}, {"\xFF\xFF\x00", 3}, {"\x00", 1}, {"\x12\xC0", 2}};
  std::string out("\xFF\xD8", 2);
  auto strays = [&] {
    for (int k = in.ConsumeIntegralInRange(0, 2); k > 0; --k) {
      auto stray = in.PickValueInArray(STRAY);
      if (out.size() == 2 && stray[0] != '\xFF') continue;  // the signature is FF D8 FF
      out += stray;
    }
  };
  int segments = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < segments; ++i) {
    strays();
    int fill = in.ConsumeIntegralInRange(0, 3);  // extra 0xFF before a marker
    out.append(fill, '\xFF');
    out += '\xFF';
    if (in.ConsumeBool()) {
      out += char(in.PickValueInArray(STANDALONE));
      continue;
    }
    out += char(in.PickValueInArray(SEGMENTS));
    // The payload may hold anything, 0xFF and markers included: the length
    // skips it.
    std::string payload = in.ConsumeRandomLengthString(300);
    be16(out, static_cast<std::uint32_t>(payload.size() + 2));
    out += payload;
  }
  strays();
  std::uint32_t w = in.ConsumeIntegral<std::uint16_t>(), h = in.ConsumeIntegral<std::uint16_t>();
  out += '\xFF';
  out += char(in.PickValueInArray(SOF));
  be16(out, 17);
  out += '\x08';
  be16(out, h);
  be16(out, w);
  out += in.ConsumeRandomLengthString(64);
  return {out, assets::ImageKind::Jpeg, {w, h}};
}

Made webp(FuzzedDataProvider& in) {
  std::string chunk;
  assets::Dimensions size;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {  // lossy: 14-bit sizes with 2 bits of scaling above them
      std::uint32_t w = in.ConsumeIntegral<std::uint16_t>(), h = in.ConsumeIntegral<std::uint16_t>();
      chunk = "VP8 ";
      le32(chunk, 10);
      le24(chunk, in.ConsumeIntegral<std::uint32_t>() & 0xFFFFFF);  // frame tag
      chunk += "\x9D\x01\x2A";
      le16(chunk, w);
      le16(chunk, h);
      size = {w & 0x3FFF, h & 0x3FFF};
      break;
    }
    case 1: {  // lossless: width-1 and height-1 in 14 bits each
      std::uint32_t w = in.ConsumeIntegralInRange<std::uint32_t>(1, 16384);
      std::uint32_t h = in.ConsumeIntegralInRange<std::uint32_t>(1, 16384);
      chunk = "VP8L";
      le32(chunk, 5);
      chunk += '\x2F';
      le32(chunk, (w - 1) | ((h - 1) << 14) | (in.ConsumeIntegral<std::uint32_t>() << 28));
      size = {w, h};
      break;
    }
    default: {  // extended: the canvas's width-1 and height-1 in 24 bits each
      std::uint32_t w = in.ConsumeIntegralInRange<std::uint32_t>(1, 1u << 24);
      std::uint32_t h = in.ConsumeIntegralInRange<std::uint32_t>(1, 1u << 24);
      chunk = "VP8X";
      le32(chunk, 10);
      le32(chunk, in.ConsumeIntegral<std::uint8_t>());  // flags and reserved bits
      le24(chunk, w - 1);
      le24(chunk, h - 1);
      size = {w, h};
      break;
    }
  }
  chunk.append(16, '\0');  // the start of the bitstream: a real file has one
  chunk += in.ConsumeRandomLengthString(64);
  std::string out = "RIFF";
  le32(out, static_cast<std::uint32_t>(chunk.size() + 4));
  out += "WEBP";
  out += chunk;
  return {out, assets::ImageKind::Webp, size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  if (data[0] < 0xC0) {
    Made made = data[0] % 3 == 0 ? png(in) : data[0] % 3 == 1 ? jpeg(in) : webp(in);
    auto kind = assets::sniff(made.bytes);
    FUZZ_CHECK(kind == made.kind);
    auto got = assets::dimensions(*kind, made.bytes);
    FUZZ_CHECK(got && got->width == made.size.width && got->height == made.size.height);
    return 0;
  }
  auto file = fuzz::as_text(data + 1, size - 1);
  auto kind = assets::sniff(file);
  if (!kind) return 0;
  auto whole = assets::dimensions(*kind, file);
  for (std::size_t n = 0; n <= file.size(); n += 1 + n / 4) {
    auto head = file.substr(0, n);
    if (assets::sniff(head) != kind) continue;
    auto part = assets::dimensions(*kind, head);
    if (part) FUZZ_CHECK(same(part, whole));
    if (*kind != assets::ImageKind::Jpeg) continue;
    if (auto decoded = libjpeg_size(head)) FUZZ_CHECK(same(part, decoded));
  }
  if (*kind == assets::ImageKind::Jpeg) {
    if (auto decoded = libjpeg_size(file)) FUZZ_CHECK(same(whole, decoded));
  }
  return 0;
}
