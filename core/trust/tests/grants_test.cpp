#include "core/trust/grants.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using core::reconnect::Grant;
using core::reconnect::Grants;
using core::reconnect::Permissions;
using core::reconnect::PublicKey;
using core::reconnect::text_of;

PublicKey grant_key(std::uint8_t seed) {
  PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 17 + i);
  return k;
}

constexpr Permissions kSome{.control = true, .download = false, .upload = true, .sound = true, .microphone = false, .admin = true};

class GrantsFile : public tl_test::ScratchDir {
protected:
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock_.unix_seconds()); }
  base::VirtualClock clock_;
  fs::path path_;
  void SetUp() override {
    ScratchDir::SetUp();
    path_ = dir_ / "cfg" / "reconnect-grants.txt";
  }
};

TEST_F(GrantsFile, GrantIsLiveFor599SecondsAndGoneAt600) {
  Grants grants = Grants::load(path_);
  const auto secret = grants.issue(grant_key(1), kSome, true, now());
  ASSERT_EQ(text_of(secret).size(), 32u);
  for (char c : text_of(secret)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;

  clock_.advance(599s);
  const auto g = grants.peek(grant_key(1), now());
  ASSERT_TRUE(g);
  EXPECT_EQ(text_of(g->secret), text_of(secret));
  EXPECT_EQ(g->perms, kSome);
  EXPECT_TRUE(g->unattended);
  EXPECT_FALSE(grants.peek(grant_key(2), now()));

  clock_.advance(1s);
  EXPECT_FALSE(grants.peek(grant_key(1), now()));
  // An expired grant is removed by take, which then reports nothing.
  EXPECT_FALSE(grants.take(grant_key(1), now()));
  EXPECT_EQ(read(path_), "");
}

TEST_F(GrantsFile, FileHoldsOneOwnerOnlyLinePerGrantAndSurvivesARestart) {
  const auto t0 = now();
  std::string secret;
  {
    Grants grants = Grants::load(path_);
    secret = std::string(text_of(grants.issue(grant_key(1), kSome, false, t0)));
  }
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(read(path_), fmt::format("{} {} {} {} 0\n", core::pins::to_hex(grant_key(1)), secret, t0 + 600, 0x80 | 0x01 | 0x04 | 0x08 | 0x20));

  clock_.advance(30s);
  Grants restarted = Grants::load(path_);
  const auto g = restarted.peek(grant_key(1), now());
  ASSERT_TRUE(g);
  EXPECT_EQ(text_of(g->secret), secret);
  EXPECT_EQ(g->expires, t0 + 600);
  EXPECT_EQ(g->perms, kSome);
  EXPECT_FALSE(g->unattended);
}

TEST_F(GrantsFile, SecondGrantReplacesTheFirst) {
  Grants grants = Grants::load(path_);
  const std::string first(text_of(grants.issue(grant_key(1), kSome, false, now())));
  clock_.advance(10s);
  const std::string second(text_of(grants.issue(grant_key(1), Permissions{}, true, now())));
  EXPECT_NE(first, second);
  const auto g = grants.peek(grant_key(1), now());
  ASSERT_TRUE(g);
  EXPECT_EQ(text_of(g->secret), second);
  EXPECT_EQ(g->perms, Permissions{});
  // Only the newer secret is on disk.
  const auto text = read(path_);
  EXPECT_EQ(text.find(first), std::string::npos);
  EXPECT_NE(text.find(second), std::string::npos);
}

TEST_F(GrantsFile, IssuePurgesExpiredGrantsOfOtherKeys) {
  Grants grants = Grants::load(path_);
  (void)grants.issue(grant_key(1), kSome, false, now());
  clock_.advance(600s);
  (void)grants.issue(grant_key(2), kSome, false, now());
  const auto text = read(path_);
  EXPECT_EQ(text.find(core::pins::to_hex(grant_key(1))), std::string::npos);
  EXPECT_NE(text.find(core::pins::to_hex(grant_key(2))), std::string::npos);
}

TEST_F(GrantsFile, UseInTheSameProcessKeepsTheGrantOnceThenUsesItUp) {
  Grants grants = Grants::load(path_);
  (void)grants.issue(grant_key(1), kSome, false, now());
  EXPECT_TRUE(grants.used(grant_key(1), now()));
  EXPECT_TRUE(grants.peek(grant_key(1), now()));
  EXPECT_TRUE(grants.used(grant_key(1), now()));
  EXPECT_FALSE(grants.peek(grant_key(1), now()));
  EXPECT_EQ(read(path_), "");
}

TEST_F(GrantsFile, FirstUseAfterARestartUsesTheGrantUp) {
  {
    Grants grants = Grants::load(path_);
    (void)grants.issue(grant_key(1), kSome, false, now());
  }
  Grants restarted = Grants::load(path_);
  ASSERT_TRUE(restarted.peek(grant_key(1), now()));
  EXPECT_TRUE(restarted.used(grant_key(1), now()));
  EXPECT_FALSE(restarted.peek(grant_key(1), now()));
  EXPECT_FALSE(Grants::load(path_).peek(grant_key(1), now()));
}

TEST_F(GrantsFile, TakeReturnsALiveGrantOnce) {
  Grants grants = Grants::load(path_);
  const std::string secret(text_of(grants.issue(grant_key(1), kSome, true, now())));
  const auto g = grants.take(grant_key(1), now());
  ASSERT_TRUE(g);
  EXPECT_EQ(text_of(g->secret), secret);
  EXPECT_FALSE(grants.take(grant_key(1), now()));
  EXPECT_FALSE(Grants::load(path_).peek(grant_key(1), now()));
}

TEST_F(GrantsFile, RevokeRemovesTheGrantAndItsFreshMark) {
  Grants grants = Grants::load(path_);
  (void)grants.issue(grant_key(1), kSome, false, now());
  (void)grants.issue(grant_key(2), kSome, false, now());
  grants.revoke(grant_key(1));
  EXPECT_FALSE(grants.peek(grant_key(1), now()));
  EXPECT_TRUE(grants.peek(grant_key(2), now()));
  EXPECT_FALSE(Grants::load(path_).peek(grant_key(1), now()));
  // A later grant for the revoked key is not fresh: its first use takes it.
  (void)grants.issue(grant_key(1), kSome, false, now());
  grants.revoke(grant_key(1));
  EXPECT_FALSE(grants.peek(grant_key(1), now()));
}

TEST_F(GrantsFile, TakeOrRevokeOfAKeyWithoutAGrantWritesNothing) {
  Grants grants = Grants::load(path_);
  (void)grants.issue(grant_key(1), kSome, false, now());
  const auto before = inode(path_);
  const auto text = read(path_);
  EXPECT_FALSE(grants.take(grant_key(2), now()));
  grants.revoke(grant_key(3));
  EXPECT_TRUE(grants.used(grant_key(4), now()));
  EXPECT_EQ(inode(path_), before);
  EXPECT_EQ(read(path_), text);
}

TEST_F(GrantsFile, ReadingIsLenient) {
  const std::string k1 = core::pins::to_hex(grant_key(1));
  struct Case {
    std::string line;
    bool taken;
    Permissions perms;
    bool unattended;
  };
  const Permissions control_only{.control = true};
  const Permissions control_admin{.control = true, .admin = true};
  const Permissions all{true, true, true, true, true, true};
  const Case cases[] = {
      {k1 + " s 9999999999 129 1", true, control_only, true},   // bit 7 and bit 0
      {k1 + " s 9999999999 1 0", true, control_admin, false},   // bit 7 clear: admin follows control
      {k1 + " s 9999999999 191 1\r", true, all, true},          // all six flags, CRLF
      {k1 + " s 9999999999 33 1", true, control_admin, true},   // bit 7 clear, bit 5 set
      {k1 + " s 9999999999 160 1", true, Permissions{.admin = true}, true},
      {k1 + " s 9999999999 128 true", true, Permissions{}, false},  // only "1" means true
      {k1 + "\ts  9999999999 128 1 extra fields", true, Permissions{}, true},
      {k1 + " s 9999999999 128", false, {}, false},            // four fields
      {k1 + " s 9999999999 256 1", false, {}, false},          // not a u8
      {k1 + " s 99x 128 1", false, {}, false},                 // expiry not decimal
      {k1.substr(2) + " s 9999999999 128 1", false, {}, false},  // short key
  };
  for (const auto& c : cases) {
    put(path_, c.line + "\n");
    Grants grants = Grants::load(path_);
    const auto g = grants.peek(grant_key(1), now());
    ASSERT_EQ(g.has_value(), c.taken) << c.line;
    if (!g) continue;
    EXPECT_EQ(text_of(g->secret), "s") << c.line;
    EXPECT_EQ(g->perms, c.perms) << c.line;
    EXPECT_EQ(g->unattended, c.unattended) << c.line;
  }
}

TEST_F(GrantsFile, LaterLineWinsAndExpiredLinesReadLikeLiveOnes) {
  const std::string k1 = core::pins::to_hex(grant_key(1));
  const std::string k2 = core::pins::to_hex(grant_key(2));
  const auto t = now();
  put(path_, fmt::format("{} old {} 128 0\n{} new {} 128 0\n{} gone {} 128 0\nnot a grant\n", k1, t + 100, k1, t + 200, k2, t));
  Grants grants = Grants::load(path_);
  const auto g = grants.peek(grant_key(1), now());
  ASSERT_TRUE(g);
  EXPECT_EQ(text_of(g->secret), "new");
  EXPECT_FALSE(grants.peek(grant_key(2), now()));
  // The expired grant stays until something purges it.
  EXPECT_TRUE(grants.used(grant_key(1), now()));
  EXPECT_NE(read(path_).find(k2), std::string::npos);
}

TEST_F(GrantsFile, WithoutAPathNothingIsReadOrWritten) {
  Grants grants = Grants::load(std::nullopt);
  (void)grants.issue(grant_key(1), kSome, false, now());
  EXPECT_TRUE(grants.peek(grant_key(1), now()));
  grants.revoke(grant_key(1));
  EXPECT_FALSE(grants.peek(grant_key(1), now()));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(GrantsFile, ConcurrentIssuesAndRevokesLeaveTheNewestStateOnDisk) {
  Grants grants = Grants::load(path_);
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto k = grant_key(static_cast<std::uint8_t>(t * kEach + i));
        (void)grants.issue(k, kSome, false, now());
        if (i % 2 == 0) grants.revoke(k);
      }
    });
  for (auto& th : threads) th.join();
  Grants reloaded = Grants::load(path_);
  for (int id = 0; id < kThreads * kEach; ++id) {
    const auto k = grant_key(static_cast<std::uint8_t>(id));
    const auto mem = grants.peek(k, now());
    const auto disk = reloaded.peek(k, now());
    ASSERT_EQ(mem.has_value(), id % kEach % 2 == 1) << id;
    ASSERT_EQ(disk.has_value(), mem.has_value()) << "revoked grant came back or live grant lost: " << id;
    if (mem) {
      EXPECT_EQ(text_of(disk->secret), text_of(mem->secret));
    }
  }
}

TEST_F(GrantsFile, FailedSaveIsLoggedWithoutTheSecret) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("grants-test", sink);
  logger->set_level(spdlog::level::trace);
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);

  Grants grants = Grants::load(path_);
  fs::create_directories(path_ / "blocker");  // a folder where the file should be
  const std::string secret(text_of(grants.issue(grant_key(1), kSome, false, now())));
  spdlog::set_default_logger(previous);

  EXPECT_NE(out.str().find("[host] reconnect grants not saved: "), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find(secret), std::string::npos) << out.str();
  // The grant stands in memory.
  EXPECT_TRUE(grants.peek(grant_key(1), now()));
}

TEST(GrantPermissions, ByteCarriesEveryFlagWithBitSeven) {
  EXPECT_EQ(core::reconnect::perm_byte(Permissions{}), 0x80);
  EXPECT_EQ(core::reconnect::perm_byte(Permissions{true, true, true, true, true, true}), 0xBF);
  for (int b = 0; b < 64; ++b) {
    const Permissions p{bool(b & 1), bool(b & 2), bool(b & 4), bool(b & 8), bool(b & 16), bool(b & 32)};
    EXPECT_EQ(core::reconnect::perms_from_byte(core::reconnect::perm_byte(p)), p) << b;
  }
}

}  // namespace

TEST_F(GrantsFile, UseAfterARestartFailsWhileTheFileStillHoldsTheGrant) {
  {
    Grants first = Grants::load(path_);
    (void)first.issue(grant_key(1), kSome, false, now());
  }
  Grants restarted = Grants::load(path_);
  ASSERT_TRUE(restarted.peek(grant_key(1), now()));
  // A non-empty folder in place of the file: the grant cannot be written out of it.
  const std::string kept = read(path_);
  fs::remove(path_);
  fs::create_directories(path_ / "inside");
  const auto st = restarted.used(grant_key(1), now());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("use up the reconnect grant: ", 0), 0u) << st.error().message();
  // Gone from memory all the same, so this process cannot use it twice.
  EXPECT_FALSE(restarted.peek(grant_key(1), now()));
}

TEST_F(GrantsFile, BrokenFileIsKeptAsideWithItsSecretsOwnerOnly) {
  const std::string k1 = core::pins::to_hex(grant_key(1));
  const std::string k2 = core::pins::to_hex(grant_key(2));
  const std::string text = fmt::format("{} s1 9999999999 128 0\n{} \xff\xfe 9999999999 128 0\n", k1, k2);
  put(path_, text);
  Grants grants = Grants::load(path_);
  EXPECT_TRUE(grants.peek(grant_key(1), now()));
  EXPECT_FALSE(grants.peek(grant_key(2), now()));
  (void)grants.issue(grant_key(3), kSome, false, now());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(path_.parent_path()))
    if (e.path().filename().string().starts_with("reconnect-grants.txt.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), text);
  EXPECT_EQ(mode(aside[0]), 0600u);
  EXPECT_TRUE(Grants::load(path_).peek(grant_key(3), now()));
}
