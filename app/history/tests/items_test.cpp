// Which entries go to the account server and what they become there: the sharing and audit
// selections and items, and the audit log's batching.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/history/history_bodies.hpp"
#include "app/history/items.hpp"
#include "testing/log_capture.hpp"

namespace {

using json = nlohmann::json;
using app::history::Entry;
using app::history::List;

constexpr const char* kMe = "me@example.org";

Entry entry(std::uint64_t id, std::optional<std::uint64_t> ended = 1500) {
  Entry e;
  e.id = id;
  e.peer_id = 900 + id;
  e.peer_name = "peer";
  e.started = 1000;
  e.ended = ended;
  e.share_to = kMe;
  e.audit_to = kMe;
  return e;
}

std::vector<std::uint64_t> ids(const List& list) {
  std::vector<std::uint64_t> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

TEST(HistoryItems, SharingTakesFinishedEntriesOfTheAccountSinceTheStartOldestFirst) {
  List list;  // newest first, as the history keeps it
  list.push_back(entry(9, 1000));        // ended exactly at "since"
  list.push_back(entry(8, 999));         // before it
  list.push_back(entry(7, std::nullopt));  // still running
  auto other = entry(6);
  other.share_to = "someone@example.org";
  list.push_back(other);
  auto upper = entry(5);
  upper.share_to = "Me@example.org";  // another account by case
  list.push_back(upper);
  auto done = entry(4);
  done.shared = true;
  list.push_back(done);
  auto none = entry(3);
  none.share_to.reset();
  list.push_back(none);
  list.push_back(entry(2, 2000));
  list.push_back(entry(1, 1200));
  EXPECT_EQ(ids(app::history::to_share(list, kMe, 1000)), (std::vector<std::uint64_t>{1, 2, 9}));
  EXPECT_EQ(list.size(), 9u);
}

TEST(HistoryItems, AuditTakesFinishedUnauditedEntriesOfTheAccountOldestFirst) {
  List list{entry(5), entry(4, std::nullopt), entry(3), entry(2), entry(1, 0)};
  list[2].audited = true;
  list[3].audit_to = "someone@example.org";
  EXPECT_EQ(ids(app::history::to_audit(list, kMe)), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_TRUE(app::history::to_audit(list, "nobody@example.org").empty());
}

TEST(HistoryItems, TheSharingItemCarriesTheSessionOnly) {
  auto e = entry(1);
  e.peer_name = std::string(100, 'n');
  e.end_reason = "viewer_left";
  e.permissions = proto::Permissions{.control = true, .upload = true};
  e.unattended = true;
  e.files = {{"a.txt", 3, true}};
  e.events = {{1001, "file", json{{"name", "a.txt"}}}};
  e.input_events = 5;
  EXPECT_EQ(app::history::share_item(e),
            json::parse(R"({"id":1,"direction":"outgoing","peerId":901,"peerName":")" + e.peer_name +
                        R"(","started":1000,"ended":1500,"endReason":"viewer_left",)"
                        R"("permissions":{"control":true,"download":false,"upload":true,"sound":false,)"
                        R"("microphone":false,"admin":false},"unattended":true,)"
                        R"("files":[{"name":"a.txt","size":3,"sent":true}]})"));
}

TEST(HistoryItems, TheAuditItemCutsTextsByCharacterAndStandsInForAMissingEnd) {
  struct Case {
    std::string name;
    std::string expected;
  };
  std::string ascii(100, 'a');
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += (i % 2) ? "\xc3\xa9" : "\xe2\x82\xac";  // é and €
  std::string wide64;
  for (int i = 0; i < 64; ++i) wide64 += (i % 2) ? "\xc3\xa9" : "\xe2\x82\xac";
  const Case cases[] = {{ascii, std::string(64, 'a')}, {wide, wide64}, {"short", "short"}, {"", ""}};
  for (const auto& c : cases) {
    auto e = entry(1, std::nullopt);
    e.peer_name = c.name;
    e.events = {{1001, "clipboard", nullptr}, {1002, "file", json{{"size", 1}}}};
    const auto item = app::history::audit_item(e);
    EXPECT_EQ(item["peerName"], c.expected);
    EXPECT_EQ(item["ended"], 1000);
    EXPECT_TRUE(item["endReason"].is_null());
    EXPECT_TRUE(item["permissions"].is_null());
    EXPECT_EQ(item["events"], json::parse(R"([{"at":1001,"kind":"clipboard"},{"at":1002,"kind":"file","detail":{"size":1}}])"));
    EXPECT_EQ(item["entryId"], 1);
  }
  auto e = entry(1);
  e.end_reason = std::string(70, 'r');
  EXPECT_EQ(app::history::audit_item(e)["endReason"], std::string(64, 'r'));
  EXPECT_EQ(app::history::audit_item(e)["ended"], 1500);
}

// The session-start report gives the peer's name whole.
TEST(HistoryItems, TheStartReportKeepsTheWholeName) {
  const proto::PublicKey key{0xab, 0x01};
  const std::string name(100, 'n');
  const auto body = app::account::audit_start_body(key, "desk", 7, 8, name, 1000);
  EXPECT_EQ(app::history::compact(body),
            R"({"deviceKey":"ab01)" + std::string(60, '0') + R"(","deviceName":"desk","entryId":7,"peerId":8,"peerName":")" +
                name + R"(","started":1000})");
}

// --- audit batches ---

const proto::PublicKey kKey{1, 2, 3};
constexpr std::string_view kName = "Desk \xc3\xa9";

std::size_t body_size(const List& batch) {
  return app::history::compact(app::account::audit_body(kKey, kName, batch)).size();
}

Entry with_events(std::uint64_t id, std::size_t n, std::size_t detail_bytes) {
  auto e = entry(id);
  for (std::size_t i = 0; i < n; ++i) e.events.push_back({1000 + i, "clipboard", std::string(detail_bytes, 'x')});
  return e;
}

TEST(AuditBatches, SeventySmallEntriesGoAsFiftyAndTwentyOldestFirst) {
  List entries;
  for (std::uint64_t i = 1; i <= 70; ++i) entries.push_back(entry(i));
  const auto batches = app::account::audit_batches(entries, app::account::audit_limit, kName);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 50u);
  EXPECT_EQ(batches[1].size(), 20u);
  EXPECT_EQ(batches[0].front().id, 1u);
  EXPECT_EQ(batches[1].back().id, 70u);
}

TEST(AuditBatches, AnEntryTooLargeByItsEventsIsHalvedUntilItFits) {
  struct Case {
    std::size_t events, detail;
    std::size_t kept;
  };
  const Case cases[] = {
      {2000, 300, 1000},  // about 620 kB: the first half fits
      {2000, 700, 500},   // about 1.4 MB: a quarter
      {1, 500'000, 0},    // one event over the limit: none
  };
  for (const auto& c : cases) {
    const List entries{entry(1), with_events(2, c.events, c.detail), entry(3)};
    const auto batches = app::account::audit_batches(entries, app::account::audit_limit, kName);
    std::vector<Entry> sent;
    for (const auto& b : batches) {
      EXPECT_LE(body_size(b) + 1, app::account::audit_limit);
      sent.insert(sent.end(), b.begin(), b.end());
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].events.size(), c.kept);
    EXPECT_TRUE(std::equal(sent[1].events.begin(), sent[1].events.end(), entries[1].events.begin()));
    EXPECT_EQ(entries[1].events.size(), c.events);  // the given entry is not changed
  }
}

// An entry that passes the limit even without events and files is left out, and warned about
// on every run; the stored entry keeps them.
TEST(AuditBatches, AnEntryTooLargeWithoutEventsAndFilesIsLeftOutAndWarned) {
  auto big = entry(2);
  big.peer_name = std::string(64, 'p');
  const std::size_t limit = body_size({big});  // the bare entry and its spare byte do not fit
  big.files = {{"a", 1, true}, {"b", 2, false}, {"c", 3, true}};
  big.events = {{1001, "file", json{{"name", "a"}}}};
  const List entries{entry(1), big, entry(3)};
  for (int run = 0; run < 2; ++run) {
    LogCapture log;
    const auto batches = app::account::audit_batches(entries, limit, kName);
    List sent;
    for (const auto& b : batches) {
      EXPECT_LE(body_size(b) + 1, limit);
      sent.insert(sent.end(), b.begin(), b.end());
    }
    EXPECT_EQ(ids(sent), (std::vector<std::uint64_t>{1, 3}));
    int warned = 0;
    for (const auto& l : log.lines()) warned += l.find("[audit] session 2 too big to send") != std::string::npos;
    EXPECT_EQ(warned, 1);
  }
  EXPECT_EQ(entries[1].files.size(), 3u);
}

// For random sets of entries, no batch body with its byte to spare passes the limit and no
// batch holds more than 50 entries; every entry is sent once, in order.
TEST(AuditBatches, RandomSetsStayWithinTheLimits) {
  std::mt19937_64 rng(86);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
  for (int set = 0; set < 200; ++set) {
    List entries;
    const auto count = pick(1, 80);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto e = entry(i + 1);
      e.peer_name = std::string(pick(0, 120), 'p');
      const auto roll = pick(0, 99);
      const std::size_t events = roll < 80 ? pick(0, 10) : roll < 97 ? pick(10, 400) : pick(400, 2000);
      const std::size_t detail = pick(0, roll < 95 ? 200 : 2000);
      for (std::size_t k = 0; k < events; ++k) e.events.push_back({k, "clipboard", std::string(pick(0, detail), 'd')});
      for (std::uint64_t f = pick(0, 3); f > 0; --f) e.files.push_back({std::string(pick(1, 300), 'f'), f, f % 2 == 0});
      entries.push_back(std::move(e));
    }
    const auto batches = app::account::audit_batches(entries, app::account::audit_limit, kName);
    std::vector<std::uint64_t> sent;
    for (const auto& b : batches) {
      ASSERT_LE(b.size(), app::account::batch_entries);
      ASSERT_FALSE(b.empty());
      ASSERT_LE(body_size(b) + 1, app::account::audit_limit) << "set " << set;
      for (const auto& e : b) sent.push_back(e.id);
    }
    EXPECT_EQ(sent, ids(entries)) << "set " << set;
  }
}

}  // namespace
