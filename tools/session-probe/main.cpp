// session-probe: one side of a whole session from the command line, for checking a machine
// without the desktop program. "host" runs the host core (screen, sound, input) until SIGINT or
// SIGTERM; "view" connects to a device ID as a viewer, keeps what it receives in files and
// sends a click and key presses if asked, then leaves after a number of seconds or on SIGINT or
// SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <xcb/xcb.h>

#include "app/applog.hpp"

#include "base/asio.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/short_code.hpp"
#include "base/thread.hpp"
#include "core/host/handle.hpp"
#include "core/host/kit/kit.hpp"
#include "core/host/session/session.hpp"
#include "core/rendezvous/tls.hpp"
#include "core/route/trace.hpp"
#include "core/trust/identity.hpp"
#include "core/trust/pins.hpp"
#include "core/viewer/connect.hpp"
#include "core/viewer/sound.hpp"
#include "core/viewer/video_in.hpp"
#include "proto/id.hpp"
#include "tools/session-probe/annexb.hpp"
#include "tools/session-probe/error_text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ViewerMsg;

namespace {

constexpr const char* kHelp =
    "session-probe: a host or a viewer of one session, from the command line.\n"
    "\n"
    "session-probe host --server HOST:PORT --config DIR [--password PW | --password-file FILE]\n"
    "                   [--display :N]\n"
    "  Runs the host core. Prints \"online <id>\" once registered, then one line per event\n"
    "  (request, session started, session ended with its reason). Runs until SIGINT or SIGTERM.\n"
    "  A display that cannot be opened stops it at once: one line on standard error, exit 1.\n"
    "    --password PW         the unattended password (without one, every viewer must be let in)\n"
    "    --display :N          the X display to share (default: $DISPLAY)\n"
    "\n"
    "session-probe view ID --server HOST:PORT --config DIR [options]\n"
    "  Connects to the nine-digit device ID as a viewer. Prints\n"
    "  \"connected route=<lan|direct|relay> ms=<ms>\", \"first picture ms=<ms>\" once the first\n"
    "  picture has come (both counted from the start of the connection), and at the end\n"
    "  \"frames=<n> keyframes=<k> lost=<l> keyframe_asks=<a> bytes=<b>\". When the host cannot\n"
    "  capture its sound it prints once \"sound unavailable: the host cannot capture its sound\"\n"
    "  (the host's log says why). Exits 0 when a session ran, else non-zero after\n"
    "  \"error <code>: <sentence>\", the sentence being the program's own for that code.\n"
    "  SIGINT or SIGTERM ends the session early, as the end of --seconds does, and the files are\n"
    "  completed; before the connection is made they stop the attempt (exit 130 or 143).\n"
    "    --password PW         the host's password (without one, the host's user decides)\n"
    "    --seconds N           how long the session lasts before it closes (default 10)\n"
    "    --video FILE          writes the received pictures as an Annex-B H.264 stream\n"
    "    --sound FILE          writes the host's sound as a WAV file (16 kHz mono)\n"
    "    --loss P              drops that share (0..1) of the incoming datagrams (seeded)\n"
    "    --click X,Y           a left click at that point of the host's screen: fractions 0..1 or\n"
    "                          pixels\n"
    "    --type TEXT           types that text as key presses\n"
    "\n"
    "Both:\n"
    "    --server HOST:PORT    the rendezvous server. A loopback name or address (localhost,\n"
    "                          127.x.x.x, ::1) is reached by plain TCP on PORT; any other name by\n"
    "                          TLS on PORT+1, trusting the program's built-in root authorities.\n"
    "    --config DIR          the configuration folder, made owner-only: the device key\n"
    "                          \"host.key\", the pinned viewers \"known-viewers.txt\" (host) and\n"
    "                          the pinned hosts \"known-hosts.txt\" (view)\n"
    "    --password-file FILE  the password from the first line of FILE (\"-\": standard input),\n"
    "                          so that it does not show in the process list; not with --password\n"
    "\n"
    "Standard output carries only the lines above. The log goes to standard error; the\n"
    "environment variable TESSALINE_LOG sets its levels, as for the program: a level for\n"
    "everything (\"debug\") or comma-separated target=level directives\n"
    "(\"tessaline_core=debug,capture_engine=info\").\n"
    "\n"
    "Bad arguments give a one-line usage error and exit 2; so does an unreadable password file.\n";

struct UsageError {
  std::string what;
  bool hint = true;  // ends with "(see --help)"
};

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- arguments ----

struct Common {
  std::string server;
  fs::path config;
  std::optional<std::string> password;
  std::optional<fs::path> password_file;
};

struct HostArgs : Common {
  std::optional<std::string> display;
};

struct ViewArgs : Common {
  std::uint64_t id = 0;
  double seconds = 10;
  std::optional<fs::path> video, sound;
  double loss = 0;
  std::optional<std::pair<double, double>> click;
  std::optional<std::string> type;
};

double number(const std::string& flag, const std::string& text, double lo, double hi) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == text.size() && v >= lo && v <= hi) return v;
  } catch (...) {
  }
  throw UsageError{fmt::format("{} wants a number from {} to {}, not \"{}\"", flag, lo, hi, text)};
}

// Walks the flags of one command; `take` consumes a flag's value.
template <typename F>
void flags(const std::vector<std::string>& args, std::size_t from, F on_flag) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const auto& flag = args[i];
    if (flag.rfind("--", 0) != 0) throw UsageError{fmt::format("unexpected argument \"{}\"", flag)};
    if (i + 1 >= args.size()) throw UsageError{fmt::format("{} needs a value", flag)};
    on_flag(flag, args[++i]);
  }
}

void common_flag(Common& c, const std::string& flag, const std::string& value, bool& taken) {
  taken = true;
  if (flag == "--server") c.server = value;
  else if (flag == "--config") c.config = value;
  else if (flag == "--password") c.password = value;
  else if (flag == "--password-file") c.password_file = value;
  else taken = false;
}

// The first line of the file ("-": standard input), without its line end.
std::string read_password(const fs::path& file) {
  std::string line;
  bool read = false;
  if (file == "-") {
    read = static_cast<bool>(std::getline(std::cin, line));
  } else {
    std::ifstream in(file);
    if (!in) {
      throw UsageError{fmt::format("cannot read the password file {}: {}", file.string(), std::strerror(errno)),
                       false};
    }
    read = static_cast<bool>(std::getline(in, line));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!read || line.empty()) {
    throw UsageError{fmt::format("the password file {} has no password on its first line",
                                 file == "-" ? "(standard input)" : file.string()),
                     false};
  }
  return line;
}

void check_common(Common& c) {
  if (c.server.empty()) throw UsageError{"--server HOST:PORT is required"};
  if (c.config.empty()) throw UsageError{"--config DIR is required"};
  if (c.password && c.password_file) throw UsageError{"--password and --password-file do not go together"};
  if (c.password_file) c.password = read_password(*c.password_file);
}

HostArgs host_args(const std::vector<std::string>& args) {
  HostArgs a;
  flags(args, 1, [&](const std::string& flag, const std::string& value) {
    bool taken = false;
    common_flag(a, flag, value, taken);
    if (taken) return;
    if (flag == "--display") a.display = value;
    else throw UsageError{fmt::format("unknown option {}", flag)};
  });
  check_common(a);
  return a;
}

ViewArgs view_args(const std::vector<std::string>& args) {
  ViewArgs a;
  if (args.size() < 2 || args[1].rfind("--", 0) == 0) throw UsageError{"view needs the device ID"};
  const auto id = proto::id::parse_id(args[1]);
  if (!id) throw UsageError{fmt::format("\"{}\" is not a device ID", args[1])};
  a.id = *id;
  flags(args, 2, [&](const std::string& flag, const std::string& value) {
    bool taken = false;
    common_flag(a, flag, value, taken);
    if (taken) return;
    if (flag == "--seconds") a.seconds = number(flag, value, 0, 86400);
    else if (flag == "--video") a.video = value;
    else if (flag == "--sound") a.sound = value;
    else if (flag == "--loss") a.loss = number(flag, value, 0, 1);
    else if (flag == "--type") a.type = value;
    else if (flag == "--click") {
      const auto comma = value.find(',');
      if (comma == std::string::npos) throw UsageError{"--click wants X,Y"};
      a.click = std::pair{number(flag, value.substr(0, comma), 0, 1e6), number(flag, value.substr(comma + 1), 0, 1e6)};
    } else {
      throw UsageError{fmt::format("unknown option {}", flag)};
    }
  });
  check_common(a);
  return a;
}

// ---- the shared runtime of one run ----

struct Threads {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<base::Thread> threads;
  Threads() {
    for (int i = 0; i < 3; ++i) threads.emplace_back("probe-io", [this] { io.run(); });
  }
  ~Threads() {
    work.reset();
    io.stop();
    threads.clear();
  }
};

// The configuration folder holds the device key: owner-only (0700), as the program makes its own.
base::Result<proto::SigningKey> device_key(const fs::path& dir) {
  if (auto made = base::private_file::make_dirs(dir); !made)
    return base::fail(std::move(made).error().context(fmt::format("cannot create {}", dir.string())));
  return core::identity::load_or_create_key(dir / "host.key");
}

// "error <code>: <sentence>" on standard output, the whole message on standard error.
int fail_with(const base::Error& e) {
  const auto code = base::short_code(e);
  say(fmt::format("error {}: {}", code, session_probe::error_text(code)));
  std::fprintf(stderr, "session-probe: %s\n", e.message().c_str());
  return 1;
}

// The TLS of the server links, as the program makes it: the built-in root authorities.
base::Result<std::shared_ptr<core::TlsConfig>> server_tls() {
  auto tls = core::builtin_tls_config();
  if (!tls) return base::fail(std::move(tls).error().context("cannot set up the server links' TLS"));
  return tls;
}

// ---- host ----

// Whether an X client can connect to the display (nothing: the one named by $DISPLAY).
bool display_opens(const char* name) {
  xcb_connection_t* c = xcb_connect(name, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

int run_host(const HostArgs& a) {
  if (a.display) setenv("DISPLAY", a.display->c_str(), 1);
  // Without a picture a session is no use: a display that cannot be opened stops the host before
  // it goes online.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "session-probe: no display to share: set DISPLAY or give --display :N\n");
    return 1;
  }
  if (!display_opens(display)) {
    std::fprintf(stderr, "session-probe: cannot open the display %s\n", display);
    return 1;
  }
  auto tls = server_tls();
  if (!tls) return fail_with(tls.error());
  auto key = device_key(a.config);
  if (!key) return fail_with(key.error());
  // The signals are taken by this thread alone (the runtime's threads inherit the mask).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Threads t;
  core::host::EventSender events;
  core::host::Wiring w;
  w.executor = t.io.get_executor();
  w.blocking = &base::Runtime::shared().blocking_pool();
  w.link.tls = *tls;
  // The device key is never sent, whatever path a viewer names it by.
  w.hand_off = core::host::session_hand_off(core::host::full_kit({a.config / "host.key"}));
  auto handle = core::host::start(core::host::HostConfig{a.server, a.password, a.config / "known-viewers.txt", *key},
                                  events, std::move(w));
  bool in_session = false;
  auto print_events = [&] {
    using E = core::host::HostEvent;
    while (auto e = events.try_recv()) {
      if (auto* o = e->get_if<E::Online>()) say(fmt::format("online {:09}", o->id));
      else if (auto* off = e->get_if<E::Offline>()) say(fmt::format("offline {}", off->error));
      else if (auto* r = e->get_if<E::Request>()) say(fmt::format("request {} from {:09}", r->name, r->viewer_id));
      else if (auto* s = e->get_if<E::SessionStarted>()) {
        in_session = true;
        say(fmt::format("session started {} from {:09}{}", s->name, s->viewer_id, s->unattended ? " unattended" : ""));
      } else if (auto* end = e->get_if<E::SessionEnded>()) {
        in_session = false;
        say(fmt::format("session ended {}", end->reason));
      }
    }
  };
  const timespec tick{0, 20'000'000};
  for (;;) {
    siginfo_t info;
    if (sigtimedwait(&stop_signals, &info, &tick) > 0) break;
    print_events();
  }
  handle.stop();
  // A running session ends with the stop; its end is still reported.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  do {
    print_events();
    if (!in_session) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < limit);
  return 0;
}

// ---- view ----

// What the viewer counts of the datagram video.
struct VideoCounts {
  std::atomic<std::uint64_t> keyframe_asks{0};
  std::atomic<std::uint64_t> lost{0};
};

// The real video receiver, with the messages it sends counted on their way to lane 0.
base::Task<void> counted_receiver(core::viewer::VideoDatagrams datagrams, std::shared_ptr<core::viewer::Cells> cells,
                                  core::viewer::Lane lane0, core::viewer::EventSender events,
                                  core::viewer::FrameGate gate, base::Clock& clock,
                                  std::shared_ptr<VideoCounts> counts) {
  using namespace asio::experimental::awaitable_operators;
  auto [proxy, inbox] = core::outbox::outbox<ViewerMsg>();
  auto forward = [](core::viewer::Inbox in, core::viewer::Lane to,
                    std::shared_ptr<VideoCounts> c) -> base::Task<void> {
    for (;;) {
      auto m = co_await in.next();
      if (!m) co_return;
      if (m->is<ViewerMsg::RequestKeyframe>()) c->keyframe_asks.fetch_add(1);
      if (auto* l = m->get_if<ViewerMsg::VideoLoss>()) c->lost.fetch_add(l->lost_frames);
      (void)to.try_send(std::move(*m));
    }
  };
  auto lane = proxy.lane(core::outbox::Lane::Control);
  { auto gone = std::move(proxy); }
  // The receiver holds the proxy's only sender: when it ends, the forwarder drains and ends.
  co_await (core::viewer::receive_video(std::move(datagrams), std::move(cells), std::move(lane), std::move(events),
                                        std::move(gate), nullptr, clock) &&
            forward(std::move(inbox), std::move(lane0), std::move(counts)));
}

// Drops a seeded share of the incoming datagrams before they are opened.
core::viewer::DatagramSource lossy(core::quic::Connection connection, double loss) {
  struct State {
    core::quic::Connection c;
    std::mt19937_64 rng{1};
    std::bernoulli_distribution drop;
  };
  auto s = std::make_shared<State>(State{std::move(connection), std::mt19937_64{1}, std::bernoulli_distribution(loss)});
  return [s]() -> base::Task<base::Result<std::vector<std::uint8_t>>> {
    for (;;) {
      auto d = co_await s->c.read_datagram();
      if (!d || !s->drop(s->rng)) co_return d;
    }
  };
}

// Waits up to `limit` for SIGINT or SIGTERM (blocked in every thread); the signal, or 0.
int stop_signal(const sigset_t& signals, std::chrono::milliseconds limit) {
  const timespec t{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1'000'000};
  siginfo_t info;
  const int sig = sigtimedwait(&signals, &info, &t);
  return sig > 0 ? sig : 0;
}

int run_view(const ViewArgs& a) {
  // SIGINT and SIGTERM are taken by this thread alone (the runtime's threads inherit the mask),
  // so that an interrupted session still closes and completes its files.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto tls = server_tls();
  if (!tls) return fail_with(tls.error());
  auto key = device_key(a.config);
  if (!key) return fail_with(key.error());
  std::optional<std::ofstream> video;
  if (a.video) {
    video.emplace(*a.video, std::ios::binary | std::ios::trunc);
    if (!*video) return fail_with(base::Error::format("cannot write {}", a.video->string()));
  }
  core::pins::Pins pins(a.config / "known-hosts.txt");
  // Stops a connection attempt on SIGINT or SIGTERM; outlives the runtime that may still hold it.
  asio::cancellation_signal stop_connect;
  Threads t;
  core::route::diag::ConnectTrace trace;
  core::viewer::EventSender events;
  core::viewer::ConnectOptions o;
  o.password = a.password;
  o.server = a.server;
  o.name = "session-probe";
  o.host_id = a.id;
  o.pins = &pins;
  o.trace = &trace;
  o.identity = &*key;
  o.stream = proto::StreamSettings{1080, 30, 4000};
  o.host_audio = true;
  core::viewer::ConnectSeams seams;
  core::route::punch::Timings timings;
  timings.tls = *tls;
  seams.open_direct = core::viewer::route_open(timings);
  const auto blocking = base::Runtime::shared().blocking_pool().get_executor();
  seams.session.executors = {t.io.get_executor(), blocking};
  seams.session.mic_start = {};
  auto counts = std::make_shared<VideoCounts>();
  seams.session.receive_video = [counts](core::viewer::VideoDatagrams d, std::shared_ptr<core::viewer::Cells> c,
                                         core::viewer::Lane l, core::viewer::EventSender e,
                                         core::viewer::FrameGate g) {
    return counted_receiver(std::move(d), std::move(c), std::move(l), std::move(e), std::move(g),
                            base::Clock::real(), counts);
  };
  seams.session.stream_video = [](core::viewer::FrameGate g) {
    return core::viewer::stream_video_in(std::move(g), nullptr, base::Clock::real());
  };
  if (a.loss > 0) {
    seams.session.play_sound = [loss = a.loss, blocking](core::quic::Connection c, proto::secure::DatagramOpener op,
                                               std::shared_ptr<core::viewer::Cells> cells,
                                               core::viewer::VideoDatagrams v, core::viewer::SoundSlots s) {
      return core::viewer::read_datagrams_from(lossy(std::move(c), loss), std::move(op), std::move(cells),
                                               std::move(v), std::move(s), blocking);
    };
  }

  using Outcome = base::Result<core::viewer::ViewerHandle>;
  const auto started = std::chrono::steady_clock::now();
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  auto body = [](base::Task<Outcome> task, std::shared_ptr<std::promise<Outcome>> out) -> base::Task<void> {
    out->set_value(co_await std::move(task));
  };
  const auto strand = asio::make_strand(t.io);
  asio::co_spawn(strand, body(core::viewer::connect(events, std::move(o), std::move(seams)), promise),
                 asio::bind_cancellation_slot(stop_connect.slot(), [promise](std::exception_ptr e) {
                   if (e) promise->set_exception(e);
                 }));
  // Once the attempt has ended, its cancellation handler, which holds a strand of the runtime,
  // goes while the runtime still stands (the signal itself outlives the runtime).
  auto release_connect_slot = [&] {
    std::promise<void> cleared;
    asio::post(strand, [&] {
      stop_connect.slot().clear();
      cleared.set_value();
    });
    cleared.get_future().wait();
  };
  // connect bounds itself (75 s set-up, then the host's answer); a stop signal cuts it short.
  int stopped = 0;
  while (future.wait_for(0s) != std::future_status::ready) {
    if ((stopped = stop_signal(stop_signals, 20ms)) != 0) break;
  }
  if (stopped) {
    // The attempt refers to this frame: it is waited for (it ends at once on the cancellation).
    asio::post(strand, [&stop_connect] { stop_connect.emit(asio::cancellation_type::terminal); });
    try {
      if (auto late = future.get()) late->close();
    } catch (const std::exception&) {
      // the attempt ended with the cancellation
    }
    release_connect_slot();
    return 128 + stopped;
  }
  auto outcome = future.get();
  release_connect_slot();
  if (!outcome) return fail_with(outcome.error());
  auto& handle = *outcome;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  say(fmt::format("connected route={} ms={}", core::route::diag::route_name(trace.snapshot().route), ms.count()));
  if (a.sound) {
    if (auto tap = handle.start_audio_tap(*a.sound); !tap) {
      handle.close();
      return fail_with(tap.error());
    }
  }

  std::uint64_t frames = 0, keyframes = 0, bytes = 0;
  std::optional<core::viewer::event::VideoConfig> config;
  bool input_sent = false;
  std::optional<std::string> ended;
  bool told_no_sound = false;
  std::vector<std::uint8_t> unit;
  const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(a.seconds)) + ms;
  auto take_events = [&] {
    namespace ev = core::viewer::event;
    while (auto e = events.try_recv()) {
      if (auto* c = std::get_if<ev::VideoConfig>(&*e)) {
        config = *c;
      } else if (auto* f = std::get_if<ev::VideoFrame>(&*e)) {
        if (++frames == 1)
          say(fmt::format("first picture ms={}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count()));
        if (f->key) ++keyframes;
        unit.clear();
        if (config) session_probe::append_annexb(unit, config->codec, config->description, f->data, f->key);
        bytes += unit.size();
        if (video) {
          // Each picture reaches the file as it comes, so the file is whole up to the last one
          // even when the probe is stopped.
          video->write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
          video->flush();
        }
      } else if (auto* closed = std::get_if<ev::Closed>(&*e)) {
        ended = closed->reason;
      } else if (std::holds_alternative<ev::HostAudioUnavailable>(*e) && !told_no_sound) {
        // The host does not say why; its own log does.
        told_no_sound = true;
        say("sound unavailable: the host cannot capture its sound");
      }
    }
    // Input goes once the screen's size is known.
    if (!input_sent && config && config->width && config->height) {
      input_sent = true;
      using In = proto::InputEvent;
      if (a.click) {
        auto [x, y] = *a.click;
        if (x > 1 || y > 1) {  // pixels
          x /= config->width;
          y /= config->height;
        }
        handle.send(ViewerMsg::Input{In{In::PointerMove{static_cast<float>(x), static_cast<float>(y)}}});
        handle.send(ViewerMsg::Input{In{In::PointerButton{proto::MouseButton::Left, true}}});
        handle.send(ViewerMsg::Input{In{In::PointerButton{proto::MouseButton::Left, false}}});
      }
      if (a.type) {
        for (char ch : *a.type) {
          const std::string k(1, ch);
          handle.send(ViewerMsg::Input{In{In::Key{k, true}}});
          handle.send(ViewerMsg::Input{In{In::Key{k, false}}});
        }
      }
    }
  };
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    take_events();
    if (stop_signal(stop_signals, 5ms)) break;  // ends the session as the deadline does
  }
  if (!ended) {
    handle.close();
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (!ended && std::chrono::steady_clock::now() < limit) {
      take_events();
      std::this_thread::sleep_for(5ms);
    }
  }
  if (a.sound) {
    std::optional<core::audio::WavTap> tap;
    {
      auto slot = handle.audio_tap()->lock();
      if (*slot) tap.emplace(std::move(**slot));
      slot->reset();
    }
    if (tap) {
      if (auto done = std::move(*tap).finish(); !done)
        std::fprintf(stderr, "session-probe: sound file: %s\n", done.error().message().c_str());
    }
  }
  if (video) video->flush();
  say(fmt::format("frames={} keyframes={} lost={} keyframe_asks={} bytes={}", frames, keyframes, counts->lost.load(),
                  counts->keyframe_asks.load(), bytes));
  // Give the close its moment to leave before the runtime goes.
  std::this_thread::sleep_for(400ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the probe's own lines; the log goes to standard error, filtered by
  // TESSALINE_LOG as the program's own log is (and kept in no file).
  spdlog::set_default_logger(spdlog::stderr_color_mt("session-probe"));
  auto log_options = app::applog::options_from_environment(2);
  log_options.dir.reset();
  // Lives as long as the process: every thread logs into it.
  static auto* const app_log = new app::applog::Log(std::move(log_options));
  base::log::install(*app_log);
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  try {
    if (args.empty()) throw UsageError{"a command is required (host or view)"};
    if (args[0] == "host") return run_host(host_args(args));
    if (args[0] == "view") return run_view(view_args(args));
    throw UsageError{fmt::format("unknown command \"{}\"", args[0])};
  } catch (const UsageError& e) {
    std::fprintf(stderr, "session-probe: %s%s\n", e.what.c_str(), e.hint ? " (see --help)" : "");
    return 2;
  }
}
