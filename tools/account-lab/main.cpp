// account-lab: runs the stand-in account server until interrupted.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/log.hpp"
#include "tools/account-lab/lab.hpp"

namespace {

constexpr const char* usage = R"(usage: account-lab [switches]

Serves HTTPS on 127.0.0.1 until stopped (Ctrl-C) and prints "port N" once it listens. Its
certificate comes from a test authority made at start; --ca-out writes that authority out.

  --port PORT               listening port (default: a free one)
  --ca-out FILE             write the test authority's certificate (PEM) to FILE
  --answer PATH STATUS BODY answer PATH (with or without its query) with STATUS and the JSON
                            BODY (repeatable); other paths get 404 {"error":"not_found"}
  --help                    show this text
)";

int fail(const std::string& msg) {
  std::fprintf(stderr, "account-lab: %s\n(see --help)\n", msg.c_str());
  return 2;
}

bool number(const std::string& text, long max, long& out) {
  try {
    std::size_t used = 0;
    out = std::stol(text, &used);
    return used == text.size() && out >= 0 && out <= max;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tools::account_lab::LabConfig config;
  std::string ca_out;
  std::vector<std::pair<std::string, tools::account_lab::Script>> answers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "--port") {
      if (i + 1 >= argc || !number(argv[++i], 65535, n)) return fail("--port needs a port number");
      config.port = static_cast<std::uint16_t>(n);
    } else if (a == "--ca-out") {
      if (i + 1 >= argc) return fail("--ca-out needs a file");
      ca_out = argv[++i];
    } else if (a == "--answer") {
      if (i + 3 >= argc) return fail("--answer needs PATH STATUS BODY");
      const std::string path = argv[++i];
      if (!number(argv[++i], 599, n) || n < 100) return fail("--answer needs a status from 100 to 599");
      answers.push_back({path, {.status = static_cast<unsigned>(n), .body = argv[++i]}});
    } else {
      return fail("unknown switch " + a);
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tools::account_lab::Lab lab(config);
  for (auto& [path, script] : answers) lab.script(path, std::move(script));
  if (auto started = lab.start(); !started) {
    std::fprintf(stderr, "account-lab: %s\n", started.error().message().c_str());
    return 1;
  }
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << lab.ca_pem();
    if (!out.flush()) return fail("cannot write " + ca_out);
  }
  std::printf("port %u\n", static_cast<unsigned>(lab.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  base::log::info("[lab] stopping");
  lab.stop();
  return 0;
}
