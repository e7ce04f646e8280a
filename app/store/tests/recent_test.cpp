// The recent-device store: recording connections, strict reading with the legacy clean-up, the
// file's form, broken files kept aside, and addresses that arrive before their device.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/store/recent.hpp"
#include "base/clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::RecentDevice;
using app::RecentList;

constexpr std::uint64_t kRecentNow = 1'700'000'000;

RecentDevice recent_device(std::uint64_t id, std::optional<std::string> key = std::nullopt, std::string host = "",
                           std::string os = "Linux", std::uint64_t last = 0) {
  RecentDevice d;
  d.id = id;
  d.host_name = host.empty() ? fmt::format("host-{}", id) : host;
  d.os = std::move(os);
  d.last_connected = last ? last : 1000 + id;
  d.key = std::move(key);
  return d;
}

RecentDevice recent_with(RecentDevice d, std::optional<std::string> alias, std::optional<std::string> password = {},
                         std::vector<std::string> macs = {}) {
  d.alias = std::move(alias);
  d.password = std::move(password);
  d.macs = std::move(macs);
  return d;
}

std::vector<std::uint64_t> recent_ids(const RecentList& list) {
  std::vector<std::uint64_t> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

// One connection to host 100 with key "K", recorded at 900 as "studio" on "Linux 6".
TEST(RecentTouch, TheDeviceKeepsOneRecordWithWhatTheUserGaveIt) {
  auto fresh = [](std::optional<std::string> alias, std::optional<std::string> password = {},
                  std::vector<std::string> macs = {}) {
    return recent_with(recent_device(100, "K", "studio", "Linux 6", 900), std::move(alias), std::move(password),
                       std::move(macs));
  };
  struct Case {
    const char* what;
    RecentList before;
    RecentList after;
  };
  const Case cases[] = {
      {"new id, known key",
       {recent_device(7), recent_with(recent_device(200, "K"), "Den", "pw", {"aa:bb"})},
       {fresh("Den", "pw", {"aa:bb"}), recent_device(7)}},
      {"known id, new key", {recent_with(recent_device(100, "old"), "Den")}, {fresh("Den")}},
      {"alias from the key's record when the id's has none",
       {recent_with(recent_device(100, "X"), std::nullopt, "by-id"),
        recent_with(recent_device(300, "K"), "Lab", "by-key", {"cc"})},
       {fresh("Lab", "by-id", {"cc"})}},
      {"the id's alias before the key's",
       {recent_with(recent_device(300, "K"), "ByKey"), recent_with(recent_device(100), "ById")},
       {fresh("ById")}},
      {"addresses of the first record that has any",
       {recent_device(100), recent_with(recent_device(300, "K"), {}, {}, {"dd"})},
       {fresh({}, {}, {"dd"})}},
      {"an empty password counts as kept", {recent_with(recent_device(100), {}, "")}, {fresh({}, "")}},
      {"another device's key does not match",
       {recent_device(5, "K2"), recent_device(6)},
       {fresh({}), recent_device(5, "K2"), recent_device(6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecentList list = c.before;
    app::recent::touch(list, 100, "K", "studio", "Linux 6", 900);
    EXPECT_EQ(list, c.after);
  }
}

TEST(RecentTouch, TheFiftyFirstDeviceDropsTheOldest) {
  RecentList list;
  for (std::uint64_t id = 1; id <= 51; ++id) app::recent::touch(list, id, fmt::format("key-{}", id), "h", "o", id);
  ASSERT_EQ(list.size(), app::recent::max_devices);
  EXPECT_EQ(list.front().id, 51u);
  EXPECT_EQ(list.back().id, 2u);
}

TEST(RecentMacs, AddressesWaitForTheirDevice) {
  RecentList list{recent_device(1)};
  app::PendingMacs pending;
  EXPECT_FALSE(pending.tell(list, 9, {"aa", "bb"}));
  EXPECT_TRUE(list[0].macs.empty());
  app::recent::touch(list, 9, "K9", "h", "o", 1);
  EXPECT_TRUE(pending.listed(list, 9));
  EXPECT_EQ(list[0].macs, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_FALSE(pending.listed(list, 9));  // taken
  // A device in the list gets them at once; the same ones again change nothing.
  EXPECT_TRUE(pending.tell(list, 1, {"cc"}));
  EXPECT_FALSE(pending.tell(list, 1, {"cc"}));
  EXPECT_TRUE(pending.waiting.empty());
}

TEST(RecentMacs, ANinthWaitingDeviceEmptiesTheEight) {
  RecentList list;
  app::PendingMacs pending;
  for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_FALSE(pending.tell(list, id, {fmt::format("m{}", id)}));
  EXPECT_EQ(pending.waiting.size(), 8u);
  EXPECT_FALSE(pending.tell(list, 9, {"m9"}));
  ASSERT_EQ(pending.waiting.size(), 1u);
  EXPECT_EQ(pending.waiting.at(9), std::vector<std::string>{"m9"});
}

TEST(RecentMacs, OnlyOtherAddressesOrAnotherOrderChangeTheRecord) {
  RecentList list{recent_with(recent_device(1), {}, {}, {"aa", "bb"})};
  EXPECT_FALSE(app::recent::set_macs(list, 1, {"aa", "bb"}));
  EXPECT_TRUE(app::recent::set_macs(list, 1, {"bb", "aa"}));
  EXPECT_EQ(list[0].macs, (std::vector<std::string>{"bb", "aa"}));
  EXPECT_FALSE(app::recent::set_macs(list, 2, {"cc"}));
  EXPECT_TRUE(app::recent::set_macs(list, 1, {}));
  EXPECT_TRUE(list[0].macs.empty());
}

class RecentFile : public tl_test::ScratchDir {
 protected:
  fs::path path() const { return dir_ / "recent.json"; }
  RecentList load() const { return app::recent::load(path(), clock_); }
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("recent.json.bad-")) out.push_back(e.path());
    return out;
  }

  base::VirtualClock clock_{base::Clock::Wall(std::chrono::seconds(kRecentNow))};
};

// A record's text: `more` is put after the required keys.
std::string recent_record(int id, std::string_view host, std::string_view os, std::string_view more = "") {
  return fmt::format(R"({{"id":{},"hostName":"{}","os":"{}","lastConnected":5{}}})", id, host, os, more);
}

TEST_F(RecentFile, LegacyDuplicatesAreDroppedOnLoad) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {"two keyless records of one host",
       "[" + recent_record(1, "pc", "Linux") + "," + recent_record(2, "pc", "Linux") + "]",
       {1}},
      {"same name, another system",
       "[" + recent_record(1, "pc", "Linux") + "," + recent_record(2, "pc", "Windows") + "]",
       {1, 2}},
      {"keyless after keyed",
       "[" + recent_record(1, "pc", "Linux", R"(,"key":"K")") + "," + recent_record(2, "pc", "Linux") + "]",
       {1}},
      {"keyed after keyless",
       "[" + recent_record(1, "pc", "Linux") + "," + recent_record(2, "pc", "Linux", R"(,"key":"K")") + "]",
       {1, 2}},
      {"a dropped record still counts",
       "[" + recent_record(1, "pc", "Linux") + "," + recent_record(2, "pc", "Linux") + "," +
           recent_record(3, "pc", "Linux") + "]",
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(path(), c.text);
    EXPECT_EQ(recent_ids(load()), c.ids);
  }
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(RecentFile, MissingOptionalKeysReadAsNone) {
  put(path(),
      "[" + recent_record(1, "a", "o", R"(,"alias":null,"extra":{"x":[1]})") + "," + recent_record(2, "b", "o") + "]");
  const auto list = load();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& d : list) {
    EXPECT_FALSE(d.alias);
    EXPECT_FALSE(d.key);
    EXPECT_FALSE(d.password);
    EXPECT_TRUE(d.macs.empty());
  }
  const auto rows = app::recent::views(list);
  EXPECT_EQ(rows[0]["wakeable"], false);
  EXPECT_EQ(rows[0]["alias"], nullptr);
}

// One bad record loses the whole list; the file is kept aside first, and the warning names the
// fault without quoting the file (a password is in it).
TEST_F(RecentFile, ABrokenFileEmptiesTheListAndIsKeptAsideOnce) {
  const std::string secret = R"(,"password":"Hunter2-Secret")";
  struct Case {
    const char* what;
    std::string text;
    const char* fault;
  };
  const Case cases[] = {
      {"a record without lastConnected",
       "[" + recent_record(1, "a", "o", secret) + R"(,{"id":2,"hostName":"b","os":"o","password":"Hunter2-Secret"}])",
       "record 1: missing field `lastConnected`"},
      {"a value of the wrong type", "[" + recent_record(1, "a", "o", R"(,"password":["Hunter2-Secret"])") + "]",
       "record 0: field `password`"},
      {"a key given twice", "[" + recent_record(1, "a", "o", secret + secret) + "]", "duplicate field `password`"},
      {"a key nobody knows given twice",
       "[" + recent_record(1, "a", "o", R"(,"Hunter2-Secret":1,"Hunter2-Secret":2)") + "]", "duplicate field (a key"},
      {"a trailing comma", "[" + recent_record(1, "a", "o", secret) + ",]", "not JSON"},
      {"text after the array", "[" + recent_record(1, "a", "o", secret) + "] \"Hunter2-Secret\"", "not JSON"},
      {"cut short inside the password", "[" + recent_record(1, "a", "o", R"(,"password":"Hunter2-Secr)"), "not JSON"},
      {"not an array", recent_record(1, "a", "o", secret), "not a JSON array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(path(), c.text);
    LogCapture log;
    EXPECT_TRUE(load().empty());
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string(), fmt::format("recent.json.bad-{}", kRecentNow));
    EXPECT_EQ(read(aside[0]), c.text);
    EXPECT_EQ(mode(aside[0]), 0600u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept as " + aside[0].string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.fault), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("Hunter2"), std::string::npos) << lines[0];
    // The next save writes over the broken file; what was kept stays.
    ASSERT_TRUE(app::recent::save(path(), {recent_device(3)}));
    EXPECT_EQ(recent_ids(load()), std::vector<std::uint64_t>{3});
    EXPECT_EQ(kept_aside().size(), 1u);
  }
}

TEST_F(RecentFile, TheFileMatchesItsGoldenForm) {
  const RecentList list{
      recent_with(recent_device(123456789, "SHA256:q1w2e3r4", "Büro", "Linux 6.1", kRecentNow), "Office", "tr0ub4dor",
                  {"00:11:22:33:44:55", "66:77:88:99:aa:bb"}),
      recent_device(42, std::nullopt, "old-pc", "Windows", 5),
  };
  ASSERT_TRUE(app::recent::save(path(), list));
  EXPECT_EQ(read(path()), read(tl_test::source_dir() / "app/store/tests/data/recent.json"));
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_EQ(load(), list);
}

}  // namespace
