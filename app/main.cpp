// Tessaline's entry point.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/applog.hpp"
#include "app/host/memory.hpp"
#include "app/run.hpp"
#include "app/shell/app.hpp"
#include "app/program/version.hpp"

namespace {

void print_help() {
  // The folders as this start would use them (from HOME and the XDG variables).
  const app::shell::Application shell(app::shell::Config{}, {});
  const auto logs = app::applog::log_dir();
  const std::string log_text = logs ? (*logs / "app.log").string() : std::string("none (HOME is not set)");
  fmt::print(
      "Tessaline {version}: remote access and remote support\n"
      "\n"
      "Usage: tessaline [--hidden] [--version] [--help] [tessaline://link]\n"
      "\n"
      "  --hidden    start without showing the main window\n"
      "  --version   print the version and exit\n"
      "  --help      print this help and exit\n"
      "\n"
      "Folders:\n"
      "  configuration and state  {config}\n"
      "                           (settings, device key, known hosts, recent devices, history)\n"
      "  log                      {log} (earlier ones: app.1.log to app.{kept}.log)\n"
      "  web view data            {data}\n"
      "  cache                    {cache}\n"
      "\n"
      "Environment:\n"
      "  {variable}  which log lines are written: a level (trace, debug, info, warn, error, off)\n"
      "  {pad}  or comma-separated target=level directives, for example\n"
      "  {pad}  \"tessaline=debug,tessaline_core=debug\"; unset, it is\n"
      "  {pad}  \"{filter}\"\n",
      fmt::arg("version", app::version), fmt::arg("config", shell.config_dir().string()), fmt::arg("log", log_text),
      fmt::arg("kept", app::applog::kept_files), fmt::arg("data", shell.data_dir().string()),
      fmt::arg("cache", shell.cache_dir().string()), fmt::arg("variable", app::applog::filter_variable),
      fmt::arg("pad", std::string(std::strlen(app::applog::filter_variable), ' ')),
      fmt::arg("filter", app::applog::default_filter));
}

}  // namespace

int main(int argc, char** argv) {
  app::shape_heap();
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
