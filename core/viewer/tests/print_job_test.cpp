// The viewer's print job on a real transfer table: the host's file arrives through the loop's
// downloads, a fake `lp` first on PATH prints it, and the events tell how it went.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "core/viewer/print_job.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::viewer::Transfers;
using proto::FileMsg;
using proto::ViewerMsg;
namespace event = core::viewer::event;

class PrintJobTest : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    fs::create_directories(dir_ / "bin");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    lp("exit 0");
    rio.blocking = pool.get_executor();
    rio.free_space = [](const fs::path&) { return base::Result<std::optional<std::uint64_t>>(std::uint64_t{1} << 40); };
    downloads.emplace(transfers, dir_ / "in", rio);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ScratchDir::TearDown();
  }
  // A fake lp that records its arguments, then runs `body`.
  void lp(const std::string& body) const {
    const auto file = dir_ / "bin" / "lp";
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "argv").string()
                        << "'\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }

  // Runs the io_context until `p` holds (bounded).
  template <typename P>
  bool run_until(P p) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!p() && std::chrono::steady_clock::now() < end) {
      io.restart();
      if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return p();
  }
  // Starts the job and answers its download request with `content` as "print-1.pdf" (nothing
  // when absent); gives the events once Printed came.
  std::vector<core::viewer::ViewerEvent> print(proto::PrintJob job, std::optional<std::string> content) {
    bool done = false;
    asio::co_spawn(io, core::viewer::print_job(transfers, events, std::move(job), pool.get_executor()),
                   [&](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     done = true;
                   });
    std::optional<std::uint32_t> id;
    EXPECT_TRUE(run_until([&] {
      while (auto m = lanes.second.try_next())
        if (auto* d = m->get_if<ViewerMsg::Download>()) id = d->id;
      return id.has_value();
    }));
    if (content && id) {
      std::vector<std::uint8_t> bytes(content->begin(), content->end());
      feed(FileMsg::Start{*id, "print-1.pdf", bytes.size()});
      if (!bytes.empty()) feed(FileMsg::Chunk{*id, bytes});
      feed(FileMsg::End{*id});
    }
    if (!content) transfers.waiters().clear();  // the session ends mid-download
    EXPECT_TRUE(run_until([&] { return done; }));
    std::vector<core::viewer::ViewerEvent> out;
    while (auto e = events.try_recv())
      if (!std::holds_alternative<event::Transfer>(*e)) out.push_back(std::move(*e));
    return out;
  }
  void feed(FileMsg msg) {
    bool fed = false;
    auto apply = [](core::viewer::Downloads& d, FileMsg m, bool& f) -> base::Task<void> {
      co_await d.handle(std::move(m));
      f = true;
    };
    asio::co_spawn(io, apply(*downloads, std::move(msg), fed), asio::detached);
    EXPECT_TRUE(run_until([&] { return fed; }));
  }

  std::string saved_path_;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<base::TaskGroup> group = std::make_shared<base::TaskGroup>(io.get_executor());
  core::viewer::EventSender events;
  std::pair<core::viewer::Outbox, core::viewer::Inbox> lanes = core::outbox::outbox<ViewerMsg>();
  Transfers transfers{lanes.first, events, core::viewer::SessionTasks(group), pool.get_executor()};
  core::files::ReceiverIo rio;
  std::optional<core::viewer::Downloads> downloads;  // in the scratch folder, made in SetUp
};

const std::string kPdf = "%PDF-1.4\n%%EOF\n";

TEST_F(PrintJobTest, PrintsTheDownloadedPdfAndDeletesIt) {
  auto evs = print({"C:\\spool\\print-1.pdf", "Report", kPdf.size()}, kPdf);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<event::Printing>(evs[0]).name, "Report");
  EXPECT_EQ(std::get<event::Printed>(evs[1]).name, "Report");
  EXPECT_EQ(std::get<event::Printed>(evs[1]).error, std::nullopt);
  EXPECT_EQ(read(dir_ / "argv"), "-t\nReport\n-o\nfit-to-page\n-o\npage-ranges=1-200\n--\n" +
                                     (dir_ / "in" / "print-1.pdf").string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "in" / "print-1.pdf"));
}

TEST_F(PrintJobTest, Outcomes) {
  struct Row {
    const char* what;
    std::string lp_body;
    std::optional<std::string> content;  // none: the session ends before the file comes
    std::string error;
    bool file_stays;
    bool lp_ran;
  };
  for (const auto& row : std::initializer_list<Row>{
           {"not a PDF", "exit 0", std::string("abc"), "not_pdf", false, false},
           {"empty", "exit 0", std::string(), "not_pdf", false, false},
           {"printer fails", "echo '  lp: printer on fire  ' >&2; exit 1", kPdf, "lp: printer on fire", true, true},
           {"session ends", "exit 0", std::nullopt, "closed", false, false},
       }) {
    lp(row.lp_body);
    fs::remove(dir_ / "argv");
    fs::remove(dir_ / "in" / "print-1.pdf");
    auto evs = print({"print-1.pdf", "Doc", 3}, row.content);
    ASSERT_EQ(evs.size(), 2u) << row.what;
    EXPECT_EQ(std::get<event::Printed>(evs[1]).error, std::optional(row.error)) << row.what;
    EXPECT_EQ(fs::exists(dir_ / "in" / "print-1.pdf"), row.file_stays) << row.what;
    EXPECT_EQ(fs::exists(dir_ / "argv"), row.lp_ran) << row.what;
  }
}

TEST(PrintName, FirstTwoHundredCharactersNotBytes) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "é";
  const auto shown = core::viewer::print_name(name);
  EXPECT_EQ(shown.size(), 400u);
  EXPECT_EQ(shown, name.substr(0, 400));
  EXPECT_EQ(core::viewer::print_name("short"), "short");
}

}  // namespace
