#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "core/services/clipboard/clipboard.hpp"
#include "core/services/clipboard/clipboard_png.hpp"
#include "core/services/clipboard/clipboard_sync.hpp"
#include "core/services/clipboard/clipboard_x11.hpp"
#include "core/services/clipboard/tests/clipboard_fake_board.hpp"
#include "core/services/clipboard/tests/clipboard_xclip.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace clipboard_test;
using namespace std::chrono_literals;
namespace x11 = cb::x11;
using Bytes = std::vector<std::uint8_t>;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

cb::Rgba noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  cb::Rgba p{w, h, Bytes(std::size_t(w) * h * 4)};
  std::mt19937 rng(seed);
  for (auto& b : p.pixels) b = std::uint8_t(rng());
  return p;
}

class SystemBoard : public tl_test::ScratchDir {
protected:
  static void SetUpTestSuite() { xvfb_ = new tl_test::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  cb::Read poll(bool force = true) { return poller_.poll(board_, force); }
  cb::Content read() {
    cb::Poller fresh;
    auto r = fresh.poll(board_, true);
    if (auto* c = std::get_if<cb::Changed>(&r)) return c->content;
    ADD_FAILURE() << "no full read (index " << r.index() << ")";
    return cb::Empty{};
  }
  // Another program that owns the clipboard and serves several targets at once.
  void offer(std::vector<std::pair<std::string, std::string>> targets) {
    if (!owner_) {
      auto o = x11::Owner::start();
      ASSERT_TRUE(o) << o.error().message();
      owner_ = *o;
    }
    ASSERT_TRUE(owner_->offer(x11::Offer{std::move(targets)}, 5s));
  }

  static tl_test::Xvfb* xvfb_;
  cb::System board_;
  cb::Poller poller_;
  std::shared_ptr<x11::Owner> owner_;
};
tl_test::Xvfb* SystemBoard::xvfb_ = nullptr;

TEST_F(SystemBoard, ReadsWhatXclipCopied) {
  const auto pic = picture(5, 3);
  const std::string png = as_text(*cb::encode_png(pic));
  struct Row {
    const char* target;
    std::string bytes;
    cb::Content want;
  };
  const Row rows[] = {
      {"UTF8_STRING", "plain \xC3\xBC", cb::Text{"plain \xC3\xBC"}},
      {"text/html", "<b>bold</b>", cb::Html{"<b>bold</b>", ""}},
      {"text/html", " \n\t ", cb::Empty{}},
      {"text/uri-list", "# comment\r\nfile:///tmp/a%20b\r\nfile://localhost/srv/c\r\nhttp://x/y\r\n",
       cb::Files{{"/tmp/a b", "/srv/c"}}},
      {"image/png", png, cb::Image{pic}},
  };
  for (const auto& r : rows) {
    xclip_in(r.target, r.bytes, dir_);
    EXPECT_EQ(read(), r.want) << r.target;
  }
}

TEST_F(SystemBoard, ReadsLargeContentsInPieces) {
  // Beyond what one request carries, xclip hands these over incrementally.
  std::string text(3 << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = char('a' + i % 23);
  xclip_in("UTF8_STRING", text, dir_);
  EXPECT_EQ(read(), cb::Content(cb::Text{text}));

  const auto pic = noise(700, 700, 3);
  const auto png = cb::encode_png(pic);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 1u << 20);
  xclip_in("image/png", as_text(*png), dir_);
  EXPECT_EQ(read(), cb::Content(cb::Image{pic}));
}

TEST_F(SystemBoard, ChoosesAmongSeveralKinds) {
  const auto pic = picture(2, 2);
  const std::string png = as_text(*cb::encode_png(pic));
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> targets;
    cb::Content want;
  };
  const Row rows[] = {
      {"files and text", {{"text/uri-list", "file:///tmp/f\r\n"}, {"UTF8_STRING", "/tmp/f"}}, cb::Files{{"/tmp/f"}}},
      {"html and picture", {{"text/html", "<p>x</p>"}, {"UTF8_STRING", "x"}, {"image/png", png}},
       cb::Html{"<p>x</p>", "x"}},
      {"<IMG and picture", {{"text/html", "<IMG src=x>"}, {"UTF8_STRING", "x"}, {"image/png", png}}, cb::Image{pic}},
      {"text and picture", {{"UTF8_STRING", "x"}, {"image/png", png}}, cb::Image{pic}},
      {"white-space html and text", {{"text/html", "  "}, {"UTF8_STRING", "t"}}, cb::Text{"t"}},
      {"unreadable picture and text", {{"UTF8_STRING", "t"}, {"image/png", "not a png"}}, cb::Text{"t"}},
  };
  for (const auto& r : rows) {
    offer(r.targets);
    EXPECT_EQ(read(), r.want) << r.name;
  }
}

TEST_F(SystemBoard, AnUnforcedPollMissesANewPictureAForcedOneSeesIt) {
  offer({{"UTF8_STRING", "same"}});
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(poll(false)));
  EXPECT_TRUE(std::holds_alternative<cb::Unchanged>(poll(false)));
  const auto pic = picture(3, 3);
  offer({{"UTF8_STRING", "same"}, {"image/png", as_text(*cb::encode_png(pic))}});
  EXPECT_TRUE(std::holds_alternative<cb::Unchanged>(poll(false)));
  auto forced = poll(true);
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(forced));
  EXPECT_EQ(std::get<cb::Changed>(forced).content, cb::Content(cb::Image{pic}));
}

TEST_F(SystemBoard, AnOwnerThatDoesNotAnswerIsBusyAndThePollerKeepsItsState) {
  offer({{"UTF8_STRING", "before"}});
  ASSERT_TRUE(std::holds_alternative<cb::Changed>(poll(false)));
  const cb::Poller kept = poller_;
  Xcb silent;
  silent.hold_silently();
  EXPECT_TRUE(std::holds_alternative<cb::Busy>(poll(true)));
  EXPECT_EQ(poller_.last_quick, kept.last_quick);
  EXPECT_EQ(poller_.last_count, kept.last_count);
}

TEST_F(SystemBoard, AnEmptyClipboardIsEmpty) {
  EXPECT_EQ(read(), cb::Content(cb::Empty{}));
}

TEST_F(SystemBoard, WhatSetPutIsServedToOtherPrograms) {
  ASSERT_TRUE(board_.set(cb::Text{"set \xC3\xBC"}));
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "set \xC3\xBC");
  EXPECT_EQ(read(), cb::Content(cb::Text{"set \xC3\xBC"}));

  ASSERT_TRUE(board_.set(cb::Html{"<i>h</i>", "h"}));
  EXPECT_EQ(xclip_out("text/html").out, "<i>h</i>");
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "h");
  EXPECT_EQ(read(), cb::Content(cb::Html{"<i>h</i>", "h"}));

  const auto pic = picture(4, 2);
  ASSERT_TRUE(board_.set(cb::Image{pic}));
  const auto png = xclip_out("image/png");
  EXPECT_EQ(cb::decode_png(Bytes(png.out.begin(), png.out.end())), pic);
  EXPECT_NE(xclip_out("UTF8_STRING").status, 0);
  EXPECT_EQ(read(), cb::Content(cb::Image{pic}));

  // Files go to the file owner: the file-manager forms, and the board reads them back.
  ASSERT_TRUE(board_.set(cb::Files{{"/tmp/a b", "/tmp/c"}}));
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files").out, "copy\nfile:///tmp/a%20b\nfile:///tmp/c");
  EXPECT_EQ(read(), cb::Content(cb::Files{{"/tmp/a b", "/tmp/c"}}));

  // After the file owner, text put again is served by the kept owner.
  ASSERT_TRUE(board_.set(cb::Text{"again"}));
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "again");
}

TEST_F(SystemBoard, LargeContentsSetAreServedWhole) {
  const std::string text(3 << 20, 'y');
  ASSERT_TRUE(board_.set(cb::Text{text}));
  EXPECT_EQ(xclip_out("UTF8_STRING").out, text);
}

// A board given a display name works on that display while $DISPLAY names another, and each
// display keeps its own owner.
TEST_F(SystemBoard, ABoardOfANamedDisplayLeavesDisplayAlone) {
  tl_test::Xvfb other;
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);  // the second server took $DISPLAY
  cb::System there(other.display());
  auto out_there = [&](std::string_view target) {
    return shell(fmt::format("DISPLAY={} xclip -selection clipboard -o -t '{}' 2>/dev/null", other.display(), target));
  };

  ASSERT_TRUE(board_.set(cb::Text{"here"}));
  ASSERT_TRUE(there.set(cb::Text{"there"}));
  EXPECT_EQ(out_there("UTF8_STRING").out, "there");
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "here");

  ASSERT_TRUE(there.set(cb::Files{{"/tmp/f g"}}));
  EXPECT_EQ(out_there("text/uri-list").out, "file:///tmp/f%20g\r\n");
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "here");
  cb::Poller fresh;
  auto r = fresh.poll(there, true);
  auto* read_there = std::get_if<cb::Changed>(&r);
  ASSERT_TRUE(read_there);
  EXPECT_EQ(read_there->content, cb::Content(cb::Files{{"/tmp/f g"}}));
  EXPECT_EQ(read(), cb::Content(cb::Text{"here"}));
}

base::Task<bool> forward(base::Channel<cb::Change> out, cb::Change c) { co_return out.try_send(std::move(c)); }
base::Task<> watch_into(cb::ClipboardSync s, base::Channel<cb::Change> out) {
  auto w = s.watch(true, [out](cb::Change c) { return forward(out, std::move(c)); });
  co_await std::move(w);
}

// The synchroniser on the system board: a copy made by another program reaches the callback,
// and what the peer sent is put without coming back.
TEST_F(SystemBoard, SynchroniserSendsCopiesAndDoesNotEchoPuts) {
  asio::io_context io;
  // Declared after the context: on the way out, reads still under way end before it goes.
  asio::thread_pool pool(2);
  base::Channel<cb::Change> changes;
  cb::ClipboardSync sync(std::make_shared<cb::System>(), base::Clock::real(), pool.get_executor(), 20ms);
  asio::co_spawn(io, watch_into(sync.clone(), changes), [](std::exception_ptr) {});
  auto next = [&]() -> cb::Change {
    std::optional<cb::Change> got;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!got && std::chrono::steady_clock::now() < limit) {
      io.run_for(10ms);
      got = changes.try_recv();
    }
    if (!got) throw std::runtime_error("no change arrived");
    return std::move(*got);
  };

  xclip_in("UTF8_STRING", "copied", dir_);
  EXPECT_EQ(next(), cb::Change(cb::change::Text{"copied"}));
  std::optional<bool> put;
  tl_test::spawn(io, sync.put(cb::Html{"<b>from the peer</b>", "from the peer"}), [&](bool ok) { put = ok; });
  for (const auto limit = std::chrono::steady_clock::now() + 20s; !put && std::chrono::steady_clock::now() < limit;)
    io.run_for(10ms);
  EXPECT_EQ(put, true);
  EXPECT_EQ(xclip_out("text/html").out, "<b>from the peer</b>");
  xclip_in("UTF8_STRING", "copied again", dir_);
  EXPECT_EQ(next(), cb::Change(cb::change::Text{"copied again"}));
  pool.join();
}

}  // namespace
