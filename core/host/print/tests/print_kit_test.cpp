// The session's chat, notice, ticket and printing rows end to end: a scripted viewer on loopback
// QUIC talks to a real session whose kit has these rows; the host's state runs on a virtual
// clock. Printing runs against a spool folder in a scratch folder.
#include "core/host/print/print_kit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/runtime.hpp"
#include "core/host/handle.hpp"
#include "core/host/session/session.hpp"
#include "core/host/tests/session_rig.hpp"
#include "proto/hex.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/watched_clock.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::HostMsg;
using proto::ViewerMsg;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHostId = 700'000'031;
constexpr std::uint64_t kViewerId = 900'000'032;

using host_test::until;

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

// One host session and its scripted viewer on loopback, the host's state on a virtual clock.
struct Bench : host_test::SessionRig {
  explicit Bench(bool print_available = false, core::host::PrintParts parts = {}) : SessionRig(kHostId, kViewerId) {
    kit.macs = [] { return std::vector<core::wol::Mac>{}; };
    kit.print_available = [print_available] { return print_available; };
    kit.parts = {core::host::notices_part(), core::host::print_part(kit.print_available, std::move(parts))};
  }

  void run(std::function<base::Task<void>(Bench&)> scenario) {
    run_scenario([&] { return scenario(*this); });
  }

  // Hands the viewer to the session (with a ticket that runs out at `ticket_expiry`, if given);
  // skips the opening messages up to HostVersion (and ClipboardFiles with control).
  base::Task<void> accept(proto::Permissions perms, std::optional<std::uint64_t> ticket_expiry = std::nullopt) {
    const Fill fill = [&](core::host::Admitted& a) {
      a.ticket = ticket_expiry.has_value();
      a.ticket_expiry = ticket_expiry;
    };
    co_await hand_over(perms, &fill);
    co_await skip_opening(perms);
  }

  // A Chat line sent after everything before it, whose event marks that those were carried out.
  base::Task<void> mark(std::string_view text) {
    const ViewerMsg::Chat line{std::string(text)};
    co_await send(line);
  }
  // The chat and notice events up to the chat line `text` (included), or up to the session's
  // end (SessionEnded included) when it ends first.
  base::Task<std::vector<HostEvent>> events_to_mark(std::string_view text) {
    std::vector<HostEvent> out;
    for (;;) {
      auto e = co_await events.recv();
      if (!e) co_return out;
      if (!e->is<HostEvent::Chat>() && !e->is<HostEvent::ViewerRecording>() && !e->is<HostEvent::ViewerAi>() &&
          !e->is<HostEvent::SessionEnded>())
        continue;
      out.push_back(std::move(*e));
      if (out.back().is<HostEvent::SessionEnded>()) co_return out;
      if (auto* c = out.back().get_if<HostEvent::Chat>(); c && c->text == text) co_return out;
    }
  }
  base::Task<void> bye() {
    co_await send(ViewerMsg::Bye{});
    co_await finished();
  }
};

std::string describe(const HostEvent& e) {
  if (auto* c = e.get_if<HostEvent::Chat>()) return "chat " + c->text;
  if (auto* r = e.get_if<HostEvent::ViewerRecording>()) return fmt::format("recording {}", r->on);
  if (auto* a = e.get_if<HostEvent::ViewerAi>()) return fmt::format("ai {}", a->on);
  return "other";
}

const HostEvent::SessionEnded* ended(const std::vector<HostEvent>& events) {
  for (const auto& e : events)
    if (auto* s = e.get_if<HostEvent::SessionEnded>()) return s;
  return nullptr;
}

TEST(ChatRows, ViewerLinesAndNoticesReachTheApplication) {
  LogCapture logs;
  Bench b;
  std::vector<HostEvent> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept({});
    co_await b.mark(" \t\n ");
    const std::string long_line(2500, 'x');
    co_await b.mark(long_line);
    co_await b.mark("  hi there  ");
    co_await b.send(ViewerMsg::Recording{true});
    co_await b.send(ViewerMsg::AiAnalysis{false});
    // Ignored rows: nothing comes of them, and the session goes on.
    co_await b.send(ViewerMsg::CtrlAltDel{});
    const ViewerMsg::Reserved20 reserved{"x"};
    co_await b.send(reserved);
    co_await b.send(ViewerMsg::Waiting{});
    co_await b.mark("end");
    got = co_await b.events_to_mark("end");
    co_await b.bye();
  });
  std::vector<std::string> texts;
  for (const auto& e : got) texts.push_back(describe(e));
  EXPECT_EQ(texts, (std::vector<std::string>{"chat " + std::string(2000, 'x'), "chat hi there", "recording true",
                                             "ai false", "chat end"}));
}

// The local user's lines reach the viewer in order. The handle cleans them (a line of white
// space never leaves it); the forwarder passes on whatever its channel holds, an empty line too.
TEST(ChatRows, HostLinesReachTheViewerInOrderEmptyOnesToo) {
  LogCapture logs;
  Bench b;
  core::host::HostHandle handle(b.shared, base::Watch<bool>(false));
  std::vector<std::string> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept({});
    handle.send_chat("one");
    handle.send_chat(" \t ");
    {
      auto slot = b.shared->chat.lock();
      EXPECT_TRUE(*slot && (*slot)->lines.try_send(""));
    }
    handle.send_chat("  three ");
    while (got.size() < 3) {
      auto m = co_await b.next();
      if (auto* c = m.get_if<HostMsg::Chat>()) got.push_back(c->text);
    }
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
}

// An analysis starts the text-focus watcher without control; WatchTextFocus needs control.
TEST(ChatRows, AnAnalysisStartsTheTextFocusWatcherWithoutControl) {
  LogCapture logs;
  Bench b;
  const int before = threads_named("text-focus");
  int after_watch = -1, after_ai = -1, after_second = -1;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept({});
    co_await b.send(ViewerMsg::WatchTextFocus{});
    co_await b.mark("watched");
    (void)co_await b.events_to_mark("watched");
    after_watch = threads_named("text-focus");
    co_await b.send(ViewerMsg::AiAnalysis{true});
    co_await until([&] { return threads_named("text-focus") > before; });
    after_ai = threads_named("text-focus");
    co_await b.send(ViewerMsg::AiAnalysis{true});
    co_await b.send(ViewerMsg::AiAnalysis{false});
    co_await b.mark("again");
    (void)co_await b.events_to_mark("again");
    after_second = threads_named("text-focus");
    co_await b.bye();
  });
  EXPECT_EQ(after_watch, before);
  EXPECT_EQ(after_ai, before + 1);
  EXPECT_EQ(after_second, before + 1);  // one watcher, kept when the analysis stops
  EXPECT_TRUE(tl_test::eventually([&] { return threads_named("text-focus") == before; }));
}


// A ticket of `org` for the test's host and viewer, issued at `now`, running out at `expires`.
proto::AccessTicket ticket_for(const proto::SigningKey& org_key, std::uint64_t org, const Bench& b,
                               std::uint64_t now, std::uint64_t expires) {
  proto::AccessTicket t;
  t.version = 1;
  t.org = org;
  t.host_peer = kHostId;
  t.viewer_key = proto::hex(b.viewer_key.public_key());
  t.perms = proto::AccessPerms{};
  t.issued = now;
  t.expires = expires;
  t.signature = proto::hex(org_key.sign(t.signed_bytes()));
  return t;
}

// A ticket session runs out at its first expiry unless a renewal checks out; a good renewal
// moves the deadline to the new ticket's expiry (no further), a refused one only logs, and a
// session admitted by password ignores tickets.
TEST(TicketRow, ARenewalMovesTheDeadlineARefusalOnlyLogsAndAPasswordSessionIgnoresIt) {
  constexpr std::uint64_t kOrg = 77;
  struct Row {
    const char* what;
    bool ticket_session;
    bool good_renewal;
    bool past_first_expiry;  // the session is still there after its first expiry
    const char* reason;
    bool warned;
  };
  const Row rows[] = {
      {"password session", false, true, true, "viewer_left", false},
      {"renewing ticket", true, true, true, "access_revoked", false},
      {"refused ticket", true, false, false, "access_revoked", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture logs;
    Bench b;
    const auto org_key = proto::SigningKey::generate();
    const auto other_key = proto::SigningKey::generate();
    *b.shared->access_policy.lock() = proto::AccessPolicy{org_key.public_key(), kOrg};
    *b.shared->id.lock() = kHostId;
    const auto now = core::host::unix_now(b.clock);
    // The renewal lives as long as a ticket may: it runs out 60 s after the first expiry.
    const auto renewed_expiry = now + proto::ticket_max_lifetime_s;
    std::vector<HostEvent> before, events;
    b.run([&](Bench&) -> base::Task<void> {
      std::optional<std::uint64_t> expiry;
      if (row.ticket_session) expiry = now + 60;
      co_await b.accept({}, expiry);
      const ViewerMsg::AccessTicket renewal{
          ticket_for(row.good_renewal ? org_key : other_key, kOrg, b, now, renewed_expiry)};
      co_await b.send(renewal);
      co_await b.mark("renewed");
      (void)co_await b.events_to_mark("renewed");
      if (row.ticket_session) co_await until([&] { return b.clock.sleepers() > 0; });
      b.clock.advance(61s);  // past the first expiry
      if (row.past_first_expiry) {
        co_await b.mark("still here");
        before = co_await b.events_to_mark("still here");
        if (ended(before)) {  // it ended after all: nothing more to do
          co_await b.finished();
          co_return;
        }
        if (row.ticket_session) {
          co_await until([&] { return b.clock.sleepers() > 0; });
          b.clock.advance(60s);  // past the renewed expiry
        } else {
          co_await b.send(ViewerMsg::Bye{});
        }
      }
      events = co_await b.events_to_end();
      co_await b.finished();
    });
    if (row.past_first_expiry) {
      ASSERT_FALSE(before.empty());
      ASSERT_EQ(describe(before.back()), "chat still here");
    }
    ASSERT_TRUE(ended(events));
    EXPECT_EQ(ended(events)->reason, row.reason);
    EXPECT_EQ(logs.contains("[host] a ticket that does not renew the session"), row.warned);
  }
}

// A finished document as the print driver leaves it.
void write_job(const fs::path& folder, const std::string& body) {
  std::ofstream(folder / core::print::kDriverFile, std::ios::binary) << "%PDF-1.4\n" << body << "\n%%EOF\n";
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PrintingRow : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    tl_test::ScratchDir::SetUp();
    spool = dir_ / "spool";
    fs::create_directories(spool);
  }
  core::host::PrintParts parts() {
    core::host::PrintParts p;
    p.spool = [folder = spool] { return folder; };
    return p;
  }
  fs::path spool;
};

// Here the host cannot print: the row starts nothing, however often it is asked, and the
// session's end leaves the spool alone.
TEST_F(PrintingRow, WithoutAPrinterNothingStartsAndTheSpoolIsLeftAlone) {
  LogCapture logs;
  Bench b(false, parts());
  write_job(spool, "a stale job");
  std::ofstream(spool / "print-1.pdf") << "%PDF-taken";
  std::vector<std::string> kinds;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.download = true});
    co_await b.send(ViewerMsg::Printing{false});
    co_await b.send(ViewerMsg::Printing{true});
    co_await b.send(ViewerMsg::Printing{true});
    co_await b.mark("asked");
    (void)co_await b.events_to_mark("asked");
    co_await b.bye();
  });
  EXPECT_EQ(names_in(spool), (std::vector<std::string>{"job.pdf", "print-1.pdf"}));
}

// Advances the virtual clock by the spool's poll every few real milliseconds, for ever.
base::Task<void> tick_spool(base::VirtualClock& clock) {
  for (;;) {
    clock.advance(core::print::kSpoolPoll);
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Where the host can print: each Printing(true) replaces the running pair, so every finished
// job is offered once; the taken jobs go when the session ends.
TEST_F(PrintingRow, EachSwitchReplacesTheRunningPairAndTheSessionEndRemovesTakenJobs) {
  using namespace asio::experimental::awaitable_operators;
  LogCapture logs;
  Bench b(true, parts());
  write_job(spool, "a stale job");  // cleared when the watcher starts
  std::vector<proto::PrintJob> offered;
  std::vector<std::string> after_first;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.download = true});
    co_await b.send(ViewerMsg::Printing{true});
    co_await until([&] { return !fs::exists(spool / "job.pdf"); });
    write_job(spool, "first");
    auto first = co_await (b.next() || tick_spool(b.clock));
    offered.push_back(std::get<0>(first).get_if<HostMsg::PrintJob>() ? std::get<0>(first).get_if<HostMsg::PrintJob>()->job
                                                                    : proto::PrintJob{});
    after_first = names_in(spool);
    co_await b.send(ViewerMsg::Printing{true});
    co_await until([&] { return names_in(spool).empty(); });  // the new watcher clears the taken job
    write_job(spool, "second document");
    auto second = co_await (b.next() || tick_spool(b.clock));
    offered.push_back(std::get<0>(second).get_if<HostMsg::PrintJob>() ? std::get<0>(second).get_if<HostMsg::PrintJob>()->job
                                                                     : proto::PrintJob{});
    co_await b.bye();
  });
  ASSERT_EQ(offered.size(), 2u);
  ASSERT_EQ(after_first.size(), 1u);
  EXPECT_EQ(offered[0].path, (spool / after_first[0]).string());
  EXPECT_EQ(offered[0].name, "Document");
  EXPECT_EQ(offered[0].size, std::string("%PDF-1.4\nfirst\n%%EOF\n").size());
  EXPECT_EQ(offered[1].size, std::string("%PDF-1.4\nsecond document\n%%EOF\n").size());
  EXPECT_TRUE(logs.contains(fmt::format("[host] print job {} bytes", offered[1].size)));
  EXPECT_TRUE(tl_test::eventually([&] { return names_in(spool).empty(); }));
}

TEST_F(PrintingRow, WithoutTheDownloadRightNothingStarts) {
  LogCapture logs;
  Bench b(true, parts());
  write_job(spool, "stays");
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept({});
    co_await b.send(ViewerMsg::Printing{true});
    co_await b.mark("asked");
    (void)co_await b.events_to_mark("asked");
    co_await b.bye();
  });
  EXPECT_EQ(names_in(spool), (std::vector<std::string>{"job.pdf"}));
}

// A job whose file is gone before the forwarder looks is offered with size 0; a path that is
// not UTF-8 arrives with replacement characters.
TEST(PrintJobForwarder, AVanishedFileHasSizeZeroAndPathsArriveAsUtf8) {
  asio::io_context io;
  auto [out, inbox] = core::outbox::outbox<HostMsg>();
  base::Channel<core::print::SpoolJob> jobs(core::print::kJobQueue);
  EXPECT_TRUE(jobs.try_send({fs::path("/nowhere/print-1.pdf"), "Document"}));
  EXPECT_TRUE(jobs.try_send({fs::path(std::string("/nowhere/print-\xff.pdf")), "Document"}));
  jobs.close();
  bool done = false;
  asio::co_spawn(io, core::host::forward_print_jobs(jobs, out.lane(core::outbox::Lane::Control)),
                 [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   done = true;
                 });
  io.run();
  EXPECT_TRUE(done);
  std::vector<proto::PrintJob> got;
  while (auto m = inbox.try_next())
    if (auto* j = m->get_if<HostMsg::PrintJob>()) got.push_back(j->job);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/nowhere/print-1.pdf");
  EXPECT_EQ(got[0].size, 0u);
  EXPECT_EQ(got[1].path, "/nowhere/print-\xEF\xBF\xBD.pdf");
}

}  // namespace
