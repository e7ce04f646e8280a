// The host's clipboard in a real session: host::start on rendezvous-lab, a viewer admitted over
// loopback QUIC, the session's clipboard on the X clipboard of a private Xvfb, where xclip plays
// the local user copying and pasting.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/host/clipboard/clipboard_kit.hpp"
#include "core/host/session/session.hpp"
#include "testing/far_side_viewer.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::HostMsg;
using proto::ViewerMsg;
using viewer_test::eventually;
using viewer_test::HostLab;
using viewer_test::Link;
using viewer_test::Plan;

namespace {

// What a command printed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The messages of one kind that came after Accepted.
template <typename M>
std::vector<M> of_kind(Link& link) {
  std::vector<M> out;
  for (const auto& m : link.after_accepted())
    if (const auto* x = m.get_if<M>()) out.push_back(*x);
  return out;
}

TEST(ClipboardSession, HostCopiesAreOfferedAndViewerContentsArePutOnTheBoard) {
  LogCapture log;
  tl_test::Xvfb xvfb;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tl-clip-e2e-{}", ::getpid());
  std::filesystem::create_directories(dir / "folder");
  std::ofstream(dir / "a.txt") << "aa";
  std::ofstream(dir / "b.txt") << "bbb";

  auto kit = std::make_shared<core::host::SessionKit>();
  kit->macs = [] { return std::vector<core::wol::Mac>{}; };
  kit->parts = {core::host::clipboard_part()};

  {
    HostLab lab({.password = std::nullopt, .hand_off = core::host::session_hand_off(kit)});
    ASSERT_NE(lab.id, 0u);
    auto link = std::make_shared<Link>();
    Plan plan;
    plan.link = link;
    auto [visit, started] = lab.join(plan, proto::Permissions{.control = true, .download = true, .upload = true});
    ASSERT_TRUE(started);

    // The watcher's first read of the board is what the session found there, not a copy to pass
    // on. Until a copied line reaches the viewer, the files below could be that first read.
    bool watching = false;
    for (int i = 0; i < 20 && !watching; ++i) {
      const auto line = fmt::format("ready {}", i);
      ASSERT_EQ(xvfb.run(fmt::format("printf '{}' | xclip -selection clipboard -i", line)), 0);
      watching = eventually(
          [&] {
            for (const auto& c : of_kind<HostMsg::Clipboard>(*link))
              if (c.text == line) return true;
            return false;
          },
          3s);
    }
    ASSERT_TRUE(watching);

    // The local user copies two files and a folder.
    const auto uris = fmt::format("file://{}\r\nfile://{}\r\nfile://{}\r\n", (dir / "a.txt").string(),
                                  (dir / "b.txt").string(), (dir / "folder").string());
    std::ofstream(dir / "uris") << uris;
    ASSERT_EQ(xvfb.run(fmt::format("xclip -selection clipboard -t text/uri-list -i < '{}'", (dir / "uris").string())), 0);
    ASSERT_TRUE(eventually([&] {
      for (const auto& f : of_kind<HostMsg::ClipboardFiles>(*link))
        if (f.offer.offer == 1) return true;
      return false;
    }));
    const auto offers = of_kind<HostMsg::ClipboardFiles>(*link);
    const auto& offer = offers.back().offer;
    EXPECT_EQ(offer.offer, 1u);
    ASSERT_EQ(offer.files.size(), 2u);
    EXPECT_EQ(offer.files[0].path, (dir / "a.txt").string());
    EXPECT_EQ(offer.skipped_dirs, 1u);
    EXPECT_TRUE(log.contains("[clipboard] 3 path(s) copied here: offering 2 file(s), 1 folder(s) left out"));

    // The viewer's text lands on the host's clipboard, and is not sent back.
    link->say.try_send(ViewerMsg{ViewerMsg::Clipboard{"from the viewer ü"}});
    ASSERT_TRUE(eventually([] { return output_of("xclip -selection clipboard -o -t UTF8_STRING") == "from the viewer ü"; }));
    // A paste of files no upload left: refused, the board unchanged.
    link->say.try_send(ViewerMsg{ViewerMsg::PasteFiles{{41}}});
    ASSERT_TRUE(eventually([&] { return !of_kind<HostMsg::PasteFilesDone>(*link).empty(); }));
    EXPECT_EQ(of_kind<HostMsg::PasteFilesDone>(*link)[0].reason, "unknownFile");
    // The local user copies text: it reaches the viewer, after which an echo could no longer come.
    ASSERT_EQ(xvfb.run("printf 'host text' | xclip -selection clipboard -i"), 0);
    ASSERT_TRUE(eventually([&] {
      for (const auto& c : of_kind<HostMsg::Clipboard>(*link))
        if (c.text == "host text") return true;
      return false;
    }));
    for (const auto& c : of_kind<HostMsg::Clipboard>(*link)) EXPECT_NE(c.text, "from the viewer ü");

    link->say.try_send(ViewerMsg::Bye{});
    auto end = lab.next<HostEvent::SessionEnded>();
    ASSERT_TRUE(end);
    link->say.close();
    (void)lab.finish(visit);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
