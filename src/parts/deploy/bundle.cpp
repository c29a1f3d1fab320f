#include "parts/deploy/bundle.hpp"

#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/http_client.hpp"
#include "platform/logging.hpp"
#include "platform/posix_file.hpp"
#include "platform/program_id.hpp"
#include "platform/runtime.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <map>
#include <unordered_set>

namespace korvane::parts::deploy::bundle {

namespace fs = std::filesystem;

namespace {

constexpr logging::Target TARGET{"korvane::parts::deploy::bundle"};
constexpr auto DOWNLOAD_INACTIVITY_LIMIT = std::chrono::seconds(120);
constexpr std::size_t COPY_BUFFER = 64 * 1024;

std::string errno_text(int err) { return std::system_category().message(err); }

using platform::le16;
using platform::le32;
using platform::le64;
using platform::read_at;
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

// Reads a region of a file front to back through a small buffer.
class SequentialReader {
 public:
  SequentialReader(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), pos_(offset), end_(offset + size) {}
  std::uint64_t remaining() const { return end_ - pos_; }
  // The next `n` bytes, or nothing past the region's end or on a read error.
  // The bytes stay valid until the next call.
  std::optional<std::string_view> take(std::size_t n) {
    if (end_ - pos_ < n) return std::nullopt;
    if (buf_.size() - at_ < n) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, COPY_BUFFER), end_ - pos_));
      if (!read_at(fd_, pos_, want, buf_)) return std::nullopt;
      at_ = 0;
    }
    std::string_view bytes(buf_.data() + at_, n);
    at_ += n;
    pos_ += n;
    return bytes;
  }

 private:
  int fd_;
  std::uint64_t pos_, end_;
  std::string buf_;
  std::size_t at_ = 0;
};

constexpr std::uint32_t SIG_CENTRAL = 0x02014b50, SIG_END = 0x06054b50, SIG_END64 = 0x06064b50,
                        SIG_LOCATOR64 = 0x07064b50;

// Reads the file data from the local headers with libarchive's seekable zip
// reader, the names from the central directory: libarchive hands names over
// as C strings (a NUL would silently cut them short) and in the process
// locale's character set.
struct Archive {
  archive* a = archive_read_new();
  ~Archive() { archive_read_free(a); }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
  }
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

std::string cp437_to_utf8(std::string_view bytes) {
  static constexpr std::array<char16_t, 128> HIGH = {
      0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,   0xee,
      0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,   0xff,   0xd6,
      0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,
      0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502,
      0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
      0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
      0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
      0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,
      0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320,
      0x2321, 0xf7,   0x2248, 0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0};
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
      continue;
    }
    char16_t u = HIGH[c - 0x80];
    if (u < 0x800) {
      out += static_cast<char>(0xc0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  return out;
}

namespace {

using platform::Error;
using Kind = platform::Error::Kind;

// An archive whose records are not what their neighbours say they are.
Error damaged(std::string text) { return Error{Kind::Invalid, std::move(text)}; }

// An extraction's failure, its text the record the caller logs.
template <class... Args>
platform::Err<Error> failure(Kind kind, fmt::format_string<Args...> form, Args&&... args) {
  return platform::fail(kind, fmt::format(form, std::forward<Args>(args)...));
}

// Where the central directory lies, as the end record gives it.
struct DirectoryPlace {
  std::uint64_t count = 0, size = 0, offset = 0;
};

// The place from the zip64 end record, which the zip64 locator just before
// the end record at `end_at` of `tail` points to.
Result<DirectoryPlace> read_zip64_end(int fd, std::string_view tail, std::size_t end_at) {
  const Error failed = damaged("damaged zip64 end of central directory");
  if (end_at < 20 || le32(tail, end_at - 20) != SIG_LOCATOR64) return platform::Err{failed};
  std::string end64;
  if (!read_at(fd, le64(tail, end_at - 20 + 8), 56, end64) || le32(end64) != SIG_END64) {
    return platform::Err{failed};
  }
  return DirectoryPlace{le64(end64, 32), le64(end64, 40), le64(end64, 48)};
}

// Finds the end record, the last one whose comment fits the file, in the
// archive's tail, and reads the directory's place from it (or from the zip64
// end record when one of its fields is saturated).
Result<DirectoryPlace> read_end_record(int fd, std::uint64_t size) {
  constexpr std::size_t END_SIZE = 22;
  if (size < END_SIZE) return platform::Err{damaged("not a zip archive (too short)")};
  // The end record sits within the last 22 + 65535 (comment) bytes.
  std::uint64_t tail_start = size > END_SIZE + 65535 ? size - END_SIZE - 65535 : 0;
  std::string tail;
  if (!read_at(fd, tail_start, static_cast<std::size_t>(size - tail_start), tail)) {
    return platform::fail(Kind::Io, "cannot read the archive");
  }
  const std::string_view t = tail;
  std::optional<std::size_t> end_at;
  for (std::size_t i = tail.size() - END_SIZE + 1; i-- > 0;) {
    if (le32(t, i) == SIG_END && i + END_SIZE + le16(t, i + 20) <= tail.size()) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return platform::Err{damaged("not a zip archive (no end of central directory)")};
  DirectoryPlace place{le16(t, *end_at + 10), le32(t, *end_at + 12), le32(t, *end_at + 16)};
  if (place.count == 0xffff || place.size == 0xffffffff || place.offset == 0xffffffff) {
    return read_zip64_end(fd, t, *end_at);
  }
  return place;
}

// The local header's offset of a directory record whose own field is
// saturated: the zip64 extra field holds the large values, in this order,
// each only when its ordinary field is saturated.
std::uint64_t zip64_local_offset(std::string_view extra, std::uint32_t compressed, std::uint32_t uncompressed,
                                 std::uint64_t local_offset) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    std::uint16_t id = le16(extra, at), len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      std::size_t field = at + 4;
      if (uncompressed == 0xffffffff) field += 8;
      if (compressed == 0xffffffff) field += 8;
      if (field + 8 <= at + 4 + len) local_offset = le64(extra, field);
    }
    at += 4 + len;
  }
  return local_offset;
}

// The next record of the central directory, the `index`th.
Result<ZipDirectoryEntry> read_directory_record(SequentialReader& in, std::uint64_t index) {
  const Error failed = damaged("damaged central directory");
  auto h = in.take(46);
  if (!h || le32(*h) != SIG_CENTRAL) return platform::Err{failed};
  const bool utf8 = le16(*h, 8) & (1u << 11);
  const std::uint32_t compressed = le32(*h, 20), uncompressed = le32(*h, 24);
  const std::size_t name_len = le16(*h, 28), extra_len = le16(*h, 30), comment_len = le16(*h, 32);
  std::uint64_t local_offset = le32(*h, 42);
  auto name = in.take(name_len);
  if (!name) return platform::Err{failed};
  std::string raw(*name);
  auto extra = in.take(extra_len);
  if (!extra) return platform::Err{failed};
  // Read before the comment is taken: taking it may refill the buffer that
  // `extra` points into.
  if (local_offset == 0xffffffff) local_offset = zip64_local_offset(*extra, compressed, uncompressed, local_offset);
  if (!in.take(comment_len)) return platform::Err{failed};
  ZipDirectoryEntry entry;
  entry.index = index;
  entry.local_offset = local_offset;
  entry.has_nul = raw.find('\0') != std::string::npos;
  entry.name = utf8 ? platform::encoding::to_utf8_lossy(raw) : cp437_to_utf8(raw);
  return entry;
}

Result<std::vector<ZipDirectoryEntry>> read_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::fail(Kind::Io, errno_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto place = read_end_record(fd, size);
  if (!place) return platform::Err{std::move(place.error())};
  const auto [count, cd_size, cd_offset] = *place;
  if (cd_offset > size || cd_size > size - cd_offset) {
    return platform::Err{damaged("the central directory lies outside the archive")};
  }
  if (count > MAX_ENTRIES) return platform::Err{damaged(fmt::format("more than {} entries", MAX_ENTRIES))};
  // The data reader takes every record it finds from the directory's start
  // on, whatever the end record counts: the records must fill the declared
  // size exactly, match the count, and be followed by no further record, or
  // the two readers would not see the same archive.
  const Error mismatch = damaged("the archive's directory does not match its end record");
  std::string after;
  if (cd_offset + cd_size + 4 <= size &&
      (!read_at(fd, cd_offset + cd_size, 4, after) || le32(after) == SIG_CENTRAL)) {
    return platform::Err{mismatch};
  }
  std::vector<ZipDirectoryEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  SequentialReader in(fd, cd_offset, cd_size);
  for (std::uint64_t i = 0; in.remaining() > 0; ++i) {
    if (i == count) return platform::Err{mismatch};
    auto entry = read_directory_record(in, i);
    if (!entry) return platform::Err{std::move(entry.error())};
    entries.push_back(std::move(*entry));
  }
  if (entries.size() != count) return platform::Err{mismatch};
  // libarchive's seekable reader hands entries over in the order of their
  // data in the file.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.local_offset < b.local_offset; });
  return entries;
}

}  // namespace

Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd) { return read_directory(fd); }

// ---- extraction ----

namespace {

// A name as libarchive may show it: "\\" as "/", no trailing "/".
std::string comparable_name(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool is_directory_entry(std::string_view name) { return !name.empty() && is_separator(name.back()); }

// The file a safe name leads to, relative to the program's directory: "."
// dropped and ".." resolved ("a/../x" and "x" are the same file).
std::string file_key(std::string_view name) {
  std::vector<std::string_view> kept;
  for (auto comp : components(name)) {
    if (comp == ".") continue;
    if (comp == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(comp);
  }
  std::string key;
  for (auto comp : kept) key.append(comp).push_back('/');
  return key;
}

// The indexes of the file entries that a later entry of the directory
// writes again: of two entries for one file the later in the directory wins,
// though the data may come in another order. Only hashes are kept for the
// whole directory; names are compared where hashes meet.
std::unordered_set<std::uint64_t> superseded_entries(const std::vector<ZipDirectoryEntry>& entries) {
  std::vector<std::pair<std::size_t, std::size_t>> hashed;  // hash of the file, position in `entries`
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.has_nul || !is_safe_entry_name(e.name) || is_directory_entry(e.name)) continue;
    hashed.emplace_back(std::hash<std::string>{}(file_key(e.name)), i);
  }
  std::sort(hashed.begin(), hashed.end());
  std::unordered_set<std::uint64_t> out;
  for (std::size_t from = 0; from < hashed.size();) {
    std::size_t to = from + 1;
    while (to < hashed.size() && hashed[to].first == hashed[from].first) ++to;
    if (to - from > 1) {
      std::map<std::string, std::vector<std::uint64_t>> by_file;
      for (std::size_t k = from; k < to; ++k) {
        const auto& e = entries[hashed[k].second];
        by_file[file_key(e.name)].push_back(e.index);
      }
      for (auto& [file, indexes] : by_file) {
        auto last = *std::max_element(indexes.begin(), indexes.end());
        for (auto index : indexes) {
          if (index != last) out.insert(index);
        }
      }
    }
    from = to;
  }
  return out;
}

struct Extraction {
  Archive& archive;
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

  // A `superseded` entry is recorded but not written: a later entry of the
  // directory writes the same file.
  Status<> file_entry(const std::string& name, archive_entry* entry, bool superseded) {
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
    // A superseded entry must not empty what its later namesake may already
    // have written; its data is still read, so damage fails as it would.
    const int truncate = superseded ? 0 : O_TRUNC;
    UniqueFd out(::openat(*parent, file.c_str(), O_WRONLY | O_CREAT | truncate | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return failure(Kind::Io, "Failed to create file '{}': {}", target(name), errno_text(errno));
    // A link entry becomes a plain file holding its target: no link is
    // ever made.
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      std::string_view text = link ? link : "";
      if (int err = superseded ? 0 : write_all(out.get(), text)) {
        return failure(Kind::Io, "Failed to copy content to file '{}': {}", target(name), errno_text(err));
      }
      return Unit{};
    }
    std::array<char, COPY_BUFFER> buffer;
    for (;;) {
      la_ssize_t n = archive_read_data(archive.a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        return failure(Kind::Invalid, "Failed to copy content to file '{}': {}", target(name), archive.error());
      }
      if (int err = superseded ? 0 : write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)})) {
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
  Archive archive;
  if (entries) {
    archive_read_support_format_zip_seekable(archive.a);
    if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(archive.a, fd, COPY_BUFFER) != ARCHIVE_OK) {
      entries = platform::fail(Kind::Io, archive.error());
    }
  }
  if (!entries) {
    return failure(entries.error().kind, "Failed to open ZIP archive for program {}: {}", program_id,
                   entries.error().text);
  }
  ZLOG_INFO(TARGET, "Starting file extraction to '{}' for program {}", program_dir, program_id);
  UniqueFd root(::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return failure(Kind::Io, "Failed to create directory '{}': {}", program_dir, errno_text(errno));
  Extraction extraction{archive, root.get(), program_dir, program_id};
  const auto superseded = superseded_entries(*entries);
  for (const auto& e : *entries) {
    auto entry_failed = [&](const std::string& why) {
      return failure(Kind::Invalid, "Failed to get file at index {} from zip for program {}: {}", e.index,
                     program_id, why);
    };
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(archive.a, &entry);
    if (r == ARCHIVE_EOF) return entry_failed("the archive has fewer entries than its directory");
    if (r < ARCHIVE_WARN) return entry_failed(archive.error());
    // The names come from the directory, the data from libarchive: an
    // ordinary name must be the same in both.
    const char* seen = archive_entry_pathname(entry);
    bool plain = std::all_of(e.name.begin(), e.name.end(), [](char c) { return c > 0 && c < 0x7f; }) && !e.has_nul;
    if (plain && (!seen || comparable_name(seen) != comparable_name(e.name))) {
      return entry_failed("the archive's directory does not match its entries");
    }
    if (archive_entry_is_encrypted(entry)) return entry_failed("the entry is encrypted");

    if (e.has_nul || !is_safe_entry_name(e.name)) {
      ZLOG_INFO(TARGET, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                printable(e.name), program_id);
      continue;
    }
    if (is_directory_entry(e.name)) {
      if (auto done = extraction.directory_entry(e.name); !done) return done;
      continue;
    }
    const bool overwritten = superseded.count(e.index) != 0;
    if (auto done = extraction.file_entry(e.name, entry, overwritten); !done) return done;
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
