// The link to the rendezvous server: TCP to the looked-up address (Nagle off), then TLS when the
// server has a TLS name.
#pragma once

#include <memory>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/rendezvous/lookup.hpp"
#include "core/rendezvous/server_io.hpp"
#include "core/rendezvous/tls.hpp"

namespace core {

// Opens a new link to `rv`, with `config` as the TLS trust when the server speaks TLS (a TLS
// server without a configuration fails before dialling; a plain server needs none). No deadline.
base::Task<base::Result<ServerIo>> connect_with(Rendezvous rv, std::shared_ptr<TlsConfig> config);

}  // namespace core
