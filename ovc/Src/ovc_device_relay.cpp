// The device's side of a relay that a server announces: the answer to the client's announcement
// (0x0103), and which stream may open a relayed session for a device record. A device that
// reaches its servers over TCP only (UDP dropped on its way) hears the announcement and the
// relay's open on its own server stream, and answers there: over UDP nothing would arrive.
#include <string.h>

#include "ovc_device_internal.h"

void SendUidAnnounceAnswer(const char* addressText, uint16_t port, const char* uid, int32_t result,
                           const RandomID* key) {
  if (!uid) return;
  const bool withKey = key && key->kind == 0;
  uint8_t d[OVC_HEAD_SIZE + 32] = {};
  const uint16_t len = withKey ? 32 : 24;
  ovc_build_head(d, 0x0103, 0x14, len);
  memcpy(d + OVC_HEAD_SIZE, uid, strnlen(uid, 20));
  ovc_put_u32(d + OVC_HEAD_SIZE + 20, (uint32_t)result);
  if (withKey) {
    ovc_put_u32(d + OVC_HEAD_SIZE + 24, key->idLow);
    ovc_put_u32(d + OVC_HEAD_SIZE + 28, key->idHigh);
  }
  if (gTcpMode) {
    // The server stream goes to the server that announced the client (the one the device is
    // registered with). While no stream is chosen (it broke and is being replaced) the answer
    // is not sent: UDP does not get through in this mode, and the server announces again.
    ovc_send_on_server_tcp(d, OVC_HEAD_SIZE + len);
    return;
  }
  if (gUdpConn && addressText) ovc_SendMessage(gUdpConn, d, OVC_HEAD_SIZE + len, addressText, port);
}

// The short announcement names no key: the record is a session slot in state 1 (connecting),
// which the relay's short open then finds by the UID. A slot that is still not connected after
// the pre-session time-out is released by that task.
void ovc_device_on_short_announce(const uint8_t* body, uint32_t blen, const char* text, uint16_t port) {
  if (blen < 22) return;
  char uid[21] = {};
  memcpy(uid, body, 20);
  const bool own = gLocalUid[0] && strncmp(uid, gLocalUid, 20) == 0;
  if (!own || IsNoFreeSession()) {
    SendUidAnnounceAnswer(text, port, uid, -1, nullptr);
    return;
  }
  {
    OvcSessionLockGuard g;
    int sid = FindConnectingSessionByUID(uid);
    if (sid < 0) {
      sid = ovc_get_free_session();
      if (sid < 0) return;
      SessionInfo& s = gSessionInfo[sid];
      if (AddPreSessionTimeoutTask(reinterpret_cast<PreSessionInfo*>(&s)) != 0) {
        // Without its time-out the slot would stay reserved for ever.
        ovc_session_release(&s);
        return;
      }
    }
    SessionInfo& s = gSessionInfo[sid];
    s.isDevice = 1;
    memcpy(s.uid, uid, 20);
    s.uid[20] = 0;
  }
  SendUidAnnounceAnswer(text, port, uid, 0, nullptr);
}

// A relay's open for a device record: over UDP from the relay's address (checked by the
// caller), over TCP only on the device's chosen server stream. A master's stream, or an attempt
// that lost the race, is closed by the device at any time, and a session left sending on it
// would use a destroyed connection.
bool ovc_device_relay_stream_ok(TConnection* conn, int overTcp) {
  return !overTcp || ovc_device_is_server_stream(conn);
}
