#include "core/host/admission/pre_chat.hpp"

#include <chrono>

#include "proto/session.hpp"

namespace core::host {

namespace {

// The first `n` characters (Unicode scalars) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && count++ == n) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::optional<std::string> PreChat::viewer(std::string_view text, base::Clock::Mono now) {
  const std::string cleaned = proto::session::chat_text(text);
  std::string line = proto::session::chat_text(first_chars(cleaned, kMaxLineChars));
  if (line.empty()) return std::nullopt;
  if (accepted >= kMaxViewerLines) return std::nullopt;
  if (last_line && (now < *last_line || now - *last_line < std::chrono::seconds(1))) return std::nullopt;
  ++accepted;
  last_line = now;
  return line;
}

void PreChat::hold(std::string line) {
  if (!held) held.emplace();
  if (held->size() >= kMaxHeld) return;
  held->push_back(std::move(line));
}

std::vector<std::string> PreChat::take_held() {
  std::vector<std::string> out;
  if (held) out = std::move(*held);
  held.reset();
  return out;
}

}  // namespace core::host
