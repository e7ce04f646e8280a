#include "base/blocking.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace base::detail {

asio::any_io_executor blocking_pool_or_shared(asio::any_io_executor pool) {
  if (pool) return pool;
  return Runtime::shared().blocking_pool().get_executor();
}

void log_blocking_failure(const char* what, const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    log::warn("{} failed: {}", what, err.what());
  } catch (...) {
    log::warn("{} failed", what);
  }
}

}  // namespace base::detail
