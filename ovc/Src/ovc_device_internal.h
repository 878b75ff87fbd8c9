// What the device-side files share: the login's flags and state, and the TCP leg to the masters
// and to the group's servers.
#pragma once

#include <atomic>

#include "ovc_state.h"

extern std::atomic<bool> gLoginCalled;
extern std::atomic<int> gBadUidCount;
extern std::atomic<bool> gUidRefused;
extern std::atomic<bool> gNoPermission;
extern std::atomic<uint32_t> gLoginInfoFlags;
extern std::atomic<int32_t> gLoginReplyCount;
extern std::atomic<bool> gTcpMode;
extern std::atomic<uint16_t> TcpServerPort;

uint32_t ovc_device_scaled(uint32_t ms);
// 0 when a login may start (it is then marked started), else the login's error code.
int ovc_device_claim_login(const char* uid);
// The device login state with the non-blocking login's callback, called on every change.
void ovc_device_report_state(int32_t state, int32_t error);
int ovc_device_own_group();
void ovc_device_store_identity(const char* uid, const char* name, const char* password);
void ovc_device_send_own_query();  // over the master TCP connections in TCP mode, else UDP
void ovc_device_send_registration();
int ovc_device_start_periodic_tasks(uint32_t roundMs, uint16_t interval);

// TCP leg.
int OVC_TcpConnectToMaster(SessionInfo* record);
int OVC_TcpConnectToMasterNB(SessionInfo* record);
void ovc_close_master_tcp(SessionInfo* record);
int ovc_send_own_query_tcp(SessionInfo* record);
int ovc_device_tcp_to_servers(int wait, int retry);
// The non-blocking form: 0 started (or under way), -1 nothing to start. With retry set, a start
// whose every attempt fails runs again one retry period (300 s) later.
int ovc_device_tcp_servers_start(int retry = 0);
void ovc_set_server_retry_ms(uint32_t ms);  // the retry period, for tests (0 restores 300 s)
void ovc_device_server_stream_lost(TConnection* c);
int ovc_device_tcp_servers_state();  // 0 pending, 1 connected, 2 every attempt failed
void ovc_device_tcp_servers_settle();  // closes every attempt but the chosen one
int ovc_device_tcp_fallback();
int ovc_device_tcp_fallback_nb();
extern std::atomic<int32_t> gFallbackState;  // 0 none, 1 reached, 2 failed, others open, 3 all failed
void ovc_set_fallback_servers(const char* const hosts[4], uint16_t port);
int ovc_send_on_server_tcp(uint8_t* datagram, int length);
bool ovc_device_owns_tcp_conn(TConnection* c);
void ovc_device_tcp_reset();
extern std::atomic<int32_t> gNbTcpStep;  // 0 none, 1 connecting, 2 up, 3 failed

// The LAN-search socket on gLanSearchPort: 0 (also when open already), -61 without a connection
// manager, -6 when it cannot be bound.
extern TConnection* gLanSearchConn;
int ovc_open_lan_search_socket();
void ovc_close_lan_search_socket();
void ovc_lan_search_socket_reset();

// Resolves the application's own master names into the master table: 0 none named, 1 written,
// -2 none resolved.
int ovc_device_custom_masters();

// The device's chosen server stream (TCP mode); false for a null connection.
bool ovc_device_is_server_stream(TConnection* c);
// Makes c the chosen server stream with its server's address (port in host order), for tests and fuzz targets that
// drive the handlers without a login; null lets go of it (the caller owns c).
void ovc_device_set_server_stream(TConnection* c, const char* text, uint16_t port);

// The answer to a client's announcement (0x0103): on the server stream in TCP mode, else over
// UDP to addressText:port (network order). With a key of kind 0 the answer carries its words.
void SendUidAnnounceAnswer(const char* addressText, uint16_t port, const char* uid, int32_t result,
                           const RandomID* key);
void ovc_device_on_short_announce(const uint8_t* body, uint32_t blen, const char* text, uint16_t port);
// Whether a relay's open that came on conn may bring up a device record.
bool ovc_device_relay_stream_ok(TConnection* conn, int overTcp);
