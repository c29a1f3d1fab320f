/*
 * Exercises the logo store from its byte-level parsers up to whole uploads, loads and removals.
 * The builders at the top make just enough of a PNG, WebP or JPEG for type and size to be read,
 * not complete images, apart from one small decodable JPEG. An upload goes through store, which
 * feeds a FakeBody of prepared chunks to store_header_logo and runs the coroutine to its end;
 * served and refusal then look at the result the way a reader would. The store finds its directory
 * through ZEMBRIK_ASSETS_DIR, which is state of the whole process, so the tests that set it must
 * not run side by side in one process.
 */
#include "parts/assets/assets.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace korvane;
using namespace korvane::parts::assets;
using korvane::test::read_file;
using korvane::test::run;
using korvane::test::ScratchDir;
using korvane::test::write_file;
namespace fs = std::filesystem;

namespace {

// Big-endian, as PNG stores its numbers: 640 becomes 00 00 02 80. The braced list of chars keeps
// zero bytes, which a C string would end at.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Little-endian, as WebP stores its sizes. Higher bits are dropped by the casts, so callers must
// pass values that fit.
std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le24(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16)}; }

// Gives 29 bytes: the signature, the chunk length 13, the type, then width at offset 16 and height
// at 20. No checksum or image data follows, so a test that passes with this head shows that
// neither is asked for.
std::string png_head(std::uint32_t w, std::uint32_t h) {
  // The explicit lengths keep the embedded zero bytes; without them the last piece would stop
  // after 08 06.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5);
}

// Builds the 20-byte front that the three forms share, so the payload starts at offset 20. The
// form is the fourth letter of the chunk name: a space, L or X. Both length fields stay 0, so a
// parser that relied on them would fail these tests.
std::string webp(std::string_view form, std::string payload) {
  std::string b = "RIFF" + be32(0) + "WEBP" + "VP8" + std::string(form) + be32(0) + payload;
  // Short payloads are padded to 40 bytes, so that a refusal comes from the content and not from a
  // head that is too short.
  b.resize(std::max<std::size_t>(b.size(), 40), '\0');
  return b;
}

// VP8 (lossy): frame tag, start code 9D 01 2A at 23, then the two sizes.
std::string webp_vp8(std::uint32_t w, std::uint32_t h) {
  return webp(" ", std::string("\0\0\0", 3) + "\x9d\x01\x2a" + le16(w) + le16(h));
}
// VP8L (lossless): signature 2F at 20, then 14-bit width-1 and height-1.
std::string webp_vp8l(std::uint32_t w, std::uint32_t h) {
  // Both sizes share one 32-bit little-endian word. For 1024 x 16384 the word is 1023 | (16383 <<
  // 14) = 0x0FFFC3FF, written as FF C3 FF 0F. Sizes must lie in 1..16384, since 0 would wrap and
  // more would spill into the neighbouring bits.
  std::uint32_t v = (w - 1) | ((h - 1) << 14);
  return webp("L", "\x2f" + le16(v & 0xffff) + le16(v >> 16));
}
// VP8X (extended): flags, then 24-bit width-1 and height-1 at 24 and 27.
std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
  return webp("X", std::string(4, '\0') + le24(w - 1) + le24(h - 1));
}

// A JPEG head whose frame header sits behind an APP0 segment, so its place has to be worked out
// from the segment length. app_bytes moves it: 300 gives the length 302, or 01 2E, which needs
// both length bytes.
std::string jpeg(std::uint32_t w, std::uint32_t h, std::size_t app_bytes = 14) {
  // A segment's length counts its own two bytes, hence the + 2.
  std::string app = "\xff\xe0" + std::string{char((app_bytes + 2) >> 8), char((app_bytes + 2) & 0xff)} +
                    std::string(app_bytes, 'J');
  // The extra FF in front of FF C0 is a fill byte, which a marker may have any number of. The
  // frame gives height before width, the reverse of the parameters.
  std::string sof = std::string("\xff\xff\xc0\x00\x11\x08", 6) + std::string{char(h >> 8), char(h)} +
                    std::string{char(w >> 8), char(w)} + std::string(12, '\x01');
  return std::string("\xff\xd8", 2) + app + sof + "\xff\xda";
}

// A 17x9 greyscale JPEG as libjpeg writes it (DQT, SOF0 at 0x47, DHT, SOS,
// and a stuffed FF 00 in the scan).
std::string libjpeg_17x9() {
  static const char* HEX =
      "ffd8ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d283a333d3c3933383740485c4e404457"
      "453738506d51575f626768673e4d71797064785c656763ffc0000b080009001101011100ffc400150001010000000000"
      "0000000000000000000305ffc4002a100002010204010d00000000000000000001020304110012212236051314313353"
      "6174839194b2b3ffda0008010100003f001ca20839b2aab0482c0053121d00d1403238ddb81b7b6a10a842b4f32a88d8"
      "dd15d4aa9bb5fb24199976e858e87c7ac3a1d57755df0e0c565e2faaf4ff0035c43e42e1eaef292fd0e2163fffd9";
  // Two digits make one byte. The digit count must be even: p moves by two and would otherwise
  // step over the terminator.
  std::string out;
  for (const char* p = HEX; *p; p += 2) out += char(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

// The libjpeg file with `bytes` put in at `at` (2: right after SOI).
std::string jpeg_with(std::string_view bytes, std::size_t at = 2) {
  std::string f = libjpeg_17x9();
  return f.insert(at, bytes);
}

// A comment that holds a frame header of its own, for `h` x `w`.
std::string decoy_comment(std::uint32_t w, std::uint32_t h) {
  // A well-formed baseline frame of 13 bytes. A scan that looks for FF C0 without skipping
  // segments would take its size for the image's.
  std::string sof = std::string("\xff\xc0\x00\x0b\x08", 5) + char(h >> 8) + char(h) + char(w >> 8) + char(w) +
                    std::string("\x01\x01\x11\x00", 4);
  // The length is 13 + 2 = 15. Its high byte is fixed at 0, so the content may not grow beyond 253
  // bytes.
  return std::string("\xff\xfe\x00", 3) + char(sof.size() + 2) + sof;
}

// Plays back prepared chunks in order, one for each call. An UploadError among them stands for a
// body that fails at that point; once the list is used up, every further call reports the end, so
// a test need not add it.
class FakeBody : public UploadBody {
 public:
  explicit FakeBody(std::vector<Chunk> items) : items_(std::move(items)) {}
  boost::asio::awaitable<Chunk> next_chunk() override {
    if (taken < items_.size()) co_return items_[taken++];
    co_return Chunk{BodyEnd{}};
  }
  std::size_t taken = 0;

 private:
  std::vector<Chunk> items_;
};

// A scratch directory used as the assets directory.
class AssetsDir : public ScratchDir {
 public:
  // The base has already made the directory when this runs. The variable is process-wide, so two
  // of these alive at once would clash, and the first one destroyed would unset it for both.
  AssetsDir() { ::setenv("ZEMBRIK_ASSETS_DIR", path().c_str(), 1); }
  ~AssetsDir() { ::unsetenv("ZEMBRIK_ASSETS_DIR"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path())) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the whole list, which also
    // reveals any leftover file.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The body is a local that the coroutine uses by reference; that holds because run returns only
// with the finished result.
platform::Result<AssetEntry, UploadError> store(std::vector<Chunk> chunks) {
  FakeBody body(std::move(chunks));
  return run(store_header_logo(body));
}

}  // namespace

TEST(Sniff, RecognisesByBytesAlone) {
  struct Case {
    std::string head;
    std::optional<ImageKind> kind;
  } cases[] = {
      {png_head(1, 1), ImageKind::Png},
      {std::string("\xff\xd8\xff", 3), ImageKind::Jpeg},
      {webp_vp8(1, 1), ImageKind::Webp},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},  // signature cut short
      {"RIFF0000WAVE", std::nullopt},
      {"GIF89a......", std::nullopt},
      {"\xef\xbb\xbf<SVG xmlns='http://www.w3.org/2000/svg'>", std::nullopt},
      {std::string(600, ' ') + "<svg>", std::nullopt},  // outside the window: still refused
      {"", std::nullopt},
  };
  // RIFF0000WAVE shows that the RIFF tag alone is not enough: the form name at offset 8 counts
  // too.
  for (const auto& c : cases) EXPECT_EQ(sniff(c.head), c.kind) << c.head;
}

TEST(Dimensions, ReadsEachFormatsHeader) {
  struct Case {
    ImageKind kind;
    std::string head;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> wh;
  } cases[] = {
      {ImageKind::Png, png_head(640, 480), {{640, 480}}},
      {ImageKind::Png, png_head(8193, 1), {{8193, 1}}},
      {ImageKind::Png, png_head(640, 480).substr(0, 23), std::nullopt},
      {ImageKind::Webp, webp_vp8(300, 200), {{300, 200}}},
      {ImageKind::Webp, webp_vp8(0xC000 | 300, 0x4000 | 200), {{300, 200}}},  // scale bits cleared
      {ImageKind::Webp, webp_vp8l(1024, 16384), {{1024, 16384}}},
      {ImageKind::Webp, webp_vp8x(9000, 2), {{9000, 2}}},
      {ImageKind::Webp, webp("Z", ""), std::nullopt},
      {ImageKind::Jpeg, jpeg(1920, 1080), {{1920, 1080}}},
      {ImageKind::Jpeg, jpeg(8193, 10, 300), {{8193, 10}}},
      {ImageKind::Jpeg, std::string("\xff\xd8\xff", 3), std::nullopt},
      {ImageKind::Jpeg, jpeg(100, 100).substr(0, 28), std::nullopt},  // frame header cut off
  };
  // Sizes above the upload limit, such as 8193, are expected back unchanged: refusing them is left
  // to the store. The cut heads end inside the size fields. The PNG's 23 bytes lack the last byte
  // of the height, and the JPEG's 28 bytes hold the height but not the width.
  for (const auto& c : cases) {
    auto d = dimensions(c.kind, c.head);
    // Must stop the test on a mismatch, because c.wh is dereferenced below on the strength of d
    // alone.
    ASSERT_EQ(d.has_value(), c.wh.has_value()) << kind_name(c.kind) << " " << c.head.size();
    if (d) {
      EXPECT_EQ(std::make_pair(d->width, d->height), *c.wh);
    }
  }
}

// Where a decoder finds the frame header, whatever lies between segments.
// Every case but the last two is a file libjpeg decodes as 17x9 (the
// frame's own size); each of its heads gives that size or nothing.
TEST(Dimensions, JpegMarkersAreFoundAsADecoderFindsThem) {
  using namespace std::string_literals;
  // Offset of the real frame in the untouched file, 0x47. Cases insert bytes there, just before
  // the marker, and the last loop patches the marker itself.
  const std::size_t FRAME = libjpeg_17x9().find("\xff\xc0"s);
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> wh;
  } cases[] = {
      {"as written", libjpeg_17x9(), {{17, 9}}},
      {"FF 00 after SOI", jpeg_with("\xff\x00"s), {{17, 9}}},
      {"FF 00 before the frame", jpeg_with("\xff\x00"s, FRAME), {{17, 9}}},
      {"FF 00, stray bytes, a comment holding a 7x7 frame", jpeg_with("\xff\x00\x00\x06"s + decoy_comment(7, 7)),
       {{17, 9}}},
      {"fill bytes before FF 00", jpeg_with("\xff\xff\xff\x00"s), {{17, 9}}},
      {"fill bytes before a marker", jpeg_with("\xff\xff"s, FRAME), {{17, 9}}},
      {"stray bytes between segments", jpeg_with("\x00\x12\x34"s, FRAME), {{17, 9}}},
      {"TEM and RST3, no length", jpeg_with("\xff\x01\xff\xd3"s), {{17, 9}}},
      {"comment of length 0", jpeg_with("\xff\xfe\x00\x00"s), {{17, 9}}},
      {"APP0 of length 1", jpeg_with("\xff\xe0\x00\x01"s), {{17, 9}}},
      {"comment holding a frame", jpeg_with(decoy_comment(7, 7)), {{17, 9}}},
      {"DHT, JPG and DAC are no frames",
       jpeg_with("\xff\xc4\x00\x07\x08\x00\x07\x00\x07\xff\xc8\x00\x02\xff\xcc\x00\x02"s), {{17, 9}}},
      // Not decodable by libjpeg, read all the same.
      {"a progressive frame", jpeg_with("\xff\xc2\x00\x0b\x08\x00\x05\x00\x03\x01\x01\x11\x00"s),
       {{3, 5}}},
      {"a segment running past the end", jpeg_with("\xff\xe1\x40\x00"s), std::nullopt},
  };
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Turns the result into a pair that can be compared, keeping "not found" apart from any size.
  auto read = [](std::string_view head) -> Size {
    auto d = dimensions(ImageKind::Jpeg, head);
    if (!d) return std::nullopt;
    return std::make_pair(d->width, d->height);
  };
  // The progressive case expects 3x5 although the 17x9 frame follows it, so the first frame header
  // wins. The overrunning segment claims 0x4000 bytes, more than the file holds, and so yields
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.file), c.wh);
    // An upload's head may be cut anywhere, so each shorter prefix is tried as well. Finding
    // nothing is fine, but a wrong size, such as the 7x7 of a decoy, is a failure.
    for (std::size_t n = 0; n < c.file.size(); ++n) {
      auto part = read(std::string_view(c.file).substr(0, n));
      if (part) EXPECT_EQ(part, c.wh) << "head of " << n << " bytes";
    }
  }
  // Every SOFn is a frame header; the progressive one above stands for them.
  for (unsigned char sof : {0xC1, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}) {
    // The list leaves out C4, C8 and CC, which share the number range but are not frames, and C0
    // and C2, which the cases above cover. Only the marker byte changes, so the size must still
    // read 17x9.
    std::string f = libjpeg_17x9();
    f[FRAME + 1] = char(sof);
    auto d = dimensions(ImageKind::Jpeg, f);
    ASSERT_TRUE(d) << int(sof);
    EXPECT_EQ(std::make_pair(d->width, d->height), std::make_pair(17u, 9u)) << int(sof);
  }
}

// Pins which manifests are accepted. An entry may be an object or an array of the five values in
// order. An unknown key is ignored, while a missing field, a repeated field or a negative byte
// count fails the parse.
TEST(Manifest, ParsesEntriesStrictlyAndWritesPretty) {
  const std::string entry = R"({"ext":"png","mime":"image/png","sha256":"ab","bytes":3,"uploaded_at":"t"})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"header-logo":)" + entry + "}", true},
      {R"({"header-logo":["png","image/png","ab",3,"t"]})", true},
      {R"({"header-logo":{"ext":"png","mime":"image/png","sha256":"ab","bytes":3,"uploaded_at":"t","x":1}})", true},
      {R"({"header-logo":{"ext":"png","mime":"image/png","sha256":"ab","bytes":3}})", false},
      {R"({"header-logo":{"ext":"png","ext":"jpg","mime":"image/png","sha256":"ab","bytes":3,"uploaded_at":"t"}})",
       false},
      {R"({"header-logo":["png","image/png","ab",3]})", false},
      {R"({"header-logo":{"ext":"png","mime":"image/png","sha256":"ab","bytes":-3,"uploaded_at":"t"}})", false},
      {"[]", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).ok(), c.ok) << c.text;

  // An asset name given twice keeps its last entry.
  auto twice = parse_manifest(R"({"header-logo":["png","image/png","old",1,"t"],"header-logo":)" + entry + "}");
  // Repeats are treated differently by level: a field given twice inside an entry is an error, but
  // of two entries under one name the later counts, here "ab" over "old".
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("header-logo").sha256, "ab");

  EXPECT_EQ(write_manifest({}), "{}");
  Manifest m{{"header-logo", AssetEntry{"png", "image/png", "ab", 3, "t"}}};
  // The exact text matters: field order, an indent of two spaces and no newline at the end.
  EXPECT_EQ(write_manifest(m),
            "{\n  \"header-logo\": {\n    \"ext\": \"png\",\n    \"mime\": \"image/png\",\n    \"sha256\": \"ab\",\n"
            "    \"bytes\": 3,\n    \"uploaded_at\": \"t\"\n  }\n}");
  auto read_back = parse_manifest(write_manifest(m));
  ASSERT_TRUE(read_back) << read_back.error().text;
  EXPECT_EQ(*read_back, m);
}

// The variable is read at each call and not cached, which the other tests rely on when they switch
// directories. An empty value counts as unset and gives the default under STATE_DIR.
TEST(AssetPaths, FollowTheEnvironmentAtEveryCall) {
  ::setenv("ZEMBRIK_ASSETS_DIR", "", 1);
  EXPECT_EQ(assets_dir(), std::string(platform::endpoints::STATE_DIR) + "/assets");
  ::setenv("ZEMBRIK_ASSETS_DIR", "/x/y", 1);
  EXPECT_EQ(manifest_path(), "/x/y/assets.json");
  EXPECT_EQ(asset_path("header-logo", "webp"), "/x/y/header-logo.webp");
  std::string a = temp_upload_path(), b = temp_upload_path();
  // The process id in the name keeps two processes apart, and the number after it keeps apart two
  // uploads in one process.
  EXPECT_EQ(a.rfind("/x/y/.upload." + std::to_string(::getpid()) + ".", 0), 0u);
  EXPECT_NE(a, b);
  ::unsetenv("ZEMBRIK_ASSETS_DIR");
}

// Runs each refusal against one shared directory that must still be empty afterwards, so a failed
// upload has to clean up its temp file even when it fails in the middle of streaming.
TEST(StoreHeaderLogo, RejectsBeforeTouchingTheStore) {
  AssetsDir dir;
  // 300029 bytes, large enough that the head is complete and the rest is streamed. The failures
  // that follow it in the cases thus arise after the head was examined.
  const std::string big_png = png_head(16, 16) + std::string(300000, 'x');
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    UploadError::Cause cause;
  } cases[] = {
      {"empty", {}, UploadError::Cause::Empty},
      {"over the cap while collecting the head",
       {png_head(1, 1) + std::string(100000, 'a'), std::string(MAX_UPLOAD_BYTES - 100000, 'b')},
       UploadError::Cause::TooLarge},
      {"over the cap while streaming",
       {big_png, std::string(5000000, 'b'), std::string(5185761, 'c')}, UploadError::Cause::TooLarge},
      {"stall", {png_head(1, 1), UploadError{UploadError::Cause::Stalled, 0, 0, {}}}, UploadError::Cause::Stalled},
      {"stall after the head", {big_png, UploadError{UploadError::Cause::Stalled, 0, 0, {}}},
       UploadError::Cause::Stalled},
      {"svg", {std::string("<svg onload=alert(1)>")}, UploadError::Cause::UnsupportedType},
      {"gif", {std::string("GIF89a\x01\x00\x01\x00")}, UploadError::Cause::UnsupportedType},
      {"8193 wide", {png_head(8193, 16)}, UploadError::Cause::DimensionsTooLarge},
      {"zero wide", {png_head(0, 16)}, UploadError::Cause::DimensionsTooLarge},
      {"webp too tall", {webp_vp8x(10, 8193)}, UploadError::Cause::DimensionsTooLarge},
      {"jpeg 8193 wide behind FF 00 and a comment saying 7x7",
       {[] {
         // The four bytes are a trap. Read as a segment, FF 00 would have the length 6: two length
         // bytes and the four bytes FF FE 00 0F that open the comment. The scan would then land on
         // the decoy's FF C0 and accept 7x7.
         std::string f = jpeg_with(std::string("\xff\x00\x00\x06", 4) + decoy_comment(7, 7));
         // Searching from the end skips the decoy's marker, which comes earlier, and finds the
         // real frame.
         std::size_t frame = f.rfind(std::string("\xff\xc0", 2));
         // From the marker, the length is at +2, the precision at +4, the height at +5 and the
         // width at +7. 8193 is written as 20 01; the height stays 9.
         f[frame + 7] = char(8193 >> 8);
         f[frame + 8] = char(8193 & 0xff);
         return f;
       }()},
       UploadError::Cause::DimensionsTooLarge},
  };
  // Not const, since the chunks are moved out; a case can be run once.
  for (auto& c : cases) {
    auto r = store(std::move(c.chunks));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().cause, c.cause) << c.what;
    EXPECT_TRUE(dir.names().empty()) << c.what << ": no temp file, no manifest";
  }
  // The error carries the measured width and height, in that order, for the record text.
  auto r = store({png_head(8193, 16)});
  EXPECT_EQ(r.error().debug(), "DimensionsTooLarge(8193, 16)");
  EXPECT_EQ(r.error().status(), 422u);
}

// Handed on as the generic error, each cause keeps a kind that says what went
// wrong and the reply's text with the detail behind it; the record text
// (debug) still quotes the detail alone.
TEST(UploadError, IsAGenericErrorWithTheReplyText) {
  using Cause = UploadError::Cause;
  using Kind = platform::Error::Kind;
  struct Case {
    Cause cause;
    std::string detail;
    Kind kind;
    std::string text;
  } cases[] = {
      {Cause::Empty, "", Kind::Invalid, "Empty request body"},
      {Cause::TooLarge, "", Kind::TooLarge, "Image exceeds the maximum upload size"},
      {Cause::Stalled, "", Kind::TimedOut, "Upload timed out"},
      {Cause::UnsupportedType, "", Kind::Invalid, "Unsupported image type. Use PNG, JPEG or WebP"},
      {Cause::DimensionsTooLarge, "", Kind::Invalid, "Image dimensions are too large"},
      {Cause::Stream, "Connection reset by peer", Kind::Network, "Upload stream failed: Connection reset by peer"},
      {Cause::Io, "rename \"/a\": gone", Kind::Io, "Could not store the image: rename \"/a\": gone"},
  };
  for (const auto& c : cases) {
    // The conversion under test happens here, where an UploadError is put into a Result with the
    // generic error type.
    platform::Result<int> handed = platform::Err{UploadError{c.cause, 0, 0, c.detail}};
    EXPECT_EQ(handed.error().kind, c.kind) << c.text;
    EXPECT_EQ(handed.error().text, c.text);
  }
  // Quotes inside the detail are escaped in the record text, while the reply text above keeps them
  // as they are.
  EXPECT_EQ((UploadError{Cause::Io, 0, 0, "rename \"/a\": gone"}.debug()), R"(Io("rename \"/a\": gone"))");
  EXPECT_EQ((UploadError{Cause::Stream, 0, 0, "reset"}.debug()), R"(Stream("reset"))");
}

// The logo the route would serve: nothing when none is recorded or the
// recorded one is refused.
std::optional<StoredLogo> served() {
  // Hides the reason for a refusal; use refusal() where the kind matters.
  auto loaded = run(load_header_logo());
  return loaded ? *loaded : std::nullopt;
}

// Why the recorded logo is refused; nothing when it is served or none is.
std::optional<platform::Error::Kind> refusal() {
  // An empty result is ambiguous: it means either served or not recorded, so tests that need a
  // logo check served() instead.
  auto loaded = run(load_header_logo());
  if (loaded) return std::nullopt;
  return loaded.error().kind;
}

TEST(StoreHeaderLogo, CommitsFileAndManifestAndReplacesOtherKinds) {
  AssetsDir dir;
  // Sent as chunks of 100000, 200000 and 29 bytes, so the digest and the byte count must carry on
  // across the head and the streamed part.
  std::string png = png_head(16, 16) + std::string(300000, 'p');  // head and streamed rest
  auto first = store({png.substr(0, 100000), png.substr(100000, 200000), png.substr(300000)});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->ext, "png");
  EXPECT_EQ(first->bytes, png.size());
  EXPECT_EQ(first->sha256, platform::encoding::sha256_hex(png));
  EXPECT_NE(first->uploaded_at.find("+00:00"), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / "header-logo.png"), png);
  // The full listing shows more than the two files: the temp file must be gone as well.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"assets.json", "header-logo.png"}));

  // Three bytes of JPEG: no dimensions, accepted on the size cap; the PNG goes.
  auto second = store({std::string("\xff\xd8\xff", 3)});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mime, "image/jpeg");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"assets.json", "header-logo.jpg"}));
  auto manifest = run(read_manifest());
  // The entry returned to the uploader and the one on disk must be the same, including the time.
  EXPECT_EQ(manifest.at("header-logo"), *second);

  auto logo = served();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->file->read_all(), std::string("\xff\xd8\xff", 3));
  EXPECT_EQ(logo->entry, *second);
}

TEST(StoreHeaderLogo, CreatesItsTempFileExclusively) {
  AssetsDir dir;
  // Plant a link where the next upload's temp file will be: the upload must
  // fail rather than write through it, and must not delete what it did not make.
  std::string probe = temp_upload_path();
  auto dot = probe.rfind('.');
  // Names end in a counter, and the probe has used up one value: if it ends in .4, the next upload
  // takes .5. This works only while nothing else asks for a temp path in between.
  std::string next = probe.substr(0, dot + 1) + std::to_string(std::stoull(probe.substr(dot + 1)) + 1);
  write_file(dir.path() / "victim", "untouched");
  ASSERT_EQ(::symlink((dir.path() / "victim").c_str(), next.c_str()), 0);
  auto r = store({png_head(4, 4)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, UploadError::Cause::Io);
  // Pins the failing step as the creation of the temp file, not a later write or rename.
  EXPECT_EQ(r.error().detail.rfind("create \"" + next + "\": ", 0), 0u) << r.error().detail;
  EXPECT_EQ(read_file(dir.path() / "victim"), "untouched");
  EXPECT_TRUE(fs::is_symlink(next));
}

// Walks through manifest and file pairs that disagree in one way at a time. Size is checked
// against the cap, the extension against the known ones and the digest against the bytes actually
// read.
TEST(LoadHeaderLogo, ServesOnlyWhatTheManifestDescribes) {
  AssetsDir dir;
  // Records the digest and size of the given bytes without writing the image, so a test can make
  // the manifest and the file differ. The MIME type stays image/png whatever the extension.
  auto manifest_for = [&](const std::string& ext, const std::string& bytes) {
    Manifest m{{"header-logo", AssetEntry{ext, "image/png", platform::encoding::sha256_hex(bytes), bytes.size(), "t"}}};
    write_file(dir.path() / "assets.json", write_manifest(m));
  };
  std::string cap(MAX_UPLOAD_BYTES, 'x');
  write_file(dir.path() / "header-logo.png", cap);
  manifest_for("png", cap);
  auto at_cap = served();
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->file->size(), MAX_UPLOAD_BYTES);

  // One byte over the cap is refused, while exactly the cap was served above.
  write_file(dir.path() / "header-logo.png", cap + "x");
  EXPECT_EQ(refusal(), platform::Error::Kind::TooLarge);

  // The extension becomes part of a path, so it must match a stored form exactly: "../x" would
  // otherwise lead out of the directory, and "jpeg" is not the "jpg" that uploads write.
  for (const char* ext : {"jpeg", "PNG", "../x"}) {
    manifest_for(ext, "abc");
    EXPECT_EQ(refusal(), platform::Error::Kind::Invalid) << ext;
  }

  // The file was replaced but the manifest still names the old bytes (a commit
  // between its two steps, or one whose manifest write failed): the digest
  // handed out is that of the bytes served.
  manifest_for("png", "old bytes");
  // Both texts are nine bytes long, so the size cannot give the swap away; the new digest has to
  // come from reading the file.
  write_file(dir.path() / "header-logo.png", "new bytes");
  auto mixed = served();
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->file->read_all(), "new bytes");
  EXPECT_EQ(mixed->entry.sha256, platform::encoding::sha256_hex("new bytes"));

  // An entry with missing fields makes the whole manifest unreadable, and nothing is served.
  write_file(dir.path() / "assets.json", R"({"header-logo":{"ext":"png"}})");
  EXPECT_FALSE(served());
}

TEST(RemoveHeaderLogo, RewritesTheManifestEvenWhenTheFileIsGone) {
  AssetsDir dir;
  auto none = run(remove_header_logo());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(dir.names().empty()) << "nothing written when nothing is recorded";

  // Records a logo whose file does not exist. Removal must still succeed and clear the entry, or
  // the record could not be got rid of.
  write_file(dir.path() / "assets.json", R"({"header-logo":["webp","image/webp","ab",3,"t"]})");
  auto removed = run(remove_header_logo());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_file(dir.path() / "assets.json"), "{}");
}

TEST(AssetStartUp, CreatesTheDirectoryAndSweepsOnlyUploads) {
  ScratchDir scratch;
  // Two missing levels, so the parents have to be created too.
  fs::path dir = scratch.path() / "a" / "b";
  ::setenv("ZEMBRIK_ASSETS_DIR", dir.c_str(), 1);
  EXPECT_TRUE(run(ensure_assets_dir()));
  EXPECT_TRUE(fs::is_directory(dir));
  write_file(dir / ".upload.1.0", "x");
  write_file(dir / ".upload.99.7", "y");
  write_file(dir / "assets.json", "{}");
  write_file(dir / "upload.keep", "z");
  // Temp files of any process id are swept, as the two names with 1 and 99 show. The sweep
  // therefore belongs at start-up, before uploads begin. The name without the leading dot must
  // survive.
  run(sweep_stale_uploads());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"assets.json", "upload.keep"}));

  write_file(scratch.path() / "file", "");
  ::setenv("ZEMBRIK_ASSETS_DIR", (scratch.path() / "file" / "sub").c_str(), 1);
  // A regular file stands where a parent directory is needed, which fails even for root, unlike a
  // test based on permissions.
  EXPECT_FALSE(run(ensure_assets_dir()));
  ::unsetenv("ZEMBRIK_ASSETS_DIR");
}

TEST(LoadHeaderLogo, AnOpenLogoKeepsItsBytesWhileANewOneIsCommitted) {
  AssetsDir dir;
  std::string first = png_head(4, 4) + "first";
  ASSERT_TRUE(store({first}));
  auto held = served();
  ASSERT_TRUE(held);
  ASSERT_TRUE(store({png_head(4, 4) + "second, longer"}));
  // The open file must go on giving the old bytes after its name has passed to the new logo. A
  // commit that wrote into the existing file would break this, and a response being sent would mix
  // two images.
  EXPECT_EQ(held->file->read_all(), first);
  EXPECT_EQ(held->entry.sha256, platform::encoding::sha256_hex(first));
  EXPECT_EQ(served()->file->read_all(), png_head(4, 4) + "second, longer");

  // Something that is not a regular file under the name is not opened for good.
  ::unlink((dir.path() / "header-logo.png").c_str());
  // Opening a FIFO for reading normally waits for a writer, so a plain open would hang here. The
  // manifest still names the PNG, so the load does get as far as the file.
  ASSERT_EQ(::mkfifo((dir.path() / "header-logo.png").c_str(), 0600), 0);
  EXPECT_EQ(refusal(), platform::Error::Kind::Io);
}
