#include "core/sound/thread.hpp"

#include <pthread.h>

#include <string>

namespace core::audio {

void name_thread(std::string_view name) {
  const std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace core::audio
