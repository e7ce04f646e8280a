// A clipboard in memory for the clipboard's users' tests: reads give what was last set.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/services/clipboard/clipboard.hpp"

namespace clip_test {

namespace clip = core::clipboard;

class MemBoard final : public clip::Board {
public:
  std::optional<std::uint64_t> change_count() override { return std::nullopt; }
  std::unique_ptr<clip::Formats> open() override {
    struct F final : clip::Formats {
      clip::Content c;
      clip::Got<clip::Paths> files() override {
        if (auto* f = std::get_if<clip::Files>(&c)) return f->paths;
        return clip::Absent{};
      }
      clip::Got<std::string> html() override {
        if (auto* h = std::get_if<clip::Html>(&c)) return h->html;
        return clip::Absent{};
      }
      clip::Got<std::string> text() override {
        if (auto* t = std::get_if<clip::Text>(&c)) return t->text;
        if (auto* h = std::get_if<clip::Html>(&c); h && !h->text.empty()) return h->text;
        return clip::Absent{};
      }
      clip::Got<clip::Rgba> image() override {
        if (auto* i = std::get_if<clip::Image>(&c)) return i->rgba;
        return clip::Absent{};
      }
    };
    auto f = std::make_unique<F>();
    f->c = content();
    return f;
  }
  bool set(const clip::Content& c) override {
    std::lock_guard l(m_);
    c_ = c;
    ++sets_;
    return true;
  }
  clip::Content content() {
    std::lock_guard l(m_);
    return c_;
  }
  int sets() {
    std::lock_guard l(m_);
    return sets_;
  }

private:
  std::mutex m_;
  clip::Content c_;
  int sets_ = 0;
};

}  // namespace clip_test
