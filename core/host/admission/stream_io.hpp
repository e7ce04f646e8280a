// The session stream of a host connection, a QUIC stream shared between the writer task and the
// reader: the shared stream adapters (frames for the handshake, the sealed writer's sending side,
// the reading side) and the reader that hands the viewer's frames to the host.
#pragma once

#include <memory>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/host/admission/prompt.hpp"
#include "core/net/quic.hpp"
#include "core/session/stream_io.hpp"
#include "proto/codec.hpp"
#include "proto/secure.hpp"

namespace core::host {

using stream_io::QuicFrames;
using stream_io::SealedWriter;
using stream_io::StreamReader;

// The viewer's next opened session frame, read by `receiver` from `stream`; both stay with the
// returned source (and can be taken back out once no read runs).
struct SessionReader {
  proto::secure::SecureReceiver receiver;
  StreamReader stream;

  static FrameSource source(std::shared_ptr<SessionReader> r) {
    return [r] { return next(r); };
  }

private:
  static base::Task<base::Result<proto::codec::Bytes>> next(std::shared_ptr<SessionReader> r) {
    co_return co_await r->receiver.recv(r->stream);
  }
};

}  // namespace core::host
