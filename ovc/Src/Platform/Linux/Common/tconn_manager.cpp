// The connection manager and its connections. One thread polls every descriptor; an eventfd
// wakes it when the set changes or the manager stops (no process-wide signal). Descriptors of
// any number are served, so a process with many open files works.
#include "tconn_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "orvan_netaddr.h"

// ---- TObject --------------------------------------------------------------------------------

int TObject_incRef(TObject* o) { return ++o->refs; }

// Drops one reference and runs the destroy hook when the count reaches exactly zero. A return of 0
// means the object is gone and must not be touched again.
int TObject_decRef(TObject* o) {
  int n = --o->refs;
  if (n == 0 && o->destroy) o->destroy(o);
  return n;
}

// Turns an errno value into the kind handed to fail and error callbacks. Any other value, 0
// included, becomes TCONN_ERR_OTHER.
int convertErrorToConnErr(int err) {
  switch (err) {
    case ENETUNREACH: return TCONN_ERR_NETUNREACH;
    case ETIMEDOUT: return TCONN_ERR_TIMEDOUT;
    case ECONNREFUSED: return TCONN_ERR_REFUSED;
    default: return TCONN_ERR_OTHER;
  }
}

// ---- Manager record -------------------------------------------------------------------------

struct TConnEntry {
  // The poll loop builds watches only for entries in state 1. Entries in state 2 are removed by
  // reap_released on the thread's next pass.
  std::atomic<int> state;  // 1 in use, 2 released and waiting for the thread
  // The entry holds its own reference to the connection. createConnection takes it, and it is
  // dropped when the entry is reaped or the manager is freed.
  TConnection* conn;
};

// One manager is shared by the process through gconnMgr and counted through base. mu guards the
// list, every connection's want flags, callbacks and released mark, and the break callback.
struct TConnManager {
  TObject base;
  tlist_t* list;
  pthread_t thread;
  std::mutex mu;
  // Set only by LinuxConnMgr_free. The thread checks it before each pass and again right after
  // poll returns.
  std::atomic<int> stop{0};
  // The poll timeout of each pass. A pass with no event calls the break callback, so this value
  // also sets how often that callback runs when the connections are quiet.
  std::atomic<uint32_t> timeoutMs{50};
  TConnBreakCb breakCb = nullptr;
  void* breakUser = nullptr;
  // Always slot 0 of the poll set. Writing to it ends the current wait, so a changed set of
  // descriptors or a stop request is picked up without waiting for the timeout.
  int wakeFd = -1;
  std::atomic<uint64_t> passes{0};
  // Counts poll failures other than EINTR. Only the first ten are written to stderr, so a failure
  // that keeps repeating does not flood the output.
  std::atomic<uint64_t> pollErrors{0};
};

namespace {
// Guards gconnMgr, so create, current and the manager's free agree on which manager exists.
std::mutex g_create_mu;
TConnManager* gconnMgr = nullptr;
// How long a TCP send waits for room in the socket. It is read again at each send, so a change
// applies to the next send.
std::atomic<uint32_t> g_send_deadline_ms{5000};
// When set, IPv6 UDP sockets set up afterwards join the all-nodes group on the cached scope
// interface. Sockets set up earlier are not changed.
std::atomic<int> g_link_multicast{0};
std::mutex g_probe_mu;
// The destination a UDP connection's local address is worked out against. The port is kept in host
// byte order and converted when used. Both values change only under g_probe_mu.
std::string g_probe_addr = "::ffff:203.0.113.1";
uint16_t g_probe_port = 10240;

// Adds 1 to the eventfd counter. Wakes sent before the thread reads merge into one readable state.
// The descriptor is nonblocking, so a wake never stalls the caller.
void wake(TConnManager* m) {
  uint64_t one = 1;
  if (m && m->wakeFd >= 0) (void)!write(m->wakeFd, &one, sizeof one);
}

void report(const char* what, int err) {
  // The SDK keeps no log; a fault of the wait loop is still worth one line on stderr.
  fprintf(stderr, "ovc_conn_hdlr: %s: %s\n", what, strerror(err));
}
}  // namespace

// These setters change process-wide values. They affect sockets and sends made after the call, not
// work already in progress.
void TConnManager_setSendDeadline(uint32_t ms) { g_send_deadline_ms = ms; }
void TConnManager_setLinkMulticast(int on) { g_link_multicast = on ? 1 : 0; }
void TConnManager_setProbeAddress(const char* text, uint16_t port) {
  std::lock_guard<std::mutex> g(g_probe_mu);
  // A null text is stored as an empty string.
  g_probe_addr = text ? text : "";
  g_probe_port = port;
}
// A null manager reads as zero passes.
uint64_t TConnManager_passes(TConnManager* m) { return m ? m->passes.load() : 0; }
// Returns the shared manager without taking a reference, so the caller must not keep the pointer
// past the manager's last release.
TConnManager* TConnManager_current() {
  std::lock_guard<std::mutex> g(g_create_mu);
  return gconnMgr;
}

// ---- Connection operations ------------------------------------------------------------------

static int conn_incRef(TConnection* c) { return c ? TObject_incRef(&c->base) : TERROR_EINVAL; }
// A null connection gives TERROR_EINVAL instead of a count.
static int conn_decRef(TConnection* c) { return c ? TObject_decRef(&c->base) : TERROR_EINVAL; }

// Destroy hook run on the last release. It closes both descriptors, then runs the destructor by
// hand and frees the memory, to match the calloc and placement new in TConnection_new.
static void LinuxTConnection_free(TObject* o) {
  auto* c = reinterpret_cast<TConnection*>(o);
  if (c->fd >= 0) close(c->fd);
  if (c->acceptedFd >= 0) close(c->acceptedFd);
  c->~TConnection();
  free(c);
}

// Declared early because SetupFails needs it before the mutex helpers are defined.
static bool conn_released(TConnection* c);

// Marks the connection failed. The fail callback is skipped once the connection is released, so an
// owner that let go hears nothing more. This runs on the caller's thread during setup and on the
// manager thread when a connect completes badly.
static void LinuxTConnection_SetupFails(TConnection* c, int kind) {
  c->state = TCONN_STATE_FAILED;
  if (c->failCb && !conn_released(c)) c->failCb(c, kind, c->failUser);
}

static int fail_with_errno(TConnection* c, int err, bool callback) {
  if (callback) {
    // The callback's kind names the error; the result is its platform code.
    LinuxTConnection_SetupFails(c, convertErrorToConnErr(err));
  }
  return tos_convert_error(err);
}

// Gives the address length for bind, connect and sendto. Any family other than AF_INET6 is treated
// as IPv4.
static socklen_t addr_len(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The order of steps matters: callbacks are stored first so a failed resolve can report through
// them, then the address is resolved into setupAddr, the socket made and configured, bound or
// connected, and finally registered. port is in network order; a server given 0 gets back the port
// the kernel chose.
static int LinuxTConnection_setup(TConnection* c, const char* host, uint16_t* port, void*,
                                  TConnReadyCb ready, void* readyUser, TConnFailCb fail,
                                  void* failUser) {
  if (!c || !port) return TERROR_EINVAL;
  c->readyCb = ready;
  c->readyUser = readyUser;
  c->failCb = fail;
  c->failUser = failUser;
  if (c->role != TCONN_CLIENT && c->role != TCONN_SERVER) return TERROR_EINVAL;
  // Port 0 is accepted only for a server, where it lets the kernel choose.
  if (*port == 0 && c->role != TCONN_SERVER) return TERROR_EINVAL;
  // A second setup is refused because the state is no longer idle. So is a setup after a failure.
  if (c->state != TCONN_STATE_IDLE || c->fd >= 0) return TERROR_BAD_STATE;  // set up once only
  // The transport is passed as 0 for TCP and 1 for UDP. On a failed resolve the fail callback gets
  // TCONN_ERR_UNRESOLVED.
  if (orv_host_get_sockaddr(host, c->transport == TCONN_TCP ? 0 : 1, *port, &c->setupAddr) != 0) {
    LinuxTConnection_SetupFails(c, TCONN_ERR_UNRESOLVED);
    return TERROR_HOST_UNRESOLVED;
  }
  // Any transport other than UDP or TCP maps to -1. It is rejected only after the host has already
  // been resolved.
  int type = c->transport == TCONN_UDP ? SOCK_DGRAM : c->transport == TCONN_TCP ? SOCK_STREAM : -1;
  if (type < 0) return TERROR_ESOCKTNOSUPPORT;
  // Any failure of socket() is reported as TERROR_ENOMEM, whatever errno says.
  int fd = socket(c->setupAddr.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return TERROR_ENOMEM;
  // fail_opt closes the new socket before c->fd is set. An option failure therefore leaves the
  // connection idle with fd -1, and no fail callback runs.
  auto fail_opt = [&](int err) {
    close(fd);
    return tos_convert_error(err);
  };
  int one = 1;
  // A UDP socket left to the kernel's choice of port must not carry SO_REUSEADDR: Linux then
  // hands out ports other such sockets still hold, and the newer socket takes their traffic.
  const bool sharedPort = c->transport != TCONN_UDP || (c->role == TCONN_SERVER && *port != 0);
  if (!(c->flags & TCONN_FLAG_NO_REUSEADDR) && sharedPort &&
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail_opt(errno);
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
  if (c->transport == TCONN_UDP) {
    // Every UDP socket may send to broadcast addresses.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail_opt(errno);
    if (c->setupAddr.ss_family == AF_INET6 && g_link_multicast) {
      // Only a positive scope id is used as the interface index. The setsockopt results here are
      // ignored, so the multicast setup is best-effort and never fails the setup.
      int scope = orv_sockaddr_get_scope_id();
      if (scope > 0) {
        unsigned ifindex = (unsigned)scope;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
        ipv6_mreq mreq{};
        inet_pton(AF_INET6, "ff02::1", &mreq.ipv6mr_multiaddr);
        mreq.ipv6mr_interface = ifindex;
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
        // A hop limit of 1 keeps multicast sends on the local link.
        int hops = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
      }
    }
    // Both buffers ask for 1024000 bytes, and the kernel may grant a different size. A refusal
    // closes the socket and fails the setup.
    int size = 1024000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) return fail_opt(errno);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return fail_opt(errno);
  }
  // From here c->fd owns the socket. Later failures return without closing it, and the free hook
  // closes it instead.
  c->fd = fd;
  TConnManager* m = c->mgr;
  bool server = c->role == TCONN_SERVER;
  if (server) {
    // With no host, an IPv6 server is made dual-stack, so IPv4 clients reach the same socket under
    // mapped addresses.
    if (!host && c->setupAddr.ss_family == AF_INET6) {
      int zero = 0;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
        return tos_convert_error(errno);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&c->setupAddr), addr_len(c->setupAddr)) != 0)
      return fail_with_errno(c, errno, true);
    if (c->transport == TCONN_UDP) {
      c->state = TCONN_STATE_READY;
    } else {
      // Up to 64 pending connections are queued. Only one is ever accepted per listener.
      if (listen(fd, 64) != 0) return tos_convert_error(errno);
      c->state = TCONN_STATE_LISTENING;
    }
    // If the caller passed port 0 and the kernel picked 40000, *port receives htons(40000) just as
    // the socket address stores it.
    if (*port == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail_with_errno(c, errno, true);
      *port = bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
    }
  } else if (c->transport == TCONN_UDP) {
    // A UDP client is ready at once. Nothing is connected, and send goes to setupAddr.
    c->state = TCONN_STATE_READY;
  } else {
    // Nonblocking, so connect returns EINPROGRESS instead of holding the caller. peerAddr is
    // recorded here because receives on a client report it as the sender.
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    c->peerAddr = c->setupAddr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&c->setupAddr), addr_len(c->setupAddr)) != 0 &&
        errno != EINPROGRESS)
      return fail_with_errno(c, errno, true);
    // Completion (at once or later) is seen by the thread as writability.
    c->state = TCONN_STATE_CONNECTING;
  }
  // Decided before the connection is handed to the manager thread: once it is, a TCP
  // client may turn ready there at once and get its ready call from that thread.
  const bool readyNow = c->state == TCONN_STATE_READY;
  // The flags are set under mu because the thread reads them while building its poll set. UDP
  // sockets and servers are watched for input, and a TCP client for writability. Without a manager
  // nothing is watched.
  if (m) {
    std::lock_guard<std::mutex> g(m->mu);
    if (c->transport == TCONN_UDP || server) c->wantRead = true;
    else c->wantWrite = true;
  }
  // The wake puts the new descriptor into the next pass instead of after the timeout.
  wake(m);
  // readyNow holds only for UDP connections. A TCP listener turns ready at accept and a TCP client
  // when its connect completes, and both get their ready call on the thread.
  if (readyNow && c->readyCb) c->readyCb(c, c->readyUser);
  return 0;
}

// Waits until fd can take more bytes or the deadline passes; 0, or an errno value.
static int wait_writable(int fd, uint32_t deadline_ms) {
  // The elapsed time is measured again on each loop, so a retry after EINTR waits only for what
  // remains. For example, with a 5000 ms deadline interrupted at 1200 ms, the next poll waits 3800
  // ms. A deadline of 0 times out at once.
  uint32_t start = orv_monotonic_ms();
  for (;;) {
    uint32_t spent = orv_ms_elapsed(orv_monotonic_ms(), start);
    if (spent >= deadline_ms) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, (int)(deadline_ms - spent));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// A server's data travels on its accepted socket, while its own fd is the listener.
static int tcp_fd(TConnection* c) { return c->role == TCONN_SERVER ? c->acceptedFd : c->fd; }

void TConnection_shutdownStream(TConnection* c) {
  // For a server with nothing accepted yet, acceptedFd is -1 and the result of shutdown is
  // ignored.
  if (c && c->transport == TCONN_TCP) shutdown(tcp_fd(c), SHUT_RDWR);
}

// Works only in the ready state. *length goes in as the byte count and comes back as what the
// kernel took, which for TCP may be less.
static int LinuxTConnection_send(TConnection* c, const void* data, int* length) {
  if (!c) return TERROR_EINVAL;
  if (!data || !length || *length < 0 || c->state != TCONN_STATE_READY) return TERROR_EINVAL;
  ssize_t n;
  if (c->transport == TCONN_UDP) {
    n = sendto(c->fd, data, (size_t)*length, MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&c->setupAddr), addr_len(c->setupAddr));
  } else {
    int fd = tcp_fd(c);
    // Waits up to the deadline for room before a nonblocking send, so a full socket yields a
    // timeout error instead of blocking without end.
    int err = wait_writable(fd, g_send_deadline_ms);
    if (err) return tos_convert_error(err);
    n = send(fd, data, (size_t)*length, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (n < 0) return tos_convert_error(errno);
  *length = (int)n;
  return 0;
}

// Numeric texts are turned into addresses directly; anything else goes through the resolver.
static int resolve_dgram(const char* host, uint16_t port, int family, sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
  auto* s4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET6, host, &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = port;
  } else if (inet_pton(AF_INET, host, &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = port;
  } else if (orv_host_get_sockaddr(host, 1, port, out) != 0) {
    return TERROR_HOST_UNRESOLVED;
  }
  // A dual-stack socket reaches an IPv4 peer under its mapped address.
  if (family == AF_INET6 && out->ss_family == AF_INET) {
    in_addr a = s4->sin_addr;
    memset(out, 0, sizeof *out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = port;
    s6->sin6_addr.s6_addr[10] = 0xFF;
    s6->sin6_addr.s6_addr[11] = 0xFF;
    memcpy(&s6->sin6_addr.s6_addr[12], &a, 4);
  }
  return 0;
}

// A cap of 0 means no cap, and a negative setting is stored as 0.
static std::atomic<int> g_send_piece_cap{0};
void TConnManager_setSendPieceCap(int bytes) { g_send_piece_cap = bytes > 0 ? bytes : 0; }

// For UDP the host is resolved on every call. For TCP, host and port are ignored and the bytes go
// on the connection's stream socket without any waiting.
static int LinuxTConnection_sendTo(TConnection* c, const char* host, uint16_t port,
                                   const void* data, int* length) {
  if (!c) return TERROR_EINVAL;
  if (!data || !length || *length < 0 || c->state != TCONN_STATE_READY) return TERROR_EINVAL;
  ssize_t n;
  if (c->transport == TCONN_UDP) {
    if (!host) return TERROR_EINVAL;
    sockaddr_storage to;
    if (resolve_dgram(host, port, c->setupAddr.ss_family, &to) != 0) return TERROR_HOST_UNRESOLVED;
    n = sendto(c->fd, data, (size_t)*length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               addr_len(to));
  } else {
    int fd = tcp_fd(c);
    pollfd p{fd, POLLOUT, 0};
    // If the socket cannot take bytes at this moment, the call succeeds with *length 0. The caller
    // must then try again later.
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) {
      *length = 0;
      return 0;
    }
    int cap = g_send_piece_cap;
    // With a cap of 1400 and a length of 4000, at most 1400 bytes are offered, and *length reports
    // what the kernel actually took.
    size_t want = cap > 0 && *length > cap ? (size_t)cap : (size_t)*length;
    n = send(fd, data, want, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (n < 0) return tos_convert_error(errno);
  *length = (int)n;
  return 0;
}

// One lock shared by every connection that has no manager.
static std::mutex g_unmanaged_mu;  // for a connection made outside a manager
// Returns the lock that guards a connection's callbacks and released mark. This is the manager's
// mu once createConnection has set mgr.
static std::mutex& conn_mutex(TConnection* c) { return c->mgr ? c->mgr->mu : g_unmanaged_mu; }

static bool conn_released(TConnection* c) {
  std::lock_guard<std::mutex> g(conn_mutex(c));
  return c->released;
}

// The pair is replaced under the same lock that the receive path takes to read it. A receive
// therefore sees the old pair or the new one, never a mix of both.
static int LinuxTConnection_setRecvCallback(TConnection* c, TConnRecvCb fn, void* user) {
  if (!c) return TERROR_EINVAL;
  std::lock_guard<std::mutex> g(conn_mutex(c));
  c->recvCb = fn;
  c->recvUser = user;
  return 0;
}

static int LinuxTConnection_setErrorCallback(TConnection* c, TConnErrorCb fn, void* user) {
  if (!c) return TERROR_EINVAL;
  std::lock_guard<std::mutex> g(conn_mutex(c));
  c->errorCb = fn;
  c->errorUser = user;
  return 0;
}

// The state is read without a lock.
static int LinuxTConnection_getState(TConnection* c, int* state) {
  if (!c || !state) return TERROR_EINVAL;
  *state = c->state;
  return 0;
}

// For UDP the local address is found by connecting a separate IPv6 datagram socket toward the
// probe address, and the result is kept in localAddr. For TCP it returns what connectedReadyToSend
// recorded.
static int LinuxTConnection_getLocalAddress(TConnection* c, char* text, int size, uint16_t* port) {
  if (!c || !text || !port || size <= 0) return TERROR_EINVAL;
  sockaddr_storage local{};
  if (c->transport == TCONN_UDP) {
    std::string probe;
    uint16_t probe_port;
    {
      std::lock_guard<std::mutex> g(g_probe_mu);
      probe = g_probe_addr;
      probe_port = g_probe_port;
    }
    // Connecting a datagram socket sends nothing; it only picks the route and source address.
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return tos_convert_error(errno);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(probe_port);
    socklen_t len = sizeof local;
    // The probe text must be an IPv6 literal. An IPv4 destination has to be given in its ::ffff:
    // mapped form.
    if (inet_pton(AF_INET6, probe.c_str(), &to.sin6_addr) != 1) {
      close(s);
      return TERROR_EINVAL;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      int err = errno;
      close(s);
      return tos_convert_error(err);
    }
    close(s);
    c->localAddr = local;
  } else {
    local = c->localAddr;
  }
  // The text formatting result is ignored. The port is read straight from the address, so it is in
  // network order.
  orv_sockaddr_get_content(reinterpret_cast<sockaddr*>(&local), size, text, nullptr);
  *port = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
  return 0;
}

// Sets the IPv4 unicast TTL from the low byte of ttl only. For example, 300 becomes 44.
static int LinuxTConnection_setTTL(TConnection* c, int ttl) {
  if (!c) return TERROR_EINVAL;
  unsigned char b = (unsigned char)ttl;
  if (setsockopt(c->fd, IPPROTO_IP, IP_TTL, &b, sizeof b) != 0) return tos_convert_error(errno);
  return 0;
}

// Only option 0 exists. It sets the most bytes one receive reads, from 1 up to TCONN_BUFFER_SIZE.
static int LinuxTConnection_setOption(TConnection* c, int option, const int* value) {
  if (!c || !value || option != 0) return TERROR_EINVAL;
  if (*value > TCONN_BUFFER_SIZE || *value < 1) return TERROR_EINVAL;
  c->recvSize = *value;
  return 0;
}

static int LinuxTConnection_getOption(TConnection* c, int option, int* value) {
  if (!c || !value || option != 0) return TERROR_EINVAL;
  *value = c->recvSize;
  return 0;
}

// Asks that the next receive append after the bytes already buffered instead of starting at the
// front. A full buffer refuses and clears the flag, so the next receive starts over.
static int LinuxTConnection_keepPartial(TConnection* c) {
  if (!c) return TERROR_EINVAL;
  if (c->bufLen >= TCONN_BUFFER_SIZE) {
    c->appendFlag = 0;
    return TERROR_ENOBUFS;
  }
  c->appendFlag = 1;
  return 0;
}

static int LinuxTConnection_isReleased(TConnection* c) { return c && conn_released(c) ? 1 : 0; }

// The functions are matched to TConnectionOps by position, so this order must follow the order of
// that struct's fields.
static const TConnectionOps kConnOps = {
    conn_incRef,
    conn_decRef,
    LinuxTConnection_setup,
    LinuxTConnection_send,
    LinuxTConnection_sendTo,
    LinuxTConnection_setRecvCallback,
    LinuxTConnection_setErrorCallback,
    LinuxTConnection_getState,
    LinuxTConnection_getLocalAddress,
    LinuxTConnection_setTTL,
    LinuxTConnection_setOption,
    LinuxTConnection_getOption,
    LinuxTConnection_keepPartial,
    LinuxTConnection_isReleased,
};

// The new connection holds one reference for the caller and has no manager. Both descriptors start
// at -1, so the free hook closes nothing that was never opened.
int TConnection_new(int transport, int role, int flags, TConnection** out) {
  if (!out) return TERROR_EINVAL;
  void* mem = calloc(1, sizeof(TConnection));
  if (!mem) return TERROR_ENOMEM;
  auto* c = new (mem) TConnection();
  c->base.ops = &kConnOps;
  c->base.refs = 1;
  c->base.destroy = LinuxTConnection_free;
  c->fd = c->acceptedFd = -1;
  c->transport = transport;
  c->role = role;
  c->flags = flags;
  c->state = TCONN_STATE_IDLE;
  c->recvSize = TCONN_BUFFER_SIZE;
  *out = c;
  return 0;
}

// ---- The thread's side of a connection -------------------------------------------------------

// One receive; returns the buffered length (0 after a close, the old length after a failure).
static long LinuxTConnection_receivingMsg(TConnection* c) {
  uint8_t* at;
  long room;
  // The append flag lasts for one receive only. For example, with 300 bytes kept, the read lands
  // at buf+300 with room for TCONN_BUFFER_SIZE-300 bytes.
  if (c->appendFlag == 1) {
    c->appendFlag = 0;
    at = c->buf + c->bufLen;
    room = TCONN_BUFFER_SIZE - c->bufLen;
  } else {
    c->bufLen = 0;
    at = c->buf;
    room = TCONN_BUFFER_SIZE;
  }
  // recvSize caps a single read, below whatever room is left.
  long want = c->recvSize;
  if (want > room) want = room;
  sockaddr_storage from{};
  const sockaddr_storage* peer = &c->peerAddr;
  bool fresh = false;  // this receive brought bytes
  if (c->transport == TCONN_UDP) {
    socklen_t len = sizeof from;
    // A UDP datagram always lands at the front and replaces bufLen. The sender comes from recvfrom
    // rather than from peerAddr.
    ssize_t n = recvfrom(c->fd, c->buf, (size_t)want, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    c->bufLen = n;
    peer = &from;
    fresh = n > 0;
  } else {
    int fd = tcp_fd(c);
    // When appending to a full buffer, want is 0, so nothing is read and the step is treated as a
    // failed receive.
    ssize_t n = want > 0 ? recv(fd, at, (size_t)want, MSG_DONTWAIT) : -1;
    if (n > 0) {
      c->bufLen += n;
      fresh = true;
    } else if (n == 0) {
      // A read of 0 bytes means the peer closed in order. Any kept partial message is dropped.
      c->state = TCONN_STATE_CLOSED;
      c->bufLen = 0;
    } else if (at != c->buf) {
      // Nothing came (a wake-up without data): the partial message kept at the front still
      // waits for its rest, so the next receive appends again instead of overwriting it.
      c->appendFlag = 1;
    }
  }
  long count = c->bufLen;
  // A failed receive (a spurious wake-up) hands nothing out again.
  if (!fresh) return count;
  TConnRecvCb cb;
  void* user;
  {
    // The callback is read under the lock but called outside it. The callback can then release the
    // connection or call back into the manager without a deadlock on the non-recursive mutex.
    std::lock_guard<std::mutex> g(conn_mutex(c));
    cb = c->released ? nullptr : c->recvCb;
    user = c->recvUser;
  }
  if (cb && count > 0) {
    char text[64];
    uint16_t port_host = 0;
    // The callback receives htons of the port that get_content wrote. If the address cannot be
    // formatted, the text "?ipaddr?" is sent instead.
    if (orv_sockaddr_get_content(reinterpret_cast<const sockaddr*>(peer), sizeof text, text, &port_host) != 0)
      snprintf(text, sizeof text, "?ipaddr?");
    cb(c, text, htons(port_host), c->buf, (uint32_t)count, user);
  }
  return count;
}

// Runs only on a listener. The accepted socket and its peer are stored on the same connection,
// which turns ready and from then on carries the accepted stream.
static int LinuxTConnection_acceptTCPconnection(TConnection* c, int* out) {
  if (c->state != TCONN_STATE_LISTENING) return TERROR_BAD_STATE;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(c->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return tos_convert_error(errno);
  c->acceptedFd = fd;
  c->peerAddr = peer;
  c->state = TCONN_STATE_READY;
  *out = fd;
  if (c->readyCb) c->readyCb(c, c->readyUser);
  return 0;
}

// Called once SO_ERROR shows the connect succeeded. The state turns ready before the local address
// is read, so a failed getsockname still leaves the connection ready.
static int LinuxTConnection_connectedReadyToSend(TConnection* c) {
  if (c->state != TCONN_STATE_CONNECTING) return TERROR_BAD_STATE;
  c->state = TCONN_STATE_READY;
  memset(&c->localAddr, 0, sizeof c->localAddr);
  socklen_t len = sizeof c->localAddr;
  if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&c->localAddr), &len) != 0)
    return tos_convert_error(errno);
  // The connect is done; sends wait with poll, so the socket goes back to blocking mode.
  int fl = fcntl(c->fd, F_GETFL, 0);
  fcntl(c->fd, F_SETFL, fl & ~O_NONBLOCK);
  // The ready call is skipped for a connection that was already released.
  if (c->readyCb && !conn_released(c)) c->readyCb(c, c->readyUser);
  return 0;
}

// The callback is read under the lock and called outside it, the same way as receive delivery. A
// released connection reports nothing.
static void LinuxTConnection_handleError(TConnection* c, int kind) {
  TConnErrorCb cb;
  void* user;
  {
    std::lock_guard<std::mutex> g(conn_mutex(c));
    cb = c->released ? nullptr : c->errorCb;
    user = c->errorUser;
  }
  if (cb) cb(c, kind, user);
}

// ---- Manager operations ---------------------------------------------------------------------

static int mgr_incRef(TConnManager* m) { return m ? TObject_incRef(&m->base) : TERROR_EINVAL; }
static int mgr_decRef(TConnManager* m) { return m ? TObject_decRef(&m->base) : TERROR_EINVAL; }

// Holds mu for the whole creation, so the limit check and the append agree. The connection gets
// two references: one for the caller and one kept by the entry.
static int LinuxConnMgr_createConnection(TConnManager* m, int transport, int role, int flags,
                                         TConnection** out) {
  if (!m || !out) return TERROR_EINVAL;
  std::lock_guard<std::mutex> g(m->mu);
  if (tlistLength(m->list) >= TCONN_MAX_CONNECTIONS) return TERROR_LIMIT;
  TConnection* c = nullptr;
  int rc = TConnection_new(transport, role, flags, &c);
  if (rc != 0) return rc;
  auto* e = new (std::nothrow) TConnEntry();
  if (!e) {
    TObject_decRef(&c->base);
    return TERROR_ENOMEM;
  }
  e->state = 1;
  e->conn = c;
  TObject_incRef(&c->base);
  rc = tlistAppend(m->list, e);
  if (rc != 0) {
    delete e;
    // Both references go: the entry's, and then the caller's. The second release destroys the
    // connection.
    TObject_decRef(&c->base);
    TObject_decRef(&c->base);
    return rc;
  }
  // mgr is set only after a successful append. From then on, conn_mutex gives this connection the
  // manager's lock.
  c->mgr = m;
  *out = c;
  return 0;
}

// Marks the entry and the connection released and clears their flags under mu, so the thread's
// liveness check skips them. An unknown or already released connection is ignored and still
// returns 0.
static int LinuxConnMgr_destroyConnection(TConnManager* m, TConnection* c) {
  if (!m) return TERROR_EINVAL;
  {
    std::lock_guard<std::mutex> g(m->mu);
    for (tlist_node_t* n = tlistHead(m->list); n; n = n->next) {
      auto* e = static_cast<TConnEntry*>(n->data);
      if (e->state == 1 && e->conn == c) {
        e->state = 2;
        c->released = true;
        c->wantRead = c->wantWrite = c->acceptedWantRead = false;
        // This release cannot destroy the connection, because the entry still holds its own
        // reference.
        TObject_decRef(&c->base);  // the caller's; the entry's remains until the thread reaps
        break;
      }
    }
  }
  // The wake makes the next pass reap the entry promptly instead of after the timeout.
  wake(m);
  return 0;
}

// Takes effect when the next pass reads it.
static int LinuxConnMgr_setTimeout(TConnManager* m, uint32_t ms) {
  if (!m) return TERROR_EINVAL;
  m->timeoutMs = ms;
  return 0;
}

static int LinuxConnMgr_setBreakTimeCallBack(TConnManager* m, TConnBreakCb fn, void* user) {
  if (!m) return TERROR_EINVAL;
  std::lock_guard<std::mutex> g(m->mu);
  m->breakCb = fn;
  m->breakUser = user;
  return 0;
}

// Matched to TConnManagerOps by position, like kConnOps.
static const TConnManagerOps kMgrOps = {
    mgr_incRef,
    mgr_decRef,
    LinuxConnMgr_createConnection,
    LinuxConnMgr_destroyConnection,
    LinuxConnMgr_setTimeout,
    LinuxConnMgr_setBreakTimeCallBack,
};

// A null manager still yields the static table.
const TConnManagerOps* TConnManager_ops(TConnManager* m) {
  return m ? static_cast<const TConnManagerOps*>(m->base.ops) : &kMgrOps;
}

// Drops released entries; the manager's mutex is held. Connections whose last reference goes
// here close their descriptors.
static void reap_released(TConnManager* m, std::vector<TConnection*>* to_release) {
  tlist_node_t* n = tlistHead(m->list);
  while (n) {
    tlist_node_t* next = n->next;
    auto* e = static_cast<TConnEntry*>(n->data);
    if (e->state == 2) {
      // The entry's reference is collected here and dropped by the loop only after mu is released.
      // next is read first because the node is removed.
      to_release->push_back(e->conn);
      delete e;
      tlistRemoveNode(m->list, n);
    }
    n = next;
  }
}

namespace {
// A watch names either a connection's own socket or its accepted socket, so one connection may
// appear twice in one pass.
enum Which { kSocket, kAccepted };
struct Watch {
  TConnection* c;
  Which which;
};
}  // namespace

// For an accepted socket, input, an error or a hangup triggers one receive. A result of 0 means a
// close or nothing buffered, and it stops watching that socket.
static void dispatch(TConnManager* m, TConnection* c, Which which, short rev) {
  if (which == kAccepted) {
    if (!(rev & (POLLIN | POLLERR | POLLHUP))) return;
    long n = LinuxTConnection_receivingMsg(c);
    if (n == 0) {
      std::lock_guard<std::mutex> g(m->mu);
      c->acceptedWantRead = false;
    }
    return;
  }
  // The flags are copied under mu, and the rest of dispatch runs unlocked so callbacks can take
  // the lock themselves.
  bool wantRead, wantWrite;
  {
    std::lock_guard<std::mutex> g(m->mu);
    wantRead = c->wantRead;
    wantWrite = c->wantWrite;
  }
  if (rev & POLLNVAL) {
    // Our own bookkeeping never leaves a closed descriptor registered: report and stop watching.
    report("descriptor no longer valid", EBADF);
    std::lock_guard<std::mutex> g(m->mu);
    c->wantRead = c->wantWrite = false;
    return;
  }
  // The input branch returns, so a writability event on the same pass is not looked at.
  if (wantRead && (rev & (POLLIN | POLLERR | POLLHUP))) {
    if (c->transport == TCONN_UDP) {
      LinuxTConnection_receivingMsg(c);
    } else if (c->role == TCONN_SERVER) {
      int fd = -1;
      if (LinuxTConnection_acceptTCPconnection(c, &fd) == 0 && fd > 0) {
        // One accepted connection per listener: stop watching the listener, so a second
        // pending connection does not wake the thread again and again.
        std::lock_guard<std::mutex> g(m->mu);
        c->wantRead = false;
        c->acceptedWantRead = true;
      }
    } else {
      // For a TCP client, a peer close stops the watch, and the owner hears of it as
      // TCON_ERR_CLOSED through the error callback.
      long n = LinuxTConnection_receivingMsg(c);
      if (n == 0 && c->state == TCONN_STATE_CLOSED) {
        {
          std::lock_guard<std::mutex> g(m->mu);
          c->wantRead = false;
        }
        LinuxTConnection_handleError(c, TCONN_ERR_CLOSED);
      }
    }
    return;
  }
  // This event marks the end of a nonblocking connect, and SO_ERROR gives its outcome. Writability
  // stops being watched whether the connect succeeded or failed.
  if (wantWrite && (rev & (POLLOUT | POLLERR | POLLHUP))) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    {
      std::lock_guard<std::mutex> g(m->mu);
      c->wantWrite = false;
    }
    if (err != 0) {
      LinuxTConnection_SetupFails(c, convertErrorToConnErr(err));
      return;
    }
    // After a successful connect, the socket is watched for input.
    if (LinuxTConnection_connectedReadyToSend(c) == 0) {
      std::lock_guard<std::mutex> g(m->mu);
      c->wantRead = true;
    }
  }
}

// Each pass reaps released entries and builds the poll set under mu, drops the reaped references
// after releasing mu, then polls and dispatches. fds[0] is the eventfd, and fds[i] belongs to
// watches[i-1].
static void* connectionHandlerThread(void* arg) {
  orvan_platform_set_thread_name("ovc_conn_hdlr");
  auto* m = static_cast<TConnManager*>(arg);
  std::vector<pollfd> fds;
  std::vector<Watch> watches;
  std::vector<TConnection*> released;
  while (!m->stop) {
    m->passes++;
    fds.clear();
    watches.clear();
    released.clear();
    {
      std::lock_guard<std::mutex> g(m->mu);
      reap_released(m, &released);
      fds.push_back(pollfd{m->wakeFd, POLLIN, 0});
      for (tlist_node_t* n = tlistHead(m->list); n; n = n->next) {
        auto* e = static_cast<TConnEntry*>(n->data);
        TConnection* c = e->conn;
        if (e->state != 1) continue;
        short ev = (short)((c->wantRead ? POLLIN : 0) | (c->wantWrite ? POLLOUT : 0));
        if (ev && c->fd >= 0) {
          fds.push_back(pollfd{c->fd, ev, 0});
          watches.push_back(Watch{c, kSocket});
        }
        if (c->acceptedWantRead && c->acceptedFd >= 0) {
          fds.push_back(pollfd{c->acceptedFd, POLLIN, 0});
          watches.push_back(Watch{c, kAccepted});
        }
      }
    }
    for (TConnection* c : released) TObject_decRef(&c->base);
    uint32_t timeout = m->timeoutMs;
    // The timeout is clamped to the largest int, so a huge value cannot turn into a negative and
    // therefore endless wait.
    int n = poll(fds.data(), fds.size(), (int)(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout));
    // Checked right after poll, so the wake sent by the manager's free ends the thread without
    // dispatching anything more.
    if (m->stop) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Survive and say so, rather than ending all networking silently.
      int err = errno;
      if (m->pollErrors++ < 10) report("poll failed", err);
      // A 10 ms pause keeps a poll failure that repeats from spinning the thread.
      timespec ts{0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    // The break callback runs only on passes with no event at all, a wake included. It is called
    // outside mu.
    if (n == 0) {
      TConnBreakCb cb;
      void* user;
      {
        std::lock_guard<std::mutex> g(m->mu);
        cb = m->breakCb;
        user = m->breakUser;
      }
      if (cb) cb(m, user);
      continue;
    }
    // The eventfd counter is drained here. Otherwise it would stay readable and end every later
    // poll at once.
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(m->wakeFd, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const Watch& w = watches[i - 1];
      // A connection released during this pass is skipped; the entry keeps it alive until reaped.
      bool live;
      {
        std::lock_guard<std::mutex> g(m->mu);
        // The flags are checked again, because an earlier dispatch in this pass may have stopped
        // or released this watch.
        live = w.which == kSocket ? (w.c->wantRead || w.c->wantWrite) : w.c->acceptedWantRead;
      }
      if (live) dispatch(m, w.c, w.which, fds[i].revents);
    }
  }
  return nullptr;
}

// Stops and joins the thread first, so nothing else touches the list. Then every entry's reference
// is dropped, whatever its state, and the global is cleared under g_create_mu.
static void LinuxConnMgr_free(TObject* o) {
  auto* m = reinterpret_cast<TConnManager*>(o);
  m->stop = 1;
  wake(m);
  orvan_platform_WaitForTaskExit(m->thread);
  std::vector<TConnection*> drop;
  {
    std::lock_guard<std::mutex> g(m->mu);
    for (tlist_node_t* n = tlistHead(m->list); n; n = n->next) {
      auto* e = static_cast<TConnEntry*>(n->data);
      drop.push_back(e->conn);
      delete e;
    }
    tlistDestroy(m->list);
    m->list = nullptr;
  }
  for (TConnection* c : drop) TObject_decRef(&c->base);
  close(m->wakeFd);
  {
    std::lock_guard<std::mutex> g(g_create_mu);
    if (gconnMgr == m) gconnMgr = nullptr;
  }
  delete m;
}

// A manager that already exists is returned with one more reference. Otherwise a new one is built,
// and its thread is started last because it uses the list and the eventfd at once.
int TConnManager_create(TConnManager** out) {
  if (!out) return TERROR_EINVAL;
  std::lock_guard<std::mutex> g(g_create_mu);
  if (gconnMgr) {
    TObject_incRef(&gconnMgr->base);
    *out = gconnMgr;
    return 0;
  }
  auto* m = new (std::nothrow) TConnManager();
  if (!m) return TERROR_ENOMEM;
  m->base.ops = &kMgrOps;
  m->base.refs = 1;
  m->base.destroy = LinuxConnMgr_free;
  m->list = tlistNew();
  m->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!m->list || m->wakeFd < 0) {
    // errno comes from whichever step failed, the list or the eventfd.
    int err = errno;
    tlistDestroy(m->list);
    if (m->wakeFd >= 0) close(m->wakeFd);
    delete m;
    return tos_convert_error(err);
  }
  int err = 0;
  m->thread = orvan_platform_CreateTask(&err, connectionHandlerThread, m, 0);
  if (err != 0) {
    tlistDestroy(m->list);
    close(m->wakeFd);
    delete m;
    // A failure to start the thread is always reported as EAGAIN.
    return tos_convert_error(EAGAIN);
  }
  // The manager is published only after its thread is running.
  gconnMgr = m;
  *out = m;
  return 0;
}
