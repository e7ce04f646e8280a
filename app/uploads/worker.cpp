#include "app/uploads/worker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/program/app_state.hpp"
#include "base/log.hpp"
#include "core/services/desktop/device_name.hpp"

namespace app::uploads {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string text_of(const base::Error& e) { return e.layers().empty() ? std::string() : e.layers().front().text; }

std::uint64_t unix_now(base::Clock& clock) {
  const auto s = clock.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The first `n` characters (code points) of `text`.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t at = 0, count = 0;
  while (at < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(at, text.size()));
}

// Clears the worker's flag when the task goes, however it ends.
struct RunningFlag {
  AppState* app;
  ~RunningFlag() {
    if (app) app->uploads_running.store(false);
  }
};

RequestFn request_for(AppState& app, std::string token) {
  auto client = app.client;
  return [client, token = std::move(token)](std::string method, std::string path,
                                            std::optional<json> body) -> base::Task<base::Result<json>> {
    if (!client) co_return base::fail("server_unreachable");
    account::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.token = token;
    r.body = std::move(body);
    auto calling = client->call(std::move(r));
    co_return co_await std::move(calling);
  };
}

SaveFn save_for(AppState& app) {
  return [&app](const Job& job) {
    bool saved = false;
    {
      auto queue = app.uploads->queue.lock();
      queue->update(job);
      auto st = queue->persist(app.uploads_path);
      saved = st.has_value();
    }
    if (!saved) spawn_queue_saver(app);
    return saved;
  };
}

base::Task<> worker(AppState& app) {
  RunningFlag flag{&app};
  const StorageClient storage(app.uploads->storage, app.uploads->blocking);
  base::Clock& clock = *app.clock;
  for (;;) {
    std::vector<Job> jobs;
    bool unsaved = false;
    {
      auto queue = app.uploads->queue.lock();
      queue->ensure_loaded(app.uploads_path);
      if (queue->dirty) {
        if (auto st = queue->persist(app.uploads_path); !st)
          base::log::warn("[uploads] queue still not saved: {}", st.error().message());
      }
      jobs = queue->jobs;
      unsaved = queue->dirty;
      if (queue->loaded && jobs.empty() && !unsaved) {
        app.uploads_running.store(false);
        co_return;
      }
    }
    if (jobs.empty() && unsaved) {
      co_await clock.sleep(30s);
      continue;
    }
    const auto now = unix_now(clock);
    std::optional<std::string> token, email;
    {
      auto account = app.account.lock();
      token = account->token;
      email = account->email;
    }
    Job* chosen = nullptr;
    if (email && !email->empty())
      for (auto& job : jobs)
        if (job.owner == *email && job.next_try <= now) {
          chosen = &job;
          break;
        }
    if (!token || !chosen) {
      std::chrono::seconds wait = 600s;
      if (!jobs.empty()) {
        std::uint64_t soonest = UINT64_MAX;
        for (const auto& job : jobs) soonest = std::min(soonest, job.next_try > now ? job.next_try - now : 0);
        wait = std::chrono::seconds(std::clamp<std::uint64_t>(soonest, 30, 600));
        if (unsaved) wait = 30s;
      }
      co_await clock.sleep(wait);
      continue;
    }
    Job job = *chosen;
    const auto request = request_for(app, *token);
    const auto save = save_for(app);
    auto trying = run(job, storage, request, save, clock);
    auto outcome = co_await std::move(trying);
    bool stays = true;
    if (auto* failed = std::get_if<base::Error>(&outcome)) {
      auto settling = settle(job, *failed, request, unix_now(clock));
      stays = co_await std::move(settling);
    }
    bool saved = true;
    {
      auto queue = app.uploads->queue.lock();
      const auto path = job.local.string();
      if (std::holds_alternative<Uploaded>(outcome)) {
        base::log::info("[uploads] {} uploaded", path);
        if (queue->remove(job.local)) queue->dirty = true;
      } else if (auto* not_uploaded = std::get_if<NotUploaded>(&outcome)) {
        base::log::info("[uploads] {} not uploaded: {}", path, not_uploaded->code);
        if (queue->remove(job.local)) queue->dirty = true;
      } else {
        base::log::info("[uploads] {} try {} failed: {}", path, job.attempts, job.last_error.value_or(""));
        if (stays) {
          queue->update(job);
        } else {
          base::log::info("[uploads] {} given up", path);
          if (queue->remove(job.local)) queue->dirty = true;
        }
      }
      if (auto st = queue->persist(app.uploads_path); !st) {
        base::log::warn("[uploads] queue not saved (kept, tried again): {}", st.error().message());
        saved = false;
      }
    }
    if (!saved) {
      spawn_queue_saver(app);
      co_await clock.sleep(30s);
    }
  }
}

void saver(AppState& app, std::stop_token stop) {
  auto sleep = app.uploads->saver_sleep;
  if (!sleep) {
    sleep = [](std::stop_token st, std::chrono::seconds d) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      return !cv.wait_for(lock, st, d, [] { return false; });
    };
  }
  for (;;) {
    if (!sleep(stop, 30s)) {
      app.queue_saver_running.store(false);
      return;
    }
    auto queue = app.uploads->queue.lock();
    if (queue->dirty) {
      if (auto st = queue->persist(app.uploads_path); !st) {
        base::log::warn("[uploads] queue still not saved: {}", st.error().message());
        continue;
      }
    }
    app.queue_saver_running.store(false);
    return;
  }
}

}  // namespace

void Uploads::stop() {
  base::Thread running;
  {
    auto slot = saver.lock();
    running = std::move(*slot);
  }
  running.reset();
}

base::Task<Outcome> run(Job& job, const StorageClient& storage, const RequestFn& request, const SaveFn& save,
                        base::Clock& clock) {
  // Named tasks and arguments only cross a co_await here: GCC 12 may destroy a temporary of the
  // awaiting full-expression twice.
  auto closing = [&](const std::string& code) -> base::Task<Outcome> {
    auto letting = let_go(code, request, job);
    auto let = co_await std::move(letting);
    if (!let) co_return Outcome(std::move(let.error()));
    co_return Outcome(NotUploaded{std::move(*let)});
  };
  if (job.cleanup) {
    const std::string code = *job.cleanup;
    auto closed = closing(code);
    co_return co_await std::move(closed);
  }
  if (job.restart) {
    auto restarting = start_over(request, job, save);
    if (auto st = co_await std::move(restarting); !st) co_return Outcome(std::move(st.error()));
  }
  if (!job.completion_open()) {
    struct stat st {};
    if (::stat(job.local.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != job.size) {
      const int err = errno;
      if (::stat(job.local.c_str(), &st) != 0 && err != ENOENT && err != ENOTDIR)
        co_return Outcome(base::Error(std::error_code(err, std::generic_category()),
                                      fmt::format("file_unreachable: {}", std::generic_category().message(err))));
      if (job.remote) {
        job.cleanup = "file_gone";
        (void)save(job);
      }
      const std::string code = "file_gone";
      auto closed = closing(code);
      co_return co_await std::move(closed);
    }
  }
  auto stepping = steps(storage, request, save, job, clock);
  auto done = co_await std::move(stepping);
  if (done) co_return Outcome(Uploaded{});
  const auto t = text_of(done.error());
  if (final_code(t)) {
    if (!job.remote) co_return Outcome(NotUploaded{t});
    job.cleanup = t;
    (void)save(job);
    auto closed = closing(t);
    co_return co_await std::move(closed);
  }
  if (t == "storage_upload_gone" || t == "storage_changed") {
    job.restart = t;
    (void)save(job);
    auto restarting = start_over(request, job, save);
    (void)co_await std::move(restarting);
  }
  co_return Outcome(std::move(done.error()));
}

base::Task<bool> settle(Job& job, const base::Error& error, const RequestFn& request, std::uint64_t now) {
  const auto t = text_of(error);
  if (t == "signed_out") {
    job.next_try = now + 600;
    job.last_error = t;
    co_return true;
  }
  ++job.attempts;
  job.next_try = now + std::min<std::uint64_t>(60ull << std::min<std::uint32_t>(job.attempts, 6), 3600);
  job.last_error = first_chars(t, last_error_chars);
  if (t == "storage_head_denied") job.reconcile = true;
  if (job.attempts >= give_up_after && !job.restart && !job.completion_open()) {
    if (!job.remote) co_return false;
    json body = json::object();
    body["error"] = "given_up";
    auto reporting = request("POST", fmt::format("/v1/team/recordings/{}/fail", *job.remote), std::move(body));
    auto sent = co_await std::move(reporting);
    co_return !sent.has_value();
  }
  job.attempts = std::min(job.attempts, give_up_after);
  co_return true;
}

void queue_upload(AppState& app, std::string_view id, std::uint64_t size) {
  std::optional<RecordingMeta> meta;
  {
    auto all = app.recording_meta.lock();
    auto it = all->find(std::string(id));
    if (it == all->end()) return;
    meta = std::move(it->second);
    all->erase(it);
  }
  std::string peer_name;
  {
    auto list = app.history.lock();
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      if (it->direction == history::Direction::outgoing && it->peer_id == meta->peer_id) {
        peer_name = it->peer_name;
        break;
      }
  }
  const auto ended = unix_now(*app.clock);
  if (!meta->account || size == 0 || !meta->upload || !app.uploads) return;
  const auto host = app.uploads->host_name ? app.uploads->host_name()
                                           : core::device_name::host_name_from(app.machine_info,
                                                                               core::device_name::system_host_name());
  auto job = Job::make(meta->path, size, meta->peer_id, std::move(peer_name), meta->started, ended, host);
  job.owner = *meta->account;
  job.opened = meta->opened;
  job.team = meta->team;
  {
    auto queue = app.uploads->queue.lock();
    queue->add(std::move(job));
    if (auto st = queue->persist(app.uploads_path); !st)
      base::log::warn("[uploads] queue not saved (kept, tried again): {}", st.error().message());
  }
  spawn_queue_saver(app);
  spawn_uploads(app);
}

void spawn_uploads(AppState& app) {
  if (!app.uploads || !app.client) return;
  if (app.uploads_running.exchange(true)) return;
  if (!app.background.spawn(app.client->executor(), worker(app), "uploads")) app.uploads_running.store(false);
}

void spawn_queue_saver(AppState& app) {
  if (!app.uploads) return;
  {
    auto queue = app.uploads->queue.lock();
    if (!queue->dirty) return;
  }
  if (app.queue_saver_running.exchange(true)) return;
  auto slot = app.uploads->saver.lock();
  // The last saver has ended (its flag is clear): join it before the next one starts.
  *slot = base::Thread("queue saver", [&app](std::stop_token stop) { saver(app, stop); });
}

}  // namespace app::uploads
