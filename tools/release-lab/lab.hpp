// release-lab: a small, real HTTPS release server for tests: update manifests and packages
// served from a folder.
//
// It listens on 127.0.0.1 (a free port) with TLS, its certificate issued by a test authority of
// its own, and answers GET requests with the file under its folder named by the request path
// (query dropped; a path holding ".." or naming no file is answered 404). A path can be given a
// fault instead: an error status, a redirect, a body that stalls halfway, or a body cut short.
// Every request is kept (method, target, headers) for the test to read.
//
// The lab runs on a thread of its own; every public member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tools::release_lab {

struct Fault {
  enum class Kind {
    status,    // answers `status` with a short text body
    redirect,  // answers 302 with "location: {location}"
    stall,     // announces the whole file, sends half of it, then nothing until the client goes
    truncate,  // announces the whole file, sends half of it and closes the connection
  };
  Kind kind = Kind::status;
  unsigned status = 500;
  std::string location;

  static Fault answer(unsigned code) { return {Kind::status, code, {}}; }
  static Fault redirect_to(std::string where) { return {Kind::redirect, 302, std::move(where)}; }
  static Fault stalled() { return {Kind::stall, 200, {}}; }
  static Fault truncated() { return {Kind::truncate, 200, {}}; }
};

struct Seen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class Lab {
public:
  explicit Lab(std::filesystem::path folder);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  base::Status start();
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  // The authority that issued the lab's certificate.
  [[nodiscard]] std::string ca_pem() const;
  [[nodiscard]] const std::filesystem::path& folder() const;

  void fault(const std::string& path, Fault f);
  void clear_faults();
  [[nodiscard]] std::vector<Seen> requests() const;
  void clear_requests();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::release_lab
