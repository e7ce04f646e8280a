// The state of a running host core: one record per host::start, held by the handle and by every
// host task (the control loop, the server connection, admissions and sessions). Each field
// carries its own named lock or is atomic; no code holds two of these locks at once except the
// admission guards' documented nesting (lockout, then cooldown, then prompt).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/task_group.hpp"
#include "core/host/events.hpp"
#include "core/host/guards.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/services/desktop/own_window.hpp"
#include "core/services/manage/job_gate.hpp"
#include "core/route/host_route.hpp"
#include "core/route/punch.hpp"
#include "core/trust/grants.hpp"
#include "core/trust/pins.hpp"
#include "core/session/sound_item.hpp"
#include "proto/access.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"
#include "proto/secure.hpp"
#include "proto/session_records.hpp"

namespace core::host {

struct Shared;

// What the application passes to host::start besides the event sender.
struct HostConfig {
  std::string server;                                 // "host:port" of the rendezvous server
  std::optional<std::string> password;                // the unattended password; none: no unattended access
  std::optional<std::filesystem::path> pins_file;     // "known-viewers.txt"; none: pins and grants in memory
  proto::SigningKey identity;                         // the device key
};

// Runs the admission of one viewer that the server introduced with `token` on the link to `rv`.
// An error is logged by the task that runs it; nothing else looks at the outcome.
using Admit = std::function<base::Task<base::Status>(std::shared_ptr<Shared>, std::shared_ptr<const Rendezvous>,
                                                     proto::Token)>;

// What admission hands over once it has told a viewer Accepted (accepted.hpp).
struct Admitted;
// Runs an accepted viewer's session or errand to its end. An error is admission's error.
using HandOff = std::function<base::Task<base::Status>(Admitted)>;

// Opens the data path to the viewer the server introduced with the token, with the server
// link's timings.
using OpenPath = std::function<base::Task<base::Result<route::host::Opened>>(
    std::shared_ptr<const Rendezvous>, const proto::SigningKey&, proto::Token, const route::punch::Timings&)>;

// How the host core meets its surroundings: where its tasks and its blocking work run, the
// server link's limits, TLS trust and clock, admission, the path to a viewer and what follows
// acceptance. The program passes its runtime and the defaults with its TLS trust; tests pass a
// virtual clock and scripted parts.
struct Wiring {
  // The runtime: the control loop, admissions and sessions run on strands of it.
  asio::any_io_executor executor;
  // The blocking pool: the file system, child processes, device start-ups.
  asio::thread_pool* blocking = nullptr;
  route::punch::Timings link;  // the server link (its clock is the host core's clock)
  Admit admit;                 // empty: introductions are logged and dropped (host::start: incoming)
  OpenPath open_path;          // empty: route::host::open_direct
  HandOff hand_off;            // empty: close_accepted (incoming.hpp)

  [[nodiscard]] base::Clock& clock() const { return *link.clock; }
};

// The microphone state the application wants.
struct VoiceSetting {
  bool on = false;
  std::optional<std::string> device;  // none: the default device
  friend bool operator==(const VoiceSetting&, const VoiceSetting&) = default;
};

// The session last handed to a phone-screen broadcast.
struct HandedOff {
  proto::Key32 key{};
  base::Clock::Mono since;
};

using JobGate = manage::JobGate;

using AnswerSender = base::Oneshot<std::optional<proto::Permissions>>::Sender;
using PrivacySender = base::Oneshot<bool>::Sender;
using SignalSender = base::Channel<std::monostate>;

// The local user's chat box pointed at one admission: that admission's line channel, tagged with
// the guard (ChatOpen) that put it there.
struct ChatSlot {
  std::uint64_t guard = 0;
  base::Channel<std::string> lines;
};

struct Shared {
  Shared(HostConfig config, EventSender events, Wiring wiring);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  std::string server;
  proto::SigningKey identity;
  // The host's tasks: the control loop and the admissions it starts (each with the session it
  // runs). Made by host::start with the wiring's executor, or by the first server link a test
  // serves on its own; the handle's stop ends them, its wait waits for them. Kept here, not in
  // the handle: dropping the handle lets running sessions go on.
  std::optional<base::TaskGroup> tasks;
  pins::Pins pins;
  reconnect::Grants grants;
  EventSender events;
  std::shared_ptr<JobGate> job_gate = std::make_shared<JobGate>(2);
  std::shared_ptr<std::atomic<float>> fec_ratio = std::make_shared<std::atomic<float>>(1.0f);
  base::Watch<std::uint64_t> kick{0};
  base::Watch<std::uint64_t> new_id{0};
  base::Watch<VoiceSetting> voice{VoiceSetting{}};
  // The playback volume of the viewer's microphone: 0 while the local user mutes it, else 1.
  std::shared_ptr<std::atomic<float>> viewer_volume = std::make_shared<std::atomic<float>>(1.0f);
  base::Guarded<std::optional<std::uint64_t>> id{"id"};
  base::Guarded<std::optional<std::string>> password;
  base::Guarded<std::optional<proto::AccessPolicy>> access_policy{"access"};
  base::Guarded<Lockout> lockout{"lockout"};
  base::Guarded<PromptGate> prompt_gate{"prompt"};
  base::Guarded<std::optional<HandedOff>> handoff{"handoff"};
  base::Guarded<Cooldowns> cooldown{"cooldown"};
  base::Guarded<std::map<std::uint64_t, AnswerSender>> requests{"requests"};
  base::Guarded<std::map<std::uint64_t, SignalSender>> deciding_senders{"deciding"};
  std::atomic<std::uint64_t> next_request{1};
  base::Guarded<std::optional<ChatSlot>> chat{"chat"};
  base::Guarded<std::optional<PrivacySender>> privacy_answer{"privacy"};
  std::atomic<bool> allow_capture{true};
  std::atomic<bool> password_only{false};
  std::atomic<bool> allow_privacy{false};
  std::atomic<bool> deciding{false};
  // Tells every session's input thread whether viewer input would land on our own windows. Each
  // input thread keeps it too: a thread let go at a session's end may outlive the host core.
  std::shared_ptr<own_window::Guard> own_window = std::make_shared<own_window::Guard>();
  Wiring wiring;

  // Sends an event; dropped when the application has closed its receiver.
  void send(HostEvent e) { events.try_send(std::move(e)); }
};

// The grants file beside the pins file: the same folder, "reconnect-grants.txt".
[[nodiscard]] std::optional<std::filesystem::path> grants_file(const std::optional<std::filesystem::path>& pins_file);

using road::shared_sealer;

// Forgets the session handed to a phone-screen broadcast, once the broadcast is over.
void broadcast_over(base::Guarded<std::optional<HandedOff>>& handoff);

// Whole seconds since the UNIX epoch by `clock`'s wall time; 0 before 1970.
[[nodiscard]] std::uint64_t unix_now(const base::Clock& clock = base::Clock::real());

}  // namespace core::host
