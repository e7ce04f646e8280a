#include "proto/codec.hpp"
#include "base/utf8.hpp"

namespace proto::codec {

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  return base::valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

void debug_text(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    switch (ch) {
      case '"': fmt::format_to(std::back_inserter(out), "\\\""); break;
      case '\\': fmt::format_to(std::back_inserter(out), "\\\\"); break;
      case '\n': fmt::format_to(std::back_inserter(out), "\\n"); break;
      case '\r': fmt::format_to(std::back_inserter(out), "\\r"); break;
      case '\t': fmt::format_to(std::back_inserter(out), "\\t"); break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace proto::codec
