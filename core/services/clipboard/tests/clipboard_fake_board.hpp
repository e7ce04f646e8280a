// A board in memory for the clipboard tests: what it holds per kind, which kinds answer busy,
// whether set succeeds, and what was read and set.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/services/clipboard/clipboard.hpp"

namespace clipboard_test {

namespace cb = core::clipboard;

struct Holding {
  std::optional<cb::Paths> files;
  std::optional<std::string> html, text;
  std::optional<cb::Rgba> image;
};

class FakeBoard final : public cb::Board {
public:
  struct Kinds {
    bool files = false, html = false, text = false, image = false;
  };

  void hold(Holding h) {
    std::lock_guard l(m_);
    now_ = std::move(h);
  }
  void busy(Kinds k) {
    std::lock_guard l(m_);
    busy_ = k;
  }
  void refuse_sets(bool refuse) {
    std::lock_guard l(m_);
    refuse_ = refuse;
  }
  void counter(std::optional<std::uint64_t> c) {
    std::lock_guard l(m_);
    count_ = c;
  }
  std::vector<cb::Content> sets() const {
    std::lock_guard l(m_);
    return sets_;
  }
  // Kinds read since the last call.
  std::vector<std::string> reads() {
    std::lock_guard l(m_);
    return std::exchange(reads_, {});
  }

  std::optional<std::uint64_t> change_count() override {
    std::lock_guard l(m_);
    return count_;
  }
  std::unique_ptr<cb::Formats> open() override { return std::make_unique<Opened>(*this); }
  bool set(const cb::Content& c) override {
    std::lock_guard l(m_);
    if (refuse_) return false;
    sets_.push_back(c);
    now_ = Holding{};
    if (auto* t = std::get_if<cb::Text>(&c)) now_.text = t->text;
    if (auto* h = std::get_if<cb::Html>(&c)) now_.html = h->html, now_.text = h->text;
    if (auto* i = std::get_if<cb::Image>(&c)) now_.image = i->rgba;
    if (auto* f = std::get_if<cb::Files>(&c)) now_.files = f->paths;
    return true;
  }

private:
  struct Opened final : cb::Formats {
    explicit Opened(FakeBoard& owner) : b(owner) {}
    template <typename T>
    cb::Got<T> get(const char* what, bool busy, const std::optional<T>& v) {
      b.reads_.push_back(what);
      if (busy) return cb::Busy{};
      if (!v) return cb::Absent{};
      return *v;
    }
    cb::Got<cb::Paths> files() override {
      std::lock_guard l(b.m_);
      return get("files", b.busy_.files, b.now_.files);
    }
    cb::Got<std::string> html() override {
      std::lock_guard l(b.m_);
      return get("html", b.busy_.html, b.now_.html);
    }
    cb::Got<std::string> text() override {
      std::lock_guard l(b.m_);
      return get("text", b.busy_.text, b.now_.text);
    }
    cb::Got<cb::Rgba> image() override {
      std::lock_guard l(b.m_);
      return get("image", b.busy_.image, b.now_.image);
    }
    FakeBoard& b;
  };

  mutable std::mutex m_;
  Holding now_;
  Kinds busy_;
  bool refuse_ = false;
  std::optional<std::uint64_t> count_;
  std::vector<cb::Content> sets_;
  std::vector<std::string> reads_;
};

inline cb::Rgba picture(std::uint32_t w, std::uint32_t h, std::uint8_t seed = 7) {
  cb::Rgba p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = std::uint8_t(i * 31 + seed);
  return p;
}

}  // namespace clipboard_test
