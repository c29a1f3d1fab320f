#pragma once
// The device's asset store: files a user supplies through the local web page,
// kept in one directory with a JSON manifest ("assets.json") that describes
// each of them. The only asset is the header logo ("header-logo").
//
// Writers (an upload's commit, a removal) are serialised by `write_lock()`;
// readers take no lock and verify what they read instead.
#include "parts/assets/image_sniff.hpp"
#include "platform/async_mutex.hpp"
#include "platform/posix_file.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::parts::assets {

inline constexpr std::string_view HEADER_LOGO = "header-logo";
// Largest accepted upload, announced or counted, and largest logo served.
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 10485760;
// The head kept in memory to recognise an image.
inline constexpr std::size_t HEAD_LIMIT = 262144;
inline constexpr std::uint32_t MAX_SIDE = 8192;

struct AssetEntry {
  std::string ext;
  std::string mime;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string uploaded_at;

  friend bool operator==(const AssetEntry&, const AssetEntry&) = default;
};

using Manifest = std::map<std::string, AssetEntry, std::less<>>;

// Its kind follows the cause: TooLarge is TooLarge, Stalled TimedOut, Stream
// Network, Io Io, the others Invalid; its text is reply_text(), followed by
// ": " and the detail when there is one.
struct UploadError : platform::Error {
  enum class Cause { Empty, TooLarge, Stalled, UnsupportedType, DimensionsTooLarge, Stream, Io };
  UploadError(Cause cause, std::uint32_t width, std::uint32_t height, std::string detail);

  Cause cause;
  std::uint32_t width = 0, height = 0;  // DimensionsTooLarge
  std::string detail;                   // Stream, Io

  unsigned status() const;
  std::string_view reply_text() const;
  // The variant name and, for the carrying variants, its contents:
  // `DimensionsTooLarge(9000, 10)`, `Io("rename \"/a\": ...")`.
  std::string debug() const;
};

// ---- Paths (built from the assets directory at the time of the call) ----

// $ZEMBRIK_ASSETS_DIR when set, valid UTF-8 and not empty; else "assets" under
// the state root (/opt/zembrik/assets in the shipped build).
std::string assets_dir();
std::string asset_path(std::string_view name, std::string_view ext);
std::string manifest_path();
// A fresh name ".upload.<pid>.<seq>" in the assets directory.
std::string temp_upload_path();

// Owns one temporary upload file: deleted when dropped while still armed.
class TempPath {
 public:
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath();
  const std::string& path() const { return path_; }
  bool armed() const { return armed_; }
  // After this nothing is deleted.
  std::string disarm();

 private:
  std::string path_;
  bool armed_ = true;
};

// Serialises every change of the manifest and the stored assets.
platform::AsyncMutex<platform::Unit>& write_lock();

// ---- Manifest ----

// The manifest's JSON form: every entry field required, others ignored, an
// entry field given twice is an error; an entry may also be an array of the
// five values in field order. Never throws.
platform::Result<Manifest> parse_manifest(std::string_view text);
// Pretty-printed (two spaces), entry fields in their order, no final newline.
std::string write_manifest(const Manifest& manifest);
// Missing or unreadable: empty. Unparsable: empty, with a warning.
boost::asio::awaitable<Manifest> read_manifest();

// ---- Start-up ----

// Creates the directory and its parents; true when it exists afterwards.
boost::asio::awaitable<bool> ensure_assets_dir();
// Deletes the ".upload.*" files an earlier run left behind.
boost::asio::awaitable<void> sweep_stale_uploads();

// ---- The header logo ----

// A stored file held open. Commits replace files by rename, never in place,
// so what this descriptor reads cannot change while it is served.
class StoredFile {
 public:
  StoredFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes at `offset`; 0 at the end; -1 on an error (errno set).
  long read_at(std::uint64_t offset, char* buf, std::size_t n) const;
  // The whole content (tests and small files).
  std::string read_all() const;

 private:
  platform::UniqueFd fd_;
  std::uint64_t size_;
};

struct StoredLogo {
  std::shared_ptr<const StoredFile> file;
  AssetEntry entry;
};
// The stored logo, open, with its entry; nothing when none is recorded; or
// why the recorded one cannot be served (Invalid: an extension the agent does
// not serve; TooLarge: over the upload cap; Io: unreadable, or not a regular
// file), which is also logged. The entry's sha256 always describes the bytes
// of `file`, even while a commit is replacing the file.
boost::asio::awaitable<platform::Result<std::optional<StoredLogo>>> load_header_logo();
// Whether a logo was recorded.
boost::asio::awaitable<platform::Result<bool, UploadError>> remove_header_logo();

// ---- Upload ----

struct BodyEnd {};
// One item of a request body: bytes, its end, or Stalled / Stream.
using Chunk = std::variant<std::string, BodyEnd, UploadError>;

class UploadBody {
 public:
  virtual ~UploadBody() = default;
  // The next chunk, waiting at most the stall limit for it.
  virtual boost::asio::awaitable<Chunk> next_chunk() = 0;
};

// Streams the body into a temporary file and commits it as the header logo.
boost::asio::awaitable<platform::Result<AssetEntry, UploadError>> store_header_logo(UploadBody& body);

}  // namespace korvane::parts::assets
