#include "core/trust/identity.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/scratch_dir.hpp"
#include "testing/log_capture.hpp"
#include "testing/unflushable_folder.hpp"

namespace fs = std::filesystem;
using namespace core::identity;

namespace {

class Identity : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    key_ = dir_ / "config" / "host.key";
  }
  static void write(const fs::path& p, const std::string& content) { put(p, content); }

  fs::path key_;
};

}  // namespace

TEST_F(Identity, CreatedOnFirstUseInAMissingFolderAndReusedAfter) {
  auto first = load_or_create_key(key_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(fs::file_size(key_), 32u);
  EXPECT_EQ(mode(key_), 0600u);
  auto content = read(key_);
  ASSERT_EQ(content.size(), 32u);
  EXPECT_EQ(std::memcmp(content.data(), first->seed().data(), 32), 0);

  auto again = load_or_create_key(key_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), first->public_key());
}

TEST_F(Identity, AnyThirtyTwoBytesAreAKey) {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) seed[static_cast<std::size_t>(i)] = static_cast<char>(0xF0 + i);
  write(key_, seed);
  auto key = load_or_create_key(key_);
  ASSERT_TRUE(key);
  std::array<std::uint8_t, 32> raw{};
  std::memcpy(raw.data(), seed.data(), 32);
  EXPECT_EQ(key->public_key(), proto::SigningKey::from_seed(raw).public_key());
  EXPECT_EQ(read(key_), seed);
}

TEST_F(Identity, DamagedFileIsSetAsideAndReplaced) {
  const fs::path aside = key_.string() + ".bad";
  for (std::string damaged : {std::string(), std::string(33, 'x'), std::string("not a key\n")}) {
    SCOPED_TRACE(damaged.size());
    write(aside, "an older damaged file");
    write(key_, damaged);
    LogCapture log;
    auto key = load_or_create_key(key_);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(read(aside), damaged);  // the latest damaged file replaces the older one
    EXPECT_EQ(fs::file_size(key_), 32u);
    EXPECT_EQ(mode(key_), 0600u);
    EXPECT_TRUE(log.contains(fmt::format("[identity] {} is not a Tessaline key ({} bytes): kept as {}, a new key made",
                                         key_.string(), damaged.size(), aside.string())))
        << (log.lines().empty() ? "" : log.lines().back());
    auto again = load_or_create_key(key_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key());
    fs::remove(key_);
  }
}

TEST_F(Identity, FailuresNameTheirStepAndChangeNothing) {
  // A folder where the key should be cannot be read.
  fs::create_directories(key_);
  auto unreadable = load_or_create_key(key_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), fmt::format("read {}: Is a directory", key_.string()));
  EXPECT_FALSE(fs::exists(key_.string() + ".bad"));
  fs::remove(key_);

  // A damaged file that cannot be moved aside: a non-empty folder is in the way.
  write(key_, "short");
  fs::create_directories(key_.string() + ".bad/inside");
  auto stuck = load_or_create_key(key_);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message().rfind(fmt::format("move {} aside: ", key_.string()), 0), 0u)
      << stuck.error().message();
  EXPECT_EQ(read(key_), "short");
}

TEST_F(Identity, WritePrivateCreatesExclusively) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  fs::create_directories(key_.parent_path());
  ASSERT_TRUE(write_private(key_, secret));
  EXPECT_EQ(mode(key_), 0600u);
  auto again = write_private(key_, secret);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(again.error().message(), std::error_code(EEXIST, std::system_category()).message());
}

TEST_F(Identity, ReplaceMakesANewKeyDespiteAStaleTemporaryFile) {
  auto old = load_or_create_key(key_);
  ASSERT_TRUE(old);
  const fs::path temp = key_.parent_path() / "host.key.new";
  write(temp, "left by an interrupted replacement");

  ASSERT_TRUE(replace_key(key_));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(mode(key_), 0600u);
  auto fresh = load_or_create_key(key_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->public_key(), old->public_key());
}

// The new key is in place once the rename is done: a folder that cannot be flushed afterwards
// does not turn the replacement into a failure (the caller would keep the old key's ID).
TEST_F(Identity, ReplacementInAFolderThatCannotBeFlushedSucceeds) {
  auto old = load_or_create_key(key_);
  ASSERT_TRUE(old);
  const int status = tl_test::in_unflushable_folder(key_.parent_path(), [this](const fs::path&) {
    LogCapture log;
    return replace_key(key_) ? 0 : 11;
  });
  ASSERT_EQ(status, 0) << "11: the replacement was answered as failed";
  auto fresh = load_or_create_key(key_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->public_key(), old->public_key());
}

TEST_F(Identity, FailedReplacementKeepsTheOldKey) {
  // A non-empty folder in place of the key file makes the final rename fail.
  fs::create_directories(key_ / "inside");
  auto r = replace_key(key_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind(fmt::format("replace {}: ", key_.string()), 0), 0u) << r.error().message();
  EXPECT_TRUE(fs::is_directory(key_));
  // The temporary file stays until the next attempt deletes it.
  EXPECT_EQ(fs::file_size(key_.parent_path() / "host.key.new"), 32u);
}

TEST_F(Identity, ProcessesStartingTogetherShareOneKey) {
  // Several processes find no key at the same moment: each must end up with the one key that
  // was made first, and none may take another's fresh key for a damaged one.
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(key_.parent_path());
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    constexpr int kProcs = 4;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);
        auto key = load_or_create_key(key_);
        if (!key) ::_exit(2);
        const auto pub = key->public_key();
        (void)!::write(out[1], pub.data(), pub.size());
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(out[1]);
    ::close(go[1]);  // all start
    std::vector<std::array<std::uint8_t, 32>> keys;
    std::array<std::uint8_t, 32> k{};
    while (::read(out[0], k.data(), k.size()) == static_cast<ssize_t>(k.size())) keys.push_back(k);
    ::close(out[0]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kProcs));
    for (const auto& key : keys) EXPECT_EQ(key, keys.front()) << "round " << round;
    EXPECT_FALSE(fs::exists(key_.string() + ".bad")) << "round " << round;
  }
}

TEST_F(Identity, KeyThatOthersCanReadIsMadeOwnerOnly) {
  auto first = load_or_create_key(key_);
  ASSERT_TRUE(first);
  fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  LogCapture log;
  auto again = load_or_create_key(key_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), first->public_key());
  EXPECT_EQ(mode(key_), 0600u);
  EXPECT_TRUE(log.contains(fmt::format("[identity] {} could be read by others: made owner-only", key_.string())));
}
