// The account server's client: the program's one HTTP client and the rule that turns an answer
// of the account server into a JSON value or a short error code.
//
// Every request goes to the built-in HTTPS origin followed by a path beginning with "/v1/",
// except the raw GET (`get`), which fetches any HTTPS address for a caller that reads the answer
// itself (the updater). An answer to the account server becomes:
//   - a failure "server_unreachable" (the transport's error kept beneath it) when the request
//     cannot be built or sent, the connection or TLS fails, or no head arrives in time;
//   - for a status outside 200-299, a failure whose text is the body's string member "error",
//     or "server_error" for any other body;
//   - otherwise the body parsed as JSON, or null when it cannot be read or parsed.
// A body that does not arrive whole before the time-out, or that passes 32 MiB, counts as
// unreadable. Requests go over HTTPS only and redirects are not followed (a 3xx is an answer
// outside 2xx), so the bearer token never travels to another scheme or host; no token ever
// appears in a log line, an error text or a URL.
//
// Transfers run on one curl multi handle driven by the runtime's sockets and timers (on a
// strand of the runtime); no runtime thread waits on the network. Connections are kept and
// reused across requests. Every member may be called from any thread and any task; nothing
// here retries or logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"

namespace app::account {

struct EnrollAnswer;  // app/org/enroll.hpp

// The account server, built in.
inline constexpr std::string_view server_origin = "https://account.tessaline.app";

// How the client reaches the server.
struct ClientSettings {
  std::string origin{server_origin};
  // A PEM file of trusted authorities in place of the system's; empty: the system's.
  std::string ca_file;
  // Every time-out is multiplied by this.
  double timeout_scale = 1.0;

  // The program's settings. Test builds take a loopback origin from TESSALINE_TEST_ACCOUNT_SERVER
  // (with the authority file TESSALINE_TEST_ACCOUNT_CA) and a factor from
  // TESSALINE_TEST_TIMEOUT_SCALE.
  static ClientSettings program();
};

// One request to the account server.
struct Request {
  std::string method = "GET";
  std::string path;                     // "/v1/…", query included
  std::optional<std::string> token;     // the bearer token, for requests made for the account
  std::optional<nlohmann::json> body;   // sent as "application/json"
  std::chrono::milliseconds timeout{20'000};  // for the whole request
};

using JsonResult = base::Result<nlohmann::json>;

// What came back, before it is read by the rule above (see `interpret`).
struct Answer {
  bool received = false;  // a whole head arrived
  long status = 0;
  std::optional<std::string> body;  // none: it did not arrive whole (or passed the limit)
  base::Error transport;            // the transport's failure, when nothing was received
};

// The rule: an answer (or a transport failure) as a JSON value or a short code.
[[nodiscard]] JsonResult interpret(Answer answer);

// The longest answer body that is read.
inline constexpr std::size_t max_body = 32u << 20;

// A GET of any HTTPS address whose answer the caller reads itself (the release server's
// manifest and packages).
struct RawRequest {
  std::string url;  // "https://…"
  // Sent as they stand, e.g. {"accept", "application/json"}, {"user-agent", "…"}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> token;  // the bearer token, only when given
  // The longest body read: an answer announcing or sending more ends at once.
  std::size_t max_bytes = max_body;
  std::chrono::milliseconds timeout{20'000};  // for the whole request
  // When given, the request POSTs this text as "application/json" in place of the GET.
  std::optional<std::string> json_body;
};

// The status and the whole body of an answer, whatever its status.
struct RawAnswer {
  long status = 0;
  std::string body;
};

class Client {
public:
  // One client over a curl multi handle driven on `ex`; fails with "http client" when libcurl
  // cannot be set up. An uploaded file is read on `blocking`; a client without one fails its
  // uploads ("no blocking pool") and sends nothing.
  static base::Result<std::shared_ptr<Client>> create(asio::any_io_executor ex,
                                                      ClientSettings settings = ClientSettings::program(),
                                                      asio::any_io_executor blocking = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads its answer by the rule above.
  base::Task<JsonResult> call(Request request);
  // A call to the AI paths: the path must begin with "/v1/ai/" and hold no ".." ("bad_path"),
  // the method be "GET", "POST" or "DELETE" ("bad_method"); only "POST" carries a body ({} when
  // none). 30 s.
  base::Task<JsonResult> ai(std::string token, std::string method, std::string path,
                            std::optional<nlohmann::json> body);
  // PUTs the file at `file` to "/v1/ai/analyses/{id}/{part}", streamed in reads of at most 4096
  // bytes; a file that cannot be opened or measured fails with the system's text and sends
  // nothing. 3600 s.
  base::Task<JsonResult> ai_upload(std::string token, std::int64_t id, std::string part, std::filesystem::path file);
  // A call to the team, organisation and AI paths that the pages may use (see team.hpp): a path
  // refused by the allow-list fails with "bad_path", then as `ai`, with the 20 s time-out.
  base::Task<JsonResult> team(std::string token, std::string method, std::string path,
                              std::optional<nlohmann::json> body);
  // Sends `request` (a GET, or a POST with its JSON body) and reads its whole answer. Failures: "not an https address: {url}" (nothing
  // is sent), "bad header" (a name or value holding a line break; nothing is sent), "larger than
  // {max_bytes} bytes", or the transport's text when no whole answer arrives in time (a body cut
  // short included). A 3xx is an answer like any other: redirects are not followed.
  base::Task<base::Result<RawAnswer>> get(RawRequest request);
  // Posts a connect report to "/v1/diag/connect" (no token; 10 s).
  base::Task<base::Status> post_diagnostics(nlohmann::json body);
  // Posts a deploy enrolment to "/v1/deploy/enroll" (no token; 20 s) and classifies the answer
  // (app/org/enroll.cpp).
  base::Task<base::Result<EnrollAnswer>> enroll(nlohmann::json body);

  [[nodiscard]] const ClientSettings& settings() const { return settings_; }
  // The runtime the client was made on, where the account workers run their tasks.
  [[nodiscard]] asio::any_io_executor executor() const;

  // The sign-in under way (sign_in.hpp), in memory only: empty at every start. Each slot is taken
  // only for a copy or an update, never across a request.
  struct CodeRequest {
    std::string email;    // the address given to the last successful `account_start`
    std::string request;  // the server's identifier of that mailed code
  };
  base::Guarded<std::optional<CodeRequest>> code_request{"pending"};
  base::Guarded<std::optional<std::string>> mfa_pending{"pending"};  // the pending second factor
  // Whether the last readable answer of "/v1/auth/verify" offered a passkey.
  std::atomic<bool> passkey_offered{false};

  // A copy of the pending second factor, or "mfa_expired" when there is none.
  [[nodiscard]] base::Result<std::string> waiting_sign_in();
  // Empties the pending second factor when `result` is the failure "mfa_expired".
  void forget_if_expired(const JsonResult& result);

  // The sign-in requests (POST, no token; bodies with their members sorted by name).
  base::Task<JsonResult> start(std::string email, std::string lang);
  base::Task<JsonResult> verify(std::string code, std::string email, std::optional<std::string> request);
  base::Task<JsonResult> verify_mfa(std::string code, std::string pending);
  base::Task<JsonResult> passkey_start(std::string lang, std::string pending);
  base::Task<JsonResult> passkey_poll(std::string pending);

  struct Core;

private:
  Client(ClientSettings settings, std::shared_ptr<Core> core);
  // Sends `request`; with a `file` descriptor (taken over), PUTs `file_size` bytes read from it.
  base::Task<JsonResult> send(Request request, int file, std::int64_t file_size);
  // The same, the answer as it came.
  base::Task<Answer> exchange(Request request, int file, std::int64_t file_size);
  base::Task<JsonResult> checked(std::string token, std::string method, std::string path,
                                 std::optional<nlohmann::json> body, std::chrono::milliseconds timeout);

  ClientSettings settings_;
  std::shared_ptr<Core> core_;
};

// The current time in whole seconds since 1970; 0 when the clock reads a time before it.
[[nodiscard]] std::uint64_t now(const base::Clock& clock = base::Clock::real());

// The outermost text of a failure: what a command hands to the pages.
[[nodiscard]] std::string code_of(const base::Error& e);

}  // namespace app::account
