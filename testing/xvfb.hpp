// A private X server for a test: Xvfb picks a free display number itself (-displayfd), and its
// abstract socket (which, unlike a lock or socket file, cannot be taken over) decides which
// number is free, so tests running side by side never share a server. $DISPLAY points at it while it lives.
#pragma once

#include <string>

#include <sys/types.h>

namespace tl_test {

class Xvfb {
public:
  // Starts "Xvfb -screen 0 <screen> -nolisten tcp -noreset" (so that the root window keeps what
  // a client such as xsetroot drew after it leaves); throws when it does not come up.
  explicit Xvfb(const std::string& screen = "1280x720x24");
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();

  [[nodiscard]] const std::string& display() const { return display_; }
  // Runs a shell command against this display; returns its exit status.
  int run(const std::string& command) const;
  // Ends the server now (the display goes away under its clients).
  void kill();

private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tl_test
