#include "core/trust/pins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using core::pins::PinCheck;
using core::pins::Pins;
using core::pins::PublicKey;

PublicKey key_of(std::uint8_t seed) {
  PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "last line lacks its line feed";
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PinsFile : public tl_test::ScratchDir {};

TEST_F(PinsFile, FirstKeyIsPinnedAndAnotherKeyIsRefused) {
  const auto path = dir_ / "cfg" / "known-hosts.txt";
  Pins pins = Pins::load(path);
  EXPECT_EQ(pins.check(123456789, key_of(1)), PinCheck::NotPinned);
  EXPECT_FALSE(pins.key(123456789));

  pins.remember(123456789, key_of(1));
  EXPECT_EQ(pins.check(123456789, key_of(1)), PinCheck::Same);
  EXPECT_EQ(pins.check(123456789, key_of(2)), PinCheck::Different);
  EXPECT_EQ(pins.key(123456789), key_of(1));
  EXPECT_EQ(pins.check(987654321, key_of(1)), PinCheck::NotPinned);

  // The first remember made the folder and the owner-only file.
  const std::string line = "123456789 " + core::pins::to_hex(key_of(1)) + "\n";
  EXPECT_EQ(read(path), line);
  EXPECT_EQ(mode(path), 0600u);

  // Another key for a pinned ID changes nothing, in memory or on disk.
  const auto before = inode(path);
  pins.remember(123456789, key_of(2));
  EXPECT_EQ(pins.check(123456789, key_of(1)), PinCheck::Same);
  EXPECT_EQ(read(path), line);
  EXPECT_EQ(inode(path), before);

  // A restart reads the pins back.
  Pins again = Pins::load(path);
  EXPECT_EQ(again.check(123456789, key_of(1)), PinCheck::Same);
}

TEST_F(PinsFile, SavingRewritesEveryPinOnALineOfItsOwn) {
  const auto path = dir_ / "known-viewers.txt";
  Pins pins = Pins::load(path);
  pins.remember(5, key_of(5));
  pins.remember(18446744073709551615ull, key_of(6));
  pins.remember(7, key_of(7));
  EXPECT_EQ(sorted_lines(read(path)),
            (std::vector<std::string>{"18446744073709551615 " + core::pins::to_hex(key_of(6)),
                                      "5 " + core::pins::to_hex(key_of(5)), "7 " + core::pins::to_hex(key_of(7))}));
}

TEST_F(PinsFile, ReadingIsLenient) {
  std::string upper = core::pins::to_hex(key_of(1));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string hex2 = core::pins::to_hex(key_of(2));
  const std::string hex3 = core::pins::to_hex(key_of(3));
  const std::string text = "111 " + upper + "\r\n" +         // upper case, CRLF: read
                           "222 " + hex2.substr(1) + "\n" +  // 63 digits: skipped
                           "223 " + hex2 + "0\n" +           // 65 digits: skipped
                           "22x4 " + hex2 + "\n" +           // non-numeric ID: skipped
                           "-5 " + hex2 + "\n" +             // negative ID: skipped
                           "18446744073709551616 " + hex2 + "\n" +  // beyond u64: skipped
                           "333\n" +                         // one field: skipped
                           "\n" +                            // empty: skipped
                           "  444\t\t" + hex2 + " trailing fields ignored\n" +
                           "555 " + hex2 + "\n" +
                           "555 " + hex3;                    // the later line wins; no final LF
  const auto path = dir_ / "known-hosts.txt";
  put(path, text);
  Pins pins = Pins::load(path);
  EXPECT_EQ(pins.key(111), key_of(1));
  for (std::uint64_t skipped : {222u, 223u, 224u, 5u, 333u}) EXPECT_FALSE(pins.key(skipped)) << skipped;
  EXPECT_EQ(pins.key(444), key_of(2));
  EXPECT_EQ(pins.key(555), key_of(3));
}

// The files kept aside next to `path`.
std::vector<fs::path> kept_aside(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().starts_with(path.filename().string() + ".bad-")) out.push_back(e.path());
  return out;
}

std::size_t count_lines(const LogCapture& log, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST_F(PinsFile, MissingFileReadsAsEmptyAndValidUtf8IsFine) {
  LogCapture log;
  EXPECT_FALSE(Pins::load(dir_ / "missing" / "known-hosts.txt").key(42));
  const std::string good = "42 " + core::pins::to_hex(key_of(9)) + "\n";
  put(dir_ / "utf8.txt", "# caf\xc3\xa9\n" + good);
  EXPECT_EQ(Pins::load(dir_ / "utf8.txt").key(42), key_of(9));
  EXPECT_TRUE(kept_aside(dir_ / "utf8.txt").empty());
  EXPECT_FALSE(log.contains("kept as"));
}

TEST_F(PinsFile, BrokenFileIsKeptAsideAndItsReadableLinesStay) {
  const std::string good = "42 " + core::pins::to_hex(key_of(9)) + "\n" + "43 " + core::pins::to_hex(key_of(8)) + "\n";
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"not UTF-8", good + "44 \xff\xfe\n"},
      {"overlong UTF-8", "\xc0\xaf\n" + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_ / c.what / "known-hosts.txt";
    put(path, c.content);
    LogCapture log;
    Pins pins = Pins::load(path);
    EXPECT_EQ(pins.key(42), key_of(9));
    EXPECT_EQ(pins.key(43), key_of(8));
    // A new pin rewrites the file; the old bytes survive aside, and one warning said so.
    pins.remember(7, key_of(7));
    const auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), c.content);
    EXPECT_EQ(mode(aside[0]), 0600u);
    EXPECT_EQ(count_lines(log, "kept as " + aside[0].string()), 1u);
    EXPECT_EQ(count_lines(log, "cannot be read whole"), 1u);
    Pins again = Pins::load(path);
    for (std::uint64_t id : {42u, 43u, 7u}) EXPECT_TRUE(again.key(id)) << id;
    EXPECT_EQ(kept_aside(path).size(), 1u);  // the rewritten file is whole again
  }
}

TEST_F(PinsFile, UnreadableFileIsMovedAsideAndNotOverwritten) {
  // A folder in place of the file cannot be read; it is moved out of the way, whole.
  const auto path = dir_ / "known-hosts.txt";
  put(path / "inside", "keep me");
  Pins pins = Pins::load(path);
  EXPECT_FALSE(pins.key(42));
  const auto aside = kept_aside(path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0] / "inside"), "keep me");
  pins.remember(1, key_of(1));
  EXPECT_EQ(Pins::load(path).key(1), key_of(1));
}

TEST_F(PinsFile, BrokenFileThatCannotBeKeptAsideIsNeverRewritten) {
  // The name leaves no room for the ".bad-<time>" suffix, so no copy can be made.
  const auto path = dir_ / (std::string(250, 'p') + ".txt");
  const std::string content = "42 " + core::pins::to_hex(key_of(9)) + "\n\xff\n";
  put(path, content);
  LogCapture log;
  Pins pins = Pins::load(path);
  EXPECT_EQ(pins.key(42), key_of(9));
  pins.remember(7, key_of(7));
  EXPECT_EQ(pins.key(7), key_of(7));  // in memory only
  EXPECT_EQ(read(path), content);
  EXPECT_TRUE(log.contains("it will not be rewritten")) << (log.lines().empty() ? "" : log.lines().front());
}

TEST_F(PinsFile, FileThatOthersCanReadIsMadeOwnerOnly) {
  const auto path = dir_ / "known-viewers.txt";
  put(path, "42 " + core::pins::to_hex(key_of(9)) + "\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  LogCapture log;
  EXPECT_EQ(Pins::load(path).key(42), key_of(9));
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_TRUE(log.contains("could be read by others: made owner-only"));
}

TEST_F(PinsFile, WithoutAPathPinsLiveInMemoryOnly) {
  Pins pins = Pins::load(std::nullopt);
  pins.remember(1, key_of(1));
  EXPECT_EQ(pins.check(1, key_of(1)), PinCheck::Same);
  EXPECT_EQ(pins.check(1, key_of(2)), PinCheck::Different);
  EXPECT_FALSE(pins.path());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(PinsFile, FailedSaveKeepsThePinAndTheNextSaveWritesIt) {
  const auto path = dir_ / "known-hosts.txt";
  Pins pins = Pins::load(path);
  fs::create_directories(path / "blocker");  // a folder where the file should be
  pins.remember(1, key_of(1));
  EXPECT_EQ(pins.check(1, key_of(1)), PinCheck::Same);
  EXPECT_TRUE(fs::is_directory(path));

  fs::remove_all(path);
  pins.remember(2, key_of(2));
  Pins again = Pins::load(path);
  EXPECT_EQ(again.check(1, key_of(1)), PinCheck::Same);
  EXPECT_EQ(again.check(2, key_of(2)), PinCheck::Same);
}

TEST_F(PinsFile, ConcurrentRemembersLeaveEveryPinOnDisk) {
  const auto path = dir_ / "known-viewers.txt";
  Pins pins = Pins::load(path);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto id = static_cast<std::uint64_t>(t * kEach + i);
        pins.remember(id, key_of(static_cast<std::uint8_t>(id)));
      }
    });
  for (auto& th : threads) th.join();
  Pins again = Pins::load(path);
  for (std::uint64_t id = 0; id < kThreads * kEach; ++id)
    EXPECT_EQ(again.check(id, key_of(static_cast<std::uint8_t>(id))), PinCheck::Same) << id;
  EXPECT_EQ(sorted_lines(read(path)).size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(mode(path), 0600u);
}

TEST(PinsText, FingerprintIsTwelveUpperCaseDigitsInThreeGroups) {
  // SHA-256 of 32 zero bytes starts 66 68 7a ad f8 62.
  EXPECT_EQ(core::pins::fingerprint(PublicKey{}), "6668-7AAD-F862");
  for (std::uint8_t s = 0; s < 20; ++s) {
    const auto f = core::pins::fingerprint(key_of(s));
    ASSERT_EQ(f.size(), 14u) << f;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (i == 4 || i == 9) {
        EXPECT_EQ(f[i], '-') << f;
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(f[i])) || (f[i] >= 'A' && f[i] <= 'F')) << f;
      }
    }
  }
}

TEST(PinsText, HexRoundTripsAndRefusesOtherLengthsAndDigits) {
  const auto k = key_of(3);
  const auto hex = core::pins::to_hex(k);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex, [&] {
    std::string lower = hex;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
  }());
  EXPECT_EQ(core::pins::from_hex(hex), k);
  EXPECT_EQ(core::pins::to_hex(std::vector<std::uint8_t>{0x00, 0xab, 0x0f}), "00ab0f");
  for (const std::string& bad : {hex.substr(0, 63), hex + "0", "g" + hex.substr(1), " " + hex.substr(1), std::string()})
    EXPECT_FALSE(core::pins::from_hex(bad)) << bad;
}

}  // namespace
