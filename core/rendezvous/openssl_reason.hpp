// The TLS library's last error as text, for this folder's sources.
#pragma once

#include <string>

#include <openssl/err.h>

namespace core {

// Takes the oldest queued error and clears the queue.
inline std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace core
