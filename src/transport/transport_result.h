#ifndef KORVANE_TRANSPORT_TRANSPORT_RESULT_H
#define KORVANE_TRANSPORT_TRANSPORT_RESULT_H

#include <cstdint>

namespace korvane {

// Results of every transport operation.
enum TransportResult : int {
  kTransportOk = 1,
  kTransportSocketError = 2,
  kTransportNotConnected = 3,
  kTransportTimeout = 4,
  kTransportNotAllowed = 5,
  kTransportUnavailable = 6,
  kTransportRefused = 7,  // the gateway has no free connection
};

// States of a connection.
enum ConnectionState : int {
  kStateClosed = 1,
  kStateConnecting = 2,
  kStateConnected = 3,
  kStateClosing = 4,
  kStateUnavailable = 6,  // sockets could not be started; final
};

}  // namespace korvane

#endif
