#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/thread.hpp"
#include "testing/log_capture.hpp"

namespace {

struct TargetCase {
  base::log::Site site;
  const char* target;
};

// Paths as the compiler names them: absolute, or relative to a build folder.
constexpr TargetCase target_cases[] = {
    {base::log::detail::site_of("/work/main/core/host/session.cpp", 1), "tessaline_core::host::session"},
    {base::log::detail::site_of("../core/net/tests/quic_test.cpp", 1), "tessaline_core::net::tests::quic_test"},
    {base::log::detail::site_of("/src/base/runtime.cpp", 1), "tessaline_core::base::runtime"},
    {base::log::detail::site_of("/src/proto/frame.hpp", 1), "tessaline_proto::frame"},
    {base::log::detail::site_of("/src/capture-engine/x11-grab.cpp", 1), "capture_engine::x11_grab"},
    {base::log::detail::site_of("/src/app/settings.cpp", 1), "tessaline_lib::settings"},
    {base::log::detail::site_of("/src/app/main.cpp", 1), "tessaline"},
    {base::log::detail::site_of("/src/tools/rendezvous-lab/lab.cpp", 1), "tools::rendezvous_lab::lab"},
    // A checkout inside a folder named like a top folder: the innermost one counts.
    {base::log::detail::site_of("/home/core/tessaline/app/tray.cpp", 1), "tessaline_lib::tray"},
    {base::log::detail::site_of("loose.cpp", 1), "loose"},
};

TEST(LogTarget, ComponentAndModulePathFromTheSourceFile) {
  for (const auto& c : target_cases) {
    char buf[128];
    EXPECT_EQ(base::log::target(c.site, buf, sizeof buf), c.target) << c.site.file;
  }
}

TEST(LogTarget, ALongTargetIsCutToTheRoomGiven) {
  char buf[8];
  EXPECT_EQ(base::log::target(target_cases[0].site, buf, sizeof buf), "tessalin");
}

TEST(Log, WithoutABackendRecordsGoToTheDefaultLogger) {
  LogCapture logs;
  base::log::info("[test] {} and {}", 1, std::string("two"));
  base::log::trace("[test] traced");
  EXPECT_TRUE(logs.contains("[test] 1 and two"));
  EXPECT_TRUE(logs.contains("[test] traced"));
}

TEST(Log, AThreadKnowsTheNameItWasGiven) {
  std::string seen = "unset", seen_unnamed = "unset";
  { base::Thread t("tl-log-name", [&] { seen = base::log::thread_name(); }); }
  { std::thread t([&] { seen_unnamed = base::log::thread_name(); }); t.join(); }
  EXPECT_EQ(seen, "tl-log-name");
  EXPECT_EQ(seen_unnamed, "");
}

}  // namespace
