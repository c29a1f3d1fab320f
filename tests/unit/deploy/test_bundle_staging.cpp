// The staging places of program bundles: removing deep trees, and the
// start-up sweep of what a deployment cut short left behind.
#include "parts/deploy/bundle.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace korvane::parts::deploy::bundle;
using korvane::test::read_file;
using korvane::test::ScratchDir;
using korvane::test::write_file;

namespace {

// A tree `depth` levels deep with a file at every level; at 1,500 levels its
// paths are longer than a path may be.
void make_deep_tree(const fs::path& root, int depth) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::mkdirat(fd, "level", 0777), 0);
    int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// Lowers the process's descriptor limit for its lifetime.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit low = saved_;
    low.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

constexpr int DEPTH = 1500;

}  // namespace

// The previous code on its way out, or the staged code of a deep archive:
// nested deeper than the process may hold descriptors, and than a path may
// be long.
TEST(BundleStaging, DeepTreesGoWithFewDescriptors) {
  ScratchDir dir;
  auto dropped = dir.path() / ".p1.staging";
  auto recreated = dir.path() / ".p2.staging";
  make_deep_tree(dropped, DEPTH);
  make_deep_tree(recreated, DEPTH);
  {
    FewDescriptors few(256);
    { StagedBundle staged((dir.path() / "p1").string(), dropped.string()); }
    auto made = ZipManager::recreate_directory(recreated.string());
    EXPECT_TRUE(made.ok());
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::is_directory(recreated) && fs::is_empty(recreated));
}

// At start-up the download files and staging places of a deployment that the
// process did not outlive go, and nothing else: programs' directories whatever
// their ids look like, the log positions, other hidden entries, and what a
// link at a staging place points to.
TEST(BundleStaging, TheStartUpSweepTakesOnlyWhatADeploymentLeft) {
  ScratchDir dir;
  const fs::path base = dir.path() / "programs";
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  struct Case {
    std::string name;
    bool stale;
  };
  const std::vector<Case> cases = {
      {".download-Ab12Cd34Ef56", true},  // a file
      {".p1.staging", true},
      {".p1.staging-old", true},         // the previous code, mid-swap without the exchange
      {".x.staging.staging", true},      // the staging place of the program x.staging
      {".deep.staging", true},
      {".link.staging", true},           // a link: it goes, its target stays
      {"p1", false},
      {"x.staging", false},
      {"log_positions", false},
      {".hidden", false},
      {".staging", false},
      {"download-1", false},
  };
  std::size_t stale = 0;
  for (const auto& c : cases) {
    auto at = base / c.name;
    stale += c.stale;
    if (c.name.starts_with(".download-")) {
      write_file(at, "half a bundle");
    } else if (c.name == ".deep.staging") {
      make_deep_tree(at, DEPTH);
    } else if (c.name == ".link.staging") {
      fs::create_directory_symlink(outside, at);
    } else {
      write_file(at / "lib" / "app.py", "code");
    }
  }
  std::size_t removed = 0;
  {
    FewDescriptors few(256);
    removed = sweep_stale_staging(base.string() + "/");
  }
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(base / c.name)), !c.stale) << c.name;
  EXPECT_EQ(removed, stale);
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(base / "p1" / "lib" / "app.py"), "code");

  EXPECT_EQ(sweep_stale_staging(base.string() + "/"), 0u);
  EXPECT_EQ(sweep_stale_staging((dir.path() / "no-programs-yet/").string()), 0u);
}
