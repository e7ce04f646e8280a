// Runs a shell command and gives what it wrote on standard output (tests and benches use it to
// ask ffprobe and ffmpeg about a stream).
#pragma once

#include <cstdio>
#include <string>

namespace tl_test {

inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tl_test
