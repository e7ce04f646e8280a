#include "app/host/org_key.hpp"

#include <cstdlib>

#include "proto/hex.hpp"

namespace app::org {

std::optional<proto::PublicKey> verification_key() {
  std::string_view text = verification_key_hex;
#ifdef TL_TESTS
  if (const char* v = std::getenv("TESSALINE_TEST_ORG_KEY"); v != nullptr && *v != '\0') text = v;
#endif
  return proto::from_hex<32>(text);
}

}  // namespace app::org
