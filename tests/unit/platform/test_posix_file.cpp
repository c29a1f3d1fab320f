// The shared file-descriptor steps and byte-order readers.
#include "platform/posix_file.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

using namespace korvane::platform;

TEST(PosixFile, ByteOrderReadersTakeHighBytesUnsignedUpToTheBufferEnd) {
  // Each buffer is read at its last possible offset, and the top byte has its
  // high bit set: a reader through a signed char would smear it into the
  // higher bits, one that reads a byte too far trips the sanitizers.
  struct Case {
    std::string bytes;
    std::size_t at;
    std::uint64_t le16, le24, le32, le64;
  };
  const std::string b("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  const Case cases[] = {
      {b.substr(8, 2), 0, 0x9988, 0, 0, 0},
      {b.substr(0, 3), 1, 0x2211, 0, 0, 0},
      {b.substr(12, 3), 0, 0xddcc, 0xeeddcc, 0, 0},
      {b.substr(10, 6), 2, 0xddcc, 0xeeddcc, 0xffeeddcc, 0},
      {b.substr(6, 10), 2, 0x9988, 0xaa9988, 0xbbaa9988, 0xffeeddccbbaa9988},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // Read from a buffer of exactly the case's bytes.
    std::string exact = c.bytes;
    std::string_view v(exact);
    EXPECT_EQ(le16(v, c.at), c.le16);
    if (v.size() - c.at >= 3) {
      EXPECT_EQ(le24(v, c.at), c.le24);
    }
    if (v.size() - c.at >= 4) {
      EXPECT_EQ(le32(v, c.at), c.le32);
    }
    if (v.size() - c.at >= 8) {
      EXPECT_EQ(le64(v, c.at), c.le64);
    }
  }
  EXPECT_EQ(be16(b, 14), 0xeeffu);
  EXPECT_EQ(be32(b, 12), 0xccddeeffu);
  EXPECT_EQ(be32(b, 0), 0x00112233u);
}

TEST(PosixFile, WriteAllAndReadAtRoundTripAndReadAtRefusesAShortFile) {
  korvane::test::ScratchDir dir;
  UniqueFd fd(::open("f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string data(200000, 'x');
  ASSERT_EQ(write_all(fd.get(), data), 0);
  ASSERT_EQ(write_all(fd.get(), "tail"), 0);
  std::string out;
  ASSERT_TRUE(read_at(fd.get(), 199998, 6, out));
  EXPECT_EQ(out, "xxtail");
  EXPECT_FALSE(read_at(fd.get(), 199998, 7, out));  // one byte past the end
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.close(), 0);  // closing nothing is no error
}

}  // namespace
