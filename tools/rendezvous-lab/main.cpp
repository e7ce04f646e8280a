// rendezvous-lab: runs the stand-in rendezvous server until interrupted.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

constexpr const char* usage = R"(usage: rendezvous-lab [switches]

Serves the rendezvous protocol on one TCP and one UDP port until stopped (Ctrl-C).

  --listen HOST:PORT        TCP and UDP address (default 0.0.0.0:21116; [::]:PORT for IPv6)
  --cert FILE               PEM certificate chain for the TLS listener
  --key FILE                PEM private key for the TLS listener
  --tls-port PORT           TLS listener port (default: the port above --listen's; clients
                            that reach the server by a non-loopback name dial that port)
  --no-udp-relay            answer UDP relay requests with udp_relay_unavailable
  --deny-relays             answer relay requests with relay_denied
  --rate-limit-relays       answer relay requests with rate_limited
  --drop-relay-traffic      set relays up but forward nothing through them
  --new-id-interval SECS    spacing between two granted new-ID requests of a device (default 60)
  --token-lifetime SECS     how long an introduction's token stays usable (default 120)
  --misbehave RULE          misbehave at one step (repeatable); RULE is STEP:FAULT[:ARG][@ROLE]
                            STEP: register-challenge registered new-id pong incoming
                                  connect-challenge token peer-v2 relay-challenge relay-ready
                                  tcp-relay-challenge tcp-relay-ready online
                            FAULT: silence | close | oversized | alter | error:CODE |
                                   wrong:pong|relay-ready|registered|peer|challenge |
                                   before:pong|relay-ready|registered|peer|challenge
                            ROLE: viewer | host (for peer-v2 and the relay steps)
  --help                    show this text
)";

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "rendezvous-lab: %s\n(see --help)\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tools::LabConfig cfg;
  cfg.host = "0.0.0.0";
  cfg.port = 21116;
  std::string cert_file, key_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto number = [&](long max, long& out) {
      std::string v;
      if (!value(v)) return false;
      try {
        std::size_t used = 0;
        out = std::stol(v, &used);
        return used == v.size() && out >= 0 && out <= max;
      } catch (...) {
        return false;
      }
    };
    std::string v;
    long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "--listen") {
      if (!value(v)) return fail("--listen needs HOST:PORT");
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return fail("--listen needs HOST:PORT");
      std::string host = v.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      try {
        std::size_t used = 0;
        long port = std::stol(v.substr(colon + 1), &used);
        if (used != v.size() - colon - 1 || port < 0 || port > 65535) return fail("bad port in --listen");
        cfg.port = static_cast<std::uint16_t>(port);
      } catch (...) {
        return fail("bad port in --listen");
      }
      cfg.host = host;
    } else if (a == "--cert") {
      if (!value(cert_file)) return fail("--cert needs a file");
    } else if (a == "--key") {
      if (!value(key_file)) return fail("--key needs a file");
    } else if (a == "--tls-port") {
      if (!number(65535, n) || n == 0) return fail("--tls-port needs a port number");
      cfg.tls_port = static_cast<std::uint16_t>(n);
    } else if (a == "--no-udp-relay") {
      cfg.udp_relay = false;
    } else if (a == "--deny-relays") {
      cfg.relay_denied = true;
    } else if (a == "--rate-limit-relays") {
      cfg.relay_rate_limited = true;
    } else if (a == "--drop-relay-traffic") {
      cfg.drop_relay_traffic = true;
    } else if (a == "--new-id-interval") {
      if (!number(86400 * 365, n)) return fail("--new-id-interval needs seconds");
      cfg.new_id_interval = std::chrono::seconds(n);
    } else if (a == "--token-lifetime") {
      if (!number(86400, n)) return fail("--token-lifetime needs seconds");
      cfg.token_lifetime = std::chrono::seconds(n);
    } else if (a == "--misbehave") {
      if (!value(v)) return fail("--misbehave needs a rule");
      auto rule = tools::parse_misbehaviour(v);
      if (!rule) return fail(rule.error().message());
      cfg.misbehaviours.push_back(*rule);
    } else {
      return fail("unknown switch " + a);
    }
  }
  if (cert_file.empty() != key_file.empty()) return fail("--cert and --key go together");
  if (cfg.tls_port && cert_file.empty()) return fail("--tls-port needs --cert and --key");
  if (!cert_file.empty()) {
    if (!read_file(cert_file, cfg.tls_cert_chain_pem)) return fail("cannot read " + cert_file);
    if (!read_file(key_file, cfg.tls_key_pem)) return fail("cannot read " + key_file);
  }

  // Signals are taken by this thread alone, with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tools::Lab lab(cfg);
  if (auto started = lab.start(); !started) {
    std::fprintf(stderr, "rendezvous-lab: %s\n", started.error().message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  base::log::info("[lab] stopping");
  lab.stop();
  return 0;
}
