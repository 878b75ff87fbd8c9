// The device's LAN-search socket: a UDP connection on the LAN-search port, so clients on the
// same network that search for devices (broadcast or directed) reach this device. What arrives
// goes to the common dispatcher; the answers leave through the main UDP socket.
#include <arpa/inet.h>

#include "ovc_device_internal.h"

TConnection* gLanSearchConn = nullptr;

namespace {
void lan_ready(TConnection*, void*) {}
void lan_failed(TConnection*, int, void*) {}
}  // namespace

int ovc_open_lan_search_socket() {
  if (!gOvcConnMgr) return OVC_ER_RESOURCE;
  {
    OvcSessionLockGuard g;
    if (gLanSearchConn) return 0;
  }
  const TConnManagerOps* mops = TConnManager_ops(gOvcConnMgr);
  TConnection* c = nullptr;
  if (mops->createConnection(gOvcConnMgr, TCONN_UDP, TCONN_SERVER, 0, &c) != 0) return OVC_ER_SOCKET;
  c->ops()->setRecvCallback(c, OVC_UDP_RecvCB, nullptr);
  uint16_t port = htons(gLanSearchPort);
  int size = 1416;
  if (TConn_setup(c, nullptr, &port, lan_ready, nullptr, lan_failed, nullptr) != 0 ||
      c->ops()->setOption(c, 0, &size) != 0) {
    mops->destroyConnection(gOvcConnMgr, c);
    return OVC_ER_SOCKET;
  }
  OvcSessionLockGuard g;
  if (gLanSearchConn) {
    // Another login opened one meanwhile: keep that one.
    mops->destroyConnection(gOvcConnMgr, c);
    return 0;
  }
  gLanSearchConn = c;
  return 0;
}

// At the module's end, while the connection manager still runs.
void ovc_close_lan_search_socket() {
  TConnection* c = nullptr;
  {
    OvcSessionLockGuard g;
    c = gLanSearchConn;
    gLanSearchConn = nullptr;
  }
  if (c && gOvcConnMgr) TConnManager_ops(gOvcConnMgr)->destroyConnection(gOvcConnMgr, c);
}

// At the module's start: the connection went with the previous manager.
void ovc_lan_search_socket_reset() { gLanSearchConn = nullptr; }
