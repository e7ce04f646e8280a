#include <gtest/gtest.h>

#include <numeric>

#include "core/services/clipboard/clipboard.hpp"
#include "core/services/clipboard/tests/clipboard_fake_board.hpp"

namespace {

using namespace clipboard_test;

// Expected values come from a separate SipHash written from the paper's description, whose
// 2-4 form reproduces the paper's published vectors for key 00..0f.
TEST(SipHash13, MatchesReferenceValues) {
  struct Row {
    std::size_t len;
    std::uint64_t zero_key, counting_key;
  };
  const Row rows[] = {
      {0, 0xd1fba762150c532cULL, 0xabac0158050fc4dcULL},  {1, 0x68a914128e01e473ULL, 0xc9f49bf37d57ca93ULL},
      {7, 0x2f098ab0c751325aULL, 0xd3927d989bb11140ULL},  {8, 0xead411e67ebe2eeaULL, 0x369095118d299a8eULL},
      {9, 0x75927f9d95124362ULL, 0x25a48eb36c063de4ULL},  {15, 0xf30eb725bb91c9eaULL, 0xd320d86d2a519956ULL},
      {16, 0x8972188433a5c5b7ULL, 0xcc4fdd1a7d908b66ULL}, {63, 0x385d3e39e5f37359ULL, 0x9d199062b7bbb3a8ULL},
  };
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const auto& r : rows) {
    std::vector<std::uint8_t> msg(r.len);
    std::iota(msg.begin(), msg.end(), std::uint8_t(0));
    cb::SipHasher13 whole;
    whole.write(msg);
    EXPECT_EQ(whole.finish(), r.zero_key) << r.len;
    // Fed in uneven pieces, the hash is the same.
    cb::SipHasher13 pieces(k0, k1);
    for (std::size_t i = 0; i < msg.size();) {
      const std::size_t n = std::min<std::size_t>(msg.size() - i, i % 3 + 1);
      pieces.write(std::span(msg).subspan(i, n));
      i += n;
    }
    EXPECT_EQ(pieces.finish(), r.counting_key) << r.len;
  }
}

TEST(Fingerprint, PathsAlikeByTheirPieces) {
  auto files = [](std::vector<std::string> v) {
    return cb::Content::fingerprint(cb::Files{cb::Paths(v.begin(), v.end())});
  };
  EXPECT_EQ(files({"a//b"}), files({"a/b"}));
  EXPECT_EQ(files({"a/./b"}), files({"a/b"}));
  EXPECT_EQ(files({"/tmp/x/"}), files({"/tmp/x"}));
  EXPECT_NE(files({"./a"}), files({"a"}));
  EXPECT_NE(files({"a/b"}), files({"ab"}));
  EXPECT_NE(files({"a", "b"}), files({"b", "a"}));
  EXPECT_NE(files({"a/b"}), files({"a/b", "a/b"}));
}

TEST(Fingerprint, KindAndFieldsCount) {
  EXPECT_NE(cb::Content::fingerprint(cb::Text{"x"}), cb::Content::fingerprint(cb::Html{"x", ""}));
  EXPECT_NE(cb::Content::fingerprint(cb::Html{"ab", "c"}), cb::Content::fingerprint(cb::Html{"a", "bc"}));
  EXPECT_NE(cb::Content::fingerprint(cb::Empty{}), cb::Content::fingerprint(cb::Text{""}));
  EXPECT_NE(cb::Content::fingerprint(cb::Image{picture(2, 1)}), cb::Content::fingerprint(cb::Image{{1, 2, picture(2, 1).pixels}}));
  EXPECT_EQ(cb::Content::fingerprint(cb::Image{picture(3, 3)}), cb::Content::fingerprint(cb::Image{picture(3, 3)}));
}

struct PollRow {
  const char* name;
  Holding holding;
  cb::Content want;
  std::vector<std::string> reads;
};

TEST(Poller, ChoosesTheContentAndReadsOnlyWhatItNeeds) {
  const auto pic = picture(2, 2);
  const PollRow rows[] = {
      {"files and text", {cb::Paths{"/a"}, "<b>x</b>", "x", pic}, cb::Files{{"/a"}}, {"files"}},
      {"empty file list is no files", {cb::Paths{}, std::nullopt, "x", std::nullopt}, cb::Text{"x"},
       {"files", "html", "text", "image"}},
      {"white-space html", {std::nullopt, " \n\t ", "x", std::nullopt}, cb::Text{"x"},
       {"files", "html", "text", "image"}},
      {"html and picture", {std::nullopt, "<b>x</b>", "x", pic}, cb::Html{"<b>x</b>", "x"}, {"files", "html", "text"}},
      {"html without text", {std::nullopt, "<i>y</i>", std::nullopt, std::nullopt}, cb::Html{"<i>y</i>", ""},
       {"files", "html", "text"}},
      {"<IMG and picture", {std::nullopt, "<p><IMG src=a></p>", "t", pic}, cb::Image{pic},
       {"files", "html", "text", "image"}},
      {"text and picture", {std::nullopt, std::nullopt, "x", pic}, cb::Image{pic}, {"files", "html", "text", "image"}},
      {"picture without pixels", {std::nullopt, std::nullopt, "x", cb::Rgba{0, 5, {}}}, cb::Text{"x"},
       {"files", "html", "text", "image"}},
      {"empty text", {std::nullopt, std::nullopt, "", std::nullopt}, cb::Empty{}, {"files", "html", "text", "image"}},
  };
  for (const auto& r : rows) {
    FakeBoard board;
    board.hold(r.holding);
    cb::Poller poller;
    auto read = poller.poll(board, false);
    auto* changed = std::get_if<cb::Changed>(&read);
    ASSERT_NE(changed, nullptr) << r.name;
    EXPECT_EQ(changed->content, r.want) << r.name;
    EXPECT_EQ(changed->fingerprint, cb::Content::fingerprint(r.want)) << r.name;
    EXPECT_EQ(board.reads(), r.reads) << r.name;
  }
}

TEST(Poller, UnforcedPollMissesANewPictureAForcedOneSeesIt) {
  FakeBoard board;
  board.hold({std::nullopt, std::nullopt, "x", std::nullopt});
  cb::Poller poller;
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(poller.poll(board, false)));
  EXPECT_TRUE(std::holds_alternative<cb::Unchanged>(poller.poll(board, false)));

  board.hold({std::nullopt, std::nullopt, "x", picture(4, 4)});
  EXPECT_TRUE(std::holds_alternative<cb::Unchanged>(poller.poll(board, false)));
  auto read = poller.poll(board, true);
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(read));
  EXPECT_EQ(std::get<cb::Changed>(read).content, cb::Content(cb::Image{picture(4, 4)}));
}

TEST(Poller, ChangeCounterDecidesWithoutOpening) {
  FakeBoard board;
  board.counter(5);
  board.hold({std::nullopt, std::nullopt, "x", std::nullopt});
  cb::Poller poller;
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(poller.poll(board, false)));
  (void)board.reads();
  EXPECT_TRUE(std::holds_alternative<cb::Unchanged>(poller.poll(board, true)));
  EXPECT_TRUE(board.reads().empty());
  // A moved counter reads again even though files, html and text are the same.
  board.counter(6);
  board.hold({std::nullopt, std::nullopt, "x", picture(1, 1)});
  auto read = poller.poll(board, false);
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(read));
  EXPECT_TRUE(std::holds_alternative<cb::Image>(std::get<cb::Changed>(read).content));
}

TEST(Poller, BusyOnAnyKindLeavesThePollerAsItWas) {
  const FakeBoard::Kinds rows[] = {{.files = true}, {.html = true}, {.text = true}, {.image = true}};
  for (const auto& busy : rows) {
    FakeBoard board;
    board.hold({std::nullopt, std::nullopt, "old", std::nullopt});
    cb::Poller poller;
    ASSERT_TRUE(std::holds_alternative<cb::Changed>(poller.poll(board, false)));
    const cb::Poller before = poller;
    board.hold({std::nullopt, std::nullopt, "new", picture(1, 1)});
    board.busy(busy);
    EXPECT_TRUE(std::holds_alternative<cb::Busy>(poller.poll(board, true)));
    EXPECT_EQ(poller.last_quick, before.last_quick);
    EXPECT_EQ(poller.last_count, before.last_count);
    // Once the board is free again, the next unforced poll reads the change.
    board.busy({});
    EXPECT_TRUE(std::holds_alternative<cb::Changed>(poller.poll(board, false)));
  }
}

TEST(Poller, EmptyClipboardIsChangedOnceThenUnchanged) {
  FakeBoard board;
  cb::Poller poller;
  auto first = poller.poll(board, false);
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(first));
  EXPECT_EQ(std::get<cb::Changed>(first).content, cb::Content(cb::Empty{}));
  EXPECT_TRUE(std::holds_alternative<cb::Unchanged>(poller.poll(board, false)));
}

}  // namespace
