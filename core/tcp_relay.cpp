#include "core/tcp_relay.hpp"
