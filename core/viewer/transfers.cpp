#include "core/viewer/transfers.hpp"

#include <algorithm>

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

// The session's uploads, behind the "uploads lock".
struct Transfers::Uploads {
  enum class Stage {
    Waiting,  // its turn has not come
    Sending,  // its task sends it
    Sent,     // sent whole: the host's word is awaited
    Told,     // its end is told
  };
  std::unordered_map<std::uint32_t, files::CancelFlag> flags;  // those that can still be cancelled
  std::unordered_map<std::uint32_t, Stage> stages;             // every upload of the session
  std::deque<Queued> waiting;                                  // in order
  std::size_t sending = 0;                                     // sending tasks under way

  // Marks `id` told; false when it was told already (or is no upload).
  bool tell(std::uint32_t id) {
    auto it = stages.find(id);
    if (it == stages.end() || it->second == Stage::Told) return false;
    if (it->second == Stage::Waiting)
      std::erase_if(waiting, [id](const Queued& q) { return q.id == id; });
    it->second = Stage::Told;
    return true;
  }
};

Transfers::Transfers(Outbox outbox, EventSender events, SessionTasks tasks, asio::any_io_executor blocking)
    : outbox_(std::move(outbox)),
      uploads_(std::make_shared<base::Guarded<Uploads>>("uploads")),
      events_(std::move(events)),
      tasks_(std::move(tasks)),
      blocking_(std::move(blocking)) {}

void Transfers::tell(const files::TransferUpdate& update) {
  waiters_.update(update);
  emit(events_, event::Transfer{update, true});
}

Transfers::Started Transfers::upload(std::filesystem::path path, bool wants_waiter) {
  Started s{next_id(), std::nullopt};
  if (wants_waiter) s.waiter.emplace(waiters_.register_(s.id));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto u = uploads_->lock();
    u->flags[s.id] = cancel;
    u->stages[s.id] = Uploads::Stage::Waiting;
    u->waiting.push_back(Queued{s.id, std::move(path), std::move(cancel)});
  }
  start_waiting();
  return s;
}

void Transfers::start_waiting() {
  for (;;) {
    std::optional<Queued> next;
    {
      auto u = uploads_->lock();
      if (u->waiting.empty() || u->sending >= max_uploads) return;
      next.emplace(std::move(u->waiting.front()));
      u->waiting.pop_front();
      u->stages[next->id] = Uploads::Stage::Sending;
      ++u->sending;
    }
    const auto id = next->id;
    if (send(std::move(*next))) continue;
    bool untold = false;
    {
      auto u = uploads_->lock();
      --u->sending;
      u->flags.erase(id);
      untold = u->tell(id);
    }
    if (untold) tell(tu::Failed{id, "session closed"});
  }
}

bool Transfers::send(Queued q) {
  auto report = [self = clone()](const files::TransferUpdate& update) mutable { self.sent_update(update); };
  auto wrap = [](proto::FileMsg m) { return proto::ViewerMsg(proto::ViewerMsg::File{std::move(m)}); };
  auto sending = files::send_file(outbox_.lane(outbox::Lane::Files), q.id, std::move(q.path), std::move(q.cancel),
                                  wrap, std::move(report), blocking_);
  return tasks_.spawn(std::move(sending), "upload");
}

void Transfers::sent_update(const files::TransferUpdate& update) {
  using Stage = Uploads::Stage;
  const auto id = files::id_of(update);
  const bool finished = std::holds_alternative<tu::Finished>(update);
  const bool failed = std::holds_alternative<tu::Failed>(update);
  bool untold = false;
  {
    auto u = uploads_->lock();
    auto it = u->stages.find(id);
    untold = it != u->stages.end() && it->second != Stage::Told;
    if (finished || failed) {
      // Its last message is queued: the next upload's Start reaches the host after it.
      --u->sending;
      // The data all went out: the host's word tells the end.
      if (untold && finished) it->second = Stage::Sent;
      if (untold && failed) it->second = Stage::Told;
    }
  }
  if (finished || failed) start_waiting();
  if (untold && !finished) tell(update);
}

bool Transfers::host_word(const proto::FileMsg& m) {
  using Stage = Uploads::Stage;
  const auto* error = m.get_if<proto::FileMsg::Error>();
  const auto* end = m.get_if<proto::FileMsg::End>();
  if (!error && !end) return false;
  const auto id = error ? error->id : end->id;
  {
    auto u = uploads_->lock();
    auto it = u->stages.find(id);
    if (it == u->stages.end()) return false;
    // The host cannot have the file of one whose turn has not come.
    if (end && it->second == Stage::Waiting) return true;
    // A refusal stops the sending, whose own end then goes untold.
    if (error && it->second == Stage::Sending)
      if (auto f = u->flags.find(id); f != u->flags.end()) f->second->store(true);
    if (!u->tell(id)) return true;
  }
  if (error) tell(tu::Failed{id, error->reason});
  else tell(tu::Finished{id, std::nullopt});
  return true;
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
  bool waited = false;
  {
    auto u = uploads_->lock();
    if (auto it = u->flags.find(id); it != u->flags.end()) {
      it->second->store(true);
      u->flags.erase(it);
      // One whose turn has not come ends here; a running one ends at its next chunk.
      auto stage = u->stages.find(id);
      waited = stage != u->stages.end() && stage->second == Uploads::Stage::Waiting && u->tell(id);
    } else {
      (void)outbox_.try_send(outbox::Lane::Control,
                             proto::ViewerMsg(proto::ViewerMsg::File{proto::FileMsg(proto::FileMsg::Cancel{id})}));
    }
  }
  if (waited) tell(tu::Failed{id, "cancelled"});
}

void Transfers::cancel_uploads() {
  std::vector<std::uint32_t> waited;
  {
    auto u = uploads_->lock();
    for (auto& [id, flag] : u->flags) flag->store(true);
    for (const auto& q : u->waiting) waited.push_back(q.id);
    for (const auto id : waited) (void)u->tell(id);
  }
  for (const auto id : waited) tell(tu::Failed{id, "cancelled"});
}

void Transfers::fail_unfinished_uploads() {
  std::vector<std::uint32_t> left;
  {
    auto u = uploads_->lock();
    for (const auto& [id, stage] : u->stages)
      if (stage != Uploads::Stage::Told) left.push_back(id);
    for (const auto id : left) (void)u->tell(id);
    u->flags.clear();
  }
  std::sort(left.begin(), left.end());
  for (const auto id : left) tell(tu::Failed{id, "session closed"});
}

// ---------------------------------------------------------------------------------------------
// Downloads

Downloads::Downloads(Transfers transfers, std::filesystem::path dir, files::ReceiverIo io)
    : transfers_(std::move(transfers)), receiver_(std::move(dir), transfers_.expected(), std::move(io)) {}

base::Task<void> Downloads::handle(proto::FileMsg msg) {
  if (transfers_.host_word(msg)) co_return;
  auto handling = receiver_.handle(std::move(msg));
  auto update = co_await std::move(handling);
  if (!update) co_return;
  transfers_.waiters().update(*update);
  auto events = transfers_.events();
  emit(events, event::Transfer{std::move(*update), false});
}

}  // namespace core::viewer
