#include "core/viewer/handle.hpp"

#include <algorithm>
#include <bit>

#include "base/log.hpp"
#include "core/viewer/print_job.hpp"

namespace core::viewer {

namespace {

// Closes the connection with "bye" once the Bye has had its moment to leave.
base::Task<> close_later(quic::Connection connection) {
  asio::steady_timer timer(co_await asio::this_coro::executor, close_delay);
  co_await timer.async_wait(asio::use_awaitable);
  connection.close(0, "bye");
}

}  // namespace

bool held_kind(const proto::ViewerMsg& m) {
  using V = proto::ViewerMsg;
  return m.is<V::Input>() || m.is<V::Clipboard>() || m.is<V::ListDir>() || m.is<V::Download>() ||
         m.is<V::File>() || m.is<V::RichClipboard>() || m.is<V::PasteFiles>() || m.is<V::CtrlAltDel>() ||
         m.is<V::Manage>() || m.is<V::Chat>();
}

ViewerHandle::ViewerHandle(Parts p, Owned owned) : p_(std::make_unique<Parts>(std::move(p))), owned_(std::move(owned)) {}

ViewerHandle::~ViewerHandle() {
  if (!p_) return;  // moved from
  p_->recording.close();
  p_->ai_analysis.close();
  if (owned_.loop) owned_.loop->abort();
  if (owned_.tasks) owned_.tasks->abort();
}

void ViewerHandle::send(proto::ViewerMsg m) {
  if (p_->cells->held.load() && held_kind(m)) return;
  const bool keep = proto::session::keep_when_congested(m);
  p_->spill.send(std::move(m), keep);
}

void ViewerHandle::close() {
  p_->cells->left.store(true);
  p_->cells->volume.store(0.0f);
  set_mic(false);
  if (p_->transfers) p_->transfers->cancel_uploads();
  (void)p_->outbox.try_send(outbox::Lane::Control, proto::ViewerMsg{proto::ViewerMsg::Bye{}});
  tasks().spawn(close_later(p_->connection), "viewer close");
}

base::Task<> ViewerHandle::stop() {
  close();
  co_await ended();
}

base::Task<> ViewerHandle::ended() {
  if (owned_.loop) co_await owned_.loop->wait();
  co_await tasks().stop();
}

void ViewerHandle::set_mic(bool on, std::optional<std::string> device) {
  auto cells = p_->cells;
  std::uint32_t generation = 0;
  {
    auto slot = cells->mic.lock();
    generation = cells->mic_generation.fetch_add(1) + 1;
    if (!on) {
      auto running = std::move(*slot);
      running.reset();  // stops the capture, still under the lock
      return;
    }
    if (*slot || cells->ended.load()) return;
  }
  // Opening a device blocks: it runs on the blocking executor.
  asio::post(p_->executors.blocking, [device = std::move(device), sound = p_->sound, cells,
                                                       events = p_->events, start = p_->mic_start,
                                                       generation]() mutable {
    auto sink = [sound](proto::AudioPacket packet) mutable { (void)sound.try_send(SoundItem{road::SoundStream::Main, std::move(packet)}); };
    auto capture = start ? start(std::move(device), sink) : base::Result<std::unique_ptr<MicCapture>>(base::fail("no microphone"));
    if (!capture) {
      base::log::info("[viewer] microphone: {}", capture.error());
      emit(events, event::MicFailed{});
      return;
    }
    std::unique_ptr<MicCapture> stale;
    {
      auto slot = cells->mic.lock();
      if (cells->mic_generation.load() == generation) {
        stale = std::move(*slot);
        *slot = std::move(*capture);
      } else {
        stale = std::move(*capture);
      }
      stale.reset();
    }
  });
}

std::uint32_t ViewerHandle::upload(const std::filesystem::path& path) {
  return p_->transfers ? p_->transfers->upload(path, false).id : 0;
}

std::uint32_t ViewerHandle::download(const std::string& host_path) {
  return p_->transfers ? p_->transfers->download(host_path, false).id : 0;
}

namespace {

base::Oneshot<ClipFilesResult>::Receiver closed_batch(bool to_host) {
  auto [tx, rx] = base::Oneshot<ClipFilesResult>::make();
  (void)tx.send(ClipFilesResult{to_host, false, std::string("closed"), 0, {}});
  return std::move(rx);
}

// The board's files, scanned by a copy of the board handle that lives as long as the scan.
base::Task<clipboard::FileScan> scan_local_files(clipboard::ClipboardSync sync) {
  auto scan = sync.local_files();
  co_return co_await std::move(scan);
}

}  // namespace

base::Oneshot<ClipFilesResult>::Receiver ViewerHandle::files_paste(std::vector<std::filesystem::path> paths) {
  if (!p_->clip || !p_->transfers) return closed_batch(true);
  BatchRun run{*p_->clip, *p_->transfers, p_->outbox, p_->clock, nullptr};
  auto list = std::make_shared<clipboard::Paths>(std::move(paths));
  return run_batch(std::move(run), p_->events, true, [list](BatchRun r) { return paste_paths(std::move(r), *list); },
                   tasks());
}

base::Oneshot<ClipFilesResult>::Receiver ViewerHandle::clipboard_files_paste() {
  if (!p_->clip || !p_->transfers) return closed_batch(true);
  BatchRun run{*p_->clip, *p_->transfers, p_->outbox, p_->clock, nullptr};
  return run_batch(std::move(run), p_->events, true, [](BatchRun r) { return paste_local(std::move(r)); },
                   tasks());
}

base::Oneshot<ClipFilesResult>::Receiver ViewerHandle::clipboard_offer_get(std::uint32_t offer) {
  if (!p_->clip || !p_->transfers) return closed_batch(false);
  BatchRun run{*p_->clip, *p_->transfers, p_->outbox, p_->clock, nullptr};
  return run_batch(std::move(run), p_->events, false, [offer](BatchRun r) { return get_offer(std::move(r), offer); },
                   tasks());
}

void ViewerHandle::clipboard_files_cancel() {
  if (p_->clip && p_->transfers) cancel_batch(*p_->clip, *p_->transfers);
}

base::Task<clipboard::FileScan> ViewerHandle::clipboard_files_inspect() {
  if (!p_->clip) return [](clipboard::FileScan s) -> base::Task<clipboard::FileScan> { co_return s; }({});
  return scan_local_files(p_->clip->sync.clone());
}

bool ViewerHandle::mic_on() { return *p_->cells->mic.lock() != nullptr; }

void ViewerHandle::set_recording(bool on) { p_->recording.set(on); }
void ViewerHandle::set_ai_analysis(bool on) { p_->ai_analysis.set(on); }

void ViewerHandle::set_printing(bool on) {
  p_->cells->printing.store(on);
  if (!on) p_->cells->print_gate.lock()->pending.reset();
  send(proto::ViewerMsg{proto::ViewerMsg::Printing{on}});
}

void ViewerHandle::answer_print(bool accept) {
  auto job = p_->cells->print_gate.lock()->answer(accept);
  if (!job || !p_->transfers) return;
  tasks().spawn(print_job(*p_->transfers, p_->events, std::move(*job), p_->executors.blocking), "print job");
}

base::Status ViewerHandle::start_audio_tap(const std::filesystem::path& path) {
  auto tap = audio::WavTap::create(path);
  if (!tap) return base::fail(std::move(tap).error());
  auto slot = p_->tap->lock();
  slot->reset();
  slot->emplace(std::move(*tap));
  return {};
}

void ViewerHandle::set_volume(float v) {
  if (!(v >= 0.0f)) v = 0.0f;
  v = std::min(v, 1.0f);
  p_->cells->volume.store(v);
}

float ViewerHandle::volume() const { return p_->cells->volume.load(); }

}  // namespace core::viewer
