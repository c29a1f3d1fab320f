// The program-bundle zip reader and extraction, into a scratch directory.
//
// Made archives (first byte below 0xC0, which also picks a twist): the
// fuzzer describes a zip (entry count, name lengths and characters, folders,
// zip64 offsets, comments, stored or deflated data, hostile names) and every
// safe file must come out holding exactly its own contents, nothing else; one
// whose end record undercounts its entries is refused or unpacked whole. A
// twist either makes the archive readable two ways (a second directory, zip64
// end records or a false end record that lead elsewhere, two zip64 offsets, a
// local header that disagrees with its record), and it must be refused, or
// makes it unusual with one reading only (zip64 end records that agree,
// special file modes, a comment, sizes after the data, a prefix, another
// directory order), and it must unpack as described.
//
// Any bytes (first byte >= 0xC0): whatever the outcome, nothing is written
// outside the staging directory and only plain files and folders are made.
// When the archive is accepted, every file written must hold the data that
// its own entry's local header leads to, read here without the agent's
// reader; and libarchive's seekable reader, a reader of its own, must not
// read any file's data differently.
#include "check.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/zip_reader.hpp"
#include "platform/encoding.hpp"
#include "zip_craft.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace bundle = korvane::parts::deploy::bundle;
namespace zip = korvane::test::zip;

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates raw deflate data that must give exactly `size` bytes.
std::optional<std::string> inflate_raw(std::string_view data, std::uint64_t size) {
  if (size > (1u << 26)) return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  if (r != Z_STREAM_END || out.size() != size) return std::nullopt;
  return out;
}

struct Entry {
  std::string name, data, comment;
  bool utf8 = false, deflated = false, zip64_offset = false;
};

enum class Twist {
  None,
  // Two readings: refused.
  DeclaredOffset,      // the directory twice, the end record naming the first
  Zip64Disagrees,      // zip64 end records that name another directory place
  EndRecordInComment,  // a false end record in the archive comment
  TwoZip64Offsets,     // the first record gives its offset twice
  LocalName,           // the first local header: another name,
  LocalCrc,            // another CRC,
  LocalMethod,         // another method,
  LocalSize,           // another size,
  CentralEncrypted,    // the first record alone says it is encrypted
  // One reading: unpacked as described.
  Zip64Agrees,       // zip64 end records that the end record needs not
  Modes,             // Unix modes of other file types
  ArchiveComment,    // a comment after the end record
  SizesAfterData,    // every entry's sizes after its data
  Prefix,            // bytes before the first entry
  ReversedDirectory, // the directory in the opposite order of the data
  Count,
};

bool two_readings(Twist t) { return t >= Twist::DeclaredOffset && t <= Twist::CentralEncrypted; }

constexpr std::uint32_t MODES[] = {0040755, 0020644, 0060644, 0140644, 0030644, 0050644, 0070644,
                                   0110644, 0170644, 0010644, 0120777, 0000644, 0100644};

std::string write_zip(const std::vector<Entry>& entries, bool zip64_end, std::uint32_t undercount, Twist twist) {
  std::string out = twist == Twist::Prefix ? "#!/bin/sh\nexit 0\n" : "";
  std::vector<std::string> records;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::uint64_t offset = out.size();
    std::string stored = e.deflated ? deflate_raw(e.data) : e.data;
    zip::Fields f = zip::stored(e.name, e.data, e.utf8 ? zip::UTF8 : 0);
    f.method = e.deflated ? 8 : 0;
    f.compressed = static_cast<std::uint32_t>(stored.size());
    if (twist == Twist::SizesAfterData) f.flags |= zip::SIZES_AFTER_DATA;
    zip::Fields local = f;
    if (i == 0) {
      switch (twist) {
        case Twist::LocalName: local.name += "x"; break;
        case Twist::LocalCrc: local.crc ^= 1; break;
        case Twist::LocalMethod: local.method = e.deflated ? 0 : 8; break;
        case Twist::LocalSize: local.size += 1; break;
        default: break;
      }
    }
    if (twist == Twist::SizesAfterData) local.crc = local.compressed = local.size = 0;
    out += zip::local_header(local) + stored;
    if (twist == Twist::SizesAfterData) {
      zip::put32(out, 0x08074b50);
      zip::put32(out, f.crc);
      zip::put32(out, f.compressed);
      zip::put32(out, f.size);
    }

    zip::Fields central = f;
    if (i == 0 && twist == Twist::CentralEncrypted) central.flags |= zip::ENCRYPTED;
    std::uint64_t listed_offset = offset;
    if (e.zip64_offset || (i == 0 && twist == Twist::TwoZip64Offsets)) {
      central.extra = zip::zip64_extra({offset});
      if (i == 0 && twist == Twist::TwoZip64Offsets) central.extra += zip::zip64_extra({offset});
      listed_offset = zip::SATURATED;
    }
    std::uint32_t mode = twist == Twist::Modes ? MODES[i % std::size(MODES)] : 0100644;
    records.push_back(zip::central_record(central, listed_offset, mode, e.comment));
  }
  if (twist == Twist::ReversedDirectory) std::reverse(records.begin(), records.end());
  std::string central;
  for (const auto& r : records) central += r;
  const std::uint64_t cd_offset = out.size();
  const std::uint64_t claimed = entries.size() - std::min<std::uint64_t>(undercount, entries.size());
  out += central;
  switch (twist) {
    case Twist::DeclaredOffset:
      return out + "JUNK" + central + zip::end_record(claimed, central.size(), cd_offset);
    case Twist::Zip64Disagrees:
      return out + zip::zip64_end_records(claimed, central.size(), cd_offset + 1, out.size()) +
             zip::end_record(claimed, central.size(), cd_offset);
    case Twist::EndRecordInComment:
      return out + zip::end_record(claimed, central.size(), cd_offset,
                                   zip::end_record(claimed, central.size(), cd_offset, {}, 1000));
    case Twist::Zip64Agrees:
      return out + zip::zip64_end_records(claimed, central.size(), cd_offset, out.size()) +
             zip::end_record(claimed, central.size(), cd_offset);
    case Twist::ArchiveComment:
      return out + zip::end_record(claimed, central.size(), cd_offset, "an archive comment");
    default:
      break;
  }
  if (zip64_end) {
    return out + zip::zip64_end_records(claimed, central.size(), cd_offset, out.size()) +
           zip::end_record(0xffff, zip::SATURATED, zip::SATURATED);
  }
  return out + zip::end_record(claimed, central.size(), cd_offset);
}

// The fuzzer's description of an archive: a fixed head, then a few bytes per
// entry. Bytes past the end read as zeros (an ordinary stored entry), so a
// short input can describe a large archive.
class Description {
 public:
  explicit Description(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t u8() {
    if (at_ >= bytes_.size()) return 0;
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  std::uint32_t u16() { return u8() | (u8() << 8); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct Archive {
  std::vector<Entry> entries;
  std::map<std::string, std::string> files;  // what a correct extraction makes
  bool zip64_end = false;
  std::uint32_t undercount = 0;  // the end record claims this many entries fewer
};

// Head: entry count (2 bytes), name length (1), flags (1: accented names,
// zip64 offsets, zip64 end record, folders in bits 3-4, undercount in bits
// 5-7), which entry has a comment (2) and its length (2). Each entry: one byte
// (15 in its low 4 bits: a name prefix, chosen by bits 4-6; bit 7: deflated),
// then its extra data's length (1) and data.
Archive describe(Description& in) {
  // Only "/" separates components: the names with "\\" are ordinary file
  // names of the top directory and are unpacked; the others climb out or
  // start at the root and are skipped.
  struct Prefix {
    const char* text;
    bool skipped;
  };
  static constexpr Prefix PREFIXES[] = {{"../", true},       {"/", true},   {"a/../../", true},
                                        {"..\\", false},     {"a\\..\\..\\", false}, {"./../", true},
                                        {"", false},          {"", false}};
  Archive out;
  std::size_t count = 1 + in.u16() % 800;
  // Names stay within the file system's 255 bytes per component, index
  // included: a longer one cannot be unpacked at all.
  std::size_t name_length = in.u8() % 241;
  std::uint32_t flags = in.u8();
  bool accented = flags & 1, zip64 = flags & 2;
  out.zip64_end = flags & 4;
  std::size_t folders = (flags >> 3) & 3;
  out.undercount = flags >> 5;
  std::size_t commented = in.u16() % count;
  std::size_t comment_length = in.u16() % 1024;
  for (std::size_t i = 0; i < count; ++i) {
    Entry e;
    std::string stem;
    for (std::size_t n = 0; n < name_length; n += accented ? 2 : 1) stem += accented ? "\xc3\xa9" : "n";
    stem += std::to_string(i);
    if (folders) stem = "d" + std::to_string(i % folders) + "/" + stem;
    std::uint32_t kind = in.u8();
    const Prefix prefix = (kind & 15) == 15 ? PREFIXES[(kind >> 4) & 7] : Prefix{"", false};
    e.name = prefix.text + stem;
    e.utf8 = accented;
    e.deflated = kind & 0x80;
    e.zip64_offset = zip64;
    e.data = "content " + std::to_string(i);
    for (std::size_t n = in.u8() % 48; n > 0; --n) e.data += char(in.u8());
    if (i == commented) e.comment.assign(comment_length, 'c');
    if (!prefix.skipped) out.files[e.name] = e.data;
    out.entries.push_back(std::move(e));
  }
  return out;
}

// One per process, on tmpfs. A run that ends on a finding leaves its own
// behind, so each new one first removes those of processes that are gone.
struct Scratch {
  static constexpr std::string_view PREFIX = "zembrik-fuzz-zip-";
  fs::path root = fs::path("/dev/shm") / (std::string(PREFIX) + std::to_string(::getpid()));
  fs::path stage = root / "stage";
  Scratch() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with(PREFIX)) continue;
      long pid = std::strtol(name.c_str() + PREFIX.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    fs::remove_all(root);
    fs::create_directories(stage);
  }
  ~Scratch() { fs::remove_all(root); }
  void reset() {
    fs::remove_all(stage);
    fs::create_directory(stage);
  }
};

// Plain files and folders only, all inside the staging directory; the files
// with their contents.
std::map<std::string, std::string> unpacked(const Scratch& scratch) {
  for (const auto& e : fs::directory_iterator(scratch.root)) FUZZ_CHECK(e.path() == scratch.stage);
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(scratch.stage)) {
    auto status = e.symlink_status();
    FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
    if (!fs::is_regular_file(status)) continue;
    std::string data(static_cast<std::size_t>(fs::file_size(e.path())), '\0');
    FILE* f = std::fopen(e.path().c_str(), "rb");
    FUZZ_CHECK(f && std::fread(data.data(), 1, data.size(), f) == data.size());
    std::fclose(f);
    files[fs::relative(e.path(), scratch.stage).string()] = data;
  }
  return files;
}

int memfd_of(const std::string& zip) {
  int fd = ::memfd_create("bundle.zip", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, zip.data(), zip.size()) == static_cast<ssize_t>(zip.size()));
  return fd;
}

bool extract(const std::string& zip, const Scratch& scratch) {
  int fd = memfd_of(zip);
  bool ok = bundle::extract_zip(fd, scratch.stage.string(), "/programs/fuzz/", "fuzz").ok();
  ::close(fd);
  return ok;
}

std::uint32_t at16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

// The file a safe name is written to, relative to the staging directory.
std::string file_of(const std::string& name) { return fs::path(name).lexically_normal().string(); }

// What each written file must hold, by the harness's own reading of the
// local header that each accepted entry names: its signature, its name, and
// the data right after it (stored or deflated; other methods are not read
// here). Of two entries for one file, the later one.
std::map<std::string, std::optional<std::string>> by_local_headers(const std::string& zip) {
  int fd = memfd_of(zip);
  auto entries = bundle::read_zip_directory(fd);
  ::close(fd);
  FUZZ_CHECK(entries.ok());
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& e : *entries) {
    FUZZ_CHECK(e.local_offset + 30 <= zip.size() && zip.compare(e.local_offset, 4, "PK\x03\x04") == 0);
    const std::size_t name_len = at16(zip, e.local_offset + 26), extra_len = at16(zip, e.local_offset + 28);
    const std::string raw = zip.substr(e.local_offset + 30, name_len);
    FUZZ_CHECK(e.name == ((e.flags & zip::UTF8) ? korvane::platform::encoding::to_utf8_lossy(raw)
                                                 : bundle::cp437_to_utf8(raw)));
    const std::uint64_t data_at = e.local_offset + 30 + name_len + extra_len;
    FUZZ_CHECK(data_at + e.compressed_size <= zip.size());
    std::string_view data = std::string_view(zip).substr(data_at, e.compressed_size);
    if (e.has_nul || !bundle::is_safe_entry_name(e.name) || e.name.back() == '/' || e.name.back() == '\\') continue;
    std::optional<std::string> expected;
    if (e.method == 0) expected = std::string(data);
    if (e.method == 8) expected = inflate_raw(data, e.size);
    out[file_of(e.name)] = expected;
  }
  return out;
}

// Names and data of the files that libarchive's seekable reader finds, each
// name only once; nothing when it cannot read the archive through.
std::optional<std::map<std::string, std::optional<std::string>>> by_libarchive(const std::string& zip) {
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  // Names without the UTF-8 flag are code page 437, as for the agent.
  archive_read_set_options(a, "hdrcharset=CP437");
  std::map<std::string, std::optional<std::string>> out;
  std::map<std::string, int> seen;
  bool through = archive_read_open_memory(a, zip.data(), zip.size()) == ARCHIVE_OK;
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while (through && (r = archive_read_next_header(a, &entry)) != ARCHIVE_EOF) {
    if (r != ARCHIVE_OK) {
      through = false;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || !bundle::is_safe_entry_name(name)) continue;
    std::string key = file_of(name);
    if (++seen[key] > 1 || archive_entry_filetype(entry) != AE_IFREG) {
      out[key] = std::nullopt;
      continue;
    }
    std::string data;
    char buffer[16384];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) {
      through = false;
      break;
    }
    out[key] = data;
  }
  archive_read_free(a);
  if (!through) return std::nullopt;
  return out;
}

void check_raw(const std::string& zip, const Scratch& scratch) {
  bool ok = extract(zip, scratch);
  auto files = unpacked(scratch);
  if (!ok) return;
  auto own = by_local_headers(zip);
  for (const auto& [file, data] : files) {
    auto expected = own.find(file);
    FUZZ_CHECK(expected != own.end());
    if (expected->second) FUZZ_CHECK(data == *expected->second);
  }
  // A file that both readers see once, as a plain file, holds the same data
  // for both.
  if (auto theirs = by_libarchive(zip)) {
    for (const auto& [file, data] : files) {
      auto other = theirs->find(file);
      if (other != theirs->end() && other->second) FUZZ_CHECK(data == *other->second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libarchive gives names in the locale's character set.
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (size == 0) return 0;
  scratch.reset();
  if (data[0] >= 0xC0) {
    check_raw(std::string(fuzz::as_text(data + 1, size - 1)), scratch);
    return 0;
  }
  const auto twist = static_cast<Twist>(data[0] % static_cast<int>(Twist::Count));
  Description in(fuzz::as_text(data + 1, size - 1));
  auto archive = describe(in);
  bool ok = extract(write_zip(archive.entries, archive.zip64_end, archive.undercount, twist), scratch);
  if (two_readings(twist)) {
    FUZZ_CHECK(!ok);
    FUZZ_CHECK(unpacked(scratch).empty());
    return 0;
  }
  if (archive.undercount) {
    // A damaged archive: refused, or unpacked whole, never in part.
    if (ok) FUZZ_CHECK(unpacked(scratch) == archive.files);
    return 0;
  }
  FUZZ_CHECK(ok);
  FUZZ_CHECK(unpacked(scratch) == archive.files);
  return 0;
}
