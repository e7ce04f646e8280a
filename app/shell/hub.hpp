// Inside the shell: the records waiting for one page, and the request behind one call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/call.hpp"

namespace app::page_feed {
class Feed;
}

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace app::shell {

// The channel records of one page. Records queue from any thread and reach the page in one
// script per main-loop turn. Closed when the page goes away.
struct ChannelHub : std::enable_shared_from_this<ChannelHub> {
  explicit ChannelHub(WebKitWebView* v) : view(v) {}
  base::Status push(std::string item);
  void flush();  // main thread
  void close();  // main thread

  std::mutex mutex;
  bool open = true;
  bool scheduled = false;
  std::vector<std::string> pending;  // "[id,0,<json>]" or "[id,1,\"<base64>\"]"
  WebKitWebView* view;               // used on the main thread while open
  // Tests: takes each record as it is sent, in place of a page.
  std::function<void(const std::string& record)> sink;
};

// Finishes a request of the page scheme with `bytes` of `type` (main thread). The type also goes
// into the response's headers, where the page's fetch reads it.
void respond(WebKitURISchemeRequest* request, unsigned status, const char* type, Bytes bytes);

struct Call::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  std::string command, label;
  nlohmann::json args;
  std::map<std::string, std::string, std::less<>> repeated;  // see JsonPayload
  bool raw = false;
  Bytes body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<ChannelHub> hub;
  // The calling page's feed, if it has one (used on the main thread).
  std::weak_ptr<page_feed::Feed> feed;
  WebKitURISchemeRequest* request = nullptr;  // a reference held until answered
  std::atomic<bool> answered{false};
  // Where the answer goes for a call made by the program itself rather than by a page (tests,
  // benchmarks); `request` is then null.
  std::function<void(unsigned status, const char* type, const Bytes& bytes)> sink;

  // Finishes the request on the main loop (any thread); false when already answered.
  bool finish(unsigned status, const char* type, Bytes bytes);
  // The same for a raw answer that goes through `feed` while the page has it.
  bool finish_by_feed(Bytes bytes);
};

}  // namespace app::shell
