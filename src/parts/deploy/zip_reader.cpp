#include "parts/deploy/zip_reader.hpp"

#include "platform/encoding.hpp"
#include "platform/posix_file.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

namespace korvane::parts::deploy::bundle {

namespace {

using platform::Error;
using Kind = platform::Error::Kind;
using platform::le16;
using platform::le32;
using platform::le64;
using platform::read_at;

constexpr std::size_t BUFFER = 64 * 1024;

constexpr std::uint32_t SIG_LOCAL = 0x04034b50, SIG_CENTRAL = 0x02014b50, SIG_END = 0x06054b50,
                        SIG_END64 = 0x06064b50, SIG_LOCATOR64 = 0x07064b50;
constexpr std::size_t LOCAL_SIZE = 30, CENTRAL_SIZE = 46, END_SIZE = 22, END64_SIZE = 56, LOCATOR64_SIZE = 20;
constexpr std::uint16_t SIZES_AFTER_DATA = 1u << 3, UTF8_NAME = 1u << 11;
constexpr std::uint16_t ZIP64_FIELD = 0x0001;
constexpr std::uint16_t FULL16 = 0xffff;
constexpr std::uint32_t FULL32 = 0xffffffff;

std::string errno_text(int err) { return std::system_category().message(err); }

platform::Err<Error> refuse(std::string text) { return platform::Err{Error{Kind::Invalid, std::move(text)}}; }
platform::Err<Error> unreadable() { return platform::fail(Kind::Io, "cannot read the archive"); }

template <class... Args>
platform::Err<Error> refuse_entry(std::uint64_t index, fmt::format_string<Args...> form, Args&&... args) {
  return refuse(fmt::format("entry {}: {}", index, fmt::format(form, std::forward<Args>(args)...)));
}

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
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, BUFFER), end_ - pos_));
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

// Where the central directory lies: it must end exactly at `end`, where the
// end records begin.
struct DirectoryPlace {
  std::uint64_t count = 0, size = 0, offset = 0, end = 0;
};

// The place from the zip64 end record that the locator before the end
// record at `end_at` points to. Every field of the end record must be
// saturated or say the same.
Result<DirectoryPlace> read_zip64_end(int fd, std::string_view end, std::uint64_t end_at) {
  std::string locator, end64;
  if (!read_at(fd, end_at - LOCATOR64_SIZE, LOCATOR64_SIZE, locator)) return unreadable();
  const std::uint64_t locator_at = end_at - LOCATOR64_SIZE, end64_at = le64(locator, 8);
  if (le32(locator, 4) != 0 || le32(locator, 16) > 1) return refuse("a zip64 locator of a multi-disk archive");
  if (end64_at > locator_at || locator_at - end64_at < END64_SIZE) {
    return refuse("the zip64 end of central directory is not before its locator");
  }
  if (!read_at(fd, end64_at, END64_SIZE, end64)) return unreadable();
  if (le32(end64) != SIG_END64) return refuse("damaged zip64 end of central directory");
  // Its own size counts from after the size field; extensible data may follow.
  const std::uint64_t record_size = le64(end64, 4);
  if (record_size < END64_SIZE - 12 || record_size != locator_at - end64_at - 12) {
    return refuse("the zip64 end of central directory does not end at its locator");
  }
  const std::uint64_t on_disk = le64(end64, 24), count = le64(end64, 32), size = le64(end64, 40),
                      offset = le64(end64, 48);
  if (le32(end64, 16) != 0 || le32(end64, 20) != 0 || on_disk != count) {
    return refuse("a zip64 end of central directory of a multi-disk archive");
  }
  auto agrees16 = [](std::uint16_t plain, std::uint64_t full) { return plain == FULL16 || plain == full; };
  auto agrees32 = [](std::uint32_t plain, std::uint64_t full) { return plain == FULL32 || plain == full; };
  if (!agrees16(le16(end, 4), 0) || !agrees16(le16(end, 6), 0) || !agrees16(le16(end, 8), count) ||
      !agrees16(le16(end, 10), count) || !agrees32(le32(end, 12), size) || !agrees32(le32(end, 16), offset)) {
    return refuse("the zip64 end of central directory disagrees with the end record");
  }
  return DirectoryPlace{count, size, offset, end64_at};
}

// The end record is the last end record signature of the file: a reader that
// searches from the end takes that one, whatever it says. Its comment must
// reach exactly to the end of the file, so none can be taken for another.
Result<DirectoryPlace> read_end_records(int fd, std::uint64_t size) {
  if (size < END_SIZE) return refuse("not a zip archive (too short)");
  // The end record sits within the last 22 + 65535 (comment) bytes.
  const std::uint64_t tail_start = size > END_SIZE + 65535 ? size - END_SIZE - 65535 : 0;
  std::string tail;
  if (!read_at(fd, tail_start, static_cast<std::size_t>(size - tail_start), tail)) {
    return unreadable();
  }
  const std::string_view t = tail;
  std::optional<std::size_t> at;
  for (std::size_t i = t.size() - 4 + 1; i-- > 0;) {
    if (le32(t, i) == SIG_END) {
      at = i;
      break;
    }
  }
  if (!at) return refuse("not a zip archive (no end of central directory)");
  if (t.size() - *at < END_SIZE || *at + END_SIZE + le16(t, *at + 20) != t.size()) {
    return refuse("the end of central directory record does not end the archive");
  }
  const std::string_view end = t.substr(*at, END_SIZE);
  const std::uint64_t end_at = tail_start + *at;
  std::string before;
  if (end_at >= LOCATOR64_SIZE) {
    if (!read_at(fd, end_at - LOCATOR64_SIZE, 4, before)) return unreadable();
    if (le32(before) == SIG_LOCATOR64) return read_zip64_end(fd, end, end_at);
  }
  const std::uint16_t on_disk = le16(end, 8), count = le16(end, 10);
  const std::uint32_t cd_size = le32(end, 12), cd_offset = le32(end, 16);
  if (count == FULL16 || on_disk == FULL16 || cd_size == FULL32 || cd_offset == FULL32) {
    return refuse("damaged zip64 end of central directory (no locator)");
  }
  if (le16(end, 4) != 0 || le16(end, 6) != 0 || on_disk != count) {
    return refuse("an end of central directory record of a multi-disk archive");
  }
  return DirectoryPlace{count, cd_size, cd_offset, end_at};
}

// The zip64 field of an extra area, if there is one. Every field must lie
// within the area (a few bytes too short for a field's head are left over),
// and no field may come twice: readers differ in which of two they take.
// Fields of id 0 are padding.
Result<std::optional<std::string_view>> zip64_field(std::string_view extra, std::vector<std::uint16_t>& ids) {
  std::optional<std::string_view> zip64;
  ids.clear();
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, at), len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) return refuse("an extra field runs past its record");
    if (id != 0) ids.push_back(id);
    if (id == ZIP64_FIELD) zip64 = extra.substr(at + 4, len);
    at += 4 + len;
  }
  std::sort(ids.begin(), ids.end());
  if (auto twice = std::adjacent_find(ids.begin(), ids.end()); twice != ids.end()) {
    return refuse(fmt::format("extra field {:#06x} given twice", *twice));
  }
  return zip64;
}

// The name bytes, the flags and the sizes as the directory record gives them.
struct Record {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0, size = 0, local_offset = 0;
};

// The next record of the central directory, the `index`th.
Result<Record> read_directory_record(SequentialReader& in, std::uint64_t index, std::vector<std::uint16_t>& ids) {
  auto h = in.take(CENTRAL_SIZE);
  if (!h || le32(*h) != SIG_CENTRAL) return refuse("damaged central directory");
  Record r;
  r.flags = le16(*h, 8);
  r.method = le16(*h, 10);
  r.crc = le32(*h, 16);
  const std::uint32_t compressed = le32(*h, 20), size = le32(*h, 24);
  const std::size_t name_len = le16(*h, 28), extra_len = le16(*h, 30), comment_len = le16(*h, 32);
  const std::uint16_t disk = le16(*h, 34);
  const std::uint32_t local_offset = le32(*h, 42);
  auto name = in.take(name_len);
  if (!name) return refuse("damaged central directory");
  r.name.assign(*name);
  auto extra = in.take(extra_len);
  if (!extra) return refuse("damaged central directory");
  // Read before the comment is taken: taking it may refill the buffer that
  // `extra` points into.
  auto zip64 = zip64_field(*extra, ids);
  if (!zip64) return refuse_entry(index, "{}", zip64.error().text);
  // The zip64 field holds the large values, in this order, each only when
  // its plain field is saturated, and nothing else: a reader that takes its
  // values by position and one that takes them by need then read the same.
  const bool full_size = size == FULL32, full_compressed = compressed == FULL32, full_offset = local_offset == FULL32,
             full_disk = disk == FULL16;
  const std::size_t needed = 8 * (full_size + full_compressed + full_offset) + 4 * full_disk;
  if (needed == 0 ? (*zip64 && !(*zip64)->empty()) : (!*zip64 || (*zip64)->size() != needed)) {
    return refuse_entry(index, "its zip64 field does not hold exactly the values its record lacks");
  }
  std::size_t at = 0;
  auto next = [&](std::uint64_t plain, bool full) {
    if (!full) return plain;
    at += 8;
    return le64(**zip64, at - 8);
  };
  r.size = next(size, full_size);
  r.compressed = next(compressed, full_compressed);
  r.local_offset = next(local_offset, full_offset);
  if ((full_disk ? le32(**zip64, at) : disk) != 0) return refuse_entry(index, "it lies on another disk");
  if (!in.take(comment_len)) return refuse("damaged central directory");
  return r;
}

// Checks the record against its local header, which must say the same where
// it says anything, and finds where the entry's data lies. `directory_start`
// bounds the entries' region.
Result<ZipDirectoryEntry> check_local_header(int fd, Record r, std::uint64_t index, std::uint64_t directory_start,
                                             std::string& header, std::vector<std::uint16_t>& ids) {
  if (r.local_offset > directory_start || directory_start - r.local_offset < LOCAL_SIZE) {
    return refuse_entry(index, "its local header is not before the central directory");
  }
  const std::uint64_t room = directory_start - r.local_offset;
  // One read for the usual header; a second when its extra field is long.
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(LOCAL_SIZE + r.name.size() + 64, room));
  if (!read_at(fd, r.local_offset, first, header)) return unreadable();
  if (le32(header) != SIG_LOCAL) return refuse_entry(index, "no local header where its record says");
  const std::size_t name_len = le16(header, 26), extra_len = le16(header, 28);
  const std::uint64_t header_size = LOCAL_SIZE + name_len + extra_len;
  if (header_size > room) return refuse_entry(index, "its local header runs into the central directory");
  if (header_size > header.size()) {
    std::string rest;
    if (!read_at(fd, r.local_offset + header.size(), static_cast<std::size_t>(header_size - header.size()), rest)) {
      return unreadable();
    }
    header += rest;
  }
  const std::string_view h(header.data(), static_cast<std::size_t>(header_size));
  if (h.substr(LOCAL_SIZE, name_len) != r.name) return refuse_entry(index, "its local header has another name");
  if (le16(h, 6) != r.flags || le16(h, 8) != r.method) {
    return refuse_entry(index, "its local header has other flags or another method");
  }
  auto zip64 = zip64_field(h.substr(LOCAL_SIZE + name_len), ids);
  if (!zip64) return refuse_entry(index, "{} (local header)", zip64.error().text);
  // A local zip64 field holds both sizes whenever it is needed.
  auto local_size = [&](std::uint32_t plain, std::size_t at) -> std::optional<std::uint64_t> {
    if (plain != FULL32) return plain;
    if (*zip64 && (*zip64)->size() >= 16) return le64(**zip64, at);
    return std::nullopt;
  };
  // Sizes that follow the data leave the local header's zero (or saturated).
  const bool after = r.flags & SIZES_AFTER_DATA;
  auto agrees = [after](std::optional<std::uint64_t> local, std::uint64_t central) {
    return local == central || (after && (!local || *local == 0));
  };
  if (!agrees(le32(h, 14), r.crc) || !agrees(local_size(le32(h, 18), 8), r.compressed) ||
      !agrees(local_size(le32(h, 22), 0), r.size)) {
    return refuse_entry(index, "its local header gives another CRC or other sizes");
  }
  if (r.method == 0 && r.compressed != r.size) return refuse_entry(index, "a stored entry with two sizes");
  const std::uint64_t data_offset = r.local_offset + header_size;
  if (r.compressed > directory_start - data_offset) {
    return refuse_entry(index, "its data runs into the central directory");
  }

  ZipDirectoryEntry e;
  e.local_offset = r.local_offset;
  e.data_offset = data_offset;
  e.compressed_size = r.compressed;
  e.size = r.size;
  e.crc32 = r.crc;
  e.flags = r.flags;
  e.method = r.method;
  e.has_nul = r.name.find('\0') != std::string::npos;
  e.name = (r.flags & UTF8_NAME) ? platform::encoding::to_utf8_lossy(r.name) : cp437_to_utf8(r.name);
  return e;
}

}  // namespace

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

Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::fail(Kind::Io, errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  auto place = read_end_records(fd, file_size);
  if (!place) return platform::Err{std::move(place.error())};
  const auto [count, cd_size, cd_offset, cd_end] = *place;
  // Nothing may lie between the directory and the end records: a reader
  // that finds the directory by its size, counting back from them, must find
  // the same.
  if (cd_offset > cd_end || cd_end - cd_offset != cd_size) {
    return refuse("the central directory does not end where the end records begin");
  }
  if (count > MAX_ENTRIES) return refuse(fmt::format("more than {} entries", MAX_ENTRIES));
  const Error mismatch{Kind::Invalid, "the archive's directory does not match its end record"};
  std::vector<ZipDirectoryEntry> entries;
  // A record takes at least 46 bytes: a count that the size cannot hold
  // reserves no more than the size can.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd_size / CENTRAL_SIZE)));
  SequentialReader in(fd, cd_offset, cd_size);
  std::string header;
  std::vector<std::uint16_t> ids;
  for (std::uint64_t i = 0; in.remaining() > 0; ++i) {
    if (i == count) return platform::Err{mismatch};
    auto record = read_directory_record(in, i, ids);
    if (!record) return platform::Err{std::move(record.error())};
    auto entry = check_local_header(fd, std::move(*record), i, cd_offset, header, ids);
    if (!entry) return platform::Err{std::move(entry.error())};
    entries.push_back(std::move(*entry));
  }
  if (entries.size() != count) return platform::Err{mismatch};
  // No two entries share bytes: each entry is decoded and written on its
  // own, so records pointing into one entry's data would multiply it (a few
  // megabytes of records for one header write without end).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(entries.size());
  for (const auto& e : entries) spans.emplace_back(e.local_offset, e.data_offset + e.compressed_size);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return refuse("two entries share their bytes");
  }
  return entries;
}

// ---- the entries' data ----

// libarchive's streaming zip reader over a stream made here: for each entry
// in turn, a local header built from its directory record, named by the
// entry's position, and then its data from the archive. The stream holds
// nothing that this reader did not decide.
struct ZipEntryData::Stream {
  int fd;
  const std::vector<ZipDirectoryEntry>& entries;
  archive* a = nullptr;

  // What the stream hands libarchive next.
  enum class Part { Header, Data, End, Done } part = Part::Header;
  std::size_t framed = 0;         // the entry being handed over
  std::uint64_t handed = 0;       // of its data
  std::string header, block;

  // Where the caller is.
  std::size_t current = 0;        // entries begun by next()
  std::uint64_t decoded = 0;      // of the current entry's data
  std::string out;

  Stream(int f, const std::vector<ZipDirectoryEntry>& e) : fd(f), entries(e) {}
  ~Stream() {
    if (a) archive_read_free(a);
  }

  std::string error() const {
    const char* e = a ? archive_error_string(a) : nullptr;
    return e ? e : "unknown archive error";
  }

  // The local header that frames entry `index`: its method, CRC and sizes,
  // no flags, no extra field but zip64 sizes when they need it.
  static std::string frame(const ZipDirectoryEntry& e, std::size_t index) {
    auto put16 = [](std::string& s, std::uint64_t v) {
      s += static_cast<char>(v & 0xff);
      s += static_cast<char>((v >> 8) & 0xff);
    };
    auto put32 = [&](std::string& s, std::uint64_t v) {
      put16(s, v);
      put16(s, v >> 16);
    };
    const std::string name = std::to_string(index);
    const bool large = e.size >= FULL32 || e.compressed_size >= FULL32;
    std::string out;
    put32(out, SIG_LOCAL);
    put16(out, 45);
    put16(out, 0);
    put16(out, e.method);
    put32(out, 0);
    put32(out, e.crc32);
    put32(out, large ? FULL32 : e.compressed_size);
    put32(out, large ? FULL32 : e.size);
    put16(out, name.size());
    put16(out, large ? 20 : 0);
    out += name;
    if (large) {
      put16(out, ZIP64_FIELD);
      put16(out, 16);
      put32(out, e.size);
      put32(out, e.size >> 32);
      put32(out, e.compressed_size);
      put32(out, e.compressed_size >> 32);
    }
    return out;
  }

  la_ssize_t hand_over(const void** bytes) {
    for (;;) {
      switch (part) {
        case Part::Header:
          if (framed == entries.size()) {
            part = Part::End;
            continue;
          }
          header = frame(entries[framed], framed);
          handed = 0;
          part = Part::Data;
          *bytes = header.data();
          return static_cast<la_ssize_t>(header.size());
        case Part::Data: {
          const auto& e = entries[framed];
          if (handed == e.compressed_size) {
            ++framed;
            part = Part::Header;
            continue;
          }
          auto n = static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size - handed, BUFFER));
          if (!read_at(fd, e.data_offset + handed, n, block)) {
            archive_set_error(a, EIO, "cannot read the archive");
            return -1;
          }
          handed += n;
          *bytes = block.data();
          return static_cast<la_ssize_t>(n);
        }
        case Part::End:
          // An end record: nothing follows the last entry.
          header.assign("PK\x05\x06", 4);
          header.append(18, '\0');
          part = Part::Done;
          *bytes = header.data();
          return static_cast<la_ssize_t>(header.size());
        case Part::Done:
          return 0;
      }
    }
  }

  // Data passed over is not read at all.
  la_int64_t pass_over(la_int64_t request) {
    if (part != Part::Data || request <= 0) return 0;
    auto n = std::min<std::uint64_t>(entries[framed].compressed_size - handed, static_cast<std::uint64_t>(request));
    handed += n;
    return static_cast<la_int64_t>(n);
  }

  Status<> open() {
    a = archive_read_new();
    if (!a) return platform::fail(Kind::Io, "cannot start the archive reader");
    archive_read_support_format_zip_streamable(a);
    archive_read_set_read_callback(a, [](archive*, void* self, const void** bytes) {
      return static_cast<Stream*>(self)->hand_over(bytes);
    });
    archive_read_set_skip_callback(a, [](archive*, void* self, la_int64_t request) {
      return static_cast<Stream*>(self)->pass_over(request);
    });
    archive_read_set_callback_data(a, this);
    if (archive_read_open1(a) != ARCHIVE_OK) return platform::fail(Kind::Invalid, error());
    return platform::Unit{};
  }
};

ZipEntryData::ZipEntryData(int fd, const std::vector<ZipDirectoryEntry>& entries)
    : stream_(std::make_unique<Stream>(fd, entries)) {}

ZipEntryData::~ZipEntryData() = default;

Status<> ZipEntryData::next() {
  auto& s = *stream_;
  if (s.current == s.entries.size()) return platform::fail(Kind::Invalid, "no entry left");
  if (!s.a) {
    if (auto opened = s.open(); !opened) return opened;
  }
  const std::size_t index = s.current++;
  const auto& e = s.entries[index];
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(s.a, &entry);
  if (r == ARCHIVE_EOF) return platform::fail(Kind::Invalid, "the archive reader sees no entry");
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return platform::fail(Kind::Invalid, s.error());
  // The pairing, checked: libarchive reads the entry framed for it, or the
  // data is not this entry's.
  const char* name = archive_entry_pathname(entry);
  if (!name || name != std::to_string(index) || !archive_entry_size_is_set(entry) ||
      static_cast<std::uint64_t>(archive_entry_size(entry)) != e.size) {
    return platform::fail(Kind::Invalid, "the archive reader does not see the entry");
  }
  s.decoded = 0;
  return platform::Unit{};
}

Result<std::string_view> ZipEntryData::read() {
  auto& s = *stream_;
  const auto& e = s.entries[s.current - 1];
  s.out.resize(BUFFER);
  la_ssize_t n = archive_read_data(s.a, s.out.data(), s.out.size());
  if (n < 0) return platform::fail(Kind::Invalid, s.error());
  s.decoded += static_cast<std::uint64_t>(n);
  if (s.decoded > e.size || (n == 0 && s.decoded != e.size)) {
    return platform::fail(Kind::Invalid, "the entry's data does not have its size");
  }
  return std::string_view(s.out.data(), static_cast<std::size_t>(n));
}

Status<> ZipEntryData::skip() {
  auto& s = *stream_;
  if (archive_read_data_skip(s.a) != ARCHIVE_OK) return platform::fail(Kind::Invalid, s.error());
  return platform::Unit{};
}

}  // namespace korvane::parts::deploy::bundle
