// account-lab: a small, real HTTPS server standing in for the account server, for tests and for
// trying the program by hand.
//
// It listens on one TCP port (127.0.0.1, port 0: a free port) with TLS, its certificate issued
// by a test authority of its own (or one given), and answers HTTP/1.1 requests on kept-alive
// connections. Each path can be given a script: the status and body of the answer, a delay
// before the head, a body that stalls halfway, or a connection closed without an answer. A path
// without a script is answered 404 {"error":"not_found"}. Every request is logged (method and
// target only, never a header) and kept for the test to read; the TLS handshakes are counted.
//
// The lab runs on a thread of its own; every public member is safe to call from any thread.
//
// Typical test use:
//   tools::account_lab::Lab lab;
//   ASSERT_TRUE(lab.start());
//   lab.script("/v1/referral", {.status = 200, .body = R"({"link":"x"})"});
//   ... client at lab.base_url(), trusting lab.ca_pem() ...
//   auto seen = lab.requests();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tools::account_lab {

// How the lab answers one path.
struct Script {
  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Waits this long after the request before the head goes out.
  std::chrono::milliseconds head_delay{0};
  // Sends the head (announcing the whole body) and the first half of the body, then nothing
  // more until the client goes.
  bool stall_body = false;
  // Closes the connection without an answer.
  bool close = false;
};

// One request as the lab received it.
struct Seen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // the first MiB of it
  std::uint64_t body_size = 0;
  std::uint64_t body_digest = 0;  // FNV-1a 64 of the whole body
};

// FNV-1a 64 of `bytes`, continuing from `digest`.
std::uint64_t digest(std::string_view bytes, std::uint64_t digest = 14695981039346656037ull);

struct LabConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // PEM certificate chain and key; empty: a test authority of the lab's issues one for
  // 127.0.0.1 and localhost.
  std::string cert_chain_pem;
  std::string key_pem;
};

class Lab {
public:
  explicit Lab(LabConfig config = {});
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Binds and starts serving.
  base::Status start();
  // Stops serving and drops every connection; also done by the destructor.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  // The authority that issued the lab's certificate (empty when the certificate was given).
  [[nodiscard]] std::string ca_pem() const;

  // Answers the requests whose target, or whose path without the query, is `path`.
  void script(const std::string& path, Script s);
  // Asked first about every request (on the lab's thread, the lab's lock not held); its answer
  // wins over the scripts. One at a time: a later one replaces it.
  using Responder = std::function<std::optional<Script>(const Seen&)>;
  void respond(Responder responder);
  void clear_scripts();
  // Answers the requests to `path` (as `script`) with what `answer` makes of each request; a
  // script for the same path comes first.
  void handle(const std::string& path, std::function<Script(const Seen&)> answer);
  [[nodiscard]] std::vector<Seen> requests() const;
  void clear_requests();
  // Waits until `count` requests have been received, up to `limit`; false when they have not.
  bool wait_requests(std::size_t count, std::chrono::milliseconds limit) const;
  [[nodiscard]] std::uint64_t handshakes() const;

  // Held answers and one-time scripts.
  // Answers the next request of `path` with `s`, once, before its standing script; several
  // are used in the order given.
  void script_once(const std::string& path, Script s);
  // Closes the gate of `path`: its requests are received (and kept) but wait for their answer.
  void hold(const std::string& path);
  // Answers the requests waiting at the gate of `path` now; the gate stays closed.
  void release(const std::string& path);
  // Opens the gate of `path` and answers the requests waiting there.
  void open(const std::string& path);
  // Waits until `count` requests wait at the gate of `path`, up to `limit`.
  bool wait_held(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::account_lab
