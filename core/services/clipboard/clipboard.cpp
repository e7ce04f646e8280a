#include "core/services/clipboard/clipboard.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

namespace core::clipboard {

// ---- SipHash-1-3 ----

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

namespace {
inline void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}
}  // namespace

void SipHasher13::compress(std::uint64_t m) {
  v_[3] ^= m;
  sip_round(v_);
  v_[0] ^= m;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  while (i < bytes.size() && ntail_ != 0) {
    tail_ |= std::uint64_t(bytes[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | bytes[i + b];
    compress(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t(bytes[i]) << (8 * ntail_++);
}

void SipHasher13::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  const std::uint64_t b = (length_ << 56) | tail_;
  v[3] ^= b;
  sip_round(v);
  v[0] ^= b;
  v[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// ---- fingerprints ----

namespace {

void put_number(SipHasher13& h, std::uint64_t n) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(n >> (8 * i));
  h.write(std::span<const std::uint8_t>(b, 8));
}

void put_text(SipHasher13& h, std::string_view s) {
  h.write(s);
  const std::uint8_t end = 0xff;
  h.write(std::span<const std::uint8_t>(&end, 1));
}

// A path hashes by its pieces between separators, so "a//b" and "a/./b" hash as "a/b".
void put_path(SipHasher13& h, const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::uint64_t c = 0;
  std::size_t start = 0;
  bool after_separator = false;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view piece(s.data() + start, end - start);
    const bool skip = piece.empty() || (after_separator && piece == ".");
    if (!skip) {
      h.write(piece);
      c = std::rotr(c + piece.size(), 2);
    }
    if (end == s.size()) break;
    after_separator = true;
    start = end + 1;
  }
  put_number(h, c);
}

void put_paths(SipHasher13& h, const Paths& paths) {
  put_number(h, paths.size());
  for (const auto& p : paths) put_path(h, p);
}

std::uint64_t quick_fingerprint(const std::optional<Paths>& files, const std::optional<std::string>& html,
                                const std::optional<std::string>& text) {
  SipHasher13 h;
  put_number(h, files ? 1 : 0);
  if (files) put_paths(h, *files);
  put_number(h, html ? 1 : 0);
  if (html) put_text(h, *html);
  put_number(h, text ? 1 : 0);
  if (text) put_text(h, *text);
  return h.finish();
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch) != 0; });
}

bool mentions_img(std::string_view html) {
  static constexpr std::string_view needle = "<img";
  if (html.size() < needle.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= html.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < needle.size() && match; ++k)
      match = std::tolower(static_cast<unsigned char>(html[i + k])) == needle[k];
    if (match) return true;
  }
  return false;
}

}  // namespace

std::uint64_t Content::fingerprint(const Content& content) {
  SipHasher13 h;
  put_number(h, content.index());
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Text>) {
          put_text(h, c.text);
        } else if constexpr (std::is_same_v<T, Html>) {
          put_text(h, c.html);
          put_text(h, c.text);
        } else if constexpr (std::is_same_v<T, Image>) {
          put_number(h, c.rgba.width);
          put_number(h, c.rgba.height);
          put_number(h, c.rgba.pixels.size());
          h.write(std::span<const std::uint8_t>(c.rgba.pixels));
        } else if constexpr (std::is_same_v<T, Files>) {
          put_paths(h, c.paths);
        }
      },
      content);
  return h.finish();
}

// ---- poller ----

Read Poller::poll(Board& board, bool force) {
  const auto count = board.change_count();
  if (count && count == last_count) return Unchanged{};
  auto formats = board.open();
  if (!formats) return Busy{};

  std::optional<Paths> files;
  std::optional<std::string> html, text;
  auto got_files = formats->files();
  if (std::holds_alternative<Busy>(got_files)) return Busy{};
  if (auto* p = std::get_if<Paths>(&got_files); p && !p->empty()) files = std::move(*p);
  if (!files) {
    auto got_html = formats->html();
    if (std::holds_alternative<Busy>(got_html)) return Busy{};
    auto got_text = formats->text();
    if (std::holds_alternative<Busy>(got_text)) return Busy{};
    if (auto* h = std::get_if<std::string>(&got_html); h && !blank(*h)) html = std::move(*h);
    if (auto* t = std::get_if<std::string>(&got_text); t && !t->empty()) text = std::move(*t);
  }

  const std::uint64_t quick = quick_fingerprint(files, html, text);
  if (!count && !force && last_quick == quick) return Unchanged{};

  Content content;
  if (files) {
    content = Files{std::move(*files)};
  } else {
    bool picture = false;
    if (!html || mentions_img(*html)) {
      auto got_image = formats->image();
      if (std::holds_alternative<Busy>(got_image)) return Busy{};
      if (auto* img = std::get_if<Rgba>(&got_image); img && img->width != 0 && img->height != 0) {
        content = Image{std::move(*img)};
        picture = true;
      }
    }
    if (!picture) {
      if (html)
        content = Html{std::move(*html), text.value_or(std::string())};
      else if (text)
        content = Text{std::move(*text)};
      else
        content = Empty{};
    }
  }
  formats.reset();
  last_count = count;
  last_quick = quick;
  const std::uint64_t fp = Content::fingerprint(content);
  return Changed{std::move(content), fp};
}

}  // namespace core::clipboard
