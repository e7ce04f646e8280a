// release-lab: serves a folder of update manifests and packages until interrupted.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/https-lab/serve.hpp"
#include "tools/release-lab/lab.hpp"

namespace {

constexpr const char* release_usage = R"(usage: release-lab --folder DIR [switches]

Serves the files under DIR over HTTPS on 127.0.0.1 until stopped (Ctrl-C) and prints "port N"
once it listens: a GET of /a/b answers the file DIR/a/b, or 404. Its certificate comes from a
test authority made at start; --ca-out writes that authority out.

  --folder DIR              the folder served (required)
  --ca-out FILE             write the test authority's certificate (PEM) to FILE
  --fault PATH status CODE  answer PATH with CODE (repeatable, as are the others)
  --fault PATH redirect URL answer PATH with a 302 to URL
  --fault PATH stall        send half of PATH's file, then nothing
  --fault PATH truncate     send half of PATH's file and close
  --help                    show this text
)";

int release_fail(const std::string& msg) { return tools::https_lab::usage_error("release-lab", msg); }

bool release_number(const std::string& text, long max, long& out) {
  return tools::https_lab::whole_number(text, max, out);
}

}  // namespace

int main(int argc, char** argv) {
  using tools::release_lab::Fault;
  std::filesystem::path folder;
  std::string ca_out;
  std::vector<std::pair<std::string, Fault>> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(release_usage, stdout);
      return 0;
    } else if (a == "--folder") {
      if (i + 1 >= argc) return release_fail("--folder needs a folder");
      folder = argv[++i];
    } else if (a == "--ca-out") {
      if (i + 1 >= argc) return release_fail("--ca-out needs a file");
      ca_out = argv[++i];
    } else if (a == "--fault") {
      if (i + 2 >= argc) return release_fail("--fault needs PATH and a kind");
      const std::string path = argv[++i];
      const std::string kind = argv[++i];
      long n = 0;
      if (kind == "status") {
        if (i + 1 >= argc || !release_number(argv[++i], 599, n) || n < 100)
          return release_fail("--fault PATH status needs a status from 100 to 599");
        faults.emplace_back(path, Fault::answer(static_cast<unsigned>(n)));
      } else if (kind == "redirect") {
        if (i + 1 >= argc) return release_fail("--fault PATH redirect needs a URL");
        faults.emplace_back(path, Fault::redirect_to(argv[++i]));
      } else if (kind == "stall") {
        faults.emplace_back(path, Fault::stalled());
      } else if (kind == "truncate") {
        faults.emplace_back(path, Fault::truncated());
      } else {
        return release_fail("unknown fault " + kind);
      }
    } else {
      return release_fail("unknown switch " + a);
    }
  }
  if (folder.empty()) return release_fail("--folder is required");
  if (!std::filesystem::is_directory(folder)) return release_fail(folder.string() + " is no folder");

  const sigset_t stop_signals = tools::https_lab::block_stop_signals();
  tools::release_lab::Lab lab(folder);
  for (auto& [path, fault] : faults) lab.fault(path, std::move(fault));
  return tools::https_lab::serve_until_stopped("release-lab", lab, ca_out, stop_signals);
}
