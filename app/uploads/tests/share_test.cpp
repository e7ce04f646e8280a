// The network share's copy: the mount table's reading, the choice of the target, and the
// resumable copy into a temporary folder that a mount table of the test's makes a "cifs" share.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "app/uploads/share.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::uploads::network_mount;
using app::uploads::unescape_mount;

TEST(ShareMounts, UnescapesOctalBytesOnly) {
  EXPECT_EQ(unescape_mount(R"(/mnt/team\040share)"), "/mnt/team share");
  EXPECT_EQ(unescape_mount(R"(/a\011b\134c)"), "/a\tb\\c");
  EXPECT_EQ(unescape_mount(R"(\777)"), "\xff");
  // Not three octal digits: kept as they stand.
  EXPECT_EQ(unescape_mount(R"(/a\08x\04)"), R"(/a\08x\04)");
}

TEST(ShareMounts, TheDeepestLaterMountDecides) {
  struct Case {
    const char* name;
    const char* root;
    const char* table;
    bool network;
  };
  const Case cases[] = {
      {"cifs", "/mnt/team", "/dev/sda1 / ext4 rw 0 0\n//srv/team /mnt/team cifs rw 0 0\n", true},
      {"ext4", "/mnt/team", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt/team ext4 rw 0 0\n", false},
      {"escaped space", "/mnt/team share", "//srv/t /mnt/team\\040share cifs rw 0 0\n", true},
      {"deeper local mount", "/mnt/team/x", "srv:/ /mnt nfs4 rw 0 0\n/dev/sdb1 /mnt/team ext4 rw 0 0\n", false},
      {"deeper network mount", "/mnt/team/x", "/dev/sdb1 /mnt ext4 rw 0 0\nsrv:/ /mnt/team nfs rw 0 0\n", true},
      {"later line wins (local)", "/mnt/team", "//srv/t /mnt/team cifs rw 0 0\n/dev/sdb1 /mnt/team ext4 rw 0 0\n", false},
      {"later line wins (network)", "/mnt/team", "/dev/sdb1 /mnt/team ext4 rw 0 0\n//srv/t /mnt/team cifs rw 0 0\n", true},
      {"fuse.sshfs", "/mnt/team", "u@h: /mnt/team fuse.sshfs rw 0 0\n", true},
      {"fuseblk", "/mnt/team", "/dev/sdc1 /mnt/team fuseblk rw 0 0\n", false},
      {"smb3 with tabs", "/mnt/team", "//srv/t\t/mnt/team\tsmb3\trw\n", true},
      {"prefix by text only", "/mnt/teamx", "//srv/t /mnt/team cifs rw 0 0\n", false},
      {"no type field", "/mnt/team", "//srv/t /mnt/team\n", false},
      {"nothing mounted there", "/mnt/team", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(network_mount(c.root, c.table), c.network) << c.name;
}

// A temporary folder that the test's mount table shows as a "cifs" share at `root_`.
class ShareCopy : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    root_ = fs::canonical(dir_) / "team";
    fs::create_directories(root_);
    mounts_ = dir_ / "mounts";
    table("/dev/sda1 / ext4 rw 0 0\n//srv/team " + root_.string() + " cifs rw 0 0\n");
  }
  void table(const std::string& text) { put(mounts_, text); }
  json grant(const std::string& path) { return {{"unixRoot", root_.string()}, {"unixPath", path}}; }
  std::optional<fs::path> target(const std::string& path) { return app::uploads::smb_target(grant(path), mounts_); }
  // A recording of `size` bytes.
  fs::path recording(std::size_t size, const std::string& name = "rec.webm") {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const auto path = dir_ / name;
    put(path, bytes);
    return path;
  }
  std::string copy(const fs::path& source, const std::string& path, std::uint64_t size) {
    auto r = app::uploads::share_copy(grant(path), source, size, mounts_);
    return r ? "ok" : r.error().message();
  }

  fs::path root_, mounts_;
};

TEST_F(ShareCopy, TargetsInsideTheRootOnANetworkShare) {
  const auto inside = (root_ / "rec" / "a.mp4").string();
  EXPECT_EQ(target(inside), fs::path(inside));
  // The same folder on a local file system.
  table("//srv/team " + root_.string() + " ext4 rw 0 0\n");
  EXPECT_FALSE(target(inside));
  table("//srv/team " + root_.string() + " cifs rw 0 0\n");
  struct Case {
    const char* name;
    json grant;
  };
  const Case refused[] = {
      {"through ..", grant(root_.string() + "/../etc/a")},
      {"root as text prefix", grant(root_.string() + "x/a")},
      {"empty path", grant("")},
      {"no root", json{{"unixPath", inside}}},
      {"root not a folder", json{{"unixRoot", (dir_ / "none").string()}, {"unixPath", (dir_ / "none/a").string()}}},
      {"path not a text", json{{"unixRoot", root_.string()}, {"unixPath", 5}}},
  };
  for (const auto& c : refused) EXPECT_FALSE(app::uploads::smb_target(c.grant, mounts_)) << c.name;
  EXPECT_FALSE(app::uploads::smb_target(grant(inside), dir_ / "no-mount-table")) << "table unreadable";
}

TEST_F(ShareCopy, AMountPointWithASpaceIsFoundEscaped) {
  const auto spaced = fs::canonical(dir_) / "team share";
  fs::create_directories(spaced);
  std::string escaped = spaced.string();
  escaped.replace(escaped.find(' '), 1, "\\040");
  table("//srv/t " + escaped + " cifs rw 0 0\n");
  const json g{{"unixRoot", spaced.string()}, {"unixPath", (spaced / "a.mp4").string()}};
  EXPECT_EQ(app::uploads::smb_target(g, mounts_), spaced / "a.mp4");
}

TEST_F(ShareCopy, CopiesWholeAndLeavesAWholeTargetAlone) {
  const auto source = recording(25);
  const auto target = root_ / "rec" / "a.mp4";
  ASSERT_EQ(copy(source, target.string(), 25), "ok");
  EXPECT_EQ(read(target), read(source));
  EXPECT_FALSE(fs::exists(target.string() + ".partial"));
  // A target of the right length is not touched.
  put(target, std::string(25, 'z'));
  const auto inode_before = inode(target);
  ASSERT_EQ(copy(source, target.string(), 25), "ok");
  EXPECT_EQ(read(target), std::string(25, 'z'));
  EXPECT_EQ(inode(target), inode_before);
  // One of another length is replaced.
  put(target, std::string(7, 'z'));
  ASSERT_EQ(copy(source, target.string(), 25), "ok");
  EXPECT_EQ(read(target), read(source));
}

TEST_F(ShareCopy, APartialFileIsContinuedOrStartedOver) {
  const auto source = recording(25);
  const auto target = root_ / "a.mp4";
  const fs::path partial = target.string() + ".partial";
  // Ten bytes copied before: the rest follows them (the partial's own bytes are kept).
  put(partial, std::string(10, 'A'));
  ASSERT_EQ(copy(source, target.string(), 25), "ok");
  EXPECT_EQ(read(target), std::string(10, 'A') + read(source).substr(10));
  // Longer than the recording: started over.
  fs::remove(target);
  put(partial, std::string(30, 'B'));
  ASSERT_EQ(copy(source, target.string(), 25), "ok");
  EXPECT_EQ(read(target), read(source));
}

TEST_F(ShareCopy, AShortRecordingKeepsWhatWasCopied) {
  const auto source = recording(20);
  const auto target = root_ / "a.mp4";
  EXPECT_EQ(copy(source, target.string(), 25), "recording shorter than expected");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read(target.string() + ".partial"), read(source));
}

TEST_F(ShareCopy, LinksNeverLeadTheCopyOutOfTheShare) {
  const auto source = recording(25);
  const auto outside = dir_ / "outside";
  put(outside / "victim", "keep me");
  // A partial file that is a link to a file elsewhere.
  const auto target = root_ / "a.mp4";
  fs::create_symlink(outside / "victim", target.string() + ".partial");
  EXPECT_NE(copy(source, target.string(), 25), "ok");
  EXPECT_EQ(read(outside / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(target));
  // A target that is a link is neither taken for the copy nor replaced.
  fs::remove(target.string() + ".partial");
  put(outside / "same-length", std::string(25, 'q'));
  fs::create_symlink(outside / "same-length", target);
  EXPECT_EQ(copy(source, target.string(), 25).rfind("rename to " + target.string(), 0), 0u);
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(read(outside / "same-length"), std::string(25, 'q'));
  // A folder of the share that links out.
  fs::create_symlink(outside, root_ / "linked");
  EXPECT_EQ(copy(source, (root_ / "linked" / "b.mp4").string(), 25), "no_folder_for_this_computer");
  EXPECT_FALSE(fs::exists(outside / "b.mp4"));
  EXPECT_EQ(copy(source, (root_ / "linked" / "new" / "b.mp4").string(), 25), "no_folder_for_this_computer");
  EXPECT_FALSE(fs::exists(outside / "new"));
  // A partial file that is not a regular file (a pipe nobody reads).
  ASSERT_EQ(::mkfifo((root_ / "c.mp4.partial").c_str(), 0600), 0);
  EXPECT_NE(copy(source, (root_ / "c.mp4").string(), 25), "ok");
}

TEST_F(ShareCopy, AFolderThatCannotBeMadeIsNamed) {
  const auto source = recording(5);
  put(root_ / "file", "x");
  EXPECT_EQ(copy(source, (root_ / "file" / "a.mp4").string(), 5).rfind("folder " + (root_ / "file").string(), 0), 0u);
}

// Run by the test below under strace; does nothing on its own.
TEST_F(ShareCopy, TracedCopy) {
  const char* source = std::getenv("TL_TRACED_SOURCE");
  const char* target = std::getenv("TL_TRACED_TARGET");
  if (!source || !target) GTEST_SKIP() << "run by AResumedCopyReadsOnlyWhatIsMissing";
  ASSERT_TRUE(app::uploads::copy_resuming(source, target, 25));
}

TEST_F(ShareCopy, AResumedCopyReadsOnlyWhatIsMissing) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const auto source = recording(25);
  const auto target = root_ / "a.mp4";
  put(target.string() + ".partial", read(source).substr(0, 10));
  const auto log = dir_ / "trace.txt";
  // The leak checker cannot run under a tracer; it is switched off for the traced run only.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 TL_TRACED_SOURCE='" + source.string() + "' TL_TRACED_TARGET='" +
                          target.string() + "' strace -f -qq -e trace=openat,read,lseek -o '" + log.string() +
                          "' /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=ShareCopy.TracedCopy >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read(target), read(source));
  // The source's descriptor: positioned at 10, then read from there, 15 bytes asked.
  std::istringstream lines(read(log));
  std::string line, fd;
  std::vector<std::string> reads;
  bool positioned = false;
  while (std::getline(lines, line)) {
    if (fd.empty() && line.find("openat(") != std::string::npos && line.find("\"" + source.string() + "\"") != std::string::npos) {
      fd = line.substr(line.rfind("= ") + 2);
      continue;
    }
    if (fd.empty()) continue;
    if (line.find("lseek(" + fd + ", 10, SEEK_SET)") != std::string::npos) positioned = true;
    if (line.find("read(" + fd + ",") != std::string::npos) reads.push_back(line);
  }
  ASSERT_FALSE(fd.empty()) << read(log);
  EXPECT_TRUE(positioned) << read(log);
  ASSERT_FALSE(reads.empty()) << read(log);
  EXPECT_TRUE(std::regex_search(reads[0], std::regex(R"(, 15\)\s+= 15$)"))) << reads[0];
}

}  // namespace
