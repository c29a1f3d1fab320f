#include "parts/deploy/bundle.hpp"

#include "parts/deploy/zip_reader.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/http_client.hpp"
#include "platform/logging.hpp"
#include "platform/posix_file.hpp"
#include "platform/program_id.hpp"
#include "platform/runtime.hpp"

#include <dirent.h>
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

// ---- staging ----

namespace {

// The names of a deployment's scratch work in the programs base directory. No
// program id begins with ".", so none of them is ever a program's directory.
constexpr std::string_view DOWNLOAD_PREFIX = ".download-";
constexpr std::string_view STAGING_SUFFIX = ".staging";
// The previous code's place while a file system without the exchange swaps
// with two renames.
constexpr std::string_view OLD_STAGING_SUFFIX = ".staging-old";

std::string staging_name(const std::string& program_id) { return "." + program_id + std::string(STAGING_SUFFIX); }

bool is_scratch_name(std::string_view name) {
  if (name.starts_with(DOWNLOAD_PREFIX)) return true;
  if (name.size() < 2 || name[0] != '.') return false;
  for (auto suffix : {STAGING_SUFFIX, OLD_STAGING_SUFFIX}) {
    if (name.size() > suffix.size() + 1 && name.ends_with(suffix)) return true;
  }
  return false;
}

// The subdirectories that a removal has found and not yet visited are kept up
// to this many bytes of names in all; a directory with more is listed again.
constexpr std::size_t PENDING_NAMES_BUDGET = 64 * 1024;

// A directory being emptied by remove_tree.
struct Emptying {
  std::string name;                  // in the directory above
  dev_t above_dev = 0;               // that directory's identity
  ino_t above_ino = 0;
  std::vector<std::string> subdirs;  // found, not yet removed
  bool listed = false;               // the last listing collected every subdirectory
};

// Unlinks every entry of `dir` that is not a directory and collects the
// subdirectories into `at.subdirs`, within the budget (at least one).
int empty_files_of(int dir, Emptying& at, std::size_t& held) {
  // A descriptor of its own: a listing reads from its descriptor's offset.
  int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return errno;
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    int err = errno;
    ::close(list_fd);
    return err;
  }
  int err = 0;
  bool cut_short = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(listing);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Linux refuses to unlink a directory with EISDIR: no stat needed.
    if (::unlinkat(dir, e->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      err = errno;
      break;
    }
    if (held >= PENDING_NAMES_BUDGET && !at.subdirs.empty()) {
      cut_short = true;
      continue;
    }
    held += name.size();
    at.subdirs.emplace_back(name);
  }
  ::closedir(listing);
  at.listed = !cut_short;
  return err;
}

// Removes `name` in the directory `parent` with everything below it, however
// deep: a tree that the agent unpacked (or a program wrote into its mounted
// directory) may nest deeper than the process may hold descriptors
// (std::filesystem::remove_all holds one per level) or than a path may be
// long. It goes down one directory at a time and back up through "..",
// checking that each step up lands in the directory it came from, with at
// most two descriptors of its own open. Links are removed, never followed.
// 0 or the errno of the step that failed.
int remove_tree(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno;
  std::vector<Emptying> path(1);
  path.front().name = name;
  std::size_t held = 0;
  for (;;) {
    Emptying& here = path.back();
    if (here.subdirs.empty() && !here.listed) {
      if (int err = empty_files_of(dir.get(), here, held)) return err;
      continue;
    }
    if (!here.subdirs.empty()) {
      std::string sub = std::move(here.subdirs.back());
      here.subdirs.pop_back();
      held -= sub.size();
      struct stat self {};
      if (::fstat(dir.get(), &self) != 0) return errno;
      UniqueFd child(::openat(dir.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        return errno;
      }
      Emptying below;
      below.name = std::move(sub);
      below.above_dev = self.st_dev;
      below.above_ino = self.st_ino;
      path.push_back(std::move(below));
      dir = std::move(child);
      continue;
    }
    // Nothing is left in this directory: up one level, and remove it there.
    Emptying done = std::move(path.back());
    path.pop_back();
    if (path.empty()) break;
    UniqueFd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return errno;
    struct stat above {};
    if (::fstat(up.get(), &above) != 0) return errno;
    // Moved away meanwhile: its ".." no longer leads back into the tree.
    if (above.st_dev != done.above_dev || above.st_ino != done.above_ino) return ESTALE;
    dir = std::move(up);
    if (::unlinkat(dir.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  }
  dir.reset();
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// remove_tree of a path.
int remove_path(const std::string& path) {
  auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return remove_tree(AT_FDCWD, path);
  std::string parent = cut == 0 ? "/" : path.substr(0, cut);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? 0 : errno;
  return remove_tree(dir.get(), path.substr(cut + 1));
}

std::string parent_of(const std::string& path) {
  auto cut = path.find_last_of('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

Status<> ZipManager::recreate_directory(const std::string& path) {
  if (int err = remove_path(path)) return platform::fail(Kind::Io, errno_text(err));
  if (::mkdir(path.c_str(), 0777) != 0) return platform::fail(Kind::Io, errno_text(errno));
  return Unit{};
}

StagedBundle::StagedBundle(std::string program_dir, std::string staging_dir)
    : program_dir_(std::move(program_dir)), staging_dir_(std::move(staging_dir)) {}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : program_dir_(std::move(other.program_dir_)), staging_dir_(std::exchange(other.staging_dir_, {})) {}

StagedBundle::~StagedBundle() {
  if (staging_dir_.empty()) return;
  if (int err = remove_path(staging_dir_)) {
    ZLOG_ERROR(TARGET, "Failed to remove directory '{}': {}", staging_dir_, errno_text(err));
  }
}

Status<> StagedBundle::flush() {
  UniqueFd dir(::open(staging_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return platform::fail(Kind::Io, errno_text(errno));
  // One call for the whole tree: a file or a directory at a time would cost
  // a journal commit each.
  if (::syncfs(dir.get()) != 0) return platform::fail(Kind::Io, errno_text(errno));
  return Unit{};
}

Status<> StagedBundle::swap_in() {
  struct stat st {};
  if (::lstat(program_dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) return platform::fail(Kind::Io, errno_text(errno));
    if (::rename(staging_dir_.c_str(), program_dir_.c_str()) != 0) return platform::fail(Kind::Io, errno_text(errno));
  } else if (::renameat2(AT_FDCWD, staging_dir_.c_str(), AT_FDCWD, program_dir_.c_str(), RENAME_EXCHANGE) != 0) {
    // One atomic step where the file system has it: the new code takes the
    // program's place and the old code the staging place.
    if (errno != EINVAL && errno != ENOSYS) return platform::fail(Kind::Io, errno_text(errno));
    // Without it, two renames. A power cut between them leaves no program
    // directory, and no container to mount it (the next deployment makes
    // both); the start-up sweep clears both places.
    std::string old_dir = staging_dir_ + "-old";  // ends in OLD_STAGING_SUFFIX
    (void)remove_path(old_dir);
    if (::rename(program_dir_.c_str(), old_dir.c_str()) != 0) return platform::fail(Kind::Io, errno_text(errno));
    if (::rename(staging_dir_.c_str(), program_dir_.c_str()) != 0) {
      int err = errno;
      ::rename(old_dir.c_str(), program_dir_.c_str());
      return platform::fail(Kind::Io, errno_text(err));
    }
    staging_dir_ = old_dir;
  }
  // The rename is the commit: it must be on the disk before a container is
  // created that mounts the program's directory.
  platform::fsync_dir(parent_of(program_dir_));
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
  std::string temp_path = base + std::string(DOWNLOAD_PREFIX) + platform::encoding::random_alphanumeric(12);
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
  const std::string staging_dir = base + staging_name(program_id);
  ZLOG_INFO(TARGET, "Preparing bundle directory at '{}'", program_dir);
  if (!platform::encoding::is_valid_utf8(program_dir)) {
    ZLOG_ERROR(TARGET, "Program path is not valid UTF-8: {}", platform::encoding::to_utf8_lossy(program_dir));
    co_return failed;
  }
  // A staging place left by a failed discard may hold a whole tree.
  auto recreate = [staging_dir] { return recreate_directory(staging_dir); };
  auto made = co_await platform::run_blocking(std::move(recreate));
  if (!made) {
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

boost::asio::awaitable<Status<>> flush(std::shared_ptr<StagedBundle> staged) {
  auto work = [s = std::move(staged)] { return s->flush(); };
  co_return co_await platform::run_blocking(std::move(work));
}

boost::asio::awaitable<Status<>> swap_in(std::shared_ptr<StagedBundle> staged) {
  auto work = [s = std::move(staged)] { return s->swap_in(); };
  co_return co_await platform::run_blocking(std::move(work));
}

boost::asio::awaitable<void> discard(std::shared_ptr<StagedBundle> staged) {
  auto drop = [s = std::move(staged)]() mutable {
    s.reset();
    return 0;
  };
  co_await platform::run_blocking(std::move(drop));
}

std::size_t sweep_stale_staging(const std::string& base_dir) {
  UniqueFd base(::open(base_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    if (errno != ENOENT) {
      ZLOG_WARN(TARGET, "Could not scan '{}' for stale bundle staging: {}", base_dir, errno_text(errno));
    }
    return 0;
  }
  std::vector<std::string> stale;
  int list_fd = ::openat(base.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (!listing) {
    ZLOG_WARN(TARGET, "Could not scan '{}' for stale bundle staging: {}", base_dir, errno_text(errno));
    if (list_fd >= 0) ::close(list_fd);
    return 0;
  }
  while (dirent* e = ::readdir(listing)) {
    if (is_scratch_name(e->d_name)) stale.emplace_back(e->d_name);
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const auto& name : stale) {
    if (int err = remove_tree(base.get(), name)) {
      ZLOG_WARN(TARGET, "Could not remove stale bundle staging '{}{}': {}", base_dir, name, errno_text(err));
    } else {
      ++removed;
    }
  }
  if (removed > 0) ZLOG_INFO(TARGET, "Cleared {} stale bundle download or staging item(s) from '{}'.", removed, base_dir);
  return removed;
}

boost::asio::awaitable<void> sweep_stale_staging() {
  auto work = [] { return sweep_stale_staging(ZipManager::get_program_base_path()); };
  co_await platform::run_blocking(std::move(work));
}

}  // namespace korvane::parts::deploy::bundle
