// release-lab as a person or a test build of the program runs it: a folder served over loopback
// HTTPS under its own test authority (written out with --ca-out), with faults on chosen paths.
// The requests are made with curl.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "testing/command.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string release_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReleaseLabProgram, ServesItsFolderWithFaults) {
  char tmpl[] = "/tmp/tl-release-lab-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directories(dir / "site" / "release");
  std::ofstream(dir / "site" / "release" / "latest.json") << R"({"version":"2.2.0"})";
  std::ofstream(dir / "site" / "pkg") << "package";
  const std::string start = std::string(RELEASE_LAB) + " --folder " + (dir / "site").string() + " --ca-out " +
                            (dir / "ca.pem").string() + " --fault /pkg status 500 --fault /old redirect http://x/ > " +
                            (dir / "out").string() + " 2>&1 & echo $!";
  const pid_t pid = std::stoi(tl_test::output_of(start));
  std::smatch port;
  std::string out;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    out = release_read(dir / "out");
    if (std::regex_search(out, port, std::regex(R"(port (\d+)\n)"))) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(port.empty()) << out;

  struct Case {
    const char* path;
    const char* answer;  // status, then the body or the location
  } cases[] = {
      {"/release/latest.json", R"(200 {"version":"2.2.0"})"},
      {"/missing", "404 not found\n"},
      {"/pkg", "500 status 500\n"},
      {"/old", "302 http://x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = tl_test::output_of("curl -s --cacert " + (dir / "ca.pem").string() +
                                        " -w '%{http_code} %{redirect_url}' -o " + (dir / "body").string() +
                                        " https://127.0.0.1:" + port[1].str() + c.path);
    EXPECT_EQ(got.starts_with("302") ? got : got + release_read(dir / "body"), c.answer);
  }
  ::kill(pid, SIGTERM);
  fs::remove_all(dir);
}

}  // namespace
