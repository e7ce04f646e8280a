// The application's grip on one running viewer session. Every method but `stop` is synchronous
// and never waits for the network: it queues without waiting, or hands the slow part to a task
// of the session or to its blocking executor. Only switching the microphone off waits, for the
// capture's thread to end. The handle owns the session's tasks: dropping it aborts them all.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/task_group.hpp"
#include "core/net/quic.hpp"
#include "core/sound/tap.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/session.hpp"
#include "core/viewer/clipboard.hpp"
#include "core/viewer/transfers.hpp"

namespace core::viewer {

// How long the Bye is given before the connection closes with "bye".
inline constexpr std::chrono::milliseconds close_delay{300};

class ViewerHandle {
public:
  struct Parts {
    Outbox outbox;
    Spill spill;
    quic::Connection connection;
    std::shared_ptr<Cells> cells;
    base::Channel<SoundItem> sound;
    EventSender events;
    base::Watch<bool> recording;
    base::Watch<bool> ai_analysis;
    std::shared_ptr<base::Guarded<std::optional<audio::WavTap>>> tap;
    MicStart mic_start;
    bool relayed = false;
    std::shared_ptr<audio::AvSync> avsync;
    std::optional<Transfers> transfers;
    std::optional<ClipShared> clip;
    base::Clock* clock = &base::Clock::real();  // the clock of the batches' waits
    // Where the session runs: the handle's tasks (the delayed close, batches, print jobs) go
    // into the session's group, the microphone opens on the blocking executor.
    Executors executors{};
  };
  // The tasks the handle owns: the session's group (every task but the loop) and the loop's.
  struct Owned {
    std::shared_ptr<base::TaskGroup> tasks;
    std::optional<base::TaskGroup> loop;
  };
  ViewerHandle(Parts p, Owned owned);
  ViewerHandle(ViewerHandle&&) noexcept = default;
  ViewerHandle& operator=(ViewerHandle&&) = delete;
  ViewerHandle(const ViewerHandle&) = delete;
  ViewerHandle& operator=(const ViewerHandle&) = delete;
  // Ends the two state forwarders and aborts every task of the session, its loop too (no Closed
  // comes then): `close` first and wait for Closed, or `stop`, to end the session in order.
  ~ViewerHandle();

  // Sends through the spill sender unless the session is held and the message is of a held
  // kind; keeps only button and key input when lane 0 is congested.
  void send(proto::ViewerMsg m);
  // Ends the session from this side: the loop ends with "viewer_left", Bye goes out if lane 0
  // has room, and the connection closes with "bye" 300 ms later, from a task of the session.
  void close();
  // Closes as `close` does and completes once the session has ended: its loop has torn down
  // (Closed is out) and every task of the session has ended. The handle must outlive the wait.
  [[nodiscard]] base::Task<> stop();
  // After `close`: completes once the session has ended, as `stop` does, without closing again.
  [[nodiscard]] base::Task<> ended();
  void set_mic(bool on, std::optional<std::string> device = std::nullopt);
  [[nodiscard]] bool mic_on();
  void set_recording(bool on);
  void set_ai_analysis(bool on);
  // Starts a sound tap into a new WAV file; an open tap is dropped unfinished.
  base::Status start_audio_tap(const std::filesystem::path& path);
  // The slot of the analysis sound tap ("tap lock"): the application's analysis stop takes the
  // tap out of it and finishes it.
  [[nodiscard]] const std::shared_ptr<base::Guarded<std::optional<audio::WavTap>>>& audio_tap() const {
    return p_->tap;
  }
  // Whether this viewer takes the host's print jobs; turning it off drops the job that waits for
  // the user's answer. The host is told either way (unless lane 0 is congested).
  void set_printing(bool on);
  // The user's answer about the waiting print job: yes prints it and every later job of the
  // session without asking; no drops it. Nothing happens when no job waits.
  void answer_print(bool accept);
  // Playback volume of the host's sound, clamped into 0..1.
  void set_volume(float v);
  [[nodiscard]] float volume() const;

  // Sound and picture alignment of the host's sound: the application feeds it the stamps of the
  // pictures it shows.
  [[nodiscard]] const std::shared_ptr<audio::AvSync>& avsync() const { return p_->avsync; }

  // One file each way, without a waiter; the transfer's id.
  std::uint32_t upload(const std::filesystem::path& path);
  std::uint32_t download(const std::string& host_path);
  // Clipboard and file batches, one at a time: the result comes through the receiver and also
  // as an event (except an at-once "busy").
  [[nodiscard]] base::Oneshot<ClipFilesResult>::Receiver files_paste(std::vector<std::filesystem::path> paths);
  [[nodiscard]] base::Oneshot<ClipFilesResult>::Receiver clipboard_files_paste();
  [[nodiscard]] base::Oneshot<ClipFilesResult>::Receiver clipboard_offer_get(std::uint32_t offer);
  void clipboard_files_cancel();
  // The files copied on the local clipboard, scanned.
  [[nodiscard]] base::Task<clipboard::FileScan> clipboard_files_inspect();

  // The session's transfers (to cancel one), when the session has them.
  [[nodiscard]] Transfers* transfers() { return p_->transfers ? &*p_->transfers : nullptr; }

  [[nodiscard]] bool relayed() const { return p_->relayed; }
  [[nodiscard]] const std::shared_ptr<Cells>& cells() const { return p_->cells; }
  [[nodiscard]] quic::Connection connection() const { return p_->connection; }
  // Where the session runs.
  [[nodiscard]] const Executors& executors() const { return p_->executors; }

private:
  [[nodiscard]] SessionTasks tasks() const { return SessionTasks(owned_.tasks); }

  std::unique_ptr<Parts> p_;
  Owned owned_;
};

// Whether ViewerHandle::send drops a message of this kind while the session is held: input,
// clipboard, directory listing, download, file, rich clipboard, paste, secure attention,
// management and chat.
[[nodiscard]] bool held_kind(const proto::ViewerMsg& m);

}  // namespace core::viewer
