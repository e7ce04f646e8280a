#include "app/run.hpp"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <utility>

#include "app/account/client.hpp"
#include "app/account/policy.hpp"
#include "app/analysis/commands.hpp"
#include "app/analysis/files.hpp"
#include "app/account/store.hpp"
#include "app/account/team.hpp"
#include "app/applog.hpp"
#include "app/program/dispatch.hpp"
#include "app/tray/exit.hpp"
#include "app/history/workers.hpp"
#include "app/uploads/worker.hpp"
#include "app/host/host.hpp"
#include "app/host/seams.hpp"
#include "app/host_windows/screens.hpp"
#include "app/links/links.hpp"
#include "app/plugins/phone_host/phone_host.hpp"
#include "app/program/settings.hpp"
#include "app/support/show.hpp"
#include "app/org/enroll.hpp"
#include "app/org/tickets.hpp"
#include "app/shell/app.hpp"
#include "app/shell/pages.hpp"
#include "app/shell/tray.hpp"
#include "app/tray/tray.hpp"
#include "app/updater/updater.hpp"
#include "app/program/version.hpp"
#include "app/watchdog.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/sound/device.hpp"
#include "core/trust/identity.hpp"

namespace app::run {

// The log folder and the shell's configuration folders are named by one identifier.
static_assert(std::string_view(applog::app_id) == std::string_view(shell::identifier));

namespace {

// The deep-link extension's links: those of the start, or the last handed over.
base::Guarded<std::vector<std::string>>& links() {
  static base::Guarded<std::vector<std::string>> l{"deep links"};
  return l;
}

// Builds the shell configuration on a thread with an 8 MiB stack and waits for it.
shell::Config build_context() {
  struct Job {
    std::optional<shell::Config> config;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        base::name_this_thread("tessaline-ctx");
        try {
          j->config = context();
        } catch (const std::exception& e) {
          base::log::panicked(e.what());
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.config);
}

// Step 19: the main window stays hidden only for a start with "--hidden" that has a tray icon.
void show_or_keep_hidden(shell::Application& app) {
  const bool has_icon = app.tray_icons && app.tray_icons->find(tray::icon_id);
  if (tray::started_hidden(app.args()) && has_icon) return;
  tray::show_main(app);
}

// Ends the tasks of the program's parts once the shell has stopped: the viewer sessions being
// closed say their goodbye first, then every part's tasks are stopped. Waits on the calling
// thread (the work runs on `runtime`).
void stop_tasks(AppState& state, const asio::any_io_executor& runtime) {
  // Set when the stopping task's frame goes, also when it is dropped unrun.
  struct Done {
    std::promise<void>* done;
    explicit Done(std::promise<void>* d) : done(d) {}
    Done(Done&& o) noexcept : done(std::exchange(o.done, nullptr)) {}
    Done& operator=(Done&&) = delete;
    ~Done() {
      if (done) done->set_value();
    }
  };
  const auto stop = [](AppState& s, Done) -> base::Task<> {
    co_await s.viewer_closing.wait();
    co_await s.command_tasks.stop();
    co_await s.viewer_tasks.stop();
    co_await s.viewer_closing.stop();
    co_await s.host_tasks.stop();
    co_await s.background.stop();
    if (s.uploads) s.uploads->stop();
    if (const auto updates = s.updates.load()) co_await updates->tasks.stop();
  };
  std::promise<void> done;
  auto stopped = done.get_future();
  base::spawn_logged(runtime, stop(state, Done(&done)), "stopping the program's tasks");
  stopped.wait();
}

}  // namespace

shell::Config context() {
  shell::WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Tessaline";
  main.width = 920;
  main.height = 600;
  main.min_width = 720;
  main.min_height = 480;
  main.visible = false;
  main.decorations = false;
  main.transparent = true;
  shell::Config config;
  config.product_name = "Tessaline";
  config.version = app::version;
  config.windows = {std::move(main)};
  config.assets = &shell::program_pages();
  updater::configure(config);
  return config;
}

bool is_deep_link(std::string_view text) {
  // "<scheme>:" followed by something; the scheme's case does not matter in a URL.
  if (text.size() <= link_scheme.size() + 1 || text[link_scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < link_scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != link_scheme[i]) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

std::vector<std::string> current_links() { return *links().lock(); }

void on_second_instance(shell::Application& app, const std::vector<std::string>& args) {
  if (args.size() == 2 && is_deep_link(args[1])) {
    *links().lock() = {args[1]};
    app.emit(deep_link_event, nlohmann::json::array({args[1]}));
  }
  tray::show_main(app);
}

void on_deep_link(shell::Application& app, const nlohmann::json& payload, const OpenLinks& open_links) {
  // The event's payload may come as the JSON text itself.
  nlohmann::json value = payload;
  if (payload.is_string()) {
    value = nlohmann::json::parse(payload.get_ref<const std::string&>(), nullptr, false);
    if (value.is_discarded()) return;
  }
  if (!value.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& u : value) {
    if (!u.is_string()) return;
    urls.push_back(u.get<std::string>());
  }
  if (open_links) open_links(app, urls);
}

base::Task<> background_loop(base::Clock& clock, Workers workers) {
  if (workers.send_leftovers) co_await workers.send_leftovers();
  for (;;) {
    if (workers.spawn_share_history) workers.spawn_share_history();
    if (workers.spawn_uploads) workers.spawn_uploads();
    co_await clock.sleep(worker_period);
  }
}

base::Task<> frames_pruner(base::Clock& clock, std::function<void(base::Clock::Mono, std::uint64_t)> prune) {
  for (;;) {
    co_await clock.sleep(prune_period);
    const auto wall = clock.unix_seconds();
    prune(clock.now(), wall < 0 ? 0 : static_cast<std::uint64_t>(wall));
  }
}

base::Status setup(shell::Application& app, const Options& options) {
  // 1-2: the configuration directory and the state files in it.
  const auto config_dir = app.config_dir();
  if (config_dir.empty()) return base::fail("no configuration directory");
  // 6 (the paths only): the cache directory, where the analyses are kept.
  auto paths = AppPaths::in(config_dir, app.cache_dir());
  // 3-4: the settings, and the speaker they name.
  Settings settings = settings::load(paths.settings_path, *options.clock);
  core::audio::set_output_device(settings.speaker_device);
  // 5: the device key.
  auto key = core::identity::load_or_create_key(paths.key_path());
  if (!key) return base::fail(std::move(key.error()));
  // 7 (pinned keys): read when the state is built.
  // 8: the recent devices.
  RecentList recent = recent::load(paths.recent_path, *options.clock);
  // 9: the account store.
  account::Stored stored = account::load(paths.account_path);
  // 10: the account server's client (the program's one HTTP client) on the shared runtime.
  const auto program_runtime = options.runtime ? *options.runtime : base::Runtime::shared().executor();
  auto* const blocking = options.blocking ? options.blocking : &base::Runtime::shared().blocking_pool();
  auto client = account::Client::create(program_runtime, account::ClientSettings::program(), blocking->get_executor());
  if (!client) return base::fail(std::move(client.error()));  // "http client: …"
  // 11, 13, 15: the state's initial values.
  // 12: the connection history.
  history::List history = history::load(paths.history_path, *options.clock);
  // 14: the analysis captures an earlier run left behind (sent by the background loop).
  auto leftovers = analysis::leftovers(paths.analysis_dir, 0);
  // 16: the state, registered with the shell.
  auto state = std::make_shared<AppState>(std::move(paths), std::move(*key), std::move(settings), std::move(stored));
  account::attach(*state, std::move(*client));
  state->clock = options.clock;
  state->executors = {program_runtime, blocking};
  const auto test_server = test_server_override();
  state->server = make_server_context(test_server);
  *state->recent.lock() = std::move(recent);
  *state->history.lock() = std::move(history);
  *state->leftovers.lock() = std::move(leftovers);
  state->hooks.security_unlocked = [](AppState& st) { return security_unlocked(st); };
  state->hooks.sync_host_policy = [](AppState& st) { sync_host_policy(st); };
  auto host_seams = std::make_shared<HostSeams>();
  host_seams->windows = host_windows::program_windows();
  host_seams->account.claim_invite = support::claim_invite;
  host_seams->account.mark_delivered = support::mark_delivered;
  host_seams->account.share_account = share_account;
  host_seams->account.audit_account = audit_account;
  // Organisation access: the deploy enrolment of each host run, the viewer's access tickets.
  host_seams->account.enroll_loop = org::enroll_loop;
  host_seams->executor = program_runtime;
  state->host_seams = std::move(host_seams);
  state->link_desk = std::make_shared<support::LinkDesk>(support::program_desk(program_runtime));
  state->hooks.spawn_share_history = [&app](AppState&) { spawn_share_history(app); };
  // The recording upload queue; its worker runs on the account client's runtime.
  state->uploads = std::make_shared<uploads::Uploads>();
  state->uploads->blocking = blocking->get_executor();
  state->hooks.spawn_uploads = [](AppState& st) { uploads::spawn_uploads(st); };
  // A saved recording goes to the upload queue, which takes its metadata from the state.
  state->recordings.queue_upload = [](shell::Application& a, const std::string& id, std::uint64_t size) {
    if (auto st = state_of(a)) uploads::queue_upload(*st, id, size);
  };
  state->ticket_source = [&app](std::uint64_t host_id) { return std::optional(org::ticket_source(app, host_id)); };
  if (!app.manage(state)) return base::fail("the application state is already registered");
  // 17: the watchdog.
  watchdog::start(program_runtime, [](std::function<void()> f) {
    shell::Application::run_on_main(std::move(f));
    return true;
  });
  // 18-19: the tray icon; the main window unless started hidden into the tray.
  if (auto st = tray::install(app); !st) base::log::warn("[tray] {}", st.error());
  show_or_keep_hidden(app);
  // 20: the host side.
  start_host(app, *state);
  // 21: the updater's state, and its checks for the program's life.
  {
    state->updates.store(std::make_shared<updater::Updates>(program_runtime));
    (void)state->background.spawn(program_runtime, updater::start(app), "updater");
  }
  // 22-24: the link scheme, the start's links, and the links of later starts.
  tray::register_scheme(app);
  if (auto start_links = current_links(); !start_links.empty() && options.open_links)
    options.open_links(app, start_links);
  app.listen(deep_link_event, [&app, open = options.open_links](const nlohmann::json& payload) {
    on_deep_link(app, payload, open);
  });
  // 25: the background loop and the frame pruner, for the program's life.
  const auto& runtime = program_runtime;
  Workers workers;
  workers.send_leftovers = [&app] { return analysis::send_leftovers(app); };
  workers.spawn_share_history = [state] {
    if (state->hooks.spawn_share_history) state->hooks.spawn_share_history(*state);
  };
  workers.spawn_uploads = [state] {
    if (state->hooks.spawn_uploads) state->hooks.spawn_uploads(*state);
  };
  (void)state->background.spawn(runtime, background_loop(*options.clock, std::move(workers)), "background loop");
  // The team's policy of the signed-in account, at once and every six hours.
  (void)state->background.spawn(runtime, account::policy_loop(app, state), "policy refresh");
  auto prune = [state](base::Clock::Mono now, std::uint64_t wall) {
    state->ai_frames.lock()->prune_wall(now, static_cast<std::int64_t>(wall));
  };
  (void)state->background.spawn(runtime, frames_pruner(*options.clock, std::move(prune)), "frames pruner");
  return {};
}

int run(std::vector<std::string> args, Options options, bool init_log) {
  if (init_log) applog::init();
  // The start links: a start with one link of our scheme.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (is_deep_link(args[i])) links().lock()->push_back(args[i]);

  shell::Config config = build_context();
  shell::Application app(std::move(config), std::move(args));
  if (auto built = app.prepare(); !built) {
    const std::string text = fmt::format("error while running Tessaline: {}", built.error().message());
    base::log::panicked(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 101;
  }
  if (!options.open_links) options.open_links = links::open_links;
  const auto runtime = options.runtime ? *options.runtime : base::Runtime::shared().executor();
  // The shell's extensions after the deep links: the phone host.
  phone_host::init(app, runtime);
  app.on_second_instance = [&app](const std::vector<std::string>& a) { on_second_instance(app, a); };
  app.invoke_handler = [&app, runtime](shell::Call call) {
    return dispatch::invoke(program_commands(), runtime, app, std::move(call));
  };
  app.on_window_event = [&app](shell::WindowEvent& e) { on_window_event(app, e); };
  app.on_menu_event = [&app](const std::string& id) { on_menu_event(app, id); };
  // The shell makes the main window, then runs the set-up; a failure of either stops the program.
  app.setup = [&app, &options] { return setup(app, options); };
  if (options.on_setup_failed)
    app.on_setup_failed = [&app, &options](const std::string& text) { options.on_setup_failed(app, text); };
  app.on_run_event = [&app, &options](const shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::Ready && options.after_setup) options.after_setup(app);
    on_run_event(app, e);
  };
  const int code = app.run();
  if (auto state = state_of(app)) stop_tasks(*state, runtime);
  return code;
}

}  // namespace app::run
