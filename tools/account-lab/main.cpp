// account-lab: runs the stand-in account server until interrupted.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/account-lab/lab.hpp"
#include "tools/https-lab/serve.hpp"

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

int fail(const std::string& msg) { return tools::https_lab::usage_error("account-lab", msg); }

bool number(const std::string& text, long max, long& out) {
  return tools::https_lab::whole_number(text, max, out);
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

  const sigset_t stop_signals = tools::https_lab::block_stop_signals();
  tools::account_lab::Lab lab(config);
  for (auto& [path, script] : answers) lab.script(path, std::move(script));
  return tools::https_lab::serve_until_stopped("account-lab", lab, ca_out, stop_signals);
}
