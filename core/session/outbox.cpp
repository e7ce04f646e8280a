#include "core/session/outbox.hpp"

#include "proto/session.hpp"

// The two message types that sessions send through an outbox.
namespace core::outbox {
template class LaneSender<proto::HostMsg>;
template class LaneSender<proto::ViewerMsg>;
template class Outbox<proto::HostMsg>;
template class Outbox<proto::ViewerMsg>;
template class Inbox<proto::HostMsg>;
template class Inbox<proto::ViewerMsg>;
template class Spill<proto::ViewerMsg>;
}  // namespace core::outbox
