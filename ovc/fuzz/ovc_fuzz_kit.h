// What the OVC fuzz targets share: the module up without a socket, a body handed to the
// server-packet handler in a buffer of its exact size, and the record tables emptied between
// runs so that inputs keep meeting the records they were set up with.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ovc_state.h"

bool ovc_server_packet(const OVC_Head& h, const uint8_t* body, uint32_t blen, const char* text, uint16_t port,
                       TConnection* conn, int overTcp, const ovc_netaddr_t& sender);

namespace ovc_fuzz {

// 16 session records, a master on loopback and no UDP socket: the replies the inputs provoke
// have nowhere to go. The module ends at the process's exit, before its globals go.
inline void start_without_socket(const char* localUid) {
  OVC_Set_Max_Session_Number(16);
  if (OVC_Initialize_Internal(0, "127.0.0.11", nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD) != 0) abort();
  atexit([] { OVC_DeInitialize(); });
  memcpy(gLocalUid, localUid, 20);
}

// The body as received from who:port (network order), in a buffer of its exact size so reads
// past it are caught; with uid given, a body of 20 bytes or more starts with it instead. It came
// on conn (the UDP socket unless given).
inline void server_packet(OVC_Head h, const uint8_t* data, size_t size, const char* who, uint16_t port,
                          int overTcp, const char* uid = nullptr, TConnection* conn = nullptr) {
  size_t n = size > OVC_RECV_BUFFER - 16 ? OVC_RECV_BUFFER - 16 : size;
  uint8_t* body = static_cast<uint8_t*>(malloc(n ? n : 1));
  memcpy(body, data, n);
  if (uid && n >= 20) memcpy(body, uid, 20);
  h.length = (uint16_t)n;
  ovc_netaddr_t sender;
  ovc_text_to_netaddr(who, port, &sender);
  ovc_server_packet(h, body, (uint32_t)n, who, port, conn ? conn : gUdpConn, overTcp, sender);
  free(body);
}

// Every pre-session record cleared, and with sessions every session record released too; the
// caller holds the session lock.
inline void clear_records(bool sessions) {
  if (sessions)
    for (int i = 0; i < gSessionTableSize; ++i) ovc_session_release(&gSessionInfo[i]);
  for (int i = 0; i < OVC_PRESESSIONS; ++i) {
    SessionTaskCleanAllNodes(&gPreSessionInfo[i].taskList);
    ClearPreSession(&gPreSessionInfo[i]);
  }
}

}  // namespace ovc_fuzz
