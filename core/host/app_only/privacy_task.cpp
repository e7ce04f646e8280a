#include "core/host/app_only/privacy_task.hpp"

#include "base/log.hpp"
#include "proto/reason.hpp"

namespace core::host {

namespace {

base::Task<bool> answered(base::Oneshot<bool>::Receiver& answer) {
  auto shown = co_await answer.recv();
  co_return shown.value_or(false);
}

}  // namespace

base::Task<bool> screens_shown(base::Oneshot<bool>::Receiver answer, base::Clock& clock) {
  using base::operator||;
  auto r = co_await (answered(answer) || clock.sleep(kPrivacyAnswerLimit));
  co_return r.index() == 0 && std::get<0>(r);
}

base::Task<void> answer_privacy(HostOutbox& out, std::vector<std::uint32_t>& waiting,
                                const std::optional<std::string>& reason) {
  auto ids = std::exchange(waiting, {});
  for (auto id : ids) {
    proto::HostMsg done{proto::HostMsg::ManageDone{id, !reason.has_value(), reason}};
    (void)co_await out.send(outbox::Lane::Control, std::move(done));
  }
}

std::string privacy_failure(const base::Error& error) {
  base::log::warn("[host] privacy mode failed: {}", error);
  return std::string(proto::reason_code(error));
}

}  // namespace core::host
