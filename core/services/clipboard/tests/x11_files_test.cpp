#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "core/services/clipboard/x11_files.hpp"
#include "core/services/clipboard/tests/clipboard_xclip.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace clipboard_test;
namespace xf = core::x11_files;
using namespace std::chrono_literals;

TEST(FileUri, KeepsUnreservedBytesAndEscapesTheRest) {
  const std::pair<std::string, std::string> rows[] = {
      {"/home/user/a b.txt", "file:///home/user/a%20b.txt"},
      {"/tmp/\xC3\xBC~x", "file:///tmp/%C3%BC~x"},
      {"/A-Z_0.9/%:#?", "file:///A-Z_0.9/%25%3A%23%3F"},
      {"/x/\xff", "file:///x/%FF"},
      {"rel", "file://rel"},
  };
  for (const auto& [path, uri] : rows) EXPECT_EQ(xf::file_uri(path), uri) << path;
}

class FileOwner : public ::testing::Test {
protected:
  static void SetUpTestSuite() { xvfb_ = new tl_test::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static tl_test::Xvfb* xvfb_;
  xf::Owners owners_;
};
tl_test::Xvfb* FileOwner::xvfb_ = nullptr;

TEST_F(FileOwner, ServesTheFourFormsAndTheirTargets) {
  ASSERT_TRUE(owners_.put({"/home/user/a b.txt"}));
  struct Row {
    const char* target;
    std::string want;
  };
  const Row rows[] = {
      {"x-special/gnome-copied-files", "copy\nfile:///home/user/a%20b.txt"},
      {"text/uri-list", "file:///home/user/a%20b.txt\r\n"},
      {"UTF8_STRING", "/home/user/a b.txt"},
      {"text/plain;charset=utf-8", "/home/user/a b.txt"},
      {"TARGETS", "TARGETS\nx-special/gnome-copied-files\ntext/uri-list\nUTF8_STRING\ntext/plain;charset=utf-8\n"},
  };
  for (const auto& r : rows) {
    const auto got = xclip_out(r.target);
    EXPECT_EQ(got.status, 0) << r.target;
    EXPECT_EQ(got.out, r.want) << r.target;
  }
}

TEST_F(FileOwner, TwoFilesAndPathsThatNeedEscaping) {
  ASSERT_TRUE(owners_.put({"/tmp/\xC3\xBC~x", "/srv/b%c"}));
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files").out, "copy\nfile:///tmp/%C3%BC~x\nfile:///srv/b%25c");
  EXPECT_EQ(xclip_out("text/uri-list").out, "file:///tmp/%C3%BC~x\r\nfile:///srv/b%25c\r\n");
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "/tmp/\xC3\xBC~x\n/srv/b%c");
}

TEST_F(FileOwner, InvalidUtf8InAPathIsReplacedInTheText) {
  ASSERT_TRUE(owners_.put({"/tmp/a\xff" "b"}));
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(xclip_out("text/uri-list").out, "file:///tmp/a%FFb\r\n");
}

TEST_F(FileOwner, RefusesOtherTargetsAndOtherSelections) {
  ASSERT_TRUE(owners_.put({"/tmp/f"}));
  EXPECT_NE(xclip_out("image/png").status, 0);

  Xcb x;
  const xcb_atom_t prop = x.atom("TL_TEST_PROP");
  auto png = x.ask("image/png", prop);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->property, XCB_NONE);
  // Asked for the URI list on PRIMARY, the owner of CLIPBOARD answers, and refuses.
  auto primary = x.ask("text/uri-list", prop, true);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->property, XCB_NONE);
  // The same target on CLIPBOARD is given.
  auto list = x.ask("text/uri-list", prop);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->property, prop);
  EXPECT_EQ(list->data, "file:///tmp/f\r\n");
}

TEST_F(FileOwner, ARequestWithoutPropertyIsAnsweredInThePropertyNamedByTheTarget) {
  ASSERT_TRUE(owners_.put({"/tmp/f"}));
  Xcb x;
  auto got = x.ask("text/uri-list", XCB_NONE);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->property, x.atom("text/uri-list"));
  EXPECT_EQ(got->data, "file:///tmp/f\r\n");
}

TEST_F(FileOwner, ASecondPutEndsTheFirstOwner) {
  Xcb x;
  ASSERT_TRUE(owners_.put({"/tmp/one"}));
  const xcb_window_t first = x.owner();
  ASSERT_NE(first, XCB_NONE);
  ASSERT_TRUE(owners_.put({"/tmp/two"}));
  const xcb_window_t second = x.owner();
  EXPECT_NE(second, first);
  // The first owner ended on losing the selection: its connection, and window, are gone.
  EXPECT_TRUE(x.until_gone(first));
  EXPECT_EQ(xclip_out("text/uri-list").out, "file:///tmp/two\r\n");
}

TEST_F(FileOwner, AnotherProgramTakingTheClipboardEndsTheOwner) {
  Xcb x;
  ASSERT_TRUE(owners_.put({"/tmp/one"}));
  const xcb_window_t ours = x.owner();
  x.hold_silently();
  EXPECT_TRUE(x.until_gone(ours));
}

TEST_F(FileOwner, OwnersStopTheirThreadsWhenTheyGo) {
  Xcb x;
  std::optional<xf::Owners> owners(std::in_place);
  ASSERT_TRUE(owners->put({"/tmp/one"}));
  const xcb_window_t first = x.owner();
  ASSERT_NE(first, XCB_NONE);
  owners.reset();
  // The owner thread ended with its owners: its connection, and window, are gone although it
  // still held the selection.
  EXPECT_TRUE(x.until_gone(first));
  EXPECT_EQ(x.owner(), static_cast<xcb_window_t>(XCB_NONE));
}

TEST(FileOwnerWithoutDisplay, FalseWithinTwoSecondsAndALogLine) {
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before ? before : "";
  ::setenv("DISPLAY", ":31999", 1);  // no server answers there
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  xf::Owners owners;
  const bool ok = owners.put({"/tmp/f"});
  const auto took = std::chrono::steady_clock::now() - start;
  if (before)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(log.contains("[clipboard] X11 file clipboard: cannot connect to the X display")) << log.lines().size();
}

}  // namespace
