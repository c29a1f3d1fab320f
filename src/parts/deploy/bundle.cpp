#include "parts/deploy/bundle.hpp"

#include "parts/deploy/zip_reader.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/http_client.hpp"
#include "platform/logging.hpp"
#include "platform/posix_file.hpp"
#include "platform/program_id.hpp"
#include "platform/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace korvane::parts::deploy::bundle {

namespace fs = std::filesystem;

namespace {

constexpr logging::Target TARGET{"korvane::parts::deploy::bundle"};
constexpr auto DOWNLOAD_INACTIVITY_LIMIT = std::chrono::seconds(120);

std::string errno_text(int err) { return std::system_category().message(err); }

using platform::UniqueFd;
using platform::write_all;

// Ends a directory entry's name.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The name's components, empty ones left out ("a//b" is "a/b"). Only "/"
// separates them: on this system "\\" and ":" are ordinary characters of a
// file name.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Walks from the staging root through directories, creating what is missing
// (0777 less the umask). No link is ever followed, and a ".." goes back to
// the directory it came from, reopened from the root along the components
// still in force, never through the file system. At most two descriptors
// are open at once, however deep the archive nests. The last walk is kept:
// entries of one directory, or each a level deeper than the last, usually
// follow each other and go on from there.
class DirectoryWalk {
 public:
  explicit DirectoryWalk(int root) : root_(root) {}

  // The directory reached through `dirs`, or why it could not be reached
  // (Io). Valid until the next call.
  Result<int> open(const std::vector<std::string_view>& dirs) {
    std::size_t same = 0;
    while (same < walked_.size() && same < dirs.size() && walked_[same] == dirs[same]) ++same;
    if (same < walked_.size() || failed_) {
      same = 0;
      walked_.clear();
      kept_.clear();
      fd_.reset();
      reopen_ = false;
    }
    failed_ = true;  // until this walk has ended
    for (std::size_t i = same; i < dirs.size(); ++i) {
      auto comp = dirs[i];
      walked_.emplace_back(comp);
      if (comp == ".") continue;
      if (comp == "..") {
        if (kept_.empty()) return failure(EPERM);  // a safe name never gets here
        kept_.pop_back();
        reopen_ = true;
        continue;
      }
      if (reopen_) {
        if (auto err = reopen()) return failure(err);
      }
      std::string name(comp);
      if (::mkdirat(current(), name.c_str(), 0777) != 0 && errno != EEXIST) return failure(errno);
      int fd = ::openat(current(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return failure(errno);
      fd_.reset(fd);
      kept_.push_back(std::move(name));
    }
    if (reopen_) {
      if (auto err = reopen()) return failure(err);
    }
    failed_ = false;
    return current();
  }

 private:
  static platform::Err<platform::Error> failure(int err) {
    return platform::fail(platform::Error::Kind::Io, errno_text(err));
  }
  int current() const { return fd_ ? fd_.get() : root_; }

  // Opens the directory that the components in force name, from the root.
  int reopen() {
    fd_.reset();
    for (const auto& name : kept_) {
      int fd = ::openat(current(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno;
      fd_.reset(fd);
    }
    reopen_ = false;
    return 0;
  }

  int root_;
  std::vector<std::string> walked_;  // the components of the last walk, as written
  std::vector<std::string> kept_;    // where they lead: ".." and "." resolved
  UniqueFd fd_;                      // the directory reached; none for the root
  bool reopen_ = false;              // a ".." has not been followed yet
  bool failed_ = false;
};

// The record's form of an entry name: a NUL shows as "\0".
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

}  // namespace

// ---- names and URLs ----

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name[0] == '/') return false;
  int depth = 0;
  for (auto comp : components(name)) {
    if (comp == ".") continue;
    if (comp == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// ---- extraction ----

namespace {

using platform::Error;
using Kind = platform::Error::Kind;

// An extraction's failure, its text the record the caller logs.
template <class... Args>
platform::Err<Error> failure(Kind kind, fmt::format_string<Args...> form, Args&&... args) {
  return platform::fail(kind, fmt::format(form, std::forward<Args>(args)...));
}

bool is_directory_entry(std::string_view name) { return !name.empty() && is_separator(name.back()); }

struct Extraction {
  ZipEntryData& data;
  int root;
  const std::string& program_dir;
  const std::string& program_id;
  DirectoryWalk walk{root};

  // The entry's target as the records show it: the program's directory
  // joined with the name as written.
  std::string target(const std::string& name) const { return program_dir + "/" + name; }

  Status<> directory_entry(const std::string& name) {
    ZLOG_INFO(TARGET, "Creating directory: '{}' for program {}", target(name), program_id);
    auto dir = walk.open(components(name));
    if (!dir) return failure(Kind::Io, "Failed to create directory '{}': {}", target(name), dir.error().text);
    return Unit{};
  }

  // Whatever the entry's mode says (a link, a device, a directory without
  // its "/"), its data goes into a plain file: no link or special file is
  // ever made, and nothing of the data is left out.
  Status<> file_entry(const std::string& name) {
    auto comps = components(name);
    std::string file(comps.back());
    comps.pop_back();
    auto parent = walk.open(comps);
    if (!parent) {
      auto cut = name.rfind('/');
      return failure(Kind::Io, "Failed to create parent directory '{}': {}",
                     target(cut == std::string::npos ? std::string() : name.substr(0, cut)), parent.error().text);
    }
    ZLOG_INFO(TARGET, "Extracting file: '{}' for program {}", target(name), program_id);
    UniqueFd out(::openat(*parent, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return failure(Kind::Io, "Failed to create file '{}': {}", target(name), errno_text(errno));
    for (;;) {
      auto piece = data.read();
      if (!piece) {
        return failure(Kind::Invalid, "Failed to copy content to file '{}': {}", target(name), piece.error().text);
      }
      if (piece->empty()) break;
      if (int err = write_all(out.get(), *piece)) {
        return failure(Kind::Io, "Failed to copy content to file '{}': {}", target(name), errno_text(err));
      }
    }
    return Unit{};
  }
};

}  // namespace

Status<> extract_zip(int fd, const std::string& staging_dir, const std::string& program_dir,
                     const std::string& program_id) {
  auto entries = read_zip_directory(fd);
  if (!entries) {
    return failure(entries.error().kind, "Failed to open ZIP archive for program {}: {}", program_id,
                   entries.error().text);
  }
  ZLOG_INFO(TARGET, "Starting file extraction to '{}' for program {}", program_dir, program_id);
  UniqueFd root(::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return failure(Kind::Io, "Failed to create directory '{}': {}", program_dir, errno_text(errno));
  ZipEntryData data(fd, *entries);
  Extraction extraction{data, root.get(), program_dir, program_id};
  // In the directory's order: of two entries for one file, the later one is
  // written last and wins.
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const auto& e = (*entries)[index];
    auto entry_failed = [&](const std::string& why) {
      return failure(Kind::Invalid, "Failed to get file at index {} from zip for program {}: {}", index, program_id,
                     why);
    };
    if (e.encrypted()) return entry_failed("the entry is encrypted");
    if (auto opened = data.next(); !opened) return entry_failed(opened.error().text);

    if (e.has_nul || !is_safe_entry_name(e.name)) {
      ZLOG_INFO(TARGET, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                printable(e.name), program_id);
      if (auto passed = data.skip(); !passed) return entry_failed(passed.error().text);
      continue;
    }
    if (is_directory_entry(e.name)) {
      // A directory has no file to keep data in.
      if (e.size != 0) return entry_failed("a directory entry holds data");
      if (auto done = extraction.directory_entry(e.name); !done) return done;
      if (auto passed = data.skip(); !passed) return entry_failed(passed.error().text);
      continue;
    }
    if (auto done = extraction.file_entry(e.name); !done) return done;
  }
  ZLOG_INFO(TARGET, "File extraction complete for program {}", program_id);
  return Unit{};
}


// ---- ZipManager ----

std::string ZipManager::get_program_base_path() {
  std::error_code ec;
  fs::path base = fs::path(platform::endpoints::STATE_DIR) / "programs";
  fs::path absolute = fs::absolute(base, ec);
  return (ec ? base : absolute).string() + "/";
}

std::string ZipManager::ensure_trailing_slash(std::string text) {
  if (!text.empty() && !is_separator(text.back())) text += '/';
  return text;
}

Status<> ZipManager::recreate_directory(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(path, ec);
    if (ec) return platform::fail(Kind::Io, ec.message());
  }
  if (::mkdir(path.c_str(), 0777) != 0) return platform::fail(Kind::Io, errno_text(errno));
  return Unit{};
}

StagedBundle::StagedBundle(std::string program_dir, std::string staging_dir)
    : program_dir_(std::move(program_dir)), staging_dir_(std::move(staging_dir)) {}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : program_dir_(std::move(other.program_dir_)),
      staging_dir_(std::exchange(other.staging_dir_, {})),
      had_previous_(other.had_previous_) {}

StagedBundle::~StagedBundle() {
  if (staging_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(staging_dir_, ec);
  if (ec) ZLOG_ERROR(TARGET, "Failed to remove directory '{}': {}", staging_dir_, ec.message());
}

Status<> StagedBundle::swap_in() {
  struct stat st {};
  if (::lstat(program_dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) return platform::fail(Kind::Io, errno_text(errno));
    if (::rename(staging_dir_.c_str(), program_dir_.c_str()) != 0) return platform::fail(Kind::Io, errno_text(errno));
    return Unit{};
  }
  // One atomic step: the new code takes the program's place and the old code
  // the staging place, from where it is removed with this handle.
  if (::renameat2(AT_FDCWD, staging_dir_.c_str(), AT_FDCWD, program_dir_.c_str(), RENAME_EXCHANGE) == 0) {
    had_previous_ = true;
    return Unit{};
  }
  if (errno != EINVAL && errno != ENOSYS) return platform::fail(Kind::Io, errno_text(errno));
  // A file system without the exchange: two renames.
  std::string old_dir = staging_dir_ + "-old";
  std::error_code ec;
  fs::remove_all(old_dir, ec);
  if (::rename(program_dir_.c_str(), old_dir.c_str()) != 0) return platform::fail(Kind::Io, errno_text(errno));
  if (::rename(staging_dir_.c_str(), program_dir_.c_str()) != 0) {
    int err = errno;
    ::rename(old_dir.c_str(), program_dir_.c_str());
    return platform::fail(Kind::Io, errno_text(err));
  }
  fs::remove_all(staging_dir_, ec);
  staging_dir_ = old_dir;
  had_previous_ = true;
  return Unit{};
}

Status<> StagedBundle::swap_back() {
  // Both places are filled: exchanging them again is the way back.
  if (had_previous_) return swap_in();
  if (::rename(program_dir_.c_str(), staging_dir_.c_str()) != 0) return platform::fail(Kind::Io, errno_text(errno));
  return Unit{};
}

boost::asio::awaitable<Result<std::shared_ptr<StagedBundle>, Unit>> ZipManager::download_and_extract_zip(
    const std::string& bundle_url, const std::string& program_id) {
  using Outcome = Result<std::shared_ptr<StagedBundle>, Unit>;
  const Outcome failed = platform::Err{Unit{}};
  ZLOG_INFO(TARGET, "About to process bundle file for program {}", program_id);
  if (!platform::is_valid_program_id(program_id)) {
    ZLOG_ERROR(TARGET, "Refusing program id '{}': it cannot name a program directory", program_id);
    co_return failed;
  }
  const std::string url_text = platform::encoding::redact_url(bundle_url);
  const std::string base = get_program_base_path();
  std::error_code ec;
  fs::create_directories(base, ec);

  // The download goes to an unnamed file in the state directory: the bundle
  // never sits whole in memory, and the file disappears with its descriptor,
  // whatever happens.
  std::string temp_path = base + ".download-" + platform::encoding::random_alphanumeric(12);
  UniqueFd temp(::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp) {
    ZLOG_ERROR(TARGET, "Failed to download ZIP from {}: cannot create a temporary file: {}", url_text,
               errno_text(errno));
    co_return failed;
  }
  ::unlink(temp_path.c_str());

  int store_errno = 0;
  platform::http::BodySink sink = [fd = temp.get(), &store_errno](std::string_view chunk) {
    store_errno = write_all(fd, chunk);
    return store_errno == 0;
  };
  platform::http::Request request;
  request.url = bundle_url;
  platform::http::StreamOptions options;
  options.inactivity_timeout = DOWNLOAD_INACTIVITY_LIMIT;
  auto fetched = co_await platform::http::stream_body(std::move(request), options, std::move(sink));
  if (!fetched) {
    const auto& e = fetched.error();
    if (e.abandoned) {
      ZLOG_ERROR(TARGET, "Failed to read bytes from HTTP response: cannot store them: {}", errno_text(store_errno));
    } else if (e.in_body) {
      ZLOG_ERROR(TARGET, "Failed to read bytes from HTTP response: {}", e.text);
    } else {
      ZLOG_ERROR(TARGET, "Failed to download ZIP from {}: {}", url_text, e.text);
    }
    co_return failed;
  }
  if (fetched->status < 200 || fetched->status > 299) {
    ZLOG_ERROR(TARGET, "Failed to download ZIP: {} returned status {} {}", url_text, fetched->status,
               fetched->reason);
    co_return failed;
  }
  ZLOG_INFO(TARGET, "Bundle downloaded successfully for program {}", program_id);

  const std::string program_dir = base + program_id;
  // Hidden and never a valid program id, so it cannot meet another program.
  const std::string staging_dir = base + "." + program_id + ".staging";
  ZLOG_INFO(TARGET, "Preparing bundle directory at '{}'", program_dir);
  if (!platform::encoding::is_valid_utf8(program_dir)) {
    ZLOG_ERROR(TARGET, "Program path is not valid UTF-8: {}", platform::encoding::to_utf8_lossy(program_dir));
    co_return failed;
  }
  if (auto made = recreate_directory(staging_dir); !made) {
    ZLOG_ERROR(TARGET, "Failed to recreate directory '{}': {}", program_dir, made.error().text);
    co_return failed;
  }
  auto staged = std::make_shared<StagedBundle>(program_dir, staging_dir);
  auto work = [fd = temp.get(), staging_dir, program_dir, program_id] {
    return extract_zip(fd, staging_dir, program_dir, program_id);
  };
  auto extracted = co_await platform::run_blocking(std::move(work));
  if (!extracted) {
    ZLOG_ERROR(TARGET, "{}", extracted.error().text);
    co_await discard(std::move(staged));
    co_return failed;
  }
  co_return staged;
}

boost::asio::awaitable<void> discard(std::shared_ptr<StagedBundle> staged) {
  auto drop = [s = std::move(staged)]() mutable {
    s.reset();
    return 0;
  };
  co_await platform::run_blocking(std::move(drop));
}

}  // namespace korvane::parts::deploy::bundle
