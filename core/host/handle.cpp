#include "core/host/handle.hpp"

#include <stdexcept>

#include "base/runtime.hpp"
#include "core/host/admission/incoming.hpp"
#include "core/host/session/session.hpp"
#include "core/services/desktop/privacy.hpp"
#include "proto/session.hpp"

namespace core::host {

HostHandle::HostHandle(std::shared_ptr<Shared> s, base::Watch<bool> stop_signal)
    : shared(std::move(s)), stop_(std::make_unique<StopSender>(std::move(stop_signal))) {}

HostHandle::~HostHandle() = default;

void HostHandle::set_password(std::optional<std::string> password) { *shared->password.lock() = std::move(password); }

void HostHandle::privacy_shown(bool shown) {
  std::optional<PrivacySender> pending;
  {
    auto slot = shared->privacy_answer.lock();
    pending = std::exchange(*slot, std::nullopt);
  }
  if (pending) {
    pending->send(shown);  // a receiver that is gone is ignored
    return;
  }
  if (!shown) privacy::lost();
}

bool HostHandle::still_deciding(std::uint64_t request_id) {
  auto senders = shared->deciding_senders.lock();
  auto it = senders->find(request_id);
  if (it == senders->end()) return false;
  return it->second.try_send(std::monostate{});
}

void HostHandle::set_access_policy(std::optional<proto::AccessPolicy> policy) {
  *shared->access_policy.lock() = std::move(policy);
}

std::optional<std::uint64_t> HostHandle::id() const { return *shared->id.lock(); }

void HostHandle::stop() {
  if (stop_) stop_->watch.set(true);
  shared->kick.modify([](std::uint64_t& n) { ++n; });
}

base::Task<> HostHandle::wait() const {
  if (shared->tasks) co_await shared->tasks->wait();
}

void HostHandle::answer(std::uint64_t request_id, std::optional<proto::Permissions> permissions) {
  auto requests = shared->requests.lock();
  auto node = requests->extract(request_id);
  if (node) node.mapped().send(std::move(permissions));  // a wait that has gone is ignored
}

void HostHandle::send_chat(std::string_view text) {
  auto line = proto::session::chat_text(text);
  if (line.empty()) return;
  auto slot = shared->chat.lock();
  if (*slot) (*slot)->lines.try_send(std::move(line));  // a closed channel drops it
}

HostHandle start(HostConfig config, EventSender events, Wiring wiring, LoopSettings loop) {
  if (!wiring.executor || !wiring.blocking) throw std::invalid_argument("host::start without a runtime and a blocking pool");
  if (!wiring.admit) wiring.admit = incoming;
  auto ex = wiring.executor;
  auto shared = std::make_shared<Shared>(std::move(config), std::move(events), std::move(wiring));
  base::Watch<bool> stop_signal(false);
  shared->tasks.emplace(ex);
  (void)shared->tasks->spawn(control_loop(shared, StopReceiver(stop_signal), std::move(loop)), "host control loop");
  return HostHandle(std::move(shared), std::move(stop_signal));
}

}  // namespace core::host
