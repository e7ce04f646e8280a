// Must not compile with -Werror=unused-result: a dropped Result or Status is a mistake the
// compiler points out. A test compiles it and expects both drops to be named.
#include "base/error.hpp"

base::Status save();
base::Result<int> count();

void careless() {
  save();
  count();
}
