// Archives that zip readers can read two ways, made record by record: every
// file written must hold the data of its own entry, and an archive whose
// entries depend on which reader looks is refused whole. Each case runs with
// plain and with accented names (a check on names alone would catch the
// former only). What the accepted cases must give is what their local
// headers hold, as they were put together here; the end-to-end suite
// compares a deployed bundle with Python's zipfile.
#include "parts/deploy/bundle.hpp"
#include "platform/logging.hpp"
#include "test_support.hpp"
#include "zip_craft.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace fs = std::filesystem;
using namespace korvane::test::zip;
using korvane::test::read_file;
using korvane::test::ScratchDir;

namespace {

using Files = std::map<std::string, std::string>;

struct Unpacked {
  bool ok = false;
  std::string log;  // the records, and a failure's record last
  Files files;      // file name: contents; directories as "dir"
};

Unpacked unpack(const std::string& zip, const fs::path& staging) {
  fs::create_directories(staging);
  int fd = ::memfd_create("bundle.zip", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
  Unpacked out;
  korvane::logging::init(korvane::logging::Level::Info);
  ::testing::internal::CaptureStderr();
  auto done = korvane::parts::deploy::bundle::extract_zip(fd, staging.string(), "/programs/p1", "p1");
  out.log = ::testing::internal::GetCapturedStderr();
  korvane::logging::init(korvane::logging::Level::Off);
  ::close(fd);
  out.ok = done.ok();
  if (!done) out.log += done.error().text + "\n";
  for (auto& e : fs::recursive_directory_iterator(staging)) {
    auto rel = fs::relative(e.path(), staging).string();
    out.files[rel] = e.is_directory() ? "dir" : read_file(e.path());
  }
  return out;
}

std::string show(const Files& files) {
  std::string out;
  for (const auto& [name, data] : files) out += "  " + name + " = \"" + data + "\"\n";
  return out;
}

// The names of a case: plain, or accented and flagged as UTF-8.
struct Names {
  std::string n1, n2, n3;
  std::uint16_t flags;
};
const Names PLAIN{"a1.txt", "a2.txt", "a3.txt", 0};
const Names ACCENTED{"é1.txt", "é2.txt", "é3.txt", UTF8};

// Three stored entries, "one", "two" and "three" under the three names, laid
// out one after the other; the directory and end records are the case's own.
struct Entries {
  Names names;
  std::string out;
  std::map<std::string, std::uint64_t> at;  // where each name's local header is
  std::map<std::string, std::string> data;

  explicit Entries(const Names& n, std::string prefix = {}) : names(n), out(std::move(prefix)) {
    add(n.n1, "one");
    add(n.n2, "two");
    add(n.n3, "three");
  }
  void add(const std::string& name, const std::string& content) {
    at[name] = out.size();
    data[name] = content;
    out += local_header(fields(name)) + content;
  }
  Fields fields(const std::string& name) const { return stored(name, data.at(name), names.flags); }
  std::string record(const std::string& name) const { return central_record(fields(name), at.at(name)); }
  std::string records() const { return record(names.n1) + record(names.n2) + record(names.n3); }
  // A directory of `records` here, then the end record.
  std::string finish(const std::string& records, std::uint64_t count, const std::string& comment = {}) const {
    return out + records + end_record(count, records.size(), out.size(), comment);
  }
  Files all() const { return {{names.n1, "one"}, {names.n2, "two"}, {names.n3, "three"}}; }
};

struct Crafted {
  std::string zip;
  std::optional<Files> files;  // none: the archive must be refused
  std::string why = {};        // for a refused one: the reason given
};

Crafted refused(std::string zip, std::string why) { return Crafted{std::move(zip), std::nullopt, std::move(why)}; }

struct Case {
  const char* name;
  std::function<Crafted(const Names&)> make;
};

const std::vector<Case> CASES = {
    // The end record names one directory; the one that ends where the end
    // record begins lists other entries, and moving every offset by the
    // distance between the two makes them point at real local headers.
    {"the end record's directory offset is not where the directory ends",
     [](const Names& n) {
       Entries e(n, std::string(400, '#'));
       std::string listed = e.record(n.n1) + e.record(n.n2);
       std::uint64_t declared = e.out.size();
       std::uint64_t shift = listed.size() + 4;
       std::string other = central_record(e.fields(n.n2), e.at[n.n2] - shift) +
                           central_record(e.fields(n.n3), e.at[n.n3] - shift);
       return refused(e.out + listed + "JUNK" + other + end_record(2, listed.size(), declared),
                      "the central directory does not end where the end records begin");
     }},
    {"zip64 end records that disagree with an end record that needs none",
     [](const Names& n) {
       Entries e(n);
       std::string listed = e.record(n.n1) + e.record(n.n2), other = e.record(n.n2) + e.record(n.n3);
       std::uint64_t a = e.out.size(), b = a + listed.size() + 4, end64 = b + other.size();
       return refused(e.out + listed + "JUNK" + other + zip64_end_records(2, other.size(), b, end64) +
                          end_record(2, listed.size(), a),
                      "the zip64 end of central directory disagrees with the end record");
     }},
    // The false record's comment would run past the file.
    {"a second end record inside the archive comment",
     [](const Names& n) {
       Entries e(n);
       std::string listed = e.record(n.n1) + e.record(n.n2), other = e.record(n.n2) + e.record(n.n3);
       std::uint64_t a = e.out.size(), real_end = a + listed.size() + 4;
       std::string comment = other + end_record(2, other.size(), real_end + 22, {}, 1000);
       return refused(e.out + listed + "JUNK" + end_record(2, listed.size(), a, comment),
                      "the end of central directory record does not end the archive");
     }},
    {"two zip64 offsets in one directory record",
     [](const Names& n) {
       Entries e(n);
       Fields first = e.fields(n.n1);
       first.extra = zip64_extra({e.at[n.n2]}) + zip64_extra({e.at[n.n1]});
       return refused(e.finish(central_record(first, SATURATED) + e.record(n.n3), 2),
                      "entry 0: extra field 0x0001 given twice");
     }},
    {"a directory name that is not its local header's",
     [](const Names& n) {
       Entries e(n);
       Fields renamed = e.fields(n.n2);
       renamed.name = n.n1;
       return refused(e.finish(central_record(renamed, e.at[n.n2]) + e.record(n.n3), 2),
                      "entry 0: its local header has another name");
     }},
    {"a CRC only in the directory",
     [](const Names& n) {
       Entries e(n);
       Fields f = e.fields(n.n1);
       f.crc ^= 1;
       return refused(e.finish(central_record(f, e.at[n.n1]) + e.record(n.n2), 2),
                      "entry 0: its local header gives another CRC or other sizes");
     }},
    {"a method only in the directory",
     [](const Names& n) {
       Entries e(n);
       Fields f = e.fields(n.n1);
       f.method = 8;
       return refused(e.finish(central_record(f, e.at[n.n1]) + e.record(n.n2), 2),
                      "entry 0: its local header has other flags or another method");
     }},
    {"sizes only in the directory",
     [](const Names& n) {
       Entries e(n);
       Fields f = e.fields(n.n1);
       f.size = f.compressed = 2;
       return refused(e.finish(central_record(f, e.at[n.n1]) + e.record(n.n2), 2),
                      "entry 0: its local header gives another CRC or other sizes");
     }},
    {"an encryption flag only in the directory",
     [](const Names& n) {
       Entries e(n);
       Fields f = e.fields(n.n1);
       f.flags |= ENCRYPTED;
       return refused(e.finish(central_record(f, e.at[n.n1]) + e.record(n.n2), 2),
                      "entry 0: its local header has other flags or another method");
     }},
    // Each record would be decoded and written again: a few megabytes of
    // records for one entry's header write without end.
    {"two directory records for one local header",
     [](const Names& n) {
       Entries e(n);
       return refused(e.finish(e.record(n.n1) + e.record(n.n1) + e.record(n.n2), 3),
                      "two entries share their bytes");
     }},
    {"bytes after the end record",
     [](const Names& n) {
       Entries e(n);
       return refused(e.finish(e.records(), 3) + "JUNK",
                      "the end of central directory record does not end the archive");
     }},

    // Unusual, but one reading only.
    {"zip64 end records that agree with the end record (zip from a pipe)",
     [](const Names& n) {
       Entries e(n);
       std::string records = e.records();
       std::uint64_t a = e.out.size();
       return Crafted{e.out + records + zip64_end_records(3, records.size(), a, a + records.size()) +
                          end_record(3, records.size(), a),
                      e.all()};
     }},
    {"an archive comment",
     [](const Names& n) {
       Entries e(n);
       return Crafted{e.finish(e.records(), 3, "made by hand, PK"), e.all()};
     }},
    {"one zip64 offset",
     [](const Names& n) {
       Entries e(n);
       Fields f = e.fields(n.n2);
       f.extra = zip64_extra({e.at[n.n2]});
       return Crafted{e.finish(e.record(n.n1) + central_record(f, SATURATED) + e.record(n.n3), 3), e.all()};
     }},
    {"local sizes in a zip64 field, the directory's plain",
     [](const Names& n) {
       Entries e(n);
       Fields local = e.fields(n.n1);
       local.size = local.compressed = SATURATED;
       local.extra = zip64_extra({3, 3});
       std::string first = local_header(local) + "one";
       std::string rest = e.out.substr(e.at[n.n2]);
       std::string out = first + rest;
       std::uint64_t shift = first.size() - e.at[n.n2];
       std::string records = e.record(n.n1) + central_record(e.fields(n.n2), e.at[n.n2] + shift) +
                             central_record(e.fields(n.n3), e.at[n.n3] + shift);
       return Crafted{out + records + end_record(3, records.size(), out.size()), e.all()};
     }},
    {"sizes after the data",
     [](const Names& n) {
       Fields f = stored(n.n1, "one", n.flags | SIZES_AFTER_DATA);
       Fields local = f;
       local.crc = local.compressed = local.size = 0;
       std::string out = local_header(local) + "one";
       put32(out, 0x08074b50);
       put32(out, f.crc);
       put32(out, 3);
       put32(out, 3);
       std::string records = central_record(f, 0);
       return Crafted{out + records + end_record(1, records.size(), out.size()), Files{{n.n1, "one"}}};
     }},
    {"a prefix before the first entry, offsets from the file's start",
     [](const Names& n) {
       Entries e(n, "#!/bin/sh\nexit 0\n");
       return Crafted{e.finish(e.records(), 3), e.all()};
     }},
    {"the directory in another order than the data",
     [](const Names& n) {
       Entries e(n);
       return Crafted{e.finish(e.record(n.n3) + e.record(n.n1) + e.record(n.n2), 3), e.all()};
     }},
};

}  // namespace

TEST(BundleReadings, OneReadingOrRefused) {
  ScratchDir dir;
  int made = 0;
  for (const auto& c : CASES) {
    for (const Names* names : {&PLAIN, &ACCENTED}) {
      SCOPED_TRACE(std::string(c.name) + (names->flags ? " (accented)" : " (plain)"));
      auto crafted = c.make(*names);
      auto got = unpack(crafted.zip, dir.path() / std::to_string(made++));
      if (!crafted.files) {
        EXPECT_FALSE(got.ok) << "unpacked:\n" << show(got.files);
        EXPECT_NE(got.log.find("Failed to open ZIP archive for program p1: " + crafted.why), std::string::npos)
            << got.log;
        EXPECT_TRUE(got.files.empty()) << show(got.files);
        continue;
      }
      EXPECT_TRUE(got.ok) << got.log;
      EXPECT_EQ(got.files, *crafted.files) << show(got.files);
    }
  }
}

// Whatever its Unix mode says, an entry whose name does not end in "/" is a
// file, and its data is what the file holds: none is dropped.
TEST(BundleReadings, EntriesOfOtherTypesKeepTheirData) {
  ScratchDir dir;
  struct Type {
    const char* what;
    std::uint32_t mode;
  };
  const std::vector<Type> types = {
      {"directory", 0040755},       {"character device", 0020644}, {"block device", 0060644},
      {"socket", 0140644},          {"type 0x3000", 0030644},      {"type 0x5000", 0050644},
      {"type 0x7000", 0070644},     {"type 0x9000", 0110644},      {"type 0xF000", 0170644},
      {"FIFO", 0010644},            {"link", 0120777},             {"type 0", 0000644},
      {"regular file", 0100644},
  };
  for (const Names* names : {&PLAIN, &ACCENTED}) {
    SCOPED_TRACE(names->flags ? "accented" : "plain");
    std::string out, records;
    Files expected;
    for (std::size_t i = 0; i < types.size(); ++i) {
      std::string name = (names->flags ? "é" : "e") + std::to_string(i);
      std::string data = std::string(types[i].what) + ": " + std::string(60, char('a' + i));
      Fields f = stored(name, data, names->flags);
      records += central_record(f, out.size(), types[i].mode);
      out += local_header(f) + data;
      expected[name] = data;
    }
    // A directory-mode entry without data and without a trailing "/" is an
    // (empty) file too, as its name says.
    Fields empty = stored(names->flags ? "é-empty" : "e-empty", "", names->flags);
    records += central_record(empty, out.size(), 0040755);
    out += local_header(empty);
    expected[empty.name] = "";
    auto zip = out + records + end_record(types.size() + 1, records.size(), out.size());
    auto got = unpack(zip, dir.path() / (names->flags ? "accented" : "plain"));
    EXPECT_TRUE(got.ok) << got.log;
    EXPECT_EQ(got.files, expected) << show(got.files);
  }
}

// A directory entry has no file to hold data: one that carries some is
// refused rather than unpacked without it.
TEST(BundleReadings, ADirectoryEntryWithDataIsRefused) {
  ScratchDir dir;
  Fields d = stored("d/", "eighty bytes of program code", 0);
  Fields f = stored("d/f.txt", "f", 0);
  std::string out = local_header(d) + "eighty bytes of program code";
  std::string records = central_record(d, 0, 0040755) + central_record(f, out.size());
  out += local_header(f) + "f";
  auto got = unpack(out + records + end_record(2, records.size(), out.size()), dir.path() / "s");
  EXPECT_FALSE(got.ok) << show(got.files);
  EXPECT_NE(got.log.find("Failed to get file at index 0 from zip for program p1: "), std::string::npos) << got.log;
}
