// The one send routine of every OVC sender: flags, scramble into a bounded buffer, send.
#include <string.h>

#include <mutex>

#include "ovc_state.h"

// On a stream a datagram goes out whole or not at all: a part of one would shift every later
// datagram's head. Sends on one TCP connection take turns so two threads' bytes never mix; each
// connection has its own lock, so a peer that stops reading holds up only the senders to it (up to
// the send deadline), not every other stream.
static int send_stream(TConnection* conn, const uint8_t* buf, int length, const char* addressText, int port) {
  std::lock_guard<std::mutex> g(conn->sendMu);
  // The first try does not wait: with no room the datagram is dropped like a lost UDP one.
  int len = length;
  int rc = conn->ops()->sendTo(conn, addressText, (uint16_t)port, buf, &len);
  if (rc < 0 || len <= 0) return 0;
  int sent = len;
  while (sent < length) {
    // Once begun it must end: the rest waits for room (the connection's send deadline).
    int rest = length - sent;
    rc = conn->ops()->send(conn, buf + sent, &rest);
    if (rc < 0 || rest <= 0) {
      // The stream now holds part of a datagram and every later one would be read shifted:
      // end it, so its owners see it closed rather than talk on through garbage.
      TConnection_shutdownStream(conn);
      return 0;
    }
    sent += rest;
  }
  return sent;
}

int ovc_SendMessage(TConnection* conn, uint8_t* datagram, int length, const char* addressText,
                    int port) {
  // Nothing is touched, not even the caller's flags, unless the datagram can go out.
  if (!conn || !datagram || !addressText) return 0;
  if (length < (int)OVC_HEAD_SIZE || length > (int)OVC_DATAGRAM_MAX) return 0;
  datagram[3] |= OVC_FLAG_PE_AWARE;
  uint8_t buf[OVC_DATAGRAM_MAX];
  uint16_t scrambled = (datagram[3] & OVC_FLAG_PARTIAL) ? 64 : (uint16_t)length;
  LuffyCore(datagram, buf, (uint16_t)length, scrambled);
  if (conn->transport == TCONN_TCP) return send_stream(conn, buf, length, addressText, port);
  int len = length;
  int rc = conn->ops()->sendTo(conn, addressText, (uint16_t)port, buf, &len);
  return rc < 0 ? 0 : len;
}
