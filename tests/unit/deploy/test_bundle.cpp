// Program bundles: entry names, the zip table (methods, name encodings,
// unsafe names, links, encryption, damage) and the staging swap.
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/zip_reader.hpp"
#include "platform/logging.hpp"
#include "test_support.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace korvane::parts::deploy::bundle;
using korvane::test::read_file;
using korvane::test::ScratchDir;
using korvane::test::write_file;
using nlohmann::json;

namespace {

// Made absolute before a test moves into its scratch directory: the file's
// own name may be relative to the build directory.
const fs::path ZIPGEN = fs::absolute(fs::path(__FILE__).parent_path() / "zipgen.py");

// Writes the archive that zipgen.py makes from `entries`.
void make_zip(const fs::path& out, const json& entries) {
  const fs::path& script = ZIPGEN;
  // The description stays beside the archive, as in b.zip.json, and reaches the script through
  // stdin.
  fs::path description = out.string() + ".json";
  write_file(description, entries.dump());
  // The single quotes are needed because several tests build file names from case names with
  // spaces, commas and colons.
  std::string cmd = "python3 '" + script.string() + "' '" + out.string() + "' < '" + description.string() + "'";
  // ASSERT returns from this helper only, so after a failure the calling test still goes on to its
  // next step.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Overwritten by each extract call, so a test must look at it before unpacking the next archive.
std::string last_log;

// Unpacks `zip` into a fresh staging directory; true on success. The records,
// and after them a failure's record (which the caller logs), land in
// `last_log`.
bool extract(const fs::path& zip, const fs::path& staging) {
  // Accepts a directory that exists already, which lets a test plant something in staging before
  // the extraction.
  fs::create_directories(staging);
  int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Records are let through only for this one call; the level goes back to Off below so that other
  // tests stay quiet.
  korvane::logging::init(korvane::logging::Level::Info);
  ::testing::internal::CaptureStderr();
  // Files are written below staging, but the records name them below /programs/p1, which is why
  // the tests search for that prefix.
  auto done = extract_zip(fd, staging.string(), "/programs/p1", "p1");
  last_log = ::testing::internal::GetCapturedStderr();
  if (!done) last_log += done.error().text + "\n";
  korvane::logging::init(korvane::logging::Level::Off);
  ::close(fd);
  return done.ok();
}

// Every path below `dir` with its kind and, for files, content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    // Must come first: is_directory follows links, so a link to a directory would otherwise be
    // reported as "dir".
    if (e.is_symlink()) out[rel] = "link";
    else if (e.is_directory()) out[rel] = "dir";
    else out[rel] = "file:" + read_file(e.path());
  }
  return out;
}

}  // namespace

TEST(BundleNames, SafeNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  // A name is accepted if no prefix of it climbs above the start. "a/../x" goes to depth 1, 0, 1
  // and passes, while "a/../../x" reaches -1. Empty components add no depth, so "a//../../x" is
  // refused too. An empty name or one with a NUL byte is refused outright; the explicit length 3
  // keeps that NUL in the string.
  std::vector<Case> cases = {
      {"a.txt", true},          {"a/b/c.txt", true},    {"a/../x", true},        {"./a", true},
      {"a/./b/", true},         {"../x", false},        {"/etc/passwd", false},  {"a/../../x", false},
      {"a/..", true},           {"../", false},         {"a//../../x", false},
      // "\\" and ":" are ordinary characters of a file name here.
      {"C:\\x", true},          {"c:x", true},          {"\\x", true},           {"a\\..\\..\\x", true},
      {std::string("a\0b", 3), false},                  {"", false},             {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
}

TEST(BundleNames, TextHelpers) {
  EXPECT_EQ(ZipManager::ensure_trailing_slash("myregistry:5000"), "myregistry:5000/");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("myregistry:5000/"), "myregistry:5000/");
  // A trailing backslash counts as a slash already present, and an empty string stays empty
  // instead of becoming "/".
  EXPECT_EQ(ZipManager::ensure_trailing_slash("host\\"), "host\\");
  EXPECT_EQ(ZipManager::ensure_trailing_slash(""), "");
  // In code page 437 the bytes 0x82, 0x9b and 0xe1 are é, ¢ and ß; ASCII passes through unchanged.
  EXPECT_EQ(cp437_to_utf8("caf\x82 \x9b\xe1"), "café ¢ß");
  auto base = ZipManager::get_program_base_path();
  EXPECT_TRUE(fs::path(base).is_absolute()) << base;
  EXPECT_EQ(base.back(), '/');
}

// Mixes ordinary and refused names in one archive, because a refused name must only be skipped and
// logged: the extraction as a whole still succeeds and the entries after it are still unpacked.
TEST(BundleExtract, TheZipTable) {
  ScratchDir dir;
  json entries = json::array({
      {{"name", "stored.txt"}, {"data", "plain"}, {"method", "stored"}},
      {{"name", "sub/deflate.txt"}, {"data", std::string(5000, 'd')}, {"method", "deflate"}},
      {{"name", "bz/bzip2.txt"}, {"data", "bzip2 data"}, {"method", "bzip2"}},
      {{"name", "zstd.txt"}, {"data", "zstd data"}, {"method", "zstd"}},
      {{"name_hex", "636166822e747874"}},                                 // "café.txt" in code page 437
      {{"name", "über.txt"}, {"data", "utf8"}, {"utf8", true}},
      {{"name", "../escape.txt"}, {"data", "x"}},
      {{"name", "/etc/zembrik-test-passwd"}, {"data", "x"}},
      {{"name", "a/../../escape2.txt"}, {"data", "x"}},
      {{"name", "C:\\x"}, {"data", "drive"}},
      {{"name", "c:foo"}, {"data", "colon"}},
      {{"name", "back\\..\\..\\slash.txt"}, {"data", "one name"}},
      {{"name_hex", "6e756c00782e747874"}, {"data", "x"}},                 // "nul\0x.txt"
      {{"name", "a/../x.txt"}, {"data", "inside"}},
      {{"name", "link"}, {"data", "/etc/passwd"}, {"symlink", true}},
      {{"name", "deep/er/c.txt"}, {"data", "c"}},
      {{"name", "deep/"}},                                                // exists already: no failure
  });
  make_zip(dir.path() / "b.zip", entries);
  ASSERT_TRUE(extract(dir.path() / "b.zip", dir.path() / "staging")) << last_log;
  // The NUL byte has to appear in the record as the two characters \0, not as a raw byte that
  // could cut the text short.
  for (const char* skipped : {"'../escape.txt'", "'/etc/zembrik-test-passwd'", "'a/../../escape2.txt'",
                              "'nul\\0x.txt'"}) {
    EXPECT_NE(last_log.find(std::string("Skipping potentially unsafe or invalid path in zip: ") + skipped +
                            " for program p1"),
              std::string::npos)
        << skipped << "\n" << last_log;
  }
  // The record shows the entry's name as it stands in the archive, although the file itself ends
  // up as x.txt at the top of staging.
  EXPECT_NE(last_log.find("Extracting file: '/programs/p1/a/../x.txt' for program p1"), std::string::npos);

  std::map<std::string, std::string> expected = {
      {"stored.txt", "file:plain"},
      {"sub", "dir"},
      {"sub/deflate.txt", "file:" + std::string(5000, 'd')},
      {"bz", "dir"},
      {"bz/bzip2.txt", "file:bzip2 data"},
      {"zstd.txt", "file:zstd data"},
      {"café.txt", "file:"},
      {"über.txt", "file:utf8"},
      {"a", "dir"},
      {"x.txt", "file:inside"},
      {"C:\\x", "file:drive"},
      {"c:foo", "file:colon"},
      {"back\\..\\..\\slash.txt", "file:one name"},
      {"link", "file:/etc/passwd"},  // a plain file: no link is ever made
      {"deep", "dir"},
      {"deep/er", "dir"},
      {"deep/er/c.txt", "file:c"},
  };
  // Comparing the whole tree also catches files that should not be there. The "a" directory is
  // expected although nothing remains in it: it comes from the unresolved name a/../x.txt.
  EXPECT_EQ(tree(dir.path() / "staging"), expected);
  // Had the two names been followed, both files would have landed here, one level above staging.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape2.txt"));
  EXPECT_FALSE(fs::exists("/etc/zembrik-test-passwd"));
}

// Unlike a refused name, each of these conditions must make the extraction fail, with a record
// that tells at which stage it stopped.
TEST(BundleExtract, FailuresStopTheExtraction) {
  ScratchDir dir;
  struct Case {
    const char* name;
    json entries;
    // Bytes to overwrite in the written archive (offset from its start).
    std::optional<std::pair<std::size_t, std::string>> damage;
    bool truncate = false;
    const char* record = "Failed to";
  };
  // Random letters keep the deflated data long: 26 letters carry about 4.7 bits each, so 20000 of
  // them need well over 11000 bytes, and the damage at offset 200 falls inside the data. A run of
  // one letter would shrink to almost nothing. The fixed seed gives the same bytes on each run.
  std::string big(20000, 'z');
  std::mt19937 random(7);
  for (auto& c : big) c = static_cast<char>('a' + random() % 26);
  std::vector<Case> cases = {
      {"encrypted entry",
       json::array({{{"name", "a.txt"}, {"data", "a"}}, {{"name", "s.txt"}, {"data", "s"}, {"encrypted", true}}}),
       std::nullopt, false, "Failed to get file at index 1 from zip for program p1: the entry is encrypted"},
      {"damaged deflate data",
       json::array({{{"name", "big.txt"}, {"data", big}, {"method", "deflate"}}}),
       std::pair<std::size_t, std::string>{200, std::string(64, '\xff')}, false,
       "Failed to copy content to file '/programs/p1/big.txt'"},
      {"truncated archive", json::array({{{"name", "a.txt"}, {"data", "a"}}}), std::nullopt, true,
       "Failed to open ZIP archive for program p1"},
      {"a file entry naming a directory", json::array({{{"name", "a/.."}, {"data", "x"}}}), std::nullopt, false,
       "Failed to create file '/programs/p1/a/..'"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zip = dir.path() / (std::string(c.name) + ".zip");
    make_zip(zip, c.entries);
    auto bytes = read_file(zip);
    // Replaces as many bytes as it inserts, so the offsets in the directory stay right and the
    // damage shows only when the entry's data is read.
    if (c.damage) bytes.replace(c.damage->first, c.damage->second.size(), c.damage->second);
    // Cutting 10 bytes breaks into the end record, which takes at least 22 bytes, and without it
    // the directory cannot be located.
    if (c.truncate) bytes.resize(bytes.size() - 10);
    write_file(zip, bytes);
    EXPECT_FALSE(extract(zip, dir.path() / (std::string(c.name) + ".staging")));
    EXPECT_NE(last_log.find(c.record), std::string::npos) << last_log;
  }
  // An empty file has no end record either, so it has to fail at the same stage as the truncated
  // one.
  write_file(dir.path() / "empty.zip", "");
  EXPECT_FALSE(extract(dir.path() / "empty.zip", dir.path() / "empty.staging"));
  EXPECT_NE(last_log.find("Failed to open ZIP archive for program p1"), std::string::npos) << last_log;
}

TEST(BundleExtract, NeverFollowsALinkOutOfTheStagingDirectory) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "outside");
  fs::create_directories(dir.path() / "staging");
  // The link sits where the entry's parent directory belongs. Opening "evil/x.txt" as an ordinary
  // path would pass through it and write into "outside".
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "staging" / "evil");
  make_zip(dir.path() / "b.zip", json::array({{{"name", "evil/x.txt"}, {"data", "x"}}}));
  // The extraction has to fail here, not skip the entry: the name itself is acceptable, and only
  // the state of the staging directory is wrong.
  EXPECT_FALSE(extract(dir.path() / "b.zip", dir.path() / "staging"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

TEST(BundleStaging, SwapKeepsTheOldCodeUntilTheHandleGoes) {
  ScratchDir dir;
  auto program = dir.path() / "p1";
  auto staging = dir.path() / ".p1.staging";
  write_file(program / "old.txt", "old");
  write_file(staging / "new.txt", "new");
  {
    // The block sets the handle's lifetime. After swap_in the two directories have changed places,
    // so the staging path holds the old code until the handle's destructor removes it.
    StagedBundle staged(program.string(), staging.string());
    ASSERT_TRUE(staged.swap_in().ok());
    EXPECT_EQ(read_file(program / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(program / "old.txt"));
    EXPECT_EQ(read_file(staging / "old.txt"), "old");  // still whole for a running container
  }
  EXPECT_FALSE(fs::exists(staging));
  // Comparing the full tree shows that the new code replaced the old instead of being merged into
  // it.
  EXPECT_EQ(tree(program), (std::map<std::string, std::string>{{"new.txt", "file:new"}}));

  // No previous code: a plain rename.
  auto fresh = dir.path() / "p2";
  write_file(dir.path() / ".p2.staging" / "f", "f");
  {
    StagedBundle staged(fresh.string(), (dir.path() / ".p2.staging").string());
    ASSERT_TRUE(staged.swap_in().ok());
  }
  EXPECT_EQ(read_file(fresh / "f"), "f");
  EXPECT_FALSE(fs::exists(dir.path() / ".p2.staging"));
}

TEST(BundleStaging, AFailedExtractionLeavesTheProgramDirectoryAlone) {
  ScratchDir dir;
  auto program = dir.path() / "p1";
  write_file(program / "app.py", "print('old')\n");
  // The explicit length is needed because the data begins with a NUL byte, which would end an
  // ordinary C string at once.
  write_file(program / "lib" / "data.bin", std::string("\x00\x01\x02", 3));
  auto before = tree(program);
  auto staging = dir.path() / ".p1.staging";
  // app.py comes before the encrypted entry, so new content may already lie in staging when the
  // extraction fails. That makes it a real check that the program's own app.py is untouched.
  make_zip(dir.path() / "b.zip",
           json::array({{{"name", "app.py"}, {"data", "new"}}, {{"name", "s"}, {"data", "s"}, {"encrypted", true}}}));
  {
    // swap_in is not called, so the end of the block must discard the staging directory and leave
    // the program directory as it was.
    StagedBundle staged(program.string(), staging.string());
    EXPECT_FALSE(extract(dir.path() / "b.zip", staging));
  }
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(tree(program), before);
}

TEST(BundleExtract, Zip64DirectoryAndTheEntryLimit) {
  ScratchDir dir;
  // More than 65535 entries: zipfile writes the zip64 end records.
  auto make = [&](const std::string& name, std::uint64_t n) {
    // The archive name is relative and is resolved in the scratch directory, the current directory
    // while this test runs. The Python code stands in double quotes for the shell, so it uses only
    // single quotes itself.
    std::string cmd = "python3 -c \"import zipfile\nwith zipfile.ZipFile('" + name +
                      "', 'w') as z:\n    for i in range(" + std::to_string(n) + "): z.writestr(f'd{i % 10}/{i}', b'')\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  make("many.zip", 70000);
  int fd = ::open("many.zip", O_RDONLY | O_CLOEXEC);
  // Reads only the directory, which keeps this part quick: 70000 entries are listed and none is
  // unpacked.
  auto entries = read_zip_directory(fd);
  ::close(fd);
  ASSERT_TRUE(entries) << entries.error().text;
  EXPECT_EQ(entries->size(), 70000u);
  // The last index is 69999, and 69999 % 10 is 9, hence the d9 folder. It shows that the list
  // reaches the end in the archive's order.
  EXPECT_EQ(entries->back().name, "d9/69999");

  // One entry over the limit, the smallest archive that must be refused; the message gives the
  // limit itself, 100000.
  make("too-many.zip", MAX_ENTRIES + 1);
  EXPECT_FALSE(extract("too-many.zip", "staging"));
  EXPECT_NE(last_log.find("Failed to open ZIP archive for program p1: more than 100000 entries"), std::string::npos)
      << last_log;
}

// End records that count fewer entries than the directory holds: the reader
// must not stop at the count while the data reader goes on to the rest.
TEST(BundleExtract, RefusesADirectoryThatDisagreesWithItsEndRecord) {
  ScratchDir dir;
  json entries = json::array();
  for (int i = 0; i < 300; ++i) entries.push_back({{"name", fmt::format("f{}.txt", i)}, {"data", "x"}});
  struct Case {
    const char* name;
    json archive;
  };
  // Each case misstates the end record in one or both of its fields: end_count is the number of
  // entries it claims, and end_records is how many records its directory size covers. A count and
  // size that agree with each other, such as 1 and 1, must still be refused because 300 records
  // are really there.
  std::vector<Case> cases = {
      {"count 1, size of all", {{"end_count", 1}}},
      {"zip64: count 1, size of all", {{"end_count", 1}, {"zip64_end", true}}},
      {"count 1, size of 1", {{"end_count", 1}, {"end_records", 1}}},
      {"zip64: count 1, size of 1", {{"end_count", 1}, {"end_records", 1}, {"zip64_end", true}}},
      {"count 299, size of all", {{"end_count", 299}}},
      {"count 300, size of 299", {{"end_records", 299}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases hold only the end record settings; the 300 entries are the same for all and are
    // added here.
    c.archive["entries"] = entries;
    auto zip = dir.path() / (std::string(c.name) + ".zip");
    auto staging = dir.path() / (std::string(c.name) + ".staging");
    make_zip(zip, c.archive);
    EXPECT_FALSE(extract(zip, staging));
    EXPECT_NE(last_log.find("Failed to open ZIP archive for program p1"), std::string::npos) << last_log;
    // The refusal has to come before anything is unpacked, so not even the entries within the
    // claimed count may appear.
    EXPECT_TRUE(fs::is_empty(staging));
  }
}

// A directory over the reader's 64 KiB buffer whose entries give their data's
// offsets in zip64 extra fields, with one comment across the buffer's edge:
// each offset must still be read from its own record.
TEST(BundleExtract, LargeZip64DirectoryKeepsEveryEntryWithItsData) {
  ScratchDir dir;
  // Records are 46 + 200 (name) + 12 (extra) bytes: record 253 ends 4 bytes
  // short of 64 KiB, so its 51-byte comment crosses the edge.
  for (std::string prefix : {std::string(194, 'n'), std::string("é") + std::string(192, 'n')}) {
    SCOPED_TRACE(prefix.substr(0, 2));
    json entries = json::array();
    for (int i = 0; i < 700; ++i) {
      entries.push_back({{"name", fmt::format("{}{:06}", prefix, i)},
                         {"data", fmt::format("content {}", i)},
                         {"utf8", true},
                         {"zip64_offset", true}});
    }
    entries[253]["comment"] = std::string(51, 'c');
    // The archive is overwritten in the second round, but each prefix gets its own staging
    // directory so that the count of 700 files holds for both.
    auto staging = dir.path() / (prefix.starts_with("n") ? "ascii" : "utf8");
    make_zip(dir.path() / "big.zip", entries);
    if (!extract(dir.path() / "big.zip", staging)) {
      ADD_FAILURE() << last_log.substr(last_log.size() - 300);
      // Goes on to the other prefix, so one run shows whether ASCII names, UTF-8 names or both
      // fail.
      continue;
    }
    auto files = tree(staging);
    EXPECT_EQ(files.size(), 700u);
    int wrong = 0;
    for (int i = 0; i < 700; ++i) {
      auto found = files.find(fmt::format("{}{:06}", prefix, i));
      std::string got = found == files.end() ? "missing" : found->second;
      // The content names its own index, so an offset taken from a neighbouring record shows up as
      // the wrong number. The counter rises only on a mismatch, and just the first three are
      // printed.
      if (got != fmt::format("file:content {}", i) && ++wrong <= 3) ADD_FAILURE() << "entry " << i << ": " << got;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// However deep an archive nests, extraction keeps a few descriptors open: the
// rest of the agent shares the process's limit.
TEST(BundleExtract, DeepNestingKeepsFewDescriptorsOpen) {
  ScratchDir dir;
  constexpr int DEPTH = 1500;
  std::string deep, up;
  for (int i = 0; i < DEPTH; ++i) deep += "d/";
  // One step fewer than the depth: 1500 levels down and 1499 up leave g.txt in the first "d". With
  // the 3000 bytes of "deep" that name has 7502 bytes, more than Linux takes in a single path, so
  // it cannot be opened in one call.
  for (int i = 0; i < DEPTH - 1; ++i) up += "../";
  json entries = json::array({
      {{"name", deep}},
      {{"name", deep + "f.txt"}, {"data", "bottom"}},
      {{"name", deep + up + "g.txt"}, {"data", "top"}},
      {{"name", "d/d/h.txt"}, {"data", "second"}},
  });
  make_zip(dir.path() / "deep.zip", entries);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // With 256 descriptors, holding one open for each of the 1500 levels would fail. Only the soft
  // limit is lowered, so it can be raised again without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The result is kept in a variable so that the limit is restored before ASSERT can leave the
  // test; otherwise later tests would run with the low limit.
  bool done = extract(dir.path() / "deep.zip", dir.path() / "staging");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(done) << last_log.substr(last_log.size() > 2000 ? last_log.size() - 2000 : 0);

  EXPECT_EQ(read_file(dir.path() / "staging" / deep / "f.txt"), "bottom");
  EXPECT_EQ(read_file(dir.path() / "staging" / "d" / "g.txt"), "top");
  EXPECT_EQ(read_file(dir.path() / "staging" / "d" / "d" / "h.txt"), "second");
}

// The directory's order decides, not the data's: of two entries for one file
// the later in the directory wins, whichever way the data lies.
TEST(BundleExtract, TheLaterEntryOfTheDirectoryWins) {
  ScratchDir dir;
  struct Case {
    const char* name;
    json central_order;
    std::string second_name;
    std::string expected;
  };
  // central_order lists entry indexes in the order the directory names them, while the data stays
  // in the order of "entries". With {1, 0} the directory ends with entry 0, so "first" must win
  // although "second" lies later in the file.
  std::vector<Case> cases = {
      {"data and directory alike", json::array({0, 1}), "x.txt", "file:second"},
      {"directory reversed", json::array({1, 0}), "x.txt", "file:first"},
      {"the same file by another name", json::array({1, 0}), "d/../x.txt", "file:first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last case the second name is d/../x.txt, which leads to the same file. Comparing
    // names as text would not see that the two entries collide.
    json archive = {{"entries", json::array({{{"name", "x.txt"}, {"data", "first"}},
                                             {{"name", c.second_name}, {"data", "second"}}})},
                    {"central_order", c.central_order}};
    auto zip = dir.path() / (std::string(c.name) + ".zip");
    auto staging = dir.path() / (std::string(c.name) + ".staging");
    make_zip(zip, archive);
    ASSERT_TRUE(extract(zip, staging)) << last_log;
    // A missing x.txt gives an empty string from the map, which matches no expected value and so
    // fails the check.
    EXPECT_EQ(tree(staging)["x.txt"], c.expected);
  }
}
