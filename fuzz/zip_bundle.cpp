// The program-bundle zip reader and extraction, into a scratch directory.
// Made archives: the fuzzer describes a zip (entry count, name lengths and
// characters, folders, zip64 offsets, comments, stored or deflated data,
// hostile names) and every safe file must come out holding exactly its own
// contents, nothing else; one whose end record undercounts its entries is
// refused or unpacked whole. Any bytes (first byte >= 0xC0): whatever the
// outcome, nothing is written outside the staging directory and only plain
// files and folders are made.
#include "check.hpp"
#include "parts/deploy/bundle.hpp"

#include <sys/mman.h>
#include <csignal>
#include <cerrno>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace bundle = korvane::parts::deploy::bundle;

void le16(std::string& out, std::uint32_t v) {
  out += char(v);
  out += char(v >> 8);
}
void le32(std::string& out, std::uint32_t v) {
  le16(out, v);
  le16(out, v >> 16);
}
void le64(std::string& out, std::uint64_t v) {
  le32(out, static_cast<std::uint32_t>(v));
  le32(out, static_cast<std::uint32_t>(v >> 32));
}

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

struct Entry {
  std::string name, data, comment;
  bool utf8 = false, deflated = false, zip64_offset = false;
};

std::string write_zip(const std::vector<Entry>& entries, bool zip64_end, std::uint32_t undercount) {
  std::string out, central;
  for (const auto& e : entries) {
    std::uint64_t offset = out.size();
    std::string stored = e.deflated ? deflate_raw(e.data) : e.data;
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    std::uint32_t flags = e.utf8 ? 1u << 11 : 0;
    std::uint32_t method = e.deflated ? 8 : 0;
    le32(out, 0x04034b50);
    le16(out, 45);
    le16(out, flags);
    le16(out, method);
    le32(out, 0x5a210000);  // a time and date
    le32(out, crc);
    le32(out, static_cast<std::uint32_t>(stored.size()));
    le32(out, static_cast<std::uint32_t>(e.data.size()));
    le16(out, static_cast<std::uint32_t>(e.name.size()));
    le16(out, 0);
    out += e.name;
    out += stored;

    std::string extra;
    if (e.zip64_offset) {
      le16(extra, 0x0001);
      le16(extra, 8);
      le64(extra, offset);
    }
    le32(central, 0x02014b50);
    le16(central, 0x0300 | 45);  // made on Unix
    le16(central, 45);
    le16(central, flags);
    le16(central, method);
    le32(central, 0x5a210000);
    le32(central, crc);
    le32(central, static_cast<std::uint32_t>(stored.size()));
    le32(central, static_cast<std::uint32_t>(e.data.size()));
    le16(central, static_cast<std::uint32_t>(e.name.size()));
    le16(central, static_cast<std::uint32_t>(extra.size()));
    le16(central, static_cast<std::uint32_t>(e.comment.size()));
    le16(central, 0);
    le16(central, 0);
    le32(central, 0100644u << 16);
    le32(central, e.zip64_offset ? 0xffffffffu : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += extra;
    central += e.comment;
  }
  std::uint64_t cd_offset = out.size();
  std::uint64_t claimed = entries.size() - std::min<std::uint64_t>(undercount, entries.size());
  out += central;
  if (zip64_end) {
    std::uint64_t end64_offset = out.size();
    le32(out, 0x06064b50);
    le64(out, 44);
    le16(out, 45);
    le16(out, 45);
    le32(out, 0);
    le32(out, 0);
    le64(out, claimed);
    le64(out, claimed);
    le64(out, central.size());
    le64(out, cd_offset);
    le32(out, 0x07064b50);
    le32(out, 0);
    le64(out, end64_offset);
    le32(out, 1);
  }
  le32(out, 0x06054b50);
  le32(out, 0);
  le16(out, zip64_end ? 0xffff : static_cast<std::uint32_t>(claimed));
  le16(out, zip64_end ? 0xffff : static_cast<std::uint32_t>(claimed));
  le32(out, zip64_end ? 0xffffffffu : static_cast<std::uint32_t>(central.size()));
  le32(out, zip64_end ? 0xffffffffu : static_cast<std::uint32_t>(cd_offset));
  le16(out, 0);
  return out;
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

bool extract(const std::string& zip, const Scratch& scratch) {
  int fd = ::memfd_create("bundle.zip", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, zip.data(), zip.size()) == static_cast<ssize_t>(zip.size()));
  bool ok = bundle::extract_zip(fd, scratch.stage.string(), "/programs/fuzz/", "fuzz").ok();
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (size == 0) return 0;
  scratch.reset();
  if (data[0] >= 0xC0) {
    extract(std::string(fuzz::as_text(data + 1, size - 1)), scratch);
    unpacked(scratch);
    return 0;
  }
  Description in(fuzz::as_text(data + 1, size - 1));
  auto archive = describe(in);
  bool ok = extract(write_zip(archive.entries, archive.zip64_end, archive.undercount), scratch);
  if (archive.undercount) {
    // A damaged archive: refused, or unpacked whole, never in part.
    if (ok) FUZZ_CHECK(unpacked(scratch) == archive.files);
    return 0;
  }
  FUZZ_CHECK(ok);
  FUZZ_CHECK(unpacked(scratch) == archive.files);
  return 0;
}
