#include "core/viewer/transfers.hpp"

namespace core::viewer {

namespace tu = files::transfer_update;

// ---------------------------------------------------------------------------------------------
// Waiters

Waiters::Receiver Waiters::register_(std::uint32_t id) {
  auto [tx, rx] = base::Oneshot<TransferOutcome>::make();
  std::optional<base::Oneshot<TransferOutcome>::Sender> replaced;  // closed once the lock is let go
  {
    auto t = table_->lock();
    auto it = t->find(id);
    if (it != t->end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(tx);
    } else {
      t->emplace(id, std::move(tx));
    }
  }
  return std::move(rx);
}

void Waiters::update(const files::TransferUpdate& u) {
  std::optional<TransferOutcome> value;
  if (auto* f = std::get_if<tu::Finished>(&u)) value = TransferOutcome(f->path);
  if (auto* f = std::get_if<tu::Failed>(&u)) value = TransferOutcome(std::unexpected(f->reason));
  if (!value) return;
  std::optional<base::Oneshot<TransferOutcome>::Sender> waiter;
  {
    auto t = table_->lock();
    auto it = t->find(files::id_of(u));
    if (it == t->end()) return;
    waiter.emplace(std::move(it->second));
    t->erase(it);
  }
  (void)waiter->send(std::move(*value));
}

void Waiters::clear() {
  Table gone;
  {
    auto t = table_->lock();
    gone.swap(*t);
  }
}

std::size_t Waiters::size() const { return table_->lock()->size(); }

// ---------------------------------------------------------------------------------------------
// Transfers

Transfers::Transfers(Outbox outbox, EventSender events, SessionTasks tasks, asio::any_io_executor blocking)
    : outbox_(std::move(outbox)), events_(std::move(events)), tasks_(std::move(tasks)), blocking_(std::move(blocking)) {}

Transfers::Started Transfers::upload(std::filesystem::path path, bool wants_waiter) {
  Started s{next_id(), std::nullopt};
  if (wants_waiter) s.waiter.emplace(waiters_.register_(s.id));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto u = uploads_->lock();
    u->flags[s.id] = cancel;
    u->unfinished.insert(s.id);
  }
  auto report = [waiters = waiters_, events = events_, uploads = uploads_](const files::TransferUpdate& update) mutable {
    if (std::holds_alternative<tu::Finished>(update) || std::holds_alternative<tu::Failed>(update))
      uploads->lock()->unfinished.erase(files::id_of(update));
    waiters.update(update);
    emit(events, event::Transfer{update, true});
  };
  auto wrap = [](proto::FileMsg m) { return proto::ViewerMsg(proto::ViewerMsg::File{std::move(m)}); };
  auto sending = files::send_file(outbox_.lane(outbox::Lane::Files), s.id, std::move(path), cancel, wrap, report,
                                  blocking_);
  if (!tasks_.spawn(std::move(sending), "upload")) {
    uploads_->lock()->flags.erase(s.id);
    report(tu::Failed{s.id, "session closed"});
  }
  return s;
}

Transfers::Started Transfers::download(std::string host_path, bool wants_waiter) {
  Started s{next_id(), std::nullopt};
  if (wants_waiter) s.waiter.emplace(waiters_.register_(s.id));
  expected_->with([&](auto& ids) { ids.insert(s.id); });
  auto lane = outbox_.lane(outbox::Lane::Control);
  if (!lane.try_send(proto::ViewerMsg(proto::ViewerMsg::Download{s.id, std::move(host_path)}))) {
    // Never asked: nothing will ever start or end it, so its waiter learns it now.
    expected_->with([&](auto& ids) { ids.erase(s.id); });
    waiters_.update(tu::Failed{s.id, lane.closed() ? "session closed" : "not sent"});
  }
  return s;
}

void Transfers::cancel(std::uint32_t id) {
  auto u = uploads_->lock();
  if (auto it = u->flags.find(id); it != u->flags.end()) {
    it->second->store(true);
    u->flags.erase(it);
    return;
  }
  (void)outbox_.try_send(outbox::Lane::Control,
                         proto::ViewerMsg(proto::ViewerMsg::File{proto::FileMsg(proto::FileMsg::Cancel{id})}));
}

void Transfers::cancel_uploads() {
  auto u = uploads_->lock();
  for (auto& [id, flag] : u->flags) flag->store(true);
}

void Transfers::fail_unfinished_uploads() {
  std::unordered_set<std::uint32_t> left;
  {
    auto u = uploads_->lock();
    left.swap(u->unfinished);
    u->flags.clear();
  }
  for (const auto id : left) {
    const files::TransferUpdate failed = tu::Failed{id, "session closed"};
    waiters_.update(failed);
    emit(events_, event::Transfer{failed, true});
  }
}

// ---------------------------------------------------------------------------------------------
// Downloads

Downloads::Downloads(Transfers transfers, std::filesystem::path dir, files::ReceiverIo io)
    : transfers_(std::move(transfers)), receiver_(std::move(dir), transfers_.expected(), std::move(io)) {}

base::Task<void> Downloads::handle(proto::FileMsg msg) {
  auto handling = receiver_.handle(std::move(msg));
  auto update = co_await std::move(handling);
  if (!update) co_return;
  transfers_.waiters().update(*update);
  auto events = transfers_.events();
  emit(events, event::Transfer{std::move(*update), false});
}

}  // namespace core::viewer
