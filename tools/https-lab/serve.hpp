// The tail of a stand-in server's program: serve until SIGINT or SIGTERM, print the port once
// listening, optionally write the test authority out. Block the stop signals before the lab
// starts its threads, so that they reach only the waiting main thread.
#pragma once

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/log.hpp"

namespace tools::https_lab {

// A usage error of program `name`: said on stderr; the program's exit status.
inline int usage_error(const char* name, const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n(see --help)\n", name, msg.c_str());
  return 2;
}

// `text` as a whole number from 0 to `max`.
inline bool whole_number(const std::string& text, long max, long& out) {
  try {
    std::size_t used = 0;
    out = std::stol(text, &used);
    return used == text.size() && out >= 0 && out <= max;
  } catch (...) {
    return false;
  }
}

inline sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// Starts `lab`, writes its authority to `ca_out` when given, prints "port N" and serves until a
// stop signal: the program's exit status. `Lab` has start(), ca_pem(), port() and stop().
template <class Lab>
int serve_until_stopped(const char* name, Lab& lab, const std::string& ca_out, const sigset_t& stop_signals) {
  if (auto started = lab.start(); !started) {
    std::fprintf(stderr, "%s: %s\n", name, started.error().message().c_str());
    return 1;
  }
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << lab.ca_pem();
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", name, ca_out.c_str());
      return 2;
    }
  }
  std::printf("port %u\n", static_cast<unsigned>(lab.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  base::log::info("[lab] stopping");
  lab.stop();
  return 0;
}

}  // namespace tools::https_lab
