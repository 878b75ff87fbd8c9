// The port-forwarding layer: instance state, mappings, clients, the four threads and the
// callbacks of the NAT client. Both instances run this code; their flags tell them apart.
//
// Records are shared pointers: every walk of the mapping or client list holds the list's
// mutex (mapping before client), and a thread or callback that needs a record after the walk
// keeps its own reference, so a removal never frees what another thread still uses.
#include "t2u.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "t2u_frames.h"
#include "t2u_transport.h"
#include "vdt_nat.h"
#include "vv_nat_conn.h"
#include "vv_queue2.h"
#include "vv_socket.h"

namespace {

// Kinds of a mapping and of its clients; the kind picks the listener's socket type and whether a
// client is one TCP connection or one UDP peer address.
enum { kTcp = 0, kUdp = 1 };
// Byte cap of each client's queue towards the local socket; the receive thread reads from a direct
// socket only up to the room left under it, and stops polling that socket once it is reached.
constexpr uint32_t kToLocalBytes = 512000;
// Byte cap of each client's queue towards the device; the receive thread reads from the local
// socket only up to the room left, so a put into this queue is never refused for size.
constexpr uint32_t kToRemoteBytes = 204800;
constexpr uint32_t kToRemoteChunks = 1000000;
// Poll timeout of the receive and sender threads and the main loop's pause per pass.
constexpr int kPollMs = 20;
// Deadline of each direct set-up phase: the TCP connect, and again the wait for the router's
// reply.
constexpr int kConnectMs = 1000;
// A UDP datagram for a local peer that cannot be sent is retried this many times, then dropped.
constexpr int kUdpSendTries = 3;

// Monotonic seconds, so wall-clock changes do not disturb the reconnect interval, the UDP idle
// timeout or the rate windows.
int64_t now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}
// Monotonic milliseconds; for example tv_sec 5 and tv_nsec 250000000 give 5250.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Throughput counters, one set per instance and one per mapping. Totals grow on every update; the
// windowed and average rates in KiB/s are recomputed only once a window of at least two seconds
// has passed. The receive thread, the sender threads and get_rate reach it concurrently, hence the
// mutex around every member function.
struct Rate {
  std::mutex mu;
  // start is when begin ran; wstart is when the current window opened.
  int64_t start = 0, wstart = 0;
  int64_t trecv = 0, tsend = 0, wrecv = 0, wsend = 0;
  // wr, ws and wsum are the last window's rates; ar, as and asum the averages since begin.
  float wr = 0, ws = 0, wsum = 0, ar = 0, as = 0, asum = 0;
  void begin() {
    std::lock_guard<std::mutex> l(mu);
    start = wstart = now_s();
    trecv = tsend = wrecv = wsend = 0;
    wr = ws = wsum = ar = as = asum = 0;
  }
  // Adds received and sent bytes, then recomputes when the window is at least two seconds old. For
  // example 4096 bytes received over a 2 s window give wr = 4096 / 1024 / 2 = 2.0. The main loop
  // calls it with (0, 0) so the window rolls even when no bytes flow.
  void update(int64_t recv, int64_t sent) {
    std::lock_guard<std::mutex> l(mu);
    if (recv > 0) { trecv += recv; wrecv += recv; }
    if (sent > 0) { tsend += sent; wsend += sent; }
    int64_t t = now_s();
    // Under two seconds only the counts grow; the reported rates keep their last values.
    if (t - wstart < 2) return;
    double e = static_cast<double>(t - wstart);
    wr = static_cast<float>(wrecv / 1024.0 / e);
    ws = static_cast<float>(wsend / 1024.0 / e);
    wsum = wr + ws;
    // The elapsed time is held at least 1 so a report right after begin does not divide by zero.
    int64_t all = t - start > 0 ? t - start : 1;
    ar = static_cast<float>((trecv / 1024) / all);
    as = static_cast<float>((tsend / 1024) / all);
    asum = ar + as;
    // The window restarts from now with empty counts.
    wstart = t;
    wrecv = wsend = 0;
  }
  // Copies out the last computed rates, the totals and the seconds since begin.
  void report(_T2U_RATE_STAT* r) {
    std::lock_guard<std::mutex> l(mu);
    r->total_recv = trecv;
    r->total_send = tsend;
    r->win_recv = wr; r->win_send = ws; r->win_sum = wsum;
    r->avg_recv = ar; r->avg_send = as; r->avg_sum = asum;
    r->seconds = static_cast<int>(now_s() - start);
  }
};

// One local port forwarded to a service on one device. conn_id is the NAT connection that serves
// it (0 while there is none); clients read it without the mapping mutex, hence atomic.
struct Mapping {
  std::atomic<int> conn_id{0};
  // Reason of the last disconnect; port_status turns it into a status code while there is no
  // connection, and the main loop resets it to 0 on every new attempt.
  int reason = 0;
  // Set by on_connect and cleared by on_disconnect; the receive thread accepts on the listener
  // only while it is set.
  int connected = 0;
  int64_t conn_time = 0;  // seconds of the last attempt; 0 = never tried
  // Start of the current attempt in milliseconds, for the connect time passed to the callback and
  // the logs.
  int64_t conn_start_ms = 0;
  char passwd[36] = {};
  int kind = kTcp;
  int fd = -1;
  // Port of the local listener; 0 only until add has chosen one.
  uint16_t lport = 0;
  // Router forward found by the main loop's query; while nonzero, new clients first try it
  // directly and the listener is polled even when the connection cannot send.
  uint16_t upnp_port = 0;
  char upnp_ip[24] = {};
  // When the router forward was last asked; the main loop asks again after 3600 seconds.
  int64_t upnp_time = 0;
  bool upnp_tried = false;
  // Device address from the connection status at connect; with dest_type 1 new clients connect
  // straight to it.
  char dev_addr[20] = {};
  int dest_type = 0;
  char uuid[100] = {};
  // Destination on the device side; a destination port of 0 makes each client a SOCKS4 request.
  char dhost[20] = {};
  uint16_t dport = 0;
  Rate rate;
};
using MappingP = std::shared_ptr<Mapping>;

// How a client reaches its destination without the connection, while that is being set up.
enum DirectState { kDirectNone, kDirectTcp, kDirectUpnp, kDirectUpnpReply };

// One local TCP connection, or one UDP peer address, on a mapping. The receive thread, the two
// sender threads and the NAT callbacks all reach it, each through its own shared reference, so
// removal from the list never frees it under one of them.
struct Client {
  // local_fd is -1 once the local side closed; direct_fd is the socket to the device or router
  // that bypasses the NAT connection.
  int local_fd = -1;
  int direct_fd = -1;
  // Copied from the mapping when the client is made; on_disconnect sets it to 0, after which no
  // frame for this client is sent.
  std::atomic<int> conn_id{0};
  // Channel id of the client's frames; unique among the instance's clients and within 1..65534.
  uint16_t id = 0;
  int kind = kTcp;
  // Local peer address: the key that matches a UDP datagram to its client and the target of
  // datagrams from the device.
  sockaddr_in peer{};
  char dhost[20] = {};
  uint16_t dport = 0;
  // Bytes from the device towards the local socket, and from the local socket towards the device;
  // the destructor releases both, so they live as long as the last reference.
  Queue2* to_local = nullptr;
  Queue2* to_remote = nullptr;
  // Set once the device accepted the destination frame; until then data bytes are not sent, except
  // a SOCKS request.
  std::atomic<int> dest_set{0};
  // Once set the client takes no new bytes; close_clients removes TCP clients with it set, and
  // end_client's exchange tells the device only on the first setting.
  std::atomic<int> closing{0};
  // Seconds of the last activity; 0 marks a UDP client for removal on the next pass of
  // close_clients.
  std::atomic<int64_t> last{0};
  std::atomic<bool> socks_wait{false};  // destination port 0: the first bytes are a SOCKS request
  // The local side ended; the client closes once its queued bytes reached the device.
  std::atomic<int> local_eof{0};
  // Direct path set-up, driven by the receive thread without blocking.
  DirectState dstate = kDirectNone;
  // Millisecond deadline of the current direct set-up phase.
  int64_t ddeadline = 0;
  bool dfallback = false;  // on failure, go on through the connection
  std::vector<uint8_t> dbuf;  // router reply so far; then bytes for the local side
  // Consecutive failed sends of a datagram from the device to the local peer.
  int udp_tries = 0;
  // Weak, so clients do not keep a deleted mapping alive; lock() yields null once del removed it
  // and the last other reference went.
  std::weak_ptr<Mapping> map;
  // Held by the sender towards the device, which works without the client mutex: a send on a
  // connection may wait for room, and the connection's own thread needs the client mutex to
  // deliver frames (and acknowledgements) meanwhile. Removal and closes take it after the
  // client mutex.
  std::mutex io_mu;
  // The queues go with the last reference to the client, never while another thread still holds
  // one.
  ~Client() {
    Queue2Release(to_local);
    Queue2Release(to_remote);
  }
};
using ClientP = std::shared_ptr<Client>;

// Settings fixed at construction: index chooses the transport table and the NAT callback set (1 or
// 2), logs enables logging, to_local_chunks is the chunk cap of each client's to-local queue.
struct Flags {
  int index;
  bool logs;
  uint32_t to_local_chunks;
  bool fixed_reconnect;
};

// All state of one forwarding instance: its transport, mappings, clients, close-notice queue and
// four threads. Locks are taken in the order mapping mutex, client mutex, then a client's io_mu;
// the notice and callback mutexes are taken alone.
struct Instance {
  const Flags f;
  // Null until init takes the default or t2u_set_transport chose one.
  const T2uTransport* tp = nullptr;
  // Guards init and exit: a second init does nothing, and exit before init does nothing.
  bool started = false;
  // Each thread loops while it is nonzero; exit clears it before joining them.
  std::atomic<int> running{0};
  std::atomic<int> reconnect{30};  // both set by the application while the threads read them
  std::atomic<int> udp_idle{60};
  // Guards cbs; callbacks are copied out under it and called after it is released, so the
  // application's callback runs without any lock of this instance.
  std::mutex cb_mu;
  t2u_callbacks cbs{};
  Rate rate;
  std::mutex map_mu;
  std::list<MappingP> maps;
  std::mutex client_mu;
  std::list<ClientP> clients;
  // Last channel id handed out; read and written under the client mutex.
  uint16_t last_id = 0;
  // Close notices (connection and client id) queued by threads that must not send themselves; the
  // main loop sends them. Created by init, released by exit under notice_mu.
  Queue2* notices = nullptr;
  std::mutex notice_mu;  // the close-notice queue's consumer pops under it too
  std::vector<std::thread> threads;
  // log
  int log_level = 0;
  // An empty path means console output only.
  char log_path[256] = {};
  std::mutex log_mu;

  explicit Instance(const Flags& fl) : f(fl) {}

  void log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void vlog(int level, const char* fmt, va_list ap);

  int init(const char* svr, int port, const char* key, const char* logdir);
  int exit();
  int add(const char* uuid, const char* pw, const char* dhost, uint16_t rport, uint16_t lport,
          int kind);
  int del(uint16_t lport, int kind);
  int port_status(uint16_t lport, int kind, _T2U_NET_STAT* st);
  int get_rate(uint16_t lport, int kind, _T2U_RATE_STAT* r);
  int query_ex(const char* uuid, char* info, int isz, char* addr, int asz);
  int search(char* buf, int size);

  void on_connect(int conn);
  void on_disconnect(int conn, int reason);
  int on_frame(int conn, uint16_t cid, uint16_t type, const void* data, int len);

  MappingP find_map(uint16_t lport, int kind);  // map_mu held
  MappingP find_map_by_conn(int conn);          // map_mu held
  ClientP find_client(int conn, uint16_t cid);  // client_mu held
  uint16_t next_id();                           // client_mu held

  int send_close(int conn, uint16_t cid, int ack);
  int set_dest(Client& c, bool udp);
  void put_notice(int conn, uint16_t cid);
  ClientP new_client(const MappingP& m, int fd, const sockaddr_in& peer);
  ClientP new_udp_client(const MappingP& m, const sockaddr_in& from);
  void close_clients();
  void drive_direct(Client& c, short revents);
  void direct_failed(Client& c);
  int sendto_remote(Client& c, const uint8_t* d, int len);
  int sendto_local(Client& c);
  int sendto_dst(Client& c);
  void end_client(Client& c, bool tell_device);

  void main_loop();
  void recv_loop();
  void send2local_loop();
  void send2remote_loop();
};

// A message goes out only when the instance logs, log_level is positive and the message's level is
// at least log_level; with log_level 2, which init sets, level 1 messages are dropped. Text longer
// than the buffer is cut by vsnprintf.
void Instance::vlog(int level, const char* fmt, va_list ap) {
  if (!f.logs || log_level <= 0 || level < log_level) return;
  char text[10240];
  vsnprintf(text, sizeof(text), fmt, ap);
  time_t t = time(nullptr);
  struct tm tmv;
  localtime_r(&t, &tmv);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d %H:%M:%S", &tmv);
  // The console copy is written only at log_level 1.
  if (log_level == 1) printf("[%s][LIBT2U] %s", stamp, text);
  if (!log_path[0]) return;
  // Appends from several threads are serialised so lines do not interleave and the size check and
  // reopen happen together.
  std::lock_guard<std::mutex> l(log_mu);
  struct stat sb;
  // The file never grows past about 1 MiB: once larger it starts again empty.
  const char* mode = (stat(log_path, &sb) == 0 && sb.st_size > 1048576) ? "w" : "a";
  // The file is opened and closed for each message, so the size check above sees every earlier
  // write.
  FILE* fp = fopen(log_path, mode);
  if (!fp) return;
  fprintf(fp, "[%s][LIBT2U] %s", stamp, text);
  fclose(fp);
}

void Instance::log(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(level, fmt, ap);
  va_end(ap);
}

// Linear search by local port and kind, so a TCP and a UDP mapping may share a port number.
MappingP Instance::find_map(uint16_t lport, int kind) {
  for (auto& m : maps)
    if (m->lport == lport && m->kind == kind) return m;
  return nullptr;
}
// A connection id of 0 or less never matches, so mappings without a connection (conn_id 0) are not
// found by a stray zero.
MappingP Instance::find_map_by_conn(int conn) {
  if (conn <= 0) return nullptr;
  for (auto& m : maps)
    if (m->conn_id.load() == conn) return m;
  return nullptr;
}
// Linear search by connection and channel id; a client whose conn_id on_disconnect cleared is no
// longer found for its old connection.
ClientP Instance::find_client(int conn, uint16_t cid) {
  for (auto& c : clients)
    if (c->conn_id.load() == conn && c->id == cid) return c;
  return nullptr;
}
// Hands out the next free id after last_id, under the client mutex. For example with last_id 65534
// the candidate 65535 becomes 1. Returns 0 when all 65534 ids are in use, and callers then refuse
// the client.
uint16_t Instance::next_id() {
  // Ids run 1..65534; after a wrap an id still in use is skipped.
  for (int tries = 0; tries < 65534; ++tries) {
    uint16_t id = static_cast<uint16_t>(last_id + 1);
    // Neither 0 nor 0xFFFF is ever handed out.
    if (id == 0xFFFF || id == 0) id = 1;
    last_id = id;
    bool used = false;
    for (auto& c : clients)
      if (c->id == id) { used = true; break; }
    if (!used) return id;
  }
  return 0;
}

// ---------------------------------------------------------------- init, exit, mappings

int Instance::init(const char* svr, int port, const char* key, const char* logdir) {
  // Returns 1 without changing anything when already started.
  if (started) return 1;
  started = true;
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Seeds rand for the random ports of add with lport 0.
  srand(static_cast<unsigned>(tv.tv_usec));
  // A transport chosen earlier through t2u_set_transport is kept.
  if (!tp) tp = t2u_default_transport(f.index);
  // Every init resets the interval to 30 seconds, so t2u_set_reconnect_interval takes effect only
  // when called after init.
  reconnect = 30;
  last_id = 0;
  rate.begin();
  // The close-notice queue must exist before the threads and callbacks can put into it.
  notices = Queue2Create(0x7fffffff, 1000000);
  log_level = 0;
  log_path[0] = 0;
  char natlog[256] = "";
  // File logging only for an instance with the logs flag and a non-empty directory; otherwise
  // log_level stays 0 and vlog writes nothing.
  if (f.logs && logdir && logdir[0]) {
    snprintf(log_path, sizeof(log_path), "%s/t2u.log", logdir);
    snprintf(natlog, sizeof(natlog), "%s/vvnat.log", logdir);
    log_level = 2;
  }
  log(2, "%s\n", std::string(73, '=').c_str());
  log(2, "t2u_init! svraddr:%s svrport:%d\n", svr ? svr : "", port);
  vv_nat_callbacks cbs{};
  // The NAT layer's callbacks are bound to the C functions of the same index, which route back to
  // this instance through inst.
  if (f.index == 1) {
    cbs.OnConnect = reinterpret_cast<vv_nat_cb>(&t2u_OnConnect);
    cbs.OnDisconnect = reinterpret_cast<vv_nat_cb>(&t2u_OnDisconnect);
    cbs.OnRecvFrame = reinterpret_cast<vv_nat_cb>(&t2u_OnRecvFrame);
  } else {
    cbs.OnConnect = reinterpret_cast<vv_nat_cb>(&t2u2_OnConnect);
    cbs.OnDisconnect = reinterpret_cast<vv_nat_cb>(&t2u2_OnDisconnect);
    cbs.OnRecvFrame = reinterpret_cast<vv_nat_cb>(&t2u2_OnRecvFrame);
  }
  // Each transport hook is optional and skipped when null.
  if (tp->init) tp->init(svr, port, nullptr, 0, &cbs, natlog[0] ? natlog : nullptr);
  if (tp->set_reconnect) tp->set_reconnect(5);
  if (tp->set_server_key) tp->set_server_key(key ? key : "");
  // Set before the threads start, so none of their loops ends at once.
  running = 1;
  threads.emplace_back([this] { main_loop(); });
  threads.emplace_back([this] { recv_loop(); });
  threads.emplace_back([this] { send2local_loop(); });
  threads.emplace_back([this] { send2remote_loop(); });
  return 0;
}

// Stops and joins all four threads first, so none touches a client or mapping while their sockets
// are closed; then closes sockets and connections under both mutexes, ends the transport and frees
// the notice queue. Returns the transport's exit result, or 0 when not started.
int Instance::exit() {
  if (!started) return 0;
  running = 0;
  for (auto& t : threads) t.join();
  threads.clear();
  {
    std::lock_guard<std::mutex> lm(map_mu);
    std::lock_guard<std::mutex> lc(client_mu);
    for (auto& c : clients) {
      if (c->local_fd >= 0) close(c->local_fd);
      if (c->direct_fd >= 0) close(c->direct_fd);
      c->local_fd = c->direct_fd = -1;
    }
    clients.clear();
    for (auto& m : maps) {
      if (m->fd >= 0) close(m->fd);
      m->fd = -1;
      // exchange leaves 0 behind, so each connection id is closed only once here.
      int id = m->conn_id.exchange(0);
      if (id > 0 && tp->close) tp->close(id);
    }
    maps.clear();
  }
  // The transport ends only after every connection of this instance was closed.
  int r = tp->exit ? tp->exit() : 0;
  {
    // Under notice_mu because a late NAT callback may still call put_notice, which then finds the
    // queue null.
    std::lock_guard<std::mutex> l(notice_mu);
    Queue2Release(notices);
    notices = nullptr;
  }
  started = false;
  return r;
}

// Opens a non-blocking listener on the loopback address, or returns -1 when socket, bind or listen
// fails.
int open_listener(uint16_t port, int kind) {
  // Local listeners serve this host only: a mapping must not open the device (or, with
  // destination port 0, a proxy) to other machines.
  int fd = socket(AF_INET, kind == kTcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  // SO_REUSEADDR on TCP lets the port be bound again while old connections on it are still in
  // TIME_WAIT.
  if (kind == kTcp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      (kind == kTcp && listen(fd, 5) != 0)) {
    close(fd);
    return -1;
  }
  // Non-blocking, so the receive thread's accept and recvfrom never wait.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Returns the local port of the new mapping, 0 when one already exists for that port and kind, and
// -1 when not started, uuid is null or no listener could be opened.
int Instance::add(const char* uuid, const char* pw, const char* dhost, uint16_t rport,
                  uint16_t lport, int kind) {
  if (!started || !uuid) return -1;
  {
    std::lock_guard<std::mutex> l(map_mu);
    // An existing mapping on a named port is kept as it is; a port of 0 always makes a new
    // mapping.
    if (find_map(lport, kind) && lport != 0) return 0;
  }
  // Built outside the mapping mutex, because opening listeners and the random tries may sleep.
  auto m = std::make_shared<Mapping>();
  if (lport != 0) {
    m->fd = open_listener(lport, kind);
    if (m->fd < 0) return -1;
    m->lport = lport;
  } else {
    // With lport 0 up to 100 random ports are tried, 1 ms apart. For example rand() 1073741824
    // gives r of about 31767.5 and port 2000 + 31767 = 33767.
    timeval tv;
    gettimeofday(&tv, nullptr);
    srand(static_cast<unsigned>(tv.tv_usec));
    for (int i = 0; i < 100 && m->fd < 0; ++i) {
      float r = static_cast<float>(rand()) * 63535.0f / 2147483648.0f;
      uint16_t p = static_cast<uint16_t>(2000 + static_cast<int>(r));
      m->fd = open_listener(p, kind);
      if (m->fd >= 0) m->lport = p;
      else sleep_ms(1);
    }
    if (m->fd < 0) return -1;
  }
  m->kind = kind;
  if (pw) snprintf(m->passwd, sizeof(m->passwd), "%s", pw);
  snprintf(m->uuid, sizeof(m->uuid), "%s", uuid);
  // A null destination host means the device's own loopback.
  snprintf(m->dhost, sizeof(m->dhost), "%s", dhost ? dhost : "127.0.0.1");
  m->dport = rport;
  m->rate.begin();
  std::lock_guard<std::mutex> l(map_mu);
  // Checked again under the mutex: a concurrent add may have registered the same port meanwhile.
  if (find_map(m->lport, kind)) {  // another add won the port meanwhile
    close(m->fd);
    return 0;
  }
  maps.push_front(m);
  if (kind == kTcp)
    log(2, "Add P2P tunnel port: %d -> %s [%s:%d]\n", m->lport, m->uuid, m->dhost, m->dport);
  else
    log(2, "Add P2P UDP tunnel port: %d -> %s [%s:%d]\n", m->lport, m->uuid, m->dhost, m->dport);
  // The chosen port, which matters to a caller that passed 0.
  return m->lport;
}

// Removes the mapping, closes its listener and its connection, all under the mapping mutex;
// returns 0 whether or not one existed. Clients of the mapping find it gone through their weak
// reference once no other thread holds it.
int Instance::del(uint16_t lport, int kind) {
  std::lock_guard<std::mutex> l(map_mu);
  MappingP m = find_map(lport, kind);
  if (!m) return 0;
  if (kind == kTcp) {
    log(2, "Del P2P tunnel port: %d -> %s [%s:%d]\n", m->lport, m->uuid, m->dhost, m->dport);
    // Only instance 1 reports, and only for a connected mapping with no disconnect reason
    // recorded.
    if (f.index == 1 && m->connected && m->reason == 0 && tp->send_disconnect_log)
      tp->send_disconnect_log(m->lport, m->uuid, static_cast<int>(now_s() - m->conn_time), 0);
  }
  maps.remove(m);
  close(m->fd);
  // The receive thread checks fd under the same mutex to skip a mapping deleted during its poll.
  m->fd = -1;
  int id = m->conn_id.exchange(0);
  if (id > 0 && tp->close) tp->close(id);
  return 0;
}

// Turns the last disconnect reason into the status port_status returns while there is no
// connection; reasons not listed, 0 among them, give 0.
int status_of_reason(int reason) {
  switch (reason) {
    case 1: return -4;
    case 2: return -3;
    case 3: return -2;
    case 4: return -3;
    case 6: return -2;
    case 7: return -2;
    case 8: return -5;
    default: return 0;
  }
}

// Returns -1 without such a mapping, the reason's status without a connection, the transport's
// result when that is 0 or less, and 1 when the connection is up, filling st when given.
int Instance::port_status(uint16_t lport, int kind, _T2U_NET_STAT* st) {
  int conn, reason;
  {
    std::lock_guard<std::mutex> l(map_mu);
    MappingP m = find_map(lport, kind);
    if (!m) return -1;
    conn = m->conn_id.load();
    reason = m->reason;
  }
  // The id and reason were copied under the mutex; the transport is asked after it is released.
  if (conn <= 0) return status_of_reason(reason);
  if (!tp->conn_status) return 0;
  vv_nat_conn_stat s{};
  int r = tp->conn_status(conn, &s);
  if (r <= 0) return r;
  if (st) {
    memset(st, 0, sizeof(*st));
    snprintf(st->remote_ip, sizeof(st->remote_ip), "%s", s.ip);
    st->remote_port = s.port;
    st->proxy = s.relayed;
    st->lost_rate = s.loss;
    st->bandwidth = s.bandwidth;
    // The transport's NAT types are lowered by one for the caller's numbering.
    st->remote_nat = s.peer_nattype - 1;
    st->local_nat = s.nattype - 1;
    snprintf(st->remote_ip6, sizeof(st->remote_ip6), "%s", s.ip6);
    st->remote_version = s.peer_version;
  }
  return 1;
}

// Port 0 reports the whole instance; otherwise the mapping's own counters, or -1 when there is
// none.
int Instance::get_rate(uint16_t lport, int kind, _T2U_RATE_STAT* r) {
  if (!r) return -1;
  if (lport == 0) {
    rate.report(r);
    return 0;
  }
  std::lock_guard<std::mutex> l(map_mu);
  MappingP m = find_map(lport, kind);
  if (!m) return -1;
  m->rate.report(r);
  return 0;
}

// Returns -2 without a query hook; the transport gets a copy of running taken now, which a later
// exit does not change.
int Instance::query_ex(const char* uuid, char* info, int isz, char* addr, int asz) {
  if (!tp->query) return -2;
  int run = running.load();
  return tp->query(uuid, 2, &run, info, isz, addr, asz);
}

// Looks for devices on the LAN: sends one request to the multicast group and one to the broadcast
// address, then collects replies for 100 polls of 10 ms each. Each reply is added to buf by
// t2u_search_add_reply; returns how many were added.
int Instance::search(char* buf, int size) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  ip_mreq mr{};
  inet_pton(AF_INET, "239.255.255.255", &mr.imr_multiaddr);
  mr.imr_interface.s_addr = htonl(INADDR_ANY);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr));
  // The buffer is emptied first, so replies are added to an empty buffer.
  if (buf && size > 0) memset(buf, 0, static_cast<size_t>(size));
  uint8_t req[T2U_SEARCH_REQUEST];
  t2u_search_request(req);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(T2U_SEARCH_PORT);
  inet_pton(AF_INET, "239.255.255.255", &to.sin_addr);
  sendto(fd, req, sizeof(req), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  sendto(fd, req, sizeof(req), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  int count = 0;
  uint8_t d[T2U_SEARCH_REPLY_MAX];
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, d, sizeof(d), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Without a buffer replies are still read off the socket but not counted.
    if (n <= 0 || !buf || size <= 0) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    int r = t2u_search_add_reply(d, static_cast<size_t>(n), ip, buf, static_cast<size_t>(size));
    if (r == T2U_SEARCH_ADDED) ++count;
    // A full buffer ends the collection early.
    if (r == T2U_SEARCH_FULL) break;
  }
  close(fd);
  return count;
}

// ---------------------------------------------------------------- frames to the device

int Instance::send_close(int conn, uint16_t cid, int ack) {
  // A close frame on the control channel naming the client; the ack flag is passed through to the
  // transport, and the result is returned, -1 when there is no send hook.
  uint8_t body[T2U_CTRL_BODY];
  t2u_pack_close(body, cid);
  int r = tp->send ? tp->send(conn, T2U_CTRL_CLIENT, T2U_FRAME_CLOSE, body, sizeof(body), ack) : -1;
  log(2, "### Send close message to device, client_id: %d conn_id:%d ret:%d\n", cid, conn, r);
  return r;
}

// Tells the device where this client's bytes go, as a TCP or UDP destination frame; dest_set is
// raised only on a positive result, which is also returned.
int Instance::set_dest(Client& c, bool udp) {
  uint8_t body[T2U_CTRL_BODY];
  t2u_pack_dest(body, c.id, c.dhost, c.dport);
  int r = tp->send ? tp->send(c.conn_id.load(), T2U_CTRL_CLIENT,
                              udp ? T2U_FRAME_DEST_UDP : T2U_FRAME_DEST_TCP, body, sizeof(body), 1)
                   : -1;
  if (r > 0) c.dest_set = 1;
  log(1, "Set dest address, client_id:%d -> [%s:%d] ret:%d\n", c.id, c.dhost, c.dport, r);
  return r;
}

// Queues a close for the main loop to send, for callers that hold the client mutex or run on the
// connection's own thread and so must not send themselves. After exit released the queue the
// notice is dropped.
void Instance::put_notice(int conn, uint16_t cid) {
  std::lock_guard<std::mutex> l(notice_mu);
  if (notices)
    Queue2PutData(notices, t2u_close_notice, sizeof(t2u_close_notice),
                  static_cast<uint32_t>(conn), cid, 0);
}

// Sends len bytes towards the device for a client, with the client mutex or io_mu held. Returns
// what was taken, 0 when nothing could go now and -1 on failure. Without a destination, the first
// bytes of a TCP client awaiting SOCKS are parsed as a SOCKS4 request instead.
int Instance::sendto_remote(Client& c, const uint8_t* d, int len) {
  int conn = c.conn_id.load();
  if (conn <= 0) return -1;
  MappingP m;
  {
    // Lock order: the mapping mutex is never taken under the client mutex. The caller holds
    // the client mutex, so the mapping is found through the client's own reference.
    m = c.map.lock();
    // A mapping that is gone, or whose connection changed, fails the send.
    if (!m || m->conn_id.load() != conn) return -1;
  }
  if (c.dest_set) {
    int r = tp->send ? tp->send(conn, c.id, T2U_FRAME_DATA, d, len, 1) : -1;
    if (r < 0) return -1;
    if (r > 0) {
      // Only bytes actually taken count towards the rates.
      rate.update(0, r);
      m->rate.update(0, r);
    }
    return r;
  }
  // Without a destination only a TCP client awaiting a SOCKS request may go on.
  if (c.kind != kTcp || !c.socks_wait) return -1;
  T2uSocksRequest q;
  int p = t2u_parse_socks4(d, static_cast<size_t>(len), &q);
  // Any parse result other than a complete request fails like a send error.
  if (p != T2U_SOCKS_OK) return -1;
  snprintf(c.dhost, sizeof(c.dhost), "%s", q.host);
  c.dport = q.port;
  // The destination is set before the SOCKS reply, so the local application gets its reply only
  // once the device knows where to send.
  if (set_dest(c, false) <= 0) return -1;
  c.socks_wait = false;
  if (send(c.local_fd, q.reply, sizeof(q.reply), MSG_NOSIGNAL) != sizeof(q.reply)) {
    send_close(conn, c.id, 1);
    return -1;
  }
  // Returns only the request's bytes. For example a 9-byte request followed by 20 data bytes
  // returns 9; send_chunk moves the chunk's consumed count to 9 and the next call sends the 20
  // bytes as data, since dest_set is now raised.
  return static_cast<int>(q.consumed);
}

// The oldest chunk of a queue, sent from its consumed count on. The send returns what it
// took; a failure cleans the queue.
template <typename SendFn>
int send_chunk(Queue2* q, SendFn fn) {
  // Returns the bytes the send took, 0 when the queue is empty or nothing went, and the send's
  // negative result after emptying the queue.
  Queue2Chunk* ch = Queue2GetData(q);
  if (!ch) return 0;
  int left = static_cast<int>(ch->length - ch->consumed);
  // A chunk with nothing left is popped without a send.
  if (left <= 0) {
    Queue2PopData(q);
    return 0;
  }
  int r = fn(ch->data + ch->consumed, left);
  if (r < 0) {
    Queue2Clean(q);
    return r;
  }
  // A partial send moves the consumed count; for example with 1000 bytes and 600 taken, consumed
  // becomes 600, the next call offers the 400 left and then pops the chunk.
  if (r >= left) Queue2PopData(q);
  else ch->consumed += static_cast<uint32_t>(r);
  return r;
}

// Sends the oldest chunk to the local socket without waiting; a full socket counts as 0, any other
// error as -1.
int Instance::sendto_local(Client& c) {
  return send_chunk(c.to_local, [&](const uint8_t* d, int n) -> int {
    ssize_t r = send(c.local_fd, d, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return static_cast<int>(r);
  });
}

// Sends the oldest to-remote chunk through the direct socket when there is one, else through the
// NAT connection.
int Instance::sendto_dst(Client& c) {
  return send_chunk(c.to_remote, [&](const uint8_t* d, int n) -> int {
    if (c.direct_fd >= 0) {
      ssize_t r = send(c.direct_fd, d, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
      return static_cast<int>(r);
    }
    return sendto_remote(c, d, n);
  });
}

// ---------------------------------------------------------------- clients

int start_connect(const char* host, uint16_t port) {
  // Starts a non-blocking connect to a dotted IPv4 host and returns the socket while the connect
  // is still under way, or -1; drive_direct learns the outcome from POLLOUT and SO_ERROR.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Makes a client for an accepted local socket, with the mapping mutex held by the receive thread.
// It needs a connection or a router forward. It tries a direct TCP connect to the device, or else
// the forward; without either it sets the client up through the connection at once. Returns null
// on failure, and the caller then closes the socket.
ClientP Instance::new_client(const MappingP& m, int fd, const sockaddr_in& peer) {
  if (m->conn_id.load() <= 0 && m->upnp_port == 0) return nullptr;
  auto c = std::make_shared<Client>();
  c->local_fd = fd;
  c->conn_id = m->conn_id.load();
  c->last = now_s();
  c->peer = peer;
  c->map = m;
  c->to_local = Queue2Create(kToLocalBytes, f.to_local_chunks);
  c->to_remote = Queue2Create(kToRemoteBytes, kToRemoteChunks);
  // A client whose queues could not be made is refused before it joins the list.
  if (!c->to_local || !c->to_remote) return nullptr;
  // Everything the other threads read is set before the client joins the list.
  snprintf(c->dhost, sizeof(c->dhost), "%s", m->dhost);
  c->dport = m->dport;
  // Direct only when the device reported dest_type 1, its address is known, a port is named and
  // the destination is the device's own loopback.
  if (m->dest_type == 1 && m->dport != 0 && strcmp(m->dhost, "127.0.0.1") == 0 && m->dev_addr[0]) {
    log(2, "Try to connect TCP directly -> %s:%d sockfd:%d\n", m->dev_addr, m->dport, fd);
    c->direct_fd = start_connect(m->dev_addr, m->dport);
    if (c->direct_fd >= 0) {
      c->dstate = kDirectTcp;
      c->ddeadline = now_ms() + kConnectMs;
      c->dfallback = true;
    }
  } else if (m->upnp_port != 0 && m->dport != 0) {
    log(2, "Try to connect UPNP port -> %s:%d sockfd:%d\n", m->upnp_ip, m->upnp_port, fd);
    c->direct_fd = start_connect(m->upnp_ip, m->upnp_port);
    if (c->direct_fd >= 0) {
      c->dstate = kDirectUpnp;
      c->ddeadline = now_ms() + kConnectMs;
      c->dfallback = true;
    }
  }
  {
    std::lock_guard<std::mutex> l(client_mu);
    c->id = next_id();
    // Id 0 means all ids are in use: the client is refused.
    if (c->id == 0) return nullptr;
    clients.push_front(c);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    log(2, "Accept client (%s:%d)->%s:%d conn_id:%d client_id:%d sockfd:%d Upnp Port:%d\n", ip,
        ntohs(peer.sin_port), m->uuid, m->dport, c->conn_id.load(), c->id, fd, m->upnp_port);
  }
  // No direct attempt was started: the client goes through the connection, or closes; this runs
  // after the client mutex was released.
  if (c->dstate == kDirectNone) direct_failed(*c);
  return c;
}

// The client goes on through the connection, or closes when it has none.
void Instance::direct_failed(Client& c) {
  // A failed direct attempt gives up its socket, state and any partial router reply.
  if (c.direct_fd >= 0) {  // a direct attempt (the receive thread, under the client mutex)
    close(c.direct_fd);
    c.direct_fd = -1;
    c.dstate = kDirectNone;
    c.dbuf.clear();
  }
  // With a connection, a client whose port is 0 waits for its SOCKS request; any other announces
  // its destination and goes on.
  if (c.conn_id.load() > 0) {
    if (c.dport == 0) {
      c.socks_wait = true;
      return;
    }
    if (set_dest(c, false) > 0) return;
  }
  // With no connection, or when the destination frame fails, the client closes and close_clients
  // removes it.
  c.closing = 1;
}

// Advances a direct set-up one step from the poll result, under the client mutex. A connect phase
// ends on writability or error; a direct device connection is then ready, while a router
// connection sends its request for dhost:dport and waits for the reply. Each phase has its own
// deadline of kConnectMs, and any failure falls back to the connection.
void Instance::drive_direct(Client& c, short revents) {
  if (c.dstate == kDirectTcp || c.dstate == kDirectUpnp) {
    // No event yet: only the deadline is checked.
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (now_ms() > c.ddeadline) {
        log(2, "Tcp connect failed! -> %s:%d sockfd:%d\n", c.dhost, c.dport, c.direct_fd);
        direct_failed(c);
      }
      return;
    }
    int err = 0;
    socklen_t el = sizeof(err);
    // SO_ERROR gives the outcome of the non-blocking connect.
    getsockopt(c.direct_fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      log(2, "Tcp connect failed! -> %s:%d sockfd:%d\n", c.dhost, c.dport, c.direct_fd);
      direct_failed(c);
      return;
    }
    if (c.dstate == kDirectTcp) {
      log(2, "Tcp connected! -> %s:%d sockfd:%d\n", c.dhost, c.dport, c.direct_fd);
      c.dstate = kDirectNone;
      return;
    }
    char req[256];
    int n = t2u_upnp_request(req, sizeof(req), c.dhost, c.dport);
    if (n < 0 || send(c.direct_fd, req, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
      direct_failed(c);
      return;
    }
    c.dstate = kDirectUpnpReply;
    c.ddeadline = now_ms() + kConnectMs;
    return;
  }
  if (c.dstate == kDirectUpnpReply) {
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
      uint8_t tmp[1024];
      // The reply is kept to 1024 bytes; once that much has come without a complete header, room
      // is 0, recv returns 0 and the attempt fails.
      size_t room = 1024 - c.dbuf.size();
      ssize_t r = recv(c.direct_fd, tmp, room, MSG_DONTWAIT);
      if (r <= 0 && !(r < 0 && errno == EAGAIN)) {
        direct_failed(c);
        return;
      }
      if (r > 0) c.dbuf.insert(c.dbuf.end(), tmp, tmp + r);
      size_t hl = 0;
      // A refusal fails the attempt; a complete header ends the set-up; anything else waits for
      // more bytes until the deadline.
      int p = t2u_upnp_reply(c.dbuf.data(), c.dbuf.size(), &hl);
      if (p == T2U_UPNP_REFUSED) {
        direct_failed(c);
        return;
      }
      if (p == T2U_UPNP_OK) {
        // Bytes after the header are the destination's first bytes.
        c.dbuf.erase(c.dbuf.begin(), c.dbuf.begin() + static_cast<long>(hl));
        c.dstate = kDirectNone;
        return;
      }
    }
    // The deadline is checked after each event that did not finish the reply, and on passes
    // without one.
    if (now_ms() > c.ddeadline) direct_failed(c);
  }
}

// Makes the client for a new UDP peer address, with the mapping mutex held by the receive thread;
// it needs a connection. When the destination frame fails the client is marked for removal at
// once, and sendto_remote refuses its datagrams since dest_set stays 0.
ClientP Instance::new_udp_client(const MappingP& m, const sockaddr_in& from) {
  if (m->conn_id.load() <= 0) return nullptr;
  auto c = std::make_shared<Client>();
  c->kind = kUdp;
  c->peer = from;
  c->conn_id = m->conn_id.load();
  c->last = now_s();
  c->map = m;
  snprintf(c->dhost, sizeof(c->dhost), "%s", m->dhost);
  c->dport = m->dport;
  std::lock_guard<std::mutex> l(client_mu);
  c->id = next_id();
  if (c->id == 0) return nullptr;
  clients.push_front(c);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  log(2, "new UDP client,conn_id:%d (%s:%d) client_id:%d num:%d\n", c->conn_id.load(), ip,
      ntohs(from.sin_port), c->id, static_cast<int>(clients.size()));
  if (set_dest(*c, true) <= 0) {
    c->closing = 1;
    c->last = 0;
  }
  return c;
}

// Runs at the top of every receive pass. UDP clients go when marked with last 0 or idle longer
// than udp_idle seconds; for example with udp_idle 60, last 100 and now 161 the client goes.
// Closing TCP clients go once their local socket is closed or the device's bytes for it were
// delivered.
void Instance::close_clients() {
  std::lock_guard<std::mutex> l(client_mu);
  int64_t t = now_s();
  for (auto it = clients.begin(); it != clients.end();) {
    Client& c = **it;
    bool gone = false;
    if (c.kind == kUdp) {
      int64_t last = c.last.load();
      gone = last == 0 || t - last > udp_idle;
      if (gone) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &c.peer.sin_addr, ip, sizeof(ip));
        log(2, "close UDP client ID:%d conn_id:%d -> %s:%d client_num:%d\n", c.id,
            c.conn_id.load(), ip, ntohs(c.peer.sin_port), static_cast<int>(clients.size()) - 1);
      }
    } else if (c.closing) {
      // Bytes still queued for an open local socket go out first.
      gone = c.local_fd < 0 || (Queue2Chunks(c.to_local) == 0 && c.dbuf.empty());
      if (gone) {
        // io_mu waits out any send towards the device in progress, so no sender uses these sockets
        // as they close.
        std::lock_guard<std::mutex> io(c.io_mu);
        if (c.local_fd >= 0) close(c.local_fd);
        if (c.direct_fd >= 0) close(c.direct_fd);
        c.local_fd = c.direct_fd = -1;
        log(2, "Close client, client_id:%d conn_id:%d client_num:%d\n", c.id, c.conn_id.load(),
            static_cast<int>(clients.size()) - 1);
      }
    }
    // Erasing drops only the list's reference; a thread still holding the client keeps it alive
    // until it is done.
    if (gone) it = clients.erase(it);
    else ++it;
  }
}

// A client that can no longer deliver its bytes: the device hears of it once.
void Instance::end_client(Client& c, bool tell_device) {
  // exchange makes only the first caller act. The device hears of the end only when the client
  // used the connection, not a direct socket.
  if (c.closing.exchange(1)) return;
  int conn = c.conn_id.load();
  if (tell_device && conn > 0 && c.direct_fd < 0) put_notice(conn, c.id);
}

// ---------------------------------------------------------------- threads

void Instance::main_loop() {
  // Each pass, every kPollMs: rolls the instance's rate window, sends the queued close notices,
  // and while the transport reports a positive status, asks router forwards and starts connections
  // for mappings that have none.
  while (running) {
    rate.update(0, 0);
    {
      std::lock_guard<std::mutex> l(notice_mu);
      // Drained under notice_mu; the tags carry the connection and client id as put_notice stored
      // them.
      while (Queue2Chunk* ch = Queue2GetData(notices)) {
        send_close(static_cast<int>(ch->tag_a), ch->tag_b, 0);
        Queue2PopData(notices);
      }
    }
    if (tp->get_status && tp->get_status() > 0) {
      // Router forwards are asked outside the mapping mutex: the query waits up to a second.
      std::vector<MappingP> ask;
      {
        std::lock_guard<std::mutex> l(map_mu);
        for (auto& m : maps)
          if (m->dport != 0 && (!m->upnp_tried || now_s() - m->upnp_time >= 3600)) ask.push_back(m);
      }
      for (auto& m : ask) {
        char text[100] = "";
        int run = running.load();
        int r = tp->query_upnp ? tp->query_upnp(m->uuid, 1, &run, text, sizeof(text)) : 0;
        char ip[24] = "";
        unsigned port = 0;
        bool ok = r > 0 && sscanf(text, "%23[0-9,.]|%u", ip, &port) == 2 && port > 0 && port < 65536;
        std::lock_guard<std::mutex> l(map_mu);
        if (ok) {
          snprintf(m->upnp_ip, sizeof(m->upnp_ip), "%s", ip);
          m->upnp_port = static_cast<uint16_t>(port);
        }
        // The time is recorded on failure as well, so a failed query also waits an hour.
        m->upnp_time = now_s();
        m->upnp_tried = true;
      }
      std::lock_guard<std::mutex> l(map_mu);
      for (auto& m : maps) {
        // A mapping with a connection, or whose last attempt is younger than the interval, is
        // skipped; for example with the default 30 s an attempt at second 100 that failed is
        // repeated at second 130.
        if (m->conn_id.load() > 0 || (m->conn_time != 0 && now_s() - m->conn_time < reconnect)) {
          m->rate.update(0, 0);
          continue;
        }
        log(2, "start to p2p connect %s\n", m->uuid);
        m->reason = 0;
        m->conn_time = now_s();
        m->conn_start_ms = now_ms();
        int id = tp->connect ? tp->connect(m->uuid, m->passwd, 0) : -1;
        // A failed connect leaves conn_id at 0 while conn_time holds the attempt, so the next try
        // waits for the interval.
        m->conn_id = id > 0 ? id : 0;
        if (id <= 0) m->reason = 0;
        log(2, "p2p connect %s -> conn_id:%d\n", m->uuid, id);
      }
    }
    sleep_ms(kPollMs);
  }
}

// What each poll entry belongs to: a mapping's listener (m set), a client's local socket, or its
// direct socket (direct true); the shared references keep both records alive while the thread
// works without the mutexes.
struct Watch {
  ClientP c;
  MappingP m;
  bool direct;
};

// Each pass removes finished clients, builds the poll set under both mutexes, polls for kPollMs,
// then handles each entry with the mutexes taken again, checking that the socket is still the one
// polled because other threads may have closed it meanwhile.
void Instance::recv_loop() {
  std::vector<pollfd> pfd;
  std::vector<Watch> what;
  std::vector<uint8_t> buf(T2U_MAX_READ);
  while (running) {
    close_clients();
    pfd.clear();
    what.clear();
    {
      std::lock_guard<std::mutex> lm(map_mu);
      for (auto& m : maps) {
        int conn = m->conn_id.load();
        // A listener is polled only while its connection is up and can send, or a router forward
        // exists.
        bool ready = m->connected && conn > 0 &&
                     (!tp->sendable || tp->sendable(conn) > 0 || m->upnp_port != 0);
        if (ready && m->fd >= 0) {
          pfd.push_back({m->fd, POLLIN, 0});
          what.push_back({nullptr, m, false});
        }
      }
      std::lock_guard<std::mutex> lc(client_mu);
      for (auto& c : clients) {
        if (c->kind != kTcp || c->closing) continue;
        // A local socket is read only once direct set-up ended and the to-remote queue is under
        // its cap, which holds the local sender back.
        if (c->local_fd >= 0 && c->dstate == kDirectNone &&
            Queue2Bytes(c->to_remote) < kToRemoteBytes) {
          pfd.push_back({c->local_fd, POLLIN, 0});
          what.push_back({c, nullptr, false});
        }
        if (c->direct_fd >= 0) {
          short ev = 0;
          // During set-up the direct socket is polled for the phase's event; afterwards it is read
          // only when no held-back bytes wait and the to-local queue has room.
          if (c->dstate == kDirectTcp || c->dstate == kDirectUpnp) ev = POLLOUT;
          else if (c->dstate == kDirectUpnpReply) ev = POLLIN;
          else if (c->dbuf.empty() && Queue2Bytes(c->to_local) < kToLocalBytes) ev = POLLIN;
          if (ev || c->dstate != kDirectNone) {
            pfd.push_back({c->direct_fd, ev, 0});
            what.push_back({c, nullptr, true});
          }
        }
      }
    }
    // The poll also runs with no entries, acting as a kPollMs pause.
    int n = poll(pfd.data(), pfd.size(), kPollMs);
    if (n < 0) {
      sleep_ms(10);
      continue;
    }
    for (size_t i = 0; i < pfd.size(); ++i) {
      Watch& w = what[i];
      if (w.m) {
        if (!pfd[i].revents) continue;
        std::lock_guard<std::mutex> lm(map_mu);
        // del sets fd to -1 under the same mutex.
        if (w.m->fd < 0) continue;  // deleted meanwhile
        if (w.m->kind == kTcp) {
          sockaddr_in peer{};
          socklen_t pl = sizeof(peer);
          int fd = accept(w.m->fd, reinterpret_cast<sockaddr*>(&peer), &pl);
          if (fd < 0) continue;
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
          // new_client takes the client mutex inside the mapping mutex, keeping the lock order.
          if (!new_client(w.m, fd, peer)) close(fd);
        } else {
          sockaddr_in from{};
          socklen_t fl = sizeof(from);
          ssize_t r = recvfrom(w.m->fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fl);
          if (r < 0) continue;
          ClientP c;
          {
            std::lock_guard<std::mutex> lc(client_mu);
            int conn = w.m->conn_id.load();
            // A datagram joins the client with the same source address and port on the current
            // connection; one marked for removal (last 0) is passed over and a new client is made.
            for (auto& x : clients)
              if (x->kind == kUdp && x->conn_id.load() == conn && x->last.load() != 0 &&
                  x->peer.sin_addr.s_addr == from.sin_addr.s_addr &&
                  x->peer.sin_port == from.sin_port) {
                c = x;
                break;
              }
          }
          if (!c) c = new_udp_client(w.m, from);
          if (!c) continue;
          c->last = now_s();
          // The send towards the device runs under io_mu, as in the sender thread.
          std::lock_guard<std::mutex> io(c->io_mu);
          sendto_remote(*c, buf.data(), static_cast<int>(r));
          log(1, "Recv local UDP data:%d bytes! send to peer:%d\n", static_cast<int>(r), c->id);
        }
        continue;
      }
      Client& c = *w.c;
      std::lock_guard<std::mutex> lc(client_mu);
      if (c.closing) continue;
      if (w.direct) {
        // The socket may have been closed and its number reused since the poll.
        if (c.direct_fd != pfd[i].fd) continue;
        if (c.dstate != kDirectNone) {
          drive_direct(c, pfd[i].revents);
          continue;
        }
        if (!pfd[i].revents) continue;
        // Reads no more than the to-local queue can take.
        uint32_t room = kToLocalBytes - std::min(kToLocalBytes, Queue2Bytes(c.to_local));
        size_t want = std::min<size_t>(room, buf.size());
        if (want == 0) continue;
        ssize_t r = recv(c.direct_fd, buf.data(), want, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) {
          log(2, "Tcp connection closed by device! client_id:%d conn_id:%d sockfd:%d\n", c.id,
              c.conn_id.load(), c.direct_fd);
          // The device side ended: the client closes, and close_clients still waits until its
          // queued bytes reached the local socket.
          close(c.direct_fd);
          c.direct_fd = -1;
          c.closing = 1;
          continue;
        }
        int p = Queue2PutData(c.to_local, buf.data(), static_cast<uint32_t>(r), 0, c.id, 0);
        if (p < 0) {
          // Another producer took the room meanwhile: keep the bytes, read nothing more.
          c.dbuf.assign(buf.data(), buf.data() + r);
          log(1, "Recv tcp data,put to client buffer failed! ret:%d LINE:%d\n", p, 1480);
        }
        continue;
      }
      // A local socket closed and reused since the poll is skipped.
      if (!pfd[i].revents || c.local_fd != pfd[i].fd) continue;
      // Read no more than the to-remote queue can take, so a put is never refused.
      uint32_t room = kToRemoteBytes - std::min(kToRemoteBytes, Queue2Bytes(c.to_remote));
      size_t want = std::min<size_t>(room, buf.size());
      if (want == 0) continue;
      ssize_t r = recv(c.local_fd, buf.data(), want, MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        log(2, "Client disconnected! client_id:%d conn_id:%d sockfd:%d %d\n", c.id,
            c.conn_id.load(), c.local_fd, 0);
        // Bytes already queued for the device go out before the close (send to remote).
        std::lock_guard<std::mutex> io(c.io_mu);
        close(c.local_fd);
        c.local_fd = -1;
        c.local_eof = 1;
        continue;
      }
      c.last = now_s();
      // The bytes are tagged with the connection and the client id.
      int p = Queue2PutData(c.to_remote, buf.data(), static_cast<uint32_t>(r),
                            static_cast<uint32_t>(c.conn_id.load()), c.id, 0);
      if (p < 0) {
        log(1, "recv local tcp data,put to client buffer2 failed! ret:%d LINE:%d\n", p, 1449);
        // A refused put ends the client and queues a close for the device.
        end_client(c, true);
      }
    }
  }
}

// Moves bytes to local sockets. Each pass moves bytes held back by the receive thread into the
// to-local queue once it has room, polls sockets that have queued bytes for writability, and sends
// one chunk to each ready socket. With nothing queued it pauses a quarter of kPollMs.
void Instance::send2local_loop() {
  std::vector<pollfd> pfd;
  std::vector<ClientP> who;
  while (running) {
    pfd.clear();
    who.clear();
    {
      std::lock_guard<std::mutex> l(client_mu);
      for (auto& c : clients) {
        if (c->kind != kTcp || c->local_fd < 0) continue;
        // Bytes held back by the receive thread join the queue once it has room.
        if (!c->dbuf.empty() && c->dstate == kDirectNone &&
            Queue2PutData(c->to_local, c->dbuf.data(), static_cast<uint32_t>(c->dbuf.size()), 0,
                          c->id, 0) >= 0)
          c->dbuf.clear();
        if (Queue2Chunks(c->to_local) > 0) {
          pfd.push_back({c->local_fd, POLLOUT, 0});
          who.push_back(c);
        }
      }
    }
    if (pfd.empty()) {
      sleep_ms(kPollMs / 4);
      continue;
    }
    int n = poll(pfd.data(), pfd.size(), kPollMs);
    if (n < 0) {
      sleep_ms(10);
      continue;
    }
    if (n == 0) continue;
    std::lock_guard<std::mutex> l(client_mu);
    for (size_t i = 0; i < pfd.size(); ++i) {
      Client& c = *who[i];
      if (!pfd[i].revents || c.local_fd != pfd[i].fd) continue;
      int r = sendto_local(c);
      // A send error, or a socket that took nothing while reporting error or hang-up, ends the
      // client.
      if (r < 0 || (r == 0 && (pfd[i].revents & (POLLERR | POLLHUP)))) {
        log(2, "Send data to local client failed, client_id:%d conn_id:%d ret:%d\n", c.id,
            c.conn_id.load(), r);
        end_client(c, true);
      }
    }
  }
}

// Moves bytes towards the device. Clients with a direct socket are polled and sent one chunk each
// under the client mutex; relayed clients are sent to under io_mu alone, chunk after chunk while
// the connection takes them. A client whose local side ended and whose queue is empty gets one
// close frame, or is just marked closing when direct.
void Instance::send2remote_loop() {
  std::vector<pollfd> pfd;
  std::vector<ClientP> who, relay;
  while (running) {
    pfd.clear();
    who.clear();
    relay.clear();
    {
      std::lock_guard<std::mutex> l(client_mu);
      for (auto& c : clients) {
        // Clients still in direct set-up are not served.
        if (c->kind != kTcp || c->dstate != kDirectNone) continue;
        bool queued = Queue2Chunks(c->to_remote) > 0;
        if (c->direct_fd >= 0) {
          if (queued) {
            pfd.push_back({c->direct_fd, POLLOUT, 0});
            who.push_back(c);
          } else if (c->local_eof) {
            c->closing = 1;
          }
          continue;
        }
        // Relayed when bytes wait, or when a close frame is still owed after the local side ended.
        if (queued || (c->local_eof && !c->closing)) relay.push_back(c);
      }
    }
    // Frames go out without the client mutex (see io_mu).
    bool busy = false;
    for (auto& cp : relay) {
      Client& c = *cp;
      std::lock_guard<std::mutex> io(c.io_mu);
      if (Queue2Chunks(c.to_remote) == 0) {
        // The exchange sends the close frame once; with closing set and the local socket closed,
        // close_clients then removes the client.
        if (c.local_eof && !c.closing.exchange(1)) {
          int conn = c.conn_id.load();
          if (conn > 0) send_close(conn, c.id, 1);
        }
        continue;
      }
      // A closing client without a connection drops its bytes.
      if (c.closing && c.conn_id.load() <= 0) {
        Queue2Clean(c.to_remote);
        continue;
      }
      int r;
      while ((r = sendto_dst(c)) > 0) busy = true;
      if (r < 0) {
        // A frame that cannot be written ends the client: the device must not go on with
        // a hole in the stream.
        log(2, "[1]Send data to device failed, client_id:%d conn_id:%d ret:%d\n", c.id,
            c.conn_id.load(), r);
        end_client(c, true);  // the receive thread's removal closes its sockets
      }
    }
    if (pfd.empty()) {
      // A 1 ms pause only when no relayed bytes moved this pass.
      if (!busy) sleep_ms(1);
      continue;
    }
    int n = poll(pfd.data(), pfd.size(), busy ? 0 : kPollMs);
    if (n <= 0) {
      if (n < 0) sleep_ms(10);
      continue;
    }
    std::lock_guard<std::mutex> l(client_mu);
    for (size_t i = 0; i < pfd.size(); ++i) {
      Client& c = *who[i];
      if (!pfd[i].revents || c.direct_fd != pfd[i].fd) continue;
      int r = sendto_dst(c);
      if (r < 0) {
        log(2, "[2]Send data to device failed, client_id:%d conn_id:%d ret:%d\n", c.id,
            c.conn_id.load(), r);
        // A direct send failure closes the client without a notice, since the device's connection
        // does not carry this client.
        c.closing = 1;
      }
    }
  }
}

// ---------------------------------------------------------------- callbacks

void Instance::on_connect(int conn) {
  // Called by the NAT layer when a connection comes up. It records the device address and
  // dest_type that new_client uses to go direct, marks the mapping connected so its listener is
  // polled, and passes the time since the attempt began to the application's callback, which runs
  // after all locks were released.
  vv_nat_conn_stat s{};
  if (tp->conn_status) tp->conn_status(conn, &s);
  if (conn <= 0) return;
  uint16_t lport = 0;
  int ms = 0;
  {
    std::lock_guard<std::mutex> l(map_mu);
    MappingP m = find_map_by_conn(conn);
    // A connection that no mapping holds (deleted meanwhile) gets no callback.
    if (!m) return;
    snprintf(m->dev_addr, sizeof(m->dev_addr), "%s", s.ip);
    m->dest_type = s.dest_type;
    m->connected = 1;
    ms = static_cast<int>(now_ms() - m->conn_start_ms);
    lport = m->lport;
    log(2, "P2P Connected! UUID:%s ->(%s:%d) Proxy:%d Nat:%d Version:%d time:%dms\n", m->uuid,
        s.ip, s.port, s.relayed, s.peer_nattype, s.peer_version, ms);
    if (f.index == 1 && tp->send_connect_log)
      tp->send_connect_log(m->lport, m->uuid, s.peer_nattype, s.peer_version, s.relayed, ms, 0);
  }
  t2u_callbacks cb;
  {
    std::lock_guard<std::mutex> l(cb_mu);
    cb = cbs;
  }
  if (cb.connected) cb.connected(lport, ms);
}

// Called by the NAT layer when a connection ends. Its clients first lose the connection: relayed
// ones close, direct ones go on, UDP ones go on the next pass. The mapping then records the
// reason, so port_status reports it and the main loop reconnects after the interval; the
// application's callback gets the reason's status.
void Instance::on_disconnect(int conn, int reason) {
  {
    std::lock_guard<std::mutex> l(client_mu);
    for (auto& c : clients) {
      if (c->conn_id.load() != conn) continue;
      c->conn_id = 0;
      // A client with a direct socket does not use the connection and keeps going.
      if (c->direct_fd < 0) c->closing = 1;
      c->last = 0;
    }
  }
  int code = status_of_reason(reason);
  if (conn <= 0) return;
  uint16_t lport = 0;
  {
    std::lock_guard<std::mutex> l(map_mu);
    MappingP m = find_map_by_conn(conn);
    if (!m) return;
    m->connected = 0;
    m->conn_id = 0;
    m->reason = reason;
    lport = m->lport;
    int secs = static_cast<int>(now_s() - m->conn_time);
    int ms = static_cast<int>(now_ms() - m->conn_start_ms);
    bool rep = f.index == 1;
    // The reason chooses the log line; connection and disconnection reports go out only from
    // instance 1.
    switch (reason) {
      case 1: log(2, "P2P connect failed, UUID:%s [Device offline]\n", m->uuid); break;
      case 2:
        if (rep && tp->send_disconnect_log) tp->send_disconnect_log(lport, m->uuid, secs, 2);
        log(2, "P2P disconnected, UUID:%s [Timeout]\n", m->uuid);
        break;
      case 3:
        if (rep && tp->send_connect_log) tp->send_connect_log(lport, m->uuid, -1, 0, 0, ms, 3);
        log(2, "P2P connect failed, UUID:%s conn_id:%d RET:%d\n", m->uuid, conn, reason);
        break;
      case 4:
        if (rep && tp->send_disconnect_log) tp->send_disconnect_log(lport, m->uuid, secs, 4);
        log(2, "P2P disconnected, UUID:%s [Closed by device]\n", m->uuid);
        break;
      case 6: log(2, "P2P connect failed, UUID:%s [P2P Server no response]\n", m->uuid); break;
      case 7:
        if (rep && tp->send_connect_log) tp->send_connect_log(lport, m->uuid, -1, 0, 0, ms, 7);
        log(2, "P2P connect failed, UUID:%s [Device no response]\n", m->uuid);
        break;
      default:
        log(2, "P2P disconnected, UUID:%s conn_id:%d RET:%d\n", m->uuid, conn, reason);
    }
  }
  t2u_callbacks cb;
  {
    std::lock_guard<std::mutex> l(cb_mu);
    cb = cbs;
  }
  if (cb.disconnected) cb.disconnected(lport, code);
}

// Called on the connection's thread for each frame. Data frames go to their client: a UDP datagram
// straight to the local peer, TCP bytes into the to-local queue. A data frame for an unknown
// client queues a close so the device stops; a close frame on the control channel marks its
// client. The return value goes back to the NAT layer.
int Instance::on_frame(int conn, uint16_t cid, uint16_t type, const void* data, int len) {
  // A negative length, or bytes without data, are ignored.
  if (len < 0 || (len > 0 && !data)) return 0;
  rate.update(len, 0);
  // Runs on the connection's thread, which must not wait for a lock held around a send on
  // the same connection; the mapping's counter is skipped while the list is busy.
  {
    std::unique_lock<std::mutex> l(map_mu, std::try_to_lock);
    if (l.owns_lock()) {
      MappingP m = find_map_by_conn(conn);
      if (m) m->rate.update(len, 0);
    }
  }
  const uint8_t* d = static_cast<const uint8_t*>(data);
  if (cid != T2U_CTRL_CLIENT) {
    std::lock_guard<std::mutex> l(client_mu);
    ClientP c = find_client(conn, cid);
    if (!c) {
      // Queued rather than sent here, since this thread holds the client mutex and runs on the
      // connection.
      put_notice(conn, cid);
      return 0;
    }
    if (c->kind == kUdp) {
      MappingP m = c->map.lock();
      if (!m || m->fd < 0) return 0;
      ssize_t r = sendto(m->fd, d, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&c->peer), sizeof(c->peer));
      c->last = now_s();
      if (r >= 0) {
        c->udp_tries = 0;
        return static_cast<int>(r);
      }
      // A datagram the local socket cannot take now is offered again a few times, then dropped.
      if (++c->udp_tries < kUdpSendTries && (errno == EAGAIN || errno == ENOBUFS)) return -1;
      c->udp_tries = 0;
      return 0;
    }
    // A closing TCP client takes no more bytes.
    if (c->closing) return 0;
    int r = Queue2PutData(c->to_local, d, static_cast<uint32_t>(len), static_cast<uint32_t>(conn),
                          cid, type);
    // A refused put returns its negative result to the NAT layer.
    if (r < 0) log(1, "put client buffer failed! ret:%d\n", r);
    return r;
  }
  if (type == T2U_FRAME_CLOSE) {
    uint16_t target;
    // A malformed close frame is ignored.
    if (!t2u_unpack_close(d, static_cast<size_t>(len), &target)) return 0;
    std::lock_guard<std::mutex> l(client_mu);
    ClientP c = find_client(conn, target);
    if (c) {
      c->closing = 1;
      // last 0 removes a UDP client on the next pass; closing removes a TCP client once its bytes
      // are delivered.
      c->last = 0;
      log(2, "@@@ Recv close message from device! client_id:%d conn_id:%d\n", target, conn);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- the two instances

Instance& inst(int i) {
  // The two instances, built on first use: instance 1 logs and allows 1000000 chunks per to-local
  // queue, instance 2 does not log and allows 100000. Any index other than 2 selects instance 1.
  static Instance one({1, true, 1000000, false});
  static Instance two({2, false, 100000, true});
  return i == 2 ? two : one;
}

// Builds the transport table over the first or second NAT library; the second table has no log
// hooks, so the report calls are skipped through their null checks.
T2uTransport make_default(int i) {
  T2uTransport t{};
  if (i == 1) {
    t.init = [](const char* s, int p, const char* u, int lp, const vv_nat_callbacks* c,
                const char* logp) {
      // The variant with a log file is used only when a log path is given.
      return logp ? vv_nat_init_v2(s, p, u, lp, c, logp) : vv_nat_init(s, p, u, lp, c);
    };
    t.exit = vv_nat_exit;
    t.get_status = vv_nat_get_status;
    t.set_reconnect = vv_nat_set_reconnect;
    t.set_server_key = vv_nat_set_server_key;
    t.set_port_range = vv_nat_set_port_range;
    t.query = vv_nat_query;
    t.query_upnp = vv_nat_query_upnp;
    t.conn_status = vv_nat_conn_status;
    t.send_connect_log = vv_nat_send_connect_log;
    t.send_disconnect_log = vv_nat_send_disconnect_log;
    t.connect = vv_nat_connect_v3;
    t.close = [](int id) {
      vv_nat_close(id);
      return 0;
    };
    t.sendable = vv_nat_sendable;
    // Data frames take the connection's stream path; control frames the acknowledged one.
    t.send = [](int id, uint16_t a, uint16_t b, const void* d, int len, int ack) {
      return a == T2U_CTRL_CLIENT ? vv_nat_send_v3(id, a, b, d, len, ack)
                                  : vv_nat_send_v5(id, a, b, d, len);
    };
  } else {
    t.init = [](const char* s, int p, const char* u, int lp, const vv_nat_callbacks* c,
                const char*) { return vv2_nat_init(s, p, u, lp, c); };
    t.exit = vv2_nat_exit;
    t.get_status = vv2_nat_get_status;
    t.set_reconnect = vv2_nat_set_reconnect;
    t.set_server_key = vv2_nat_set_server_key;
    t.set_port_range = vv2_nat_set_port_range;
    t.query = vv2_nat_query;
    t.query_upnp = vv2_nat_query_upnp;
    t.conn_status = vv2_nat_conn_status;
    t.connect = vv2_nat_connect_v3;
    t.close = [](int id) {
      vv2_nat_close(id);
      return 0;
    };
    t.sendable = vv2_nat_sendable;
    t.send = [](int id, uint16_t a, uint16_t b, const void* d, int len, int ack) {
      // Instance 2 sends data frames always with acknowledgement and control frames with the
      // caller's flag.
      return vv2_nat_send_v3(id, a, b, d, len, a == T2U_CTRL_CLIENT ? ack : 1);
    };
  }
  return t;
}

}  // namespace

// A transport set before init is kept by init; null restores the default.
void t2u_set_transport(int i, const T2uTransport* t) {
  inst(i).tp = t ? t : t2u_default_transport(i);
}
const T2uTransport* t2u_default_transport(int i) {
  static const T2uTransport one = make_default(1);
  static const T2uTransport two = make_default(2);
  return i == 2 ? &two : &one;
}
// Read by close_clients on each pass, so a change applies at once.
void t2u_set_udp_idle_seconds(int i, int seconds) { inst(i).udp_idle = seconds; }

extern "C" {

// The number of clients currently in the list, counted under the client mutex.
int t2u_client_count(int i) {
  Instance& in = inst(i);
  std::lock_guard<std::mutex> l(in.client_mu);
  return static_cast<int>(in.clients.size());
}

// Only instance 1 has the form with a log directory.
int t2u_init_v2(const char* svr, int port, const char* key, const char* logdir) {
  return inst(1).init(svr, port, key, logdir);
}

// Accepts 5 to 300 seconds for instance 1 and returns -1 otherwise; init sets it back to 30.
int t2u_set_reconnect_interval(int seconds) {
  if (seconds < 5 || seconds > 300) return -1;
  inst(1).reconnect = seconds;
  return 0;
}

// Lets other code log through instance 1's level and file.
void t2u_log(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  inst(1).vlog(level, fmt, ap);
  va_end(ap);
}

// Generates the C interface of one instance under a name prefix. status and set_port_range work
// before init by using the default transport; the add forms without a host use the device's
// loopback; the UDP status copies the leading part of the full status into the smaller structure,
// and only when the result is 1. The three On functions are the NAT callbacks that init registers
// for the instance.
#define T2U_DEFINE(P, N)                                                                      \
  int P##init(const char* s, int p, const char* k) { return inst(N).init(s, p, k, nullptr); } \
  int P##exit(void) { return inst(N).exit(); }                                                \
  int P##status(void) {                                                                       \
    const T2uTransport* t = inst(N).tp ? inst(N).tp : t2u_default_transport(N);               \
    return t->get_status ? t->get_status() : 0;                                               \
  }                                                                                           \
  int P##set_callback(const t2u_callbacks* c) {                                               \
    std::lock_guard<std::mutex> l(inst(N).cb_mu);                                             \
    inst(N).cbs = c ? *c : t2u_callbacks{};                                                   \
    return 0;                                                                                 \
  }                                                                                           \
  int P##set_port_range(uint16_t lo, uint16_t hi) {                                           \
    if (N == 1) inst(N).log(2, "set port range: %d-%d\n", lo, hi);                            \
    const T2uTransport* t = inst(N).tp ? inst(N).tp : t2u_default_transport(N);               \
    if (t->set_port_range) t->set_port_range(lo, hi);                                         \
    return 0;                                                                                 \
  }                                                                                           \
  int P##add_port(const char* u, uint16_t r, uint16_t l) {                                    \
    return inst(N).add(u, nullptr, "127.0.0.1", r, l, kTcp);                                  \
  }                                                                                           \
  int P##add_port_ex(const char* u, const char* h, uint16_t r, uint16_t l) {                  \
    return inst(N).add(u, nullptr, h, r, l, kTcp);                                            \
  }                                                                                           \
  int P##add_port_v3(const char* u, const char* pw, const char* h, uint16_t r, uint16_t l) {   \
    return inst(N).add(u, pw, h, r, l, kTcp);                                                 \
  }                                                                                           \
  int P##add_udp_port(const char* u, uint16_t r, uint16_t l) {                                \
    return inst(N).add(u, nullptr, "127.0.0.1", r, l, kUdp);                                  \
  }                                                                                           \
  int P##add_udp_port_ex(const char* u, const char* h, uint16_t r, uint16_t l) {              \
    return inst(N).add(u, nullptr, h, r, l, kUdp);                                            \
  }                                                                                           \
  int P##add_udp_port_v3(const char* u, const char* pw, const char* h, uint16_t r,            \
                         uint16_t l) {                                                        \
    return inst(N).add(u, pw, h, r, l, kUdp);                                                 \
  }                                                                                           \
  int P##del_port(uint16_t l) { return inst(N).del(l, kTcp); }                                \
  int P##del_udp_port(uint16_t l) { return inst(N).del(l, kUdp); }                            \
  int P##port_status(uint16_t l, _T2U_NET_STAT* s) { return inst(N).port_status(l, kTcp, s); } \
  int P##udp_port_status(uint16_t l, _T2U_UDP_NET_STAT* s) {                                  \
    _T2U_NET_STAT full{};                                                                     \
    int r = inst(N).port_status(l, kUdp, s ? &full : nullptr);                                \
    if (s && r == 1) memcpy(s, &full, sizeof(*s));                                            \
    return r;                                                                                 \
  }                                                                                           \
  int P##get_rate(uint16_t l, _T2U_RATE_STAT* r) { return inst(N).get_rate(l, kTcp, r); }     \
  int P##get_udp_rate(uint16_t l, _T2U_RATE_STAT* r) { return inst(N).get_rate(l, kUdp, r); } \
  int P##query(const char* u) { return inst(N).query_ex(u, nullptr, 0, nullptr, 0); }         \
  int P##query_ex(const char* u, char* i, int is, char* a, int as) {                          \
    return inst(N).query_ex(u, i, is, a, as);                                                 \
  }                                                                                           \
  int P##search(char* b, int s) { return inst(N).search(b, s); }                              \
  int P##search_dvr(void) { return 0; }                                                       \
  void P##OnConnect(int c) { inst(N).on_connect(c); }                                         \
  void P##OnDisconnect(int c, int r) { inst(N).on_disconnect(c, r); }                         \
  int P##OnRecvFrame(int c, uint16_t id, uint16_t t, const void* d, int l) {                  \
    return inst(N).on_frame(c, id, t, d, l);                                                  \
  }

// Instance 1 gets the t2u_ names and instance 2 the t2u2_ names, matching the callbacks each init
// registers.
T2U_DEFINE(t2u_, 1)
T2U_DEFINE(t2u2_, 2)
#undef T2U_DEFINE

}  // extern "C"
