// Tessaline's entry point.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/version.hpp"

namespace {

void print_help() {
  std::printf(
      "Tessaline %s: remote access and remote support\n"
      "\n"
      "Usage: tessaline [--hidden] [--version] [--help] [tessaline://link]\n"
      "\n"
      "  --hidden    start without showing the main window\n"
      "  --version   print the version and exit\n"
      "  --help      print this help and exit\n",
      app::version);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tessaline %s\n", app::version);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      print_help();
      return 0;
    }
  }
  return app::run::run(std::vector<std::string>(argv, argv + argc));
}
