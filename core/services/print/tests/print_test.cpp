#include "core/services/print/print.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "testing/scratch_dir.hpp"
#include "testing/watched_clock.hpp"

namespace core::print {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Spool : public tl_test::ScratchDir {
protected:
  fs::path job() const { return dir_ / "job.pdf"; }
  void write_job(const std::string& bytes) const { std::ofstream(job(), std::ios::binary) << bytes; }
  base::VirtualClock clock{base::Clock::Wall(std::chrono::milliseconds(1'700'000'000'123))};
};

const std::string kFinished = "%PDF-1.7\nbody\n%%EOF\n";

TEST_F(Spool, DriverFilesThatAreNotFinishedJobs) {
  struct Row {
    const char* what;
    std::string bytes;
    bool stays;
  };
  const std::string long_body(2000, 'x');
  for (const auto& row : std::initializer_list<Row>{
           {"empty", "", true},
           {"still being written", "%PDF-1.7\n" + long_body, true},
           {"end mark before the last 1024 bytes", "%PDF-1.7\n%%EOF\n" + long_body, true},
           {"not a PDF", "hello %%EOF", false},
           {"shorter than the magic", "%PD", false},
       }) {
    write_job(row.bytes);
    auto taken = take_finished(dir_, clock);
    ASSERT_TRUE(taken) << row.what;
    EXPECT_FALSE(*taken) << row.what;
    EXPECT_EQ(fs::exists(job()), row.stays) << row.what;
    fs::remove(job());
  }
}

TEST_F(Spool, OversizedJobIsDeletedUnread) {
  fs::resize_file((std::ofstream(job()), job()), kLargestJob + 1);
  auto taken = take_finished(dir_, clock);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_FALSE(fs::exists(job()));
}

TEST_F(Spool, FinishedJobsAreTakenUnderUniqueNames) {
  write_job(kFinished);
  auto first = take_finished(dir_, clock);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->filename(), "print-1700000000123.pdf");
  EXPECT_EQ(read(**first), kFinished);
  EXPECT_FALSE(fs::exists(job()));

  write_job(kFinished);  // the same millisecond
  auto second = take_finished(dir_, clock);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->filename(), "print-1700000000123 (2).pdf");
}

TEST_F(Spool, RemoveTakenLeavesOtherFiles) {
  for (const char* name : {"print-1.pdf", "print-2 (2).pdf", "print-.pdf", "Print-3.pdf", "print-4.PDF", "job.pdf", "notes.txt"})
    std::ofstream(dir_ / name) << "x";
  remove_taken(dir_);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Print-3.pdf", "print-4.PDF", "job.pdf", "notes.txt"}));
  remove_taken(dir_ / "missing");  // nothing to do
}

TEST_F(Spool, WatcherClearsTheSpoolThenOffersEachFinishedJob) {
  std::ofstream(dir_ / "print-5.pdf") << "old";
  write_job(kFinished);  // stale: written before the watcher started
  tl_test::WatchedClock watched(clock);
  asio::io_context io;
  asio::thread_pool pool(1);
  base::Channel<SpoolJob> jobs(kJobQueue);
  bool ended = false;
  asio::co_spawn(io, watch_in(dir_, jobs, watched, &pool), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ended = true;
  });
  // Runs the watcher until it has asked for its next sleep (or ended).
  const auto poll = [&] {
    const auto mark = watched.sleeps();
    for (int i = 0; i < 5000 && watched.sleeps() == mark && !ended; ++i) {
      io.restart();
      io.run_for(1ms);
    }
    ASSERT_TRUE(watched.sleeps() > mark || ended);
  };
  const auto tick = [&] {
    clock.advance(kSpoolPoll);
    poll();
  };
  poll();
  EXPECT_FALSE(fs::exists(dir_ / "print-5.pdf"));
  EXPECT_FALSE(fs::exists(job()));

  write_job("%PDF-1.7\nhalf");
  tick();
  EXPECT_FALSE(jobs.try_recv());
  EXPECT_TRUE(fs::exists(job()));

  write_job(kFinished);
  tick();
  auto offered = jobs.try_recv();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->second, "Document");
  EXPECT_EQ(offered->first.parent_path(), dir_);
  EXPECT_TRUE(fs::exists(offered->first));

  jobs.close();  // the session is gone: the watcher ends at its next job
  write_job(kFinished);
  tick();
  EXPECT_TRUE(ended);
}

TEST(PrintSpool, FolderFollowsProgramData) {
  const char* before = std::getenv("ProgramData");
  const std::string saved = before ? before : "";
  ::setenv("ProgramData", "/srv/data", 1);
  EXPECT_EQ(spool_dir(), fs::path("/srv/data/Tessaline/PrintSpool"));
  ::unsetenv("ProgramData");
  EXPECT_EQ(spool_dir(), fs::path("C:\\ProgramData/Tessaline/PrintSpool"));
  if (before) ::setenv("ProgramData", saved.c_str(), 1);
  EXPECT_FALSE(available());
}

TEST(PrintJobs, AcceptableNamesAndSizes) {
  struct Row {
    const char* path;
    std::uint64_t size;
    bool ok;
  };
  for (const auto& row : std::initializer_list<Row>{
           {"C:\\spool\\print-1.pdf", 1, true},
           {"/var/spool/print-1700000000123 (2).pdf", kLargestJob, true},
           {"Print-1.pdf", 10, false},
           {"print-1.PDF", 10, false},
           {"print-1.pdf", 0, false},
           {"print-1.pdf", kLargestJob + 1, false},
           {"print-1.pdf/other.pdf", 10, false},
       })
    EXPECT_EQ(acceptable(proto::PrintJob{row.path, "doc", row.size}), row.ok) << row.path;
}

TEST(PrintJobs, GateAsksOnceThenPrintsUntilTwentyJobs) {
  PrintGate gate;
  const proto::PrintJob a{"print-1.pdf", "a", 10}, b{"print-2.pdf", "b", 10};
  EXPECT_EQ(gate.offer(a).kind, PrintOffer::Kind::Ask);
  auto busy = gate.offer(b);
  EXPECT_EQ(busy.kind, PrintOffer::Kind::Refused);
  EXPECT_EQ(busy.reason, "busy");
  EXPECT_EQ(busy.job.name, "b");
  auto yes = gate.answer(true);
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->name, "a");
  EXPECT_FALSE(gate.pending);
  for (int i = 2; i <= 20; ++i) EXPECT_EQ(gate.offer(b).kind, PrintOffer::Kind::Print) << i;
  auto last = gate.offer(b);
  EXPECT_EQ(last.kind, PrintOffer::Kind::Refused);
  EXPECT_EQ(last.reason, "too_many");
  EXPECT_EQ(gate.started, 20u);

  PrintGate declined;
  (void)declined.offer(a);
  EXPECT_FALSE(declined.answer(false));
  EXPECT_FALSE(declined.approved);
  EXPECT_EQ(declined.offer(b).kind, PrintOffer::Kind::Ask);  // asked again
}

// A fake `lp` first on PATH that records its arguments and answers as told.
class FakeLp : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_.c_str(), 1);
    ScratchDir::TearDown();
  }
  void fake(const std::string& body) const {
    const auto lp = dir_ / "lp";
    std::ofstream(lp) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "argv").string()
                      << "'\n" << body << "\n";
    fs::permissions(lp, fs::perms::owner_all);
  }
  std::string saved_;
};

TEST_F(FakeLp, ArgumentsAreExactlyTheseInOrder) {
  fake("exit 0");
  ASSERT_TRUE(print_pdf(dir_ / "my doc.pdf", "Quarterly -report"));
  EXPECT_EQ(read(dir_ / "argv"), "-t\nQuarterly -report\n-o\nfit-to-page\n-o\npage-ranges=1-200\n--\n" +
                                     (dir_ / "my doc.pdf").string() + "\n");
}

TEST_F(FakeLp, FailuresCarryTheFirstErrorLine) {
  struct Row {
    const char* body;
    const char* error;
  };
  for (const auto& row : std::initializer_list<Row>{
           {"printf '  lp: no default destination \\nsecond line\\n' >&2; exit 1", "lp: no default destination"},
           {"exit 1", "lp failed"},
           {"echo 'on stdout only'; exit 2", "lp failed"},
       }) {
    fake(row.body);
    auto r = print_pdf(dir_ / "a.pdf", "a");
    ASSERT_FALSE(r) << row.body;
    EXPECT_EQ(r.error().message(), row.error);
  }
}

TEST_F(FakeLp, MissingLpIsAnError) {
  ::setenv("PATH", dir_.string().c_str(), 1);  // an empty folder
  auto r = print_pdf(dir_ / "a.pdf", "a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("lp"), std::string::npos);
}

}  // namespace
}  // namespace core::print
