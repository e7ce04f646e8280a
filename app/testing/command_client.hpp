// Test helper: calls a command of a dispatch table as a page would, without a page: the answer
// comes back here instead of going to a web view.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"

namespace tl_test {

struct CommandAnswer {
  bool ok = false;
  nlohmann::json body;             // the JSON answer or the error text
  app::shell::Bytes bytes;         // a raw answer
  bool raw = false;
};

class CommandClient {
public:
  struct Sent {
    app::shell::Call call;
    std::shared_ptr<std::optional<CommandAnswer>> answer;
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<app::shell::Call::State> state;
  };

  // A call of `command` with a JSON payload, or a raw one with `body`.
  static Sent make(std::string command, nlohmann::json args, bool raw = false, app::shell::Bytes body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto state = std::make_shared<app::shell::Call::State>();
    state->command = std::move(command);
    state->label = "main";
    state->raw = raw;
    state->args = raw ? nlohmann::json(nullptr) : std::move(args);
    state->body = std::move(body);
    state->headers = std::move(headers);
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    auto mutex = std::make_shared<std::mutex>();
    state->sink = [answer, mutex](unsigned status, const char* type, const app::shell::Bytes& bytes) {
      CommandAnswer a;
      a.ok = status == 200;
      if (std::string(type) == "application/json") {
        a.body = nlohmann::json::parse(bytes.begin(), bytes.end());
      } else {
        a.raw = true;
        a.bytes = bytes;
      }
      std::lock_guard l(*mutex);
      *answer = std::move(a);
    };
    return Sent{app::shell::Call(state), answer, mutex, state};
  }

  // A call of `command` with the JSON text `text`, read as the shell reads a page's payload.
  static Sent make_text(std::string command, std::string_view text) {
    auto payload = app::shell::read_json_payload(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    Sent sent = make(std::move(command), std::move(payload.value));
    sent.state->repeated = std::move(payload.repeated);
    return sent;
  }

  static std::optional<CommandAnswer> answer_of(const Sent& s) {
    std::lock_guard l(*s.mutex);
    return *s.answer;
  }
};

}  // namespace tl_test
