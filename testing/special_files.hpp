// Test helper: paths that hold no regular file, as a peer may name them: a FIFO that nobody
// writes to, a character device and a listening Unix socket. Also a bounded wait for work that
// could get stuck on one of them.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace tl_test {

class SpecialFiles {
public:
  struct Case {
    std::string kind;
    std::filesystem::path path;
  };

  // Makes the FIFO "pipe" and the socket "socket" in `dir`, an existing folder.
  explicit SpecialFiles(const std::filesystem::path& dir) : fifo_(dir / "pipe"), socket_(dir / "socket") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
    listener_ = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(socket_.native().size(), sizeof addr.sun_path) << socket_;
    socket_.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << socket_;
    EXPECT_EQ(::listen(listener_.get(), 1), 0) << socket_;
  }

  [[nodiscard]] std::vector<Case> cases() const {
    return {{"fifo", fifo_}, {"device", "/dev/zero"}, {"socket", socket_}};
  }

  // Runs `f` on a thread of its own and gives its result, or nothing when it has not ended
  // within `limit`. A late `f` is then let go before this returns: a reader waiting for the
  // FIFO's writer gets one that leaves at once, and `unstick` ends whatever else holds it.
  template <typename F>
  std::optional<std::invoke_result_t<F>> within(std::chrono::seconds limit, F f,
                                                const std::function<void()>& unstick = {}) const {
    auto running = std::async(std::launch::async, std::move(f));
    if (running.wait_for(limit) == std::future_status::ready) return running.get();
    if (unstick) unstick();
    while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      base::Fd writer(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    (void)running.get();
    return std::nullopt;
  }

private:
  std::filesystem::path fifo_, socket_;
  base::Fd listener_;
};

}  // namespace tl_test
