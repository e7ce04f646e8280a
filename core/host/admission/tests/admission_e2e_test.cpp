// Admission end to end: host::start on rendezvous-lab (127.0.0.1), viewers that come the real
// way (route::viewer::open_direct, the handshake, the sealed session stream over loopback
// QUIC), and the host's waits on a virtual clock that the test moves.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "testing/far_side_viewer.hpp"
#include "core/trust/grants.hpp"
#include "core/trust/pins.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace viewer_test;
using core::host::HostEvent;
using proto::secure::AuthError;
namespace fs = std::filesystem;

constexpr proto::Permissions kAll{true, true, true, true, true, true};

// A viewer the test steers while the host decides: it sends what the test queues (a message, or
// the end of its stream) and keeps every message the host sends, until Accepted or Rejected.
struct Talker {
  base::Channel<std::optional<ViewerMsg>> say;  // none: finish the stream
  mutable std::mutex m;
  std::vector<HostMsg> got;
  std::string error;
  bool done = false;

  void send(ViewerMsg msg) { say.try_send(std::move(msg)); }
  void chat(std::string text) { send(ViewerMsg{ViewerMsg::Chat{std::move(text)}}); }
  void finish() { say.try_send(std::nullopt); }

  [[nodiscard]] std::vector<std::string> chats() const {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (const auto& g : got)
      if (auto* c = g.get_if<HostMsg::Chat>()) out.push_back(c->text);
    return out;
  }
  [[nodiscard]] std::vector<HostMsg> messages() const {
    std::lock_guard l(m);
    return got;
  }
  [[nodiscard]] bool finished() const {
    std::lock_guard l(m);
    return done;
  }
};

base::Task<void> speak(std::shared_ptr<core::quic::Stream> stream, proto::secure::SecureSender sender,
                       std::shared_ptr<Talker> t, base::Oneshot<char>::Sender over) {
  for (;;) {
    auto next = co_await t->say.recv();
    if (!next) break;
    if (!*next) {
      (void)stream->finish();
      continue;
    }
    (void)co_await send_sealed(*stream, sender, **next);
  }
  over.send('x');
}

base::Task<void> talk(std::string server, std::uint64_t host_id, proto::SigningKey key, std::shared_ptr<Talker> t) {
  auto note = [&](std::string e) {
    std::lock_guard l(t->m);
    t->error = std::move(e);
    t->done = true;
  };
  core::route::diag::ConnectTrace trace;
  auto opened = co_await core::route::viewer::open_direct(server, host_id, key, trace, std::nullopt, real_timings());
  if (!opened) {
    note("route: " + opened.error().message());
    co_return;
  }
  auto path = std::move(*opened);
  auto accepted = co_await path.connection.accept_bi();
  if (!accepted) {
    note("stream: " + accepted.error().message());
    co_return;
  }
  auto stream = std::make_shared<core::quic::Stream>(std::move(*accepted));
  core::host::QuicFrames io(*stream);
  proto::secure::ViewerParams params{&key, path.peer_key, host_id, "talker", std::nullopt, false};
  auto channel = co_await proto::secure::viewer_handshake(io, std::move(params), proto::RandomSource(proto::os_random));
  if (!channel) {
    note("handshake: " + channel.error().message());
    co_return;
  }
  auto over = base::Oneshot<char>::make();
  base::spawn_logged(co_await asio::this_coro::executor,
                     speak(stream, std::move(channel->sender), t, std::move(over.first)), "talker");
  std::string error;
  for (;;) {
    auto frame = co_await io.read(proto::secure::stream_limit);
    if (!frame) {
      error = frame.error().message();
      break;
    }
    auto plain = channel->receiver.open(*frame);
    if (!plain) {
      error = plain.error().message();
      break;
    }
    auto m = HostMsg::decode(*plain);
    if (!m) continue;
    const bool last = m->is<HostMsg::Accepted>() || m->is<HostMsg::Rejected>();
    {
      std::lock_guard l(t->m);
      t->got.push_back(std::move(*m));
    }
    if (last) break;
  }
  t->say.close();
  (void)co_await over.second.recv();
  path.connection.close();
  note(error);
}

// What a host with its lab helps a test do beyond the harness.
struct Lab : HostLab {
  using HostLab::HostLab;

  std::shared_ptr<Talker> start_talker(const proto::SigningKey& viewer) {
    auto t = std::make_shared<Talker>();
    asio::co_spawn(asio::make_strand(io), talk(server(), id, viewer, t), asio::detached);
    return t;
  }
  // The next request and what came before it.
  std::optional<HostEvent::Request> request() { return next<HostEvent::Request>(); }
  // The events of `type` among those that came so far.
  template <typename T>
  std::vector<T> all() {
    drain();
    std::vector<T> out;
    for (const auto& e : seen)
      if (auto* t = e.template get_if<T>()) out.push_back(*t);
    return out;
  }
  // A viewer that reads the raw stream until it ends: the host ends it after its 3 s wait for
  // the viewer to close.
  Visit raw_visit(Plan plan) {
    plan.mode = Plan::Mode::RawGate;
    const auto mark = clock.mark();
    const auto from = vclock.now();
    auto came = plan.gate_read;
    auto f = start_visit(std::move(plan));
    // The frame is read before the host's wait runs out and it drops the connection.
    EXPECT_TRUE(eventually([&] { return came->load(); }));
    advance_when_asked(mark, from + core::host::kCloseWait);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the host did not end the stream";
      return Visit{};
    }
    return f.get();
  }
  // Moves on by `d`, keeping the server link up.
  void pass(base::Clock::Duration d) { advance_to(vclock.now() + d); }
};

Plan with_password(std::string pw) {
  Plan p;
  p.password = std::move(pw);
  return p;
}

// ---------------------------------------------------------------------------------------------

TEST(AdmissionE2e, TheUnattendedPasswordAdmitsWithEverything) {
  Lab h("open sesame");
  auto v = h.visit(with_password("open sesame"));
  EXPECT_EQ(v.outcome(), "accepted");
  ASSERT_EQ(h.handed->size(), 1u);
  const auto got = h.handed->last();
  EXPECT_EQ(got.permissions, kAll);
  EXPECT_TRUE(got.unattended);
  EXPECT_FALSE(got.ticket);
  EXPECT_TRUE(got.deciding) << "a session keeps the host busy";
  EXPECT_TRUE(got.chat_guard);
  EXPECT_TRUE(h.all<HostEvent::Request>().empty());
}

TEST(AdmissionE2e, AnAnsweredPromptAdmitsWithWhatTheUserGranted) {
  Lab h;
  Plan plan;
  plan.name = "Ada";
  const auto viewer_key = plan.key.public_key();
  auto f = h.start_visit(plan);
  auto req = h.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->name, "Ada");
  EXPECT_EQ(req->fingerprint, core::pins::fingerprint(viewer_key));
  EXPECT_EQ(req->request_id, 1u);
  EXPECT_EQ(std::optional(req->viewer_id), h.lab.id_of(viewer_key));
  const proto::Permissions granted{true, false, true, false, true, false};
  h.handle->answer(req->request_id, granted);
  auto v = h.finish(f);
  EXPECT_EQ(v.outcome(), "accepted");
  const auto closed = h.all<HostEvent::RequestClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].request_id, 1u);
  ASSERT_EQ(h.handed->size(), 1u);
  EXPECT_EQ(h.handed->last().permissions, granted);
  EXPECT_FALSE(h.handed->last().unattended);
  EXPECT_EQ(h.handed->last().name, "Ada");
}

TEST(AdmissionE2e, ARefusedKeyTriesLaterForSixtySeconds) {
  Lab h;
  Plan plan;
  auto f = h.start_visit(plan);
  auto req = h.request();
  ASSERT_TRUE(req);
  const auto refused_at = h.vclock.now();
  h.handle->answer(req->request_id, std::nullopt);
  EXPECT_EQ(h.finish(f).rejected(), proto::RejectReason::Rejected);

  // Past the prompt spacing (5 s) but inside the key's cooldown.
  h.advance_to(refused_at + 59s);
  EXPECT_EQ(h.visit(plan).auth, AuthError::TryLater);
  Plan other;
  auto g = h.start_visit(other);
  auto second = h.request();
  ASSERT_TRUE(second) << "another key is asked about";
  h.handle->answer(second->request_id, kAll);
  EXPECT_EQ(h.finish(g).outcome(), "accepted");

  h.advance_to(refused_at + 60s);
  auto again = h.start_visit(plan);
  auto third = h.request();
  ASSERT_TRUE(third) << "the cooldown is over";
  h.handle->answer(third->request_id, kAll);
  EXPECT_EQ(h.finish(again).outcome(), "accepted");
}

TEST(AdmissionE2e, AnUnansweredPromptEndsAfterThirtySecondsAndSpacesTheNextOne) {
  Lab h;
  const auto mark = h.clock.mark();
  const auto asked_at = h.vclock.now();
  auto f = h.start_visit(Plan{});
  ASSERT_TRUE(h.request());
  ASSERT_TRUE(eventually([&] { return h.clock.asked_since(mark, asked_at + 30s); }));
  h.advance_to(asked_at + 30s - 100ms);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout) << "rejected early";
  h.advance_to(asked_at + 30s);
  EXPECT_EQ(h.finish(f).rejected(), proto::RejectReason::NoAnswer);
  EXPECT_EQ(h.all<HostEvent::RequestClosed>().size(), 1u);

  // Every password-less viewer is held back for 5 s; one with the password is not.
  h.advance_to(asked_at + 35s - 100ms);
  EXPECT_EQ(h.visit(Plan{}).auth, AuthError::TryLater);
  *h.shared().password.lock() = "pw";
  EXPECT_EQ(h.visit(with_password("pw")).outcome(), "accepted");
  h.advance_to(asked_at + 35s);
  auto g = h.start_visit(Plan{});
  auto req = h.request();
  ASSERT_TRUE(req);
  h.handle->answer(req->request_id, kAll);
  EXPECT_EQ(h.finish(g).outcome(), "accepted");
}

TEST(AdmissionE2e, ASecondViewerDuringThePromptIsBusyAndTheFirstGoesOn) {
  Lab h("pw");
  auto first = h.start_visit(Plan{});
  auto req = h.request();
  ASSERT_TRUE(req);

  EXPECT_EQ(h.raw_visit(Plan{}).raw, (std::vector<std::uint8_t>{1, 0, 0, 0, 1}));
  // Even the right password does not get past a viewer being decided on.
  auto busy = h.start_visit(with_password("pw"));
  ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(busy.get().auth, AuthError::Busy);

  EXPECT_TRUE(h.shared().deciding.load());
  h.handle->answer(req->request_id, kAll);
  EXPECT_EQ(h.finish(first).outcome(), "accepted");
  EXPECT_EQ(h.handed->size(), 1u);
}

TEST(AdmissionE2e, AZeroKeyIsLockedOutBeforeThePinAndAnotherKeyIsABadIdentity) {
  LogCapture logs;
  Lab h("pw");
  Plan plan = with_password("pw");
  h.zero_key->store(true);
  EXPECT_EQ(h.raw_visit(plan).raw, (std::vector<std::uint8_t>{1, 0, 0, 0, 2}));
  const auto viewer_id = h.lab.id_of(plan.key.public_key());
  ASSERT_TRUE(viewer_id);

  h.shared().pins.remember(*viewer_id, proto::SigningKey::generate().public_key());
  EXPECT_EQ(h.raw_visit(plan).raw, (std::vector<std::uint8_t>{1, 0, 0, 0, 2})) << "the zero key comes first";
  EXPECT_EQ(h.visit(plan).auth, AuthError::LockedOut);
  h.zero_key->store(false);
  EXPECT_FALSE(logs.contains("came with another key"));
  EXPECT_EQ(h.visit(plan).auth, AuthError::BadIdentity);
  EXPECT_TRUE(logs.contains(fmt::format("[host] {} came with another key than before, refused", *viewer_id)));
  EXPECT_EQ(h.handed->size(), 0u);
}

TEST(AdmissionE2e, AViewerSilentAfterTheGateTimesOutTheHandshake) {
  LogCapture logs;
  Lab h;
  Plan silent;
  silent.mode = Plan::Mode::SilentAfterGate;
  const auto mark = h.clock.mark();
  const auto from = h.vclock.now();
  auto f = h.start_visit(silent);
  ASSERT_TRUE(eventually([&] { return h.clock.asked_since(mark, from + 15s) && silent.gate_read->load(); }));
  h.advance_to(from + 15s - 100ms);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  h.advance_to(from + 15s);
  auto v = h.finish(f);
  EXPECT_EQ(v.raw, (std::vector<std::uint8_t>{0})) << "the opening byte";
  EXPECT_TRUE(eventually([&] { return logs.contains("[host] session ended: handshake timeout"); }));
}

TEST(AdmissionE2e, WrongPasswordsLockTheKeyAndWrongGrantSecretsDoNotCount) {
  Lab h("right");
  Plan wrong = with_password("wrong");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.visit(wrong).auth, AuthError::WrongPassword) << i;
  Plan right = wrong;
  right.password = "right";
  EXPECT_EQ(h.visit(right).auth, AuthError::LockedOut);
  EXPECT_EQ(h.all<HostEvent::AuthFailed>().size(), 3u);

  // A viewer with a reconnect grant: its secret is the password, and misses are not counted.
  Plan back;
  const proto::Permissions perms{true, true, false, false, false, false};
  const auto secret = h.shared().grants.issue(back.key.public_key(), perms, true, core::host::unix_now(h.clock));
  back.password = "right";  // the unattended password is not the grant's secret
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.visit(back).auth, AuthError::WrongPassword) << i;
  EXPECT_EQ(h.all<HostEvent::AuthFailed>().size(), 3u);
  back.password = std::string(core::reconnect::text_of(secret));
  EXPECT_EQ(h.visit(back).outcome(), "accepted");
  ASSERT_EQ(h.handed->size(), 1u);
  EXPECT_EQ(h.handed->last().permissions, perms);
  EXPECT_TRUE(h.handed->last().unattended);
}

// Grants read from a grants file that can no longer be written: its folder has become a file,
// which stops a write even by root.
class UnusableGrants : public tl_test::ScratchDir {};

TEST_F(UnusableGrants, AreRefusedAndTheViewerIsDecidedOnAsIfItCameWithoutOne) {
  LogCapture logs;
  struct Row {
    const char* what;
    bool password_only;
    std::optional<proto::Permissions> answer;  // none: the user refuses
    bool asked;
    std::string outcome;
  };
  const Row rows[] = {
      {"the user lets it in", false, proto::Permissions{.control = true}, true, "accepted"},
      {"the user refuses", false, std::nullopt, true, "rejected 0"},
      {"a password-only host asks no one", true, std::nullopt, false, "rejected 0"},
  };
  const auto folder = dir_ / "config";
  std::vector<Plan> plans;
  std::string grants;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Plan p;
    p.password = fmt::format("{:032x}", i + 1);
    grants += fmt::format("{} {} 9999999999 {} 1\n", core::pins::to_hex(p.key.public_key()), *p.password,
                          core::reconnect::perm_byte(kAll));
    plans.push_back(std::move(p));
  }
  put(folder / "reconnect-grants.txt", grants);
  Lab h({.password = "pw", .pins_file = folder / "known-viewers.txt"});
  fs::remove_all(folder);
  put(folder, "no longer a folder");

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.what);
    const auto key = plans[i].key.public_key();
    ASSERT_TRUE(h.shared().grants.peek(key, core::host::unix_now(h.clock))) << "the grant was read";
    h.shared().password_only = row.password_only;
    const auto before = h.handed->size();
    auto f = h.start_visit(plans[i]);
    if (row.asked) {
      auto req = h.request();
      ASSERT_TRUE(req);
      h.handle->answer(req->request_id, row.answer);
    }
    EXPECT_EQ(h.finish(f).outcome(), row.outcome);
    if (row.answer) {
      ASSERT_EQ(h.handed->size(), before + 1);
      EXPECT_EQ(h.handed->last().permissions, *row.answer);
      EXPECT_FALSE(h.handed->last().unattended);
    } else {
      EXPECT_EQ(h.handed->size(), before);
    }
    EXPECT_FALSE(h.shared().grants.peek(key, core::host::unix_now(h.clock))) << "the grant is used up in memory";
    const auto viewer_id = h.lab.id_of(key);
    ASSERT_TRUE(viewer_id);
    EXPECT_TRUE(logs.contains(fmt::format("[host] {}'s reconnect grant could not be used up", *viewer_id)));
    h.shared().password_only = false;
    h.pass(5s);  // past the spacing after a refused prompt
  }
  EXPECT_EQ(h.all<HostEvent::Request>().size(), 2u);
  // The grant's secret does not get in again: it is no longer the password.
  EXPECT_EQ(h.visit(plans[0]).auth, AuthError::WrongPassword);
}

// A host of an organisation, and tickets signed with its key.
struct Org {
  proto::SigningKey key = proto::SigningKey::generate();
  std::uint64_t id = 4242;
  [[nodiscard]] proto::AccessPolicy policy() const { return {key.public_key(), id}; }
};

TEST(AdmissionE2e, APolicyHostRejectsAViewerWithoutATicketAfterTwentySeconds) {
  LogCapture logs;
  Lab h("pw");
  const Org org;
  h.handle->set_access_policy(org.policy());
  const auto mark = h.clock.mark();
  const auto from = h.vclock.now();
  Plan plan = with_password("pw");
  auto f = h.start_visit(plan);
  ASSERT_TRUE(eventually([&] { return h.clock.asked_since(mark, from + 20s); }));
  h.advance_to(from + 20s - 100ms);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  h.advance_to(from + 20s);
  auto v = h.finish(f);
  ASSERT_EQ(v.got.size(), 2u);
  ASSERT_TRUE(v.got[0].is<HostMsg::AccessRequired>());
  EXPECT_EQ(v.got[0].get_if<HostMsg::AccessRequired>()->org, org.id);
  EXPECT_EQ(v.rejected(), proto::RejectReason::AccessDenied);
  const auto viewer_id = h.lab.id_of(plan.key.public_key());
  ASSERT_TRUE(viewer_id);
  EXPECT_TRUE(logs.contains(fmt::format("[host] {} has no access ticket for this computer: Invalid", *viewer_id)));
  EXPECT_EQ(h.handed->size(), 0u);
}

TEST(AdmissionE2e, ATicketNarrowsWhatTheRouteGrants) {
  LogCapture logs;
  Lab h("pw");
  const Org org;
  h.handle->set_access_policy(org.policy());
  struct Case {
    const char* what;
    proto::AccessPerms perms;
    std::string outcome;
  };
  const Case cases[] = {
      {"no upload", {true, true, false, true, true, true, true}, "accepted"},
      {"not unattended", {true, true, true, true, true, true, false}, "rejected 2"},
  };
  for (const auto& c : cases) {
    Plan plan = with_password("pw");
    plan.ticket = h.ticket(org.key, org.id, plan.key, c.perms);
    EXPECT_EQ(h.visit(plan).outcome(), c.outcome) << c.what;
  }
  ASSERT_EQ(h.handed->size(), 1u);
  const auto got = h.handed->last();
  EXPECT_EQ(got.permissions, (proto::Permissions{true, true, false, true, true, true}));
  EXPECT_TRUE(got.ticket);
  EXPECT_TRUE(logs.contains("has no access ticket for this computer: NoUnattended"));
}

TEST(AdmissionE2e, StillDecidingExtendsThePromptAndTellsOnlyAWaitingViewer) {
  Lab h;
  const auto key = proto::SigningKey::generate();
  const auto from = h.vclock.now();
  auto t = h.start_talker(key);
  auto req = h.request();
  ASSERT_TRUE(req);

  // The prompt takes a signal off its channel and handles it before anything that happens later.
  auto signal_taken = [&] {
    return eventually([&] { return h.shared().deciding_senders.lock()->at(req->request_id).size() == 0; });
  };
  h.advance_to(from + 25s);
  EXPECT_TRUE(h.handle->still_deciding(req->request_id));
  ASSERT_TRUE(signal_taken());
  // Now the viewer says it waits (the chat line after it shows that the host has read both).
  t->send(ViewerMsg{ViewerMsg::Waiting{}});
  t->chat("still there?");
  ASSERT_TRUE(h.next<HostEvent::Chat>());

  auto mark = h.clock.mark();
  h.advance_to(from + 140s);
  EXPECT_TRUE(h.clock.asked_since(mark, from + 145s)) << "the first signal moved the end to 145 s";
  EXPECT_FALSE(t->finished());
  EXPECT_TRUE(h.handle->still_deciding(req->request_id));
  ASSERT_TRUE(eventually([&] { return t->messages().size() == 1; })) << "the waiting viewer is told";
  mark = h.clock.mark();
  h.advance_to(from + 260s - 100ms);
  EXPECT_TRUE(h.clock.asked_since(mark, from + 260s)) << "the second signal moved the end to 260 s";
  EXPECT_FALSE(t->finished());
  h.advance_to(from + 260s);
  ASSERT_TRUE(eventually([&] { return t->finished(); }));

  const auto got = t->messages();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].is<HostMsg::StillDeciding>());
  EXPECT_EQ(got[0].get_if<HostMsg::StillDeciding>()->secs, 120u);
  ASSERT_TRUE(got[1].is<HostMsg::Rejected>());
  EXPECT_EQ(got[1].get_if<HostMsg::Rejected>()->reason, proto::RejectReason::NoAnswer);
  EXPECT_FALSE(h.handle->still_deciding(req->request_id)) << "the request is closed";
}

TEST(AdmissionE2e, ViewerLinesBeforeAcceptanceAreSpacedCountedAndCut) {
  Lab h;
  // Six lines at once: only the first one.
  {
    auto t = h.start_talker(proto::SigningKey::generate());
    ASSERT_TRUE(h.request());
    for (int i = 1; i <= 6; ++i) t->chat("quick " + std::to_string(i));
    t->finish();  // the host reads every line before the end of the stream
    ASSERT_TRUE(eventually([&] { return t->finished(); }));
    EXPECT_TRUE(h.idle());
    const auto lines = h.all<HostEvent::Chat>();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "quick 1");
  }
  h.pass(5s);  // the spacing after the prompt without an answer
  h.seen.clear();
  // A second apart: five lines; the first one, 500 characters long, cut to 300.
  {
    auto t = h.start_talker(proto::SigningKey::generate());
    ASSERT_TRUE(h.request());
    std::string first = "  " + std::string(298, 'a') + std::string(200, 'b');
    t->chat(first);
    auto shown = h.next<HostEvent::Chat>();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text, std::string(298, 'a') + "bb");
    for (int i = 2; i <= 5; ++i) {
      h.pass(1s);
      t->chat("line " + std::to_string(i));
      auto next = h.next<HostEvent::Chat>();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->text, "line " + std::to_string(i));
    }
    h.pass(1s);
    t->chat("line 6");
    t->finish();
    ASSERT_TRUE(eventually([&] { return t->finished(); }));
    EXPECT_TRUE(h.idle());
    EXPECT_EQ(h.all<HostEvent::Chat>().size(), 5u);
  }
}

TEST(AdmissionE2e, TheLocalUsersLinesWaitForTheViewerAndStopAtTwenty) {
  Lab h;
  auto t = h.start_talker(proto::SigningKey::generate());
  auto req = h.request();
  ASSERT_TRUE(req);
  std::vector<std::string> typed;
  for (int i = 1; i <= 21; ++i) {
    typed.push_back("host " + std::to_string(i));
    h.handle->send_chat(typed.back());
  }
  // The host has taken every line before the viewer's first one arrives.
  ASSERT_TRUE(eventually([&] {
    auto slot = h.shared().chat.lock();
    return slot->has_value() && (*slot)->lines.size() == 0;
  }));
  t->chat("hello");
  ASSERT_TRUE(h.next<HostEvent::Chat>());
  h.handle->send_chat("later");
  ASSERT_TRUE(eventually([&] { return t->chats().size() == 21; }));
  typed.pop_back();
  typed.push_back("later");
  EXPECT_EQ(t->chats(), typed);
  h.handle->answer(req->request_id, kAll);
  ASSERT_TRUE(eventually([&] { return t->finished(); }));
  EXPECT_TRUE(t->messages().back().is<HostMsg::Accepted>());
}

}  // namespace
