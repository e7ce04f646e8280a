// The session's print offers against the scripted host: the loop's filter and consent gate, the
// handle's printing switch and answer, and the download and print of an accepted job (a fake
// `lp` first on PATH; downloads under HOME in a scratch folder).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testing/far_side_host.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace viewer_test;
using core::viewer::ViewerEvent;
using proto::FileMsg;
namespace event = core::viewer::event;
namespace fs = std::filesystem;

const std::string kPdf = "%PDF-1.4\nhello\n%%EOF\n";

// The host's side: sends what the test queues, and answers every download with the content
// queued for it ("print-1.pdf"), one at a time.
struct Host {
  base::Channel<HostMsg> say;
  base::Channel<std::string> contents;

  base::Task<void> speak(HostEnd& e) {
    for (;;) {
      auto m = co_await say.recv();
      if (!m) co_return;
      (void)co_await e.send(std::move(*m));
    }
  }
  base::Task<void> listen(HostEnd& e) {
    for (;;) {
      auto m = co_await e.next();
      if (!m) co_return;
      auto* d = m->get_if<ViewerMsg::Download>();
      if (!d) continue;
      const auto id = d->id;
      auto content = co_await contents.recv();
      if (!content) co_return;
      const std::vector<std::uint8_t> bytes(content->begin(), content->end());
      HostMsg start{HostMsg::File{FileMsg::Start{id, "print-1.pdf", bytes.size()}}};
      (void)co_await e.send(std::move(start));
      HostMsg chunk{HostMsg::File{FileMsg::Chunk{id, bytes}}};
      (void)co_await e.send(std::move(chunk));
      HostMsg end{HostMsg::File{FileMsg::End{id}}};
      (void)co_await e.send(std::move(end));
    }
  }
};

class PrintSession : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    for (const char* name : {"PATH", "HOME", "XDG_DOWNLOAD_DIR", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_[0].second.value_or("/usr/bin:/bin")).c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
    ::unsetenv("XDG_DOWNLOAD_DIR");
    const auto lp = dir_ / "bin" / "lp";
    std::ofstream(lp) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << (dir_ / "argv").string()
                      << "'\nexit 0\n";
    fs::permissions(lp, fs::perms::owner_all);

    h.emplace(HostOptions{.password = "pw"});
    h->serve([host = host](HostEnd& e) -> base::Task<void> {
      using namespace asio::experimental::awaitable_operators;
      HostMsg accepted{HostMsg::Accepted{}};
      (void)co_await e.send(std::move(accepted));
      co_await (host->speak(e) && host->listen(e));
    });
    auto o = h->options();
    o.password = "pw";
    auto f = h->connect(events, std::move(o));
    auto r = ScriptedHost::outcome(f);
    ASSERT_TRUE(r && *r);
    handle.emplace(std::move(**r));
  }
  void TearDown() override {
    if (handle) h->close(*handle);
    handle.reset();
    host->say.close();
    host->contents.close();
    h.reset();
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    ScratchDir::TearDown();
  }

  void offer(std::string path, std::string name, std::uint64_t size = 100) {
    EXPECT_TRUE(host->say.try_send(HostMsg{HostMsg::PrintJob{proto::PrintJob{std::move(path), std::move(name), size}}}));
  }
  // The print events that came before the host's chat line `mark`, which is sent now.
  std::vector<std::string> print_events_until(const std::string& mark) {
    EXPECT_TRUE(host->say.try_send(HostMsg{HostMsg::Chat{mark}}));
    std::vector<std::string> out;
    eventually([&] {
      while (auto e = events.try_recv()) {
        if (auto* a = std::get_if<event::PrintAsk>(&*e)) out.push_back("ask " + a->name);
        if (auto* p = std::get_if<event::Printing>(&*e)) out.push_back("printing " + p->name);
        if (auto* p = std::get_if<event::Printed>(&*e)) out.push_back("printed " + p->name + " " + p->error.value_or("ok"));
        if (auto* c = std::get_if<event::Chat>(&*e); c && c->text == mark) return true;
      }
      return false;
    });
    return out;
  }
  // The print events until Printed (included).
  std::vector<std::string> print_events_until_printed() {
    std::vector<std::string> out;
    eventually([&] {
      while (auto e = events.try_recv()) {
        if (auto* p = std::get_if<event::Printing>(&*e)) out.push_back("printing " + p->name);
        if (auto* p = std::get_if<event::Printed>(&*e)) {
          out.push_back("printed " + p->name + " " + p->error.value_or("ok"));
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // What the host got of `Kind`.
  template <typename Kind>
  std::vector<Kind> host_got() {
    std::vector<Kind> out;
    for (const auto& m : h->end->received())
      if (auto* k = m.get_if<Kind>()) out.push_back(*k);
    return out;
  }
  std::vector<std::string> downloaded() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "home", ec))
      if (e.is_regular_file() && e.path().filename().string().starts_with("print-"))
        out.push_back(e.path().filename().string());
    return out;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::optional<ScriptedHost> h;
  core::viewer::EventSender events;
  std::optional<core::viewer::ViewerHandle> handle;
};

TEST_F(PrintSession, OffersAreFilteredAskedOnceAndPrinted) {
  LogCapture logs;
  // Printing off: the job is dropped without a word.
  offer("/spool/print-1.pdf", "Document");
  EXPECT_EQ(print_events_until("off"), std::vector<std::string>{});

  handle->set_printing(true);
  ASSERT_TRUE(eventually([&] { return host_got<ViewerMsg::Printing>().size() == 1; }));
  EXPECT_TRUE(host_got<ViewerMsg::Printing>()[0].on);

  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "é";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  offer("/spool/Print-1.pdf", "wrong name");    // not acceptable: dropped
  offer("/spool/print-1.pdf", "empty", 0);       // not acceptable: dropped
  offer("/spool/print-1.pdf", long_name);        // asked
  offer("/spool/print-2.pdf", "second");         // another waits: busy
  EXPECT_EQ(print_events_until("asked"), (std::vector<std::string>{"ask " + cut, "printed second busy"}));

  // Yes: the waiting job downloads and prints, and leaves nothing behind.
  EXPECT_TRUE(host->contents.try_send(kPdf));
  handle->answer_print(true);
  EXPECT_EQ(print_events_until_printed(), (std::vector<std::string>{"printing " + cut, "printed " + cut + " ok"}));
  EXPECT_EQ(host_got<ViewerMsg::Download>().size(), 1u);
  EXPECT_EQ(host_got<ViewerMsg::Download>()[0].path, "/spool/print-1.pdf");
  EXPECT_TRUE(eventually([&] { return downloaded().empty(); }));
  std::ifstream argv(dir_ / "argv");
  std::string first_line;
  std::getline(argv, first_line);
  EXPECT_EQ(first_line, "-t");

  // No job waits: a second answer does nothing.
  handle->answer_print(true);
  // After the yes, a job prints without asking; a 3-byte file is no PDF and is deleted.
  EXPECT_TRUE(host->contents.try_send("abc"));
  offer("/spool/print-3.pdf", "tiny");
  EXPECT_EQ(print_events_until_printed(), (std::vector<std::string>{"printing tiny", "printed tiny not_pdf"}));
  EXPECT_EQ(host_got<ViewerMsg::Download>().size(), 2u);
  EXPECT_TRUE(eventually([&] { return downloaded().empty(); }));
}

TEST_F(PrintSession, TurningPrintingOffDropsTheWaitingJob) {
  LogCapture logs;
  handle->set_printing(true);
  offer("/spool/print-1.pdf", "Document");
  EXPECT_EQ(print_events_until("asked"), (std::vector<std::string>{"ask Document"}));
  handle->set_printing(false);
  handle->answer_print(true);  // nothing waits any more
  offer("/spool/print-2.pdf", "later");  // printing is off: dropped
  EXPECT_EQ(print_events_until("after"), std::vector<std::string>{});
  ASSERT_TRUE(eventually([&] { return host_got<ViewerMsg::Printing>().size() == 2; }));
  EXPECT_FALSE(host_got<ViewerMsg::Printing>()[1].on);
  EXPECT_TRUE(host_got<ViewerMsg::Download>().empty());
}

}  // namespace
