// The rendezvous server as a whole: where it is (lookup), whom its TLS trusts (tls) and the link
// to it (link). Include the part you use; this header is for code that uses all three.
#pragma once

#include "core/rendezvous/link.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/rendezvous/server_io.hpp"
#include "core/rendezvous/tls.hpp"
