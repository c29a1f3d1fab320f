#pragma once
// The bundle's zip archive, read one way only. This reader alone decides
// where the directory is, which entries there are and where each one's data
// lies, and it refuses an archive whose records leave room for another
// reading: an end record not where it belongs, zip64 records that disagree
// with it, a repeated extra field, a local header that says other than its
// directory record. libarchive then only decodes the data of the entries as
// this reader hands them over, each framed on its own, so it cannot pair a
// name with another entry's bytes.
#include "platform/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::parts::deploy::bundle {

using platform::Result;
using platform::Status;

// One entry of a zip's central directory, as its local header confirms it.
struct ZipDirectoryEntry {
  std::uint64_t local_offset = 0;     // of its local header
  std::uint64_t data_offset = 0;      // of its stored (compressed) data
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;             // uncompressed
  std::uint32_t crc32 = 0;
  std::uint16_t flags = 0;            // general purpose bits
  std::uint16_t method = 0;
  std::string name;                   // UTF-8 (from UTF-8 or code page 437)
  bool has_nul = false;               // the stored name holds a NUL byte

  // Traditional or strong encryption: the data cannot be read.
  bool encrypted() const { return (flags & 0x41) != 0; }
};

// The most entries a bundle may have: the directory is held in memory while
// the archive is unpacked.
inline constexpr std::uint64_t MAX_ENTRIES = 100000;

// Reads the central directory of the zip archive open at `fd` and checks each
// entry against its local header. Entries come in the directory's order.
// Fails with Io when the file cannot be read, and with Invalid when the
// archive is damaged or can be read more than one way:
// - the last end record signature in the file must be the end record, its
//   comment reaching exactly to the file's end, disk numbers 0;
// - the directory ends exactly where the end records begin (the zip64 end
//   record when a zip64 locator precedes the end record), and its records
//   fill it and match the count;
// - zip64 end records agree with every field of the end record that is not
//   saturated; a saturated field needs them;
// - no extra field appears twice in a record or local header (padding
//   aside), and a directory record's zip64 field holds exactly the values
//   whose plain fields are saturated;
// - each local header has the directory record's name bytes, flags and
//   method, and the same CRC and sizes unless they follow the data (then it
//   gives none or the same); stored entries have one size; the data lies
//   before the directory;
// - at most MAX_ENTRIES entries.
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd);

// Code page 437 to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// The entries' data, decoded by libarchive (stored, deflate, bzip2, zstd,
// ...) from the byte ranges that read_zip_directory found. Each entry is
// framed for libarchive with a local header made from its directory record
// (no other field of the archive reaches libarchive), and the entry that
// libarchive reports must be that one. Entries are taken in the order of
// `entries`, each once. Blocking.
class ZipEntryData {
 public:
  // `entries` must outlive this object.
  ZipEntryData(int fd, const std::vector<ZipDirectoryEntry>& entries);
  ~ZipEntryData();
  ZipEntryData(const ZipEntryData&) = delete;
  ZipEntryData& operator=(const ZipEntryData&) = delete;

  // Moves to the next entry.
  Status<> next();
  // The next piece of the current entry's data, empty at its end; the bytes
  // stay valid until the next call. Fails when the data cannot be decoded or
  // does not match its CRC and size.
  Result<std::string_view> read();
  // Passes over the rest of the current entry's data without decoding it.
  Status<> skip();

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace korvane::parts::deploy::bundle
