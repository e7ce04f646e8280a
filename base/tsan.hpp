// Hand-offs that ThreadSanitizer cannot see by itself: an object passed to another thread through
// a library that is not built with it (glib's main loop) is marked released by the sender and
// acquired by the receiver. Nothing outside a ThreadSanitizer build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace base::tsan {

inline void released(const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(p));
#else
  (void)p;
#endif
}

inline void acquired(const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(p));
#else
  (void)p;
#endif
}

}  // namespace base::tsan
