#include "parts/assets/assets.hpp"

#include "platform/atomic_file.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/logging.hpp"
#include "platform/posix_file.hpp"
#include "platform/runtime.hpp"
#include "platform/strict_json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace korvane::parts::assets {

namespace {

constexpr logging::Target TARGET{"korvane::parts::assets"};

using platform::Err;
using platform::Result;
using platform::fsync_dir;
using platform::write_all;
using platform::UniqueFd;

// Directory and files are world-readable: the logo is public on the device's
// network anyway, and nothing here is a secret.
constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;

std::atomic<std::uint64_t> UPLOAD_SEQ{0};

using platform::encoding::debug_quote;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string io_text(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, debug_quote(path), os_error(err));
}

UploadError io_error(std::string text) { return UploadError{UploadError::Cause::Io, 0, 0, std::move(text)}; }

// The manifest replaced through atomic_write; the failure names the step and
// the temporary file, like the upload's own file steps.
std::optional<UploadError> store_manifest(const Manifest& manifest) {
  platform::AtomicWriteFailure failure;
  if (auto ec = platform::atomic_write(manifest_path(), write_manifest(manifest), FILE_MODE,
                                       platform::Durability::Synced, &failure)) {
    return io_error(io_text(failure.step, failure.temp_path, ec.value()));
  }
  return std::nullopt;
}

// What tells a stored file's content apart without reading it: a commit
// replaces files by rename and never writes one in place, and a rename keeps
// the inode and the modification time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The digests of the stored files, taken while they were uploaded (or by one
// hash after a restart), so that serving and revalidating the logo reads no
// file just to name its ETag.
class KnownDigests {
 public:
  std::optional<std::string> find(const FileIdentity& id) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, digest] : entries_) {
      if (known == id) return digest;
    }
    return std::nullopt;
  }
  void remember(const FileIdentity& id, std::string digest) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e.first == id; });
    entries_.emplace_back(id, std::move(digest));
    // Only the newest few can still be on disk under a served name.
    while (entries_.size() > 4) entries_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<FileIdentity, std::string>> entries_;
};

KnownDigests& known_digests() {
  static auto* digests = new KnownDigests();
  return *digests;
}
UploadError simple(UploadError::Cause cause) { return UploadError{cause, 0, 0, {}}; }

// The whole file, or why the failed step failed (Io).
Result<std::string> read_file(const std::string& path) {
  auto failed = [](int err) { return platform::fail(platform::Error::Kind::Io, os_error(err)); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string now_uploaded_at() {
  auto t = platform::encoding::now_utc();
  std::string text = platform::encoding::format_rfc3339_seconds(t.seconds);
  text.pop_back();  // "Z"
  // As many fraction digits as the clock gives, in groups of three.
  if (t.nanos != 0) {
    if (t.nanos % 1000000 == 0) {
      text += fmt::format(".{:03}", t.nanos / 1000000);
    } else if (t.nanos % 1000 == 0) {
      text += fmt::format(".{:06}", t.nanos / 1000);
    } else {
      text += fmt::format(".{:09}", t.nanos);
    }
  }
  return text + "+00:00";
}

platform::Result<AssetEntry> entry_from_json(const nlohmann::json& v) {
  using platform::Error;
  using Kind = Error::Kind;
  AssetEntry e;
  std::optional<Error> error;  // the first field that could not be read
  auto take_text = [&](const nlohmann::json& f, std::string& out, const char* name) {
    if (!f.is_string()) {
      error = Error{Kind::Invalid, fmt::format("invalid type for `{}`, expected a string", name)};
      return false;
    }
    out = f.get<std::string>();
    return true;
  };
  auto take_u64 = [&](const nlohmann::json& f) {
    if (!f.is_number_unsigned() && !(f.is_number_integer() && f.get<std::int64_t>() >= 0)) {
      error = Error{Kind::Invalid, "invalid type for `bytes`, expected u64"};
      return false;
    }
    e.bytes = f.get<std::uint64_t>();
    return true;
  };
  if (v.is_array()) {
    if (v.size() != 5) {
      return platform::fail(Kind::Invalid,
                            fmt::format("invalid length {}, expected struct AssetEntry with 5 elements", v.size()));
    }
    if (!take_text(v[0], e.ext, "ext") || !take_text(v[1], e.mime, "mime") ||
        !take_text(v[2], e.sha256, "sha256") || !take_u64(v[3]) ||
        !take_text(v[4], e.uploaded_at, "uploaded_at")) {
      return platform::Err{std::move(*error)};
    }
    return e;
  }
  if (!v.is_object()) return platform::fail(Kind::Invalid, "invalid type, expected struct AssetEntry");
  static constexpr const char* FIELDS[] = {"ext", "mime", "sha256", "bytes", "uploaded_at"};
  for (const char* name : FIELDS) {
    if (!v.contains(name)) return platform::fail(Kind::Invalid, fmt::format("missing field `{}`", name));
  }
  if (!take_text(v["ext"], e.ext, "ext") || !take_text(v["mime"], e.mime, "mime") ||
      !take_text(v["sha256"], e.sha256, "sha256") || !take_u64(v["bytes"]) ||
      !take_text(v["uploaded_at"], e.uploaded_at, "uploaded_at")) {
    return platform::Err{std::move(*error)};
  }
  return e;
}

Manifest read_manifest_now() {
  auto text = read_file(manifest_path());
  if (!text) return {};
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    ZLOG_WARN(TARGET, "assets.json is unreadable ({}); treating as empty.", manifest.error().text);
    return {};
  }
  return std::move(*manifest);
}

bool supported_ext(std::string_view ext) { return ext == "png" || ext == "jpg" || ext == "webp"; }

using LogoLoad = platform::Result<std::optional<StoredLogo>>;
using Kind = platform::Error::Kind;

// A logo that cannot be served is logged here, where it is found, and its
// reason goes to the caller as well.
platform::Err<platform::Error> refuse(logging::Level level, Kind kind, std::string text) {
  ZLOG(level, TARGET, "{}", text);
  return platform::fail(kind, std::move(text));
}

platform::Err<platform::Error> unreadable(const std::string& path, const std::string& why) {
  return refuse(logging::Level::Warn, Kind::Io,
                fmt::format("Manifest lists a header logo but {} is unreadable: {}", debug_quote(path), why));
}

// One attempt at reading the logo the manifest names. `retry` is set when the
// file's bytes do not match the recorded digest: a commit may be between its
// rename and its manifest write.
LogoLoad load_header_logo_once(bool last_attempt, bool& retry) {
  retry = false;
  Manifest manifest = read_manifest_now();
  auto it = manifest.find(HEADER_LOGO);
  if (it == manifest.end()) return std::optional<StoredLogo>{};
  AssetEntry entry = it->second;
  if (!supported_ext(entry.ext)) {
    return refuse(logging::Level::Error, Kind::Invalid,
                  fmt::format("assets.json names an unsupported extension {}; refusing to serve it.",
                              debug_quote(entry.ext)));
  }
  std::string path = asset_path(HEADER_LOGO, entry.ext);
  // Non-blocking: a FIFO planted under the name must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return unreadable(path, os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return unreadable(path, "not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > MAX_UPLOAD_BYTES) {
    return refuse(logging::Level::Error, Kind::TooLarge,
                  fmt::format("Stored header logo {} is {} bytes, over the {} byte cap; refusing to serve it.",
                              debug_quote(path), st.st_size, MAX_UPLOAD_BYTES));
  }
  auto file = std::make_shared<StoredFile>(fd.release(), static_cast<std::uint64_t>(st.st_size));
  const FileIdentity id = identity_of(st);
  std::string digest;
  if (auto known = known_digests().find(id)) {
    digest = std::move(*known);
  } else {
    // A file this process did not store: hashed once, through the descriptor
    // that will serve, so the digest belongs to exactly the bytes sent.
    platform::encoding::Sha256Stream hash;
    std::uint64_t offset = 0;
    char buf[65536];
    while (offset < file->size()) {
      long n = file->read_at(offset, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return unreadable(path, n < 0 ? os_error(errno) : std::string("file shorter than its size"));
      }
      hash.update(std::string_view(buf, static_cast<size_t>(n)));
      offset += static_cast<std::uint64_t>(n);
    }
    digest = hash.finish_hex();
    known_digests().remember(id, digest);
  }
  if (digest != entry.sha256) {
    if (!last_attempt) {
      retry = true;
      return std::optional<StoredLogo>{};
    }
    ZLOG_WARN(TARGET, "Stored header logo {} does not match its manifest entry; serving it under its own digest.",
              debug_quote(path));
    entry.sha256 = std::move(digest);
    entry.bytes = file->size();
  }
  return std::optional<StoredLogo>{StoredLogo{std::move(file), std::move(entry)}};
}

}  // namespace

// ---- Errors ----

namespace {

platform::Error::Kind kind_of(UploadError::Cause cause) {
  using Kind = platform::Error::Kind;
  switch (cause) {
    case UploadError::Cause::TooLarge: return Kind::TooLarge;
    case UploadError::Cause::Stalled: return Kind::TimedOut;
    case UploadError::Cause::Stream: return Kind::Network;
    case UploadError::Cause::Io: return Kind::Io;
    case UploadError::Cause::Empty:
    case UploadError::Cause::UnsupportedType:
    case UploadError::Cause::DimensionsTooLarge: return Kind::Invalid;
  }
  return Kind::Io;
}

}  // namespace

UploadError::UploadError(Cause cause, std::uint32_t width, std::uint32_t height, std::string detail)
    : Error{kind_of(cause), {}}, cause(cause), width(width), height(height), detail(std::move(detail)) {
  text = std::string(reply_text());
  if (!this->detail.empty()) text += ": " + this->detail;
}

unsigned UploadError::status() const {
  switch (cause) {
    case Cause::Empty: return 400;
    case Cause::TooLarge: return 413;
    case Cause::Stalled: return 408;
    case Cause::UnsupportedType: return 415;
    case Cause::DimensionsTooLarge: return 422;
    case Cause::Stream: return 400;
    case Cause::Io: return 500;
  }
  return 500;
}

std::string_view UploadError::reply_text() const {
  switch (cause) {
    case Cause::Empty: return "Empty request body";
    case Cause::TooLarge: return "Image exceeds the maximum upload size";
    case Cause::Stalled: return "Upload timed out";
    case Cause::UnsupportedType: return "Unsupported image type. Use PNG, JPEG or WebP";
    case Cause::DimensionsTooLarge: return "Image dimensions are too large";
    case Cause::Stream: return "Upload stream failed";
    case Cause::Io: return "Could not store the image";
  }
  return "Could not store the image";
}

std::string UploadError::debug() const {
  switch (cause) {
    case Cause::Empty: return "Empty";
    case Cause::TooLarge: return "TooLarge";
    case Cause::Stalled: return "Stalled";
    case Cause::UnsupportedType: return "UnsupportedType";
    case Cause::DimensionsTooLarge: return fmt::format("DimensionsTooLarge({}, {})", width, height);
    case Cause::Stream: return fmt::format("Stream({})", debug_quote(detail));
    case Cause::Io: return fmt::format("Io({})", debug_quote(detail));
  }
  return "Io";
}

// ---- Paths ----

std::string assets_dir() {
  const char* value = std::getenv("ZEMBRIK_ASSETS_DIR");
  if (value && *value && platform::encoding::is_valid_utf8(value)) return value;
  return (std::filesystem::path(platform::endpoints::STATE_DIR) / "assets").string();
}

std::string asset_path(std::string_view name, std::string_view ext) {
  return (std::filesystem::path(assets_dir()) / fmt::format("{}.{}", name, ext)).string();
}

std::string manifest_path() { return (std::filesystem::path(assets_dir()) / "assets.json").string(); }

std::string temp_upload_path() {
  std::uint64_t seq = UPLOAD_SEQ.fetch_add(1);
  return (std::filesystem::path(assets_dir()) / fmt::format(".upload.{}.{}", ::getpid(), seq)).string();
}

TempPath::~TempPath() {
  if (armed_) ::unlink(path_.c_str());
}

long StoredFile::read_at(std::uint64_t offset, char* buf, std::size_t n) const {
  return static_cast<long>(::pread(fd_.get(), buf, n, static_cast<off_t>(offset)));
}

std::string StoredFile::read_all() const {
  std::string out(static_cast<size_t>(size_), '\0');
  std::uint64_t offset = 0;
  while (offset < size_) {
    long n = read_at(offset, out.data() + offset, static_cast<size_t>(size_ - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<std::uint64_t>(n);
  }
  out.resize(static_cast<size_t>(offset));
  return out;
}

std::string TempPath::disarm() {
  armed_ = false;
  return path_;
}

platform::AsyncMutex<platform::Unit>& write_lock() {
  static auto* lock = new platform::AsyncMutex<platform::Unit>();
  return *lock;
}

// ---- Manifest ----

platform::Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = platform::json::parse_refusing_duplicates(text, {"ext", "mime", "sha256", "bytes", "uploaded_at"});
  if (!parsed) return platform::Err{std::move(parsed.error())};
  const auto* doc = &parsed.value();
  if (!doc->is_object()) return platform::fail(platform::Error::Kind::Invalid, "invalid type, expected a map");
  Manifest out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto entry = entry_from_json(it.value());
    if (!entry) return platform::Err{std::move(entry.error())};
    out[it.key()] = std::move(*entry);
  }
  return out;
}

std::string write_manifest(const Manifest& manifest) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, e] : manifest) {
    nlohmann::ordered_json entry;
    entry["ext"] = e.ext;
    entry["mime"] = e.mime;
    entry["sha256"] = e.sha256;
    entry["bytes"] = e.bytes;
    entry["uploaded_at"] = e.uploaded_at;
    doc[name] = std::move(entry);
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<Manifest> read_manifest() {
  auto work = [] { return read_manifest_now(); };
  co_return co_await platform::run_blocking(std::move(work));
}

// ---- Start-up ----

boost::asio::awaitable<bool> ensure_assets_dir() {
  auto work = [] {
    std::string dir = assets_dir();
    std::error_code ec;
    bool created = std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      ZLOG_WARN(TARGET, "Could not create asset directory {}: {}. Header logo upload will be unavailable.", dir,
                ec.message());
      return false;
    }
    // A directory someone else made keeps the mode they gave it.
    if (created) ::chmod(dir.c_str(), DIR_MODE);
    return true;
  };
  co_return co_await platform::run_blocking(std::move(work));
}

boost::asio::awaitable<void> sweep_stale_uploads() {
  auto work = [] {
    std::string dir = assets_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      ZLOG_WARN(TARGET, "Could not scan {} for stale uploads: {}", debug_quote(dir), os_error(errno));
      return;
    }
    int dfd = ::dirfd(d);
    // A manifest rewrite that a crash cut short leaves its temporary file.
    const std::string manifest_temp = platform::atomic_write_temp_prefix("assets.json");
    std::size_t count = 0;
    int scan_error = 0;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        scan_error = errno;
        break;
      }
      std::string name = platform::encoding::to_utf8_lossy(e->d_name);
      if (name.rfind(".upload.", 0) != 0 && name.rfind(manifest_temp, 0) != 0) continue;
      if (::unlinkat(dfd, e->d_name, 0) == 0) ++count;
    }
    ::closedir(d);
    if (scan_error != 0) {
      ZLOG_WARN(TARGET, "Could not scan {} for stale uploads: {}", debug_quote(dir), os_error(scan_error));
    }
    if (count > 0) {
      fsync_dir(dir);
      ZLOG_INFO(TARGET, "Cleared {} stale upload temp file(s) from {}.", count, debug_quote(dir));
    }
  };
  co_await platform::run_blocking(std::move(work));
}

// ---- The header logo ----

boost::asio::awaitable<platform::Result<std::optional<StoredLogo>>> load_header_logo() {
  auto work = []() -> platform::Result<std::optional<StoredLogo>> {
    // A commit renames the file first and writes the manifest right after;
    // a reader that falls between the two sees a mismatch and looks again.
    constexpr int ATTEMPTS = 4;
    for (int attempt = 1;; ++attempt) {
      bool retry = false;
      auto logo = load_header_logo_once(attempt == ATTEMPTS, retry);
      if (!retry) return logo;
      std::this_thread::sleep_for(std::chrono::milliseconds(25 * attempt));
    }
  };
  co_return co_await platform::run_blocking(std::move(work));
}

boost::asio::awaitable<platform::Result<bool, UploadError>> remove_header_logo() {
  auto guard = co_await write_lock().lock();
  auto work = []() -> Result<bool, UploadError> {
    Manifest manifest = read_manifest_now();
    auto it = manifest.find(HEADER_LOGO);
    if (it == manifest.end()) return false;
    AssetEntry removed = it->second;
    manifest.erase(it);
    if (auto failed = store_manifest(manifest)) return Err{std::move(*failed)};
    std::string path = asset_path(HEADER_LOGO, removed.ext);
    if (::unlink(path.c_str()) != 0) {
      ZLOG_WARN(TARGET, "Cleared the header logo but could not unlink {}: {}", debug_quote(path), os_error(errno));
    } else {
      fsync_dir(assets_dir());
    }
    ZLOG_INFO(TARGET, "Removed the stored header logo.");
    return true;
  };
  co_return co_await platform::run_blocking(std::move(work));
}

// ---- Upload ----

namespace {

// The commit, on the blocking pool, under the write lock: rename the file into
// place, make that durable, then record it in the manifest.
Result<AssetEntry, UploadError> commit_header_logo(TempPath& temp, const AssetEntry& entry) {
  Manifest manifest = read_manifest_now();
  std::optional<AssetEntry> previous;
  if (auto it = manifest.find(HEADER_LOGO); it != manifest.end()) previous = it->second;

  std::string final_path = asset_path(HEADER_LOGO, entry.ext);
  // The rename below replaces a previous logo of the same kind. Until the
  // manifest names the new one, the previous file stays reachable under an
  // upload name (swept at start-up should the process die meanwhile), so that
  // a failed manifest write can put it back.
  std::optional<TempPath> previous_file;
  if (previous && previous->ext == entry.ext) {
    std::string keep = temp_upload_path();
    if (::link(final_path.c_str(), keep.c_str()) == 0) {
      previous_file.emplace(keep);
    } else if (errno != ENOENT) {
      return Err{io_error(io_text("create", keep, errno))};
    }
  }
  if (::rename(temp.path().c_str(), final_path.c_str()) != 0) {
    return Err{io_error(io_text("rename", temp.path(), errno))};
  }
  temp.disarm();
  // The file must be durable under its name before the manifest names it.
  fsync_dir(assets_dir());

  manifest[std::string(HEADER_LOGO)] = entry;
  if (auto failed = store_manifest(manifest)) {
    // The manifest still describes the previous logo: bring its file back (or
    // take the new one away), so that what is served is what is recorded.
    if (previous_file && ::rename(previous_file->path().c_str(), final_path.c_str()) == 0) {
      previous_file->disarm();
    } else {
      ::unlink(final_path.c_str());
    }
    fsync_dir(assets_dir());
    return Err{std::move(*failed)};
  }

  if (previous && previous->ext != entry.ext) {
    std::string old_path = asset_path(HEADER_LOGO, previous->ext);
    if (::unlink(old_path.c_str()) != 0) {
      ZLOG_WARN(TARGET, "Could not remove superseded asset {}: {}", debug_quote(old_path), os_error(errno));
    } else {
      fsync_dir(assets_dir());
    }
  }
  ZLOG_INFO(TARGET, "Stored header logo: {} bytes, {}, sha256={}", entry.bytes, entry.mime, entry.sha256);
  return entry;
}

}  // namespace

boost::asio::awaitable<platform::Result<AssetEntry, UploadError>> store_header_logo(UploadBody& body) {
  std::uint64_t total = 0;
  std::string head;
  head.reserve(65536);
  bool ended = false;
  while (head.size() < HEAD_LIMIT) {
    Chunk chunk = co_await body.next_chunk();
    if (auto* bytes = std::get_if<std::string>(&chunk)) {
      total += bytes->size();
      if (total > MAX_UPLOAD_BYTES) co_return Err{simple(UploadError::Cause::TooLarge)};
      head += *bytes;
    } else if (std::holds_alternative<BodyEnd>(chunk)) {
      ended = true;
      break;
    } else {
      co_return Err{std::get<UploadError>(std::move(chunk))};
    }
  }
  if (head.empty()) co_return Err{simple(UploadError::Cause::Empty)};

  auto kind = sniff(head);
  if (!kind) co_return Err{simple(UploadError::Cause::UnsupportedType)};
  if (auto dims = dimensions(*kind, head)) {
    if (dims->width < 1 || dims->width > MAX_SIDE || dims->height < 1 || dims->height > MAX_SIDE) {
      co_return Err{UploadError{UploadError::Cause::DimensionsTooLarge, dims->width, dims->height, {}}};
    }
  } else {
    ZLOG_WARN(TARGET, "Could not read {} dimensions from the first {} bytes; accepting on the size cap alone.",
              kind_name(*kind), HEAD_LIMIT);
  }

  // Created exclusively and never through a link: the name is predictable.
  std::string path = temp_upload_path();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
  if (fd.get() < 0) co_return Err{io_error(io_text("create", path, errno))};
  TempPath temp(path);

  platform::encoding::Sha256Stream hash;
  hash.update(head);
  if (int err = write_all(fd.get(), head)) co_return Err{io_error(io_text("write", path, err))};
  head = std::string();  // the head's memory is not needed while streaming

  while (!ended) {
    Chunk chunk = co_await body.next_chunk();
    if (auto* bytes = std::get_if<std::string>(&chunk)) {
      total += bytes->size();
      if (total > MAX_UPLOAD_BYTES) co_return Err{simple(UploadError::Cause::TooLarge)};
      hash.update(*bytes);
      if (int err = write_all(fd.get(), *bytes)) co_return Err{io_error(io_text("write", path, err))};
    } else if (std::holds_alternative<BodyEnd>(chunk)) {
      ended = true;
    } else {
      co_return Err{std::get<UploadError>(std::move(chunk))};
    }
  }

  int file = fd.get();
  auto sync = [file] { return ::fsync(file) == 0 ? 0 : errno; };
  if (int err = co_await platform::run_blocking(std::move(sync))) {
    co_return Err{io_error(io_text("fsync", path, err))};
  }
  struct stat st {};
  const bool known = ::fstat(file, &st) == 0;
  if (fd.close() != 0) co_return Err{io_error(io_text("fsync", path, errno))};

  AssetEntry entry{std::string(kind_ext(*kind)), std::string(kind_mime(*kind)), hash.finish_hex(), total,
                   now_uploaded_at()};
  // The digest travels with the file through its rename: readers need not
  // hash it again.
  if (known) known_digests().remember(identity_of(st), entry.sha256);

  auto guard = co_await write_lock().lock();
  auto commit = [&temp, &entry] { return commit_header_logo(temp, entry); };
  co_return co_await platform::run_blocking(std::move(commit));
}

}  // namespace korvane::parts::assets
