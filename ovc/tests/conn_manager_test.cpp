// The connection manager on loopback: UDP echo, TCP connect outcomes, fragments gathered with
// keep-partial, the connection limit, many open descriptors, a quiet listener, send deadlines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovc_state.h"
#include "tconn_manager.h"

namespace {

// Waits on a predicate with a generous deadline (a busy 2-core machine stays well inside it).
template <typename Pred>
bool wait_for(std::mutex& mu, std::condition_variable& cv, Pred p, int seconds = 20) {
  // With a predicate, wait_for rechecks it on each wake and at the deadline, so the result is true
  // only if the predicate held. The caller must not already hold mu, since this lock is not
  // recursive.
  std::unique_lock<std::mutex> lk(mu);
  return cv.wait_for(lk, std::chrono::seconds(seconds), p);
}

// Each test gets the shared manager and a list of connections made through make, which TearDown
// destroys. Tests that create connections directly destroy them themselves.
class ConnManager : public ::testing::Test {
 protected:
  TConnManager* mgr = nullptr;
  const TConnManagerOps* ops = nullptr;
  std::vector<TConnection*> conns;

  void SetUp() override {
    // A second create in the first test returns this same pointer, so creating takes a reference
    // on one shared manager; ops is read once for all later calls.
    ASSERT_EQ(TConnManager_create(&mgr), 0);
    ops = TConnManager_ops(mgr);
  }
  void TearDown() override {
    // Connections are destroyed before the fixture's decRef. Afterwards no current manager may
    // remain, so a reference a test left behind shows up here.
    for (TConnection* c : conns) ops->destroyConnection(mgr, c);
    ops->decRef(mgr);
    EXPECT_EQ(TConnManager_current(), nullptr);
  }
  TConnection* make(int transport, int role) {
    TConnection* c = nullptr;
    EXPECT_EQ(ops->createConnection(mgr, transport, role, 0, &c), 0);
    conns.push_back(c);
    return c;
  }
};

// A listening TCP socket on a kernel-chosen loopback port; a holds its address.
int loopback_listener(sockaddr_in* a) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  *a = sockaddr_in{};
  // Port 0 in the zeroed address lets bind pick a free port. getsockname writes that port back
  // into a in network order, which callers pass straight to TConn_setup.
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof *a;
  // Any failed step closes the socket and returns -1, so callers only test for a negative value.
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(a), &alen) != 0 || listen(ls, 4) != 0) {
    if (ls >= 0) close(ls);
    return -1;
  }
  return ls;
}

// Binds a loopback socket to a free port, reads the port back in network order and closes the
// socket. A connect to that port then finds no listener and is refused.
uint16_t port_of_closed_socket() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return a.sin_port;
}

// port_net is already in network order and goes into sin_port unchanged. On -1 the socket has been
// closed.
int raw_tcp_connect(uint16_t port_net) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port_net;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Shared between run_echo and count_echo, which the client connection calls for each reply; each
// field is touched only under mu.
struct Echo {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t received = 0;
  uint32_t mismatched = 0;
  // Set to the last sequence seen plus one, so a lost or reordered datagram counts as one mismatch
  // rather than one for every later datagram.
  uint32_t next_expected = 0;
};

// Sends each datagram straight back to the address and port it came from. The count left in n is
// not checked, so any loss shows up in count_echo.
void echo_back(TConnection* c, const char* peer, uint16_t port, uint8_t* buf, uint32_t len, void*) {
  int n = (int)len;
  c->ops()->sendTo(c, peer, port, buf, &n);
}

void count_echo(TConnection*, const char*, uint16_t, uint8_t* buf, uint32_t len, void* user) {
  auto* e = static_cast<Echo*>(user);
  std::lock_guard<std::mutex> g(e->mu);
  uint32_t seq = 0;
  if (len >= 4) memcpy(&seq, buf, 4);
  // Datagram i must be 4 + i % 1000 bytes long, so for i = 1234 the length must be 238. A wrong
  // length or an unexpected sequence counts as a mismatch.
  if (len != 4 + (seq % 1000) || seq != e->next_expected) e->mismatched++;
  e->next_expected = seq + 1;
  e->received++;
  e->cv.notify_all();
}

// Sends count datagrams client -> server -> client with a window, checks each came back in order.
void run_echo(TConnection* client, Echo* e, uint32_t count) {
  // Sized for the largest datagram, 4 + 999 bytes, which i % 1000 = 999 gives.
  std::vector<uint8_t> msg(4 + 999);
  for (uint32_t i = 0; i < count; ++i) {
    // i and received are unsigned, so i - received is the number sent but not yet echoed. Sending
    // waits while 32 are outstanding.
    ASSERT_TRUE(wait_for(e->mu, e->cv, [&] { return i - e->received < 32; })) << "stalled at " << i;
    memcpy(msg.data(), &i, 4);
    // The bytes after the sequence follow i + k so datagrams differ, though count_echo checks only
    // length and order.
    for (uint32_t k = 4; k < 4 + i % 1000; ++k) msg[k] = (uint8_t)(i + k);
    int n = (int)(4 + i % 1000);
    // send reports in n how many bytes went out, and each datagram is expected to go out whole.
    ASSERT_EQ(client->ops()->send(client, msg.data(), &n), 0);
    ASSERT_EQ(n, (int)(4 + i % 1000));
  }
  ASSERT_TRUE(wait_for(e->mu, e->cv, [&] { return e->received == count; }));
  EXPECT_EQ(e->mismatched, 0u);
}

}  // namespace

TEST_F(ConnManager, SharedManagerIsReferenceCounted) {
  TConnManager* again = nullptr;
  // A second create returns the same manager with one more reference. decRef returns the
  // references left, 1 here because the fixture still holds its own.
  ASSERT_EQ(TConnManager_create(&again), 0);
  EXPECT_EQ(again, mgr);
  EXPECT_EQ(ops->decRef(again), 1);  // the thread keeps running
  EXPECT_EQ(TConnManager_current(), mgr);
  // A null manager, or a null output pointer, is refused with TERROR_EINVAL.
  EXPECT_EQ(ops->createConnection(nullptr, TCONN_UDP, 0, 0, nullptr), TERROR_EINVAL);
  EXPECT_EQ(ops->createConnection(mgr, TCONN_UDP, 0, 0, nullptr), TERROR_EINVAL);
}

TEST_F(ConnManager, UdpEchoOfTenThousandDatagramsWithoutLoss) {
  TConnection* server = make(TCONN_UDP, TCONN_SERVER);
  TConnection* client = make(TCONN_UDP, TCONN_CLIENT);
  server->ops()->setRecvCallback(server, echo_back, nullptr);
  uint16_t sport = 0;
  std::atomic<int> ready{0};
  // A null host with port 0 sets the server up on a chosen port, written to sport. The ready
  // callback has already run once when this returns, since ready is checked with no wait.
  ASSERT_EQ(TConn_setup(server, nullptr, &sport, [](TConnection*, void* u) { ++*static_cast<std::atomic<int>*>(u); },
                        &ready, nullptr, nullptr),
            0);
  EXPECT_NE(sport, 0);
  EXPECT_EQ(ready, 1);
  int state = -1;
  server->ops()->getState(server, &state);
  EXPECT_EQ(state, TCONN_STATE_READY);
  Echo e;
  client->ops()->setRecvCallback(client, count_echo, &e);
  // The client is given the server's port exactly as the server's setup wrote it back.
  ASSERT_EQ(TConn_setup(client, "127.0.0.1", &sport, nullptr, nullptr, nullptr, nullptr), 0);
  run_echo(client, &e, 10000);
}

TEST_F(ConnManager, RefusedTcpConnectFailsWithKindSix) {
  TConnection* c = make(TCONN_TCP, TCONN_CLIENT);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int kind = 0, ready = 0;
  } seen;
  uint16_t port = port_of_closed_socket();
  ASSERT_EQ(TConn_setup(c, "127.0.0.1", &port,
                        [](TConnection*, void* u) {
                          auto* s = static_cast<Seen*>(u);
                          std::lock_guard<std::mutex> g(s->mu);
                          s->ready++;
                          s->cv.notify_all();
                        },
                        &seen,
                        [](TConnection*, int kind, void* u) {
                          auto* s = static_cast<Seen*>(u);
                          std::lock_guard<std::mutex> g(s->mu);
                          s->kind = kind;
                          s->cv.notify_all();
                        },
                        &seen),
            0);
  // kind starts at 0, so any call of the error callback ends the wait; ready must still be 0 then.
  ASSERT_TRUE(wait_for(seen.mu, seen.cv, [&] { return seen.kind != 0; }));
  EXPECT_EQ(seen.kind, TCONN_ERR_REFUSED);
  EXPECT_EQ(seen.ready, 0);
  int state = -1;
  c->ops()->getState(c, &state);
  EXPECT_EQ(state, TCONN_STATE_FAILED);
}

TEST_F(ConnManager, SetupRefusals) {
  TConnection* c = make(TCONN_TCP, TCONN_CLIENT);
  uint16_t port = 0;
  EXPECT_EQ(TConn_setup(c, "127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr), TERROR_EINVAL);
  // A host text that is not an address, with no name lookup: a name that the stand-in
  // resolver refuses.
  orv_set_resolver([](const char*, const char*, const addrinfo*, addrinfo**) { return -2; }, nullptr);
  int kind = 0;
  port = htons(80);
  EXPECT_EQ(TConn_setup(c, "device.invalid", &port, nullptr, nullptr,
                        [](TConnection*, int k, void* u) { *static_cast<int*>(u) = k; }, &kind),
            TERROR_HOST_UNRESOLVED);
  // The default resolver is restored right after the call, so later checks and tests do not meet
  // the refusing one.
  orv_set_resolver(nullptr, nullptr);
  // The error callback ran inside TConn_setup, so kind is already set with no wait.
  EXPECT_EQ(kind, TCONN_ERR_UNRESOLVED);
  int v = 1541;
  // Option 0 refuses 1541 but takes 100, option 1 refuses 100 and option 2 cannot be read.
  // gather_cb uses option 0 for the bytes still missing.
  EXPECT_EQ(c->ops()->setOption(c, 0, &v), TERROR_EINVAL);
  v = 100;
  EXPECT_EQ(c->ops()->setOption(c, 1, &v), TERROR_EINVAL);
  EXPECT_EQ(c->ops()->setOption(c, 0, &v), 0);
  EXPECT_EQ(c->ops()->getOption(c, 0, &v), 0);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(c->ops()->getOption(c, 2, &v), TERROR_EINVAL);
  int len = 4;
  EXPECT_EQ(c->ops()->send(c, "abcd", &len), TERROR_EINVAL);  // not READY
  EXPECT_EQ(c->ops()->keepPartial(c), 0);
  // A buffer already at TCONN_BUFFER_SIZE leaves no room to keep a partial message, so keepPartial
  // fails and appendFlag stays 0. bufLen is then put back to 0.
  c->bufLen = TCONN_BUFFER_SIZE;
  EXPECT_EQ(c->ops()->keepPartial(c), TERROR_ENOBUFS);
  EXPECT_EQ(c->appendFlag, 0);
  c->bufLen = 0;
}

namespace {
struct Gather {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // what each receive callback saw
  bool closed = false;
};
// Written as two length bytes, low first: 600 = 0x258 gives 0x58 then 0x02.
const uint32_t kMessage = 600;

// The message is a 2-byte length and a body; a callback that sees less asks for the rest.
void gather_cb(TConnection* c, const char*, uint16_t, uint8_t* buf, uint32_t len, void* user) {
  auto* g = static_cast<Gather*>(user);
  {
    std::lock_guard<std::mutex> lk(g->mu);
    g->seen.emplace_back(reinterpret_cast<char*>(buf), len);
    g->cv.notify_all();
  }
  if (len >= 2) {
    // The length is little-endian. After a 250-byte fragment of 600, missing is 350; option 0 is
    // set before keepPartial so the next callback sees all 600 bytes in one buffer.
    uint32_t want = (uint32_t)(buf[0] | buf[1] << 8);
    if (len < want) {
      int missing = (int)(want - len);
      c->ops()->setOption(c, 0, &missing);
      c->ops()->keepPartial(c);
    }
  }
}
}  // namespace

TEST_F(ConnManager, TcpMessageInTwoFragmentsIsGatheredWithKeepPartial) {
  TConnection* server = make(TCONN_TCP, TCONN_SERVER);
  Gather g;
  server->ops()->setRecvCallback(server, gather_cb, &g);
  uint16_t port = 0;
  ASSERT_EQ(TConn_setup(server, "127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr), 0);
  int state = -1;
  server->ops()->getState(server, &state);
  EXPECT_EQ(state, TCONN_STATE_LISTENING);
  int s = raw_tcp_connect(port);
  ASSERT_GE(s, 0);
  int one = 1;
  // With Nagle off the 250-byte send goes out alone. Waiting for the first callback before sending
  // the rest makes the server see two separate fragments.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string msg(kMessage, 'x');
  msg[0] = (char)(kMessage & 0xFF);
  msg[1] = (char)(kMessage >> 8);
  for (size_t i = 2; i < msg.size(); ++i) msg[i] = (char)('a' + i % 26);
  ASSERT_EQ(send(s, msg.data(), 250, 0), 250);
  ASSERT_TRUE(wait_for(g.mu, g.cv, [&] { return !g.seen.empty(); }));
  ASSERT_EQ(send(s, msg.data() + 250, msg.size() - 250, 0), (ssize_t)(msg.size() - 250));
  // A callback sees at least 600 bytes only if the kept 250 and the next 350 were joined.
  ASSERT_TRUE(wait_for(g.mu, g.cv, [&] { return !g.seen.empty() && g.seen.back().size() >= kMessage; }));
  {
    std::lock_guard<std::mutex> lk(g.mu);
    EXPECT_EQ(g.seen.front(), msg.substr(0, 250));
    EXPECT_EQ(g.seen.back(), msg);  // both fragments in one buffer
  }
  // The server answers on the accepted connection.
  int n = 5;
  // The listening connection sends on the connection it accepted, so the reply reaches s.
  ASSERT_EQ(server->ops()->send(server, "hello", &n), 0);
  char reply[8] = {};
  ASSERT_EQ(recv(s, reply, 5, MSG_WAITALL), 5);
  EXPECT_STREQ(reply, "hello");
  close(s);
}

TEST_F(ConnManager, TcpClientSeesReadyDataAndTheStreamEnd) {
  sockaddr_in a{};
  int ls = loopback_listener(&a);
  ASSERT_GE(ls, 0);
  TConnection* c = make(TCONN_TCP, TCONN_CLIENT);
  Gather g;
  std::atomic<int> ready{0};
  c->ops()->setRecvCallback(c, gather_cb, &g);
  c->ops()->setErrorCallback(c, [](TConnection*, int kind, void* u) {
    auto* gg = static_cast<Gather*>(u);
    std::lock_guard<std::mutex> lk(gg->mu);
    gg->closed = kind == TCONN_ERR_CLOSED;
    gg->cv.notify_all();
  }, &g);
  uint16_t port = a.sin_port;
  ASSERT_EQ(TConn_setup(c, "127.0.0.1", &port, [](TConnection*, void* u) { ++*static_cast<std::atomic<int>*>(u); },
                        &ready, nullptr, nullptr),
            0);
  int peer = accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The message's own length is 3, equal to the bytes sent, so gather_cb asks for nothing more.
  ASSERT_EQ(send(peer, "\x03\x00z", 3, 0), 3);
  ASSERT_TRUE(wait_for(g.mu, g.cv, [&] { return !g.seen.empty(); }));
  EXPECT_EQ(ready, 1);
  char text[64];
  uint16_t lport = 0;
  EXPECT_EQ(c->ops()->getLocalAddress(c, text, sizeof text, &lport), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_NE(lport, 0);
  // Closing the peer ends the stream. The error callback then reports TCONN_ERR_CLOSED and the
  // state becomes TCONN_STATE_CLOSED.
  close(peer);
  ASSERT_TRUE(wait_for(g.mu, g.cv, [&] { return g.closed; }));
  int state = -1;
  c->ops()->getState(c, &state);
  EXPECT_EQ(state, TCONN_STATE_CLOSED);
  close(ls);
}

TEST_F(ConnManager, TheConnectionAfterTheLimitIsRefused) {
  std::vector<TConnection*> many;
  // The fixture made no connection here, so this loop fills all TCONN_MAX_CONNECTIONS and the next
  // create gets TERROR_LIMIT. These connections are not in conns, so the test destroys them
  // itself.
  for (int i = 0; i < TCONN_MAX_CONNECTIONS; ++i) {
    TConnection* c = nullptr;
    ASSERT_EQ(ops->createConnection(mgr, TCONN_UDP, TCONN_CLIENT, 0, &c), 0) << i;
    many.push_back(c);
  }
  TConnection* extra = nullptr;
  EXPECT_EQ(ops->createConnection(mgr, TCONN_UDP, TCONN_CLIENT, 0, &extra), TERROR_LIMIT);
  for (TConnection* c : many) ops->destroyConnection(mgr, c);
}

// Each UDP socket on a kernel-chosen port owns that port: were two to share one, the newer
// would silently take the older one's datagrams (seen as rare losses between parallel tests).
TEST_F(ConnManager, UdpSocketsOnChosenPortsNeverShareAPort) {
  std::vector<TConnection*> many;
  std::set<uint16_t> ports;
  const int n = 1000;  // ~17 collisions expected if the kernel may reuse ports
  for (int i = 0; i < n; ++i) {
    TConnection* c = nullptr;
    ASSERT_EQ(ops->createConnection(mgr, TCONN_UDP, TCONN_SERVER, 0, &c), 0) << i;
    many.push_back(c);
    uint16_t port = 0;
    // Port 0 makes each socket take a free port, returned through port.
    ASSERT_EQ(TConn_setup(c, "127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr), 0) << i;
    ports.insert(port);
  }
  EXPECT_EQ(ports.size(), (size_t)n);
  for (TConnection* c : many) ops->destroyConnection(mgr, c);
}

TEST_F(ConnManager, WorksWithDescriptorsAbove1024) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // When the soft descriptor limit is under 1300, raises it to 2048 or the hard limit if lower.
  // Skips the test if that still falls short.
  if (rl.rlim_cur < 1300) {
    rl.rlim_cur = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1300) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> filler;
  // open returns the lowest free descriptor, so after 1100 of these both sockets get numbers above
  // 1024. A select fd_set of the usual FD_SETSIZE 1024 cannot hold such numbers.
  for (int i = 0; i < 1100; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }
  TConnection* server = make(TCONN_UDP, TCONN_SERVER);
  TConnection* client = make(TCONN_UDP, TCONN_CLIENT);
  server->ops()->setRecvCallback(server, echo_back, nullptr);
  uint16_t sport = 0;
  ASSERT_EQ(TConn_setup(server, "127.0.0.1", &sport, nullptr, nullptr, nullptr, nullptr), 0);
  Echo e;
  client->ops()->setRecvCallback(client, count_echo, &e);
  ASSERT_EQ(TConn_setup(client, "127.0.0.1", &sport, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_GT(server->fd, 1024);
  EXPECT_GT(client->fd, 1024);
  run_echo(client, &e, 500);
  for (int fd : filler) close(fd);
}

TEST_F(ConnManager, ListenerWithASecondPendingConnectionStaysQuiet) {
  // Set before the listener exists. The check below allows fewer than 20 passes of the manager's
  // loop in the measured second.
  ops->setTimeout(mgr, 1000);
  TConnection* server = make(TCONN_TCP, TCONN_SERVER);
  std::atomic<int> accepted{0};
  uint16_t port = 0;
  ASSERT_EQ(TConn_setup(server, "127.0.0.1", &port, [](TConnection*, void* u) { ++*static_cast<std::atomic<int>*>(u); },
                        &accepted, nullptr, nullptr),
            0);
  // Two connections reach the listener, yet the ready count must stay at 1 while b waits
  // unaccepted.
  int a = raw_tcp_connect(port);
  int b = raw_tcp_connect(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Polls for at most 2000 × 5 ms, 10 seconds.
  for (int i = 0; i < 2000 && accepted == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(accepted, 1);
  timespec c0, c1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  uint64_t p0 = TConnManager_passes(mgr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  uint64_t passes = TConnManager_passes(mgr) - p0;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  // CPU time of the whole process over that second, in seconds, from the process CPU clock.
  double cpu = (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) / 1e9;
  // A spinning thread would pass hundreds of thousands of times and burn the whole second.
  EXPECT_LT(passes, 20u);
  EXPECT_LT(cpu, 0.05);
  EXPECT_EQ(accepted, 1);
  close(a);
  close(b);
}

TEST_F(ConnManager, TcpSendToAStalledPeerGivesUpAtTheDeadline) {
  // The deadline is set without a manager argument, so it applies to the process; the test sets it
  // to 5000 before ending.
  TConnManager_setSendDeadline(300);
  sockaddr_in a{};
  int ls = loopback_listener(&a);
  ASSERT_GE(ls, 0);
  TConnection* c = make(TCONN_TCP, TCONN_CLIENT);
  std::atomic<int> ready{0};
  uint16_t port = a.sin_port;
  ASSERT_EQ(TConn_setup(c, "127.0.0.1", &port, [](TConnection*, void* u) { ++*static_cast<std::atomic<int>*>(u); },
                        &ready, nullptr, nullptr),
            0);
  int peer = accept(ls, nullptr, nullptr);  // never reads
  for (int i = 0; i < 2000 && ready == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ready, 1);
  std::vector<char> chunk(65536, 'q');
  int rc = 0;
  // 64 KiB sends to a peer that never reads fill both socket buffers. Up to 2000 sends, about 131
  // MB, may pass before rc turns non-zero, and that result must be TERROR_ETIMEDOUT.
  for (int i = 0; i < 2000 && rc == 0; ++i) {
    int n = (int)chunk.size();
    rc = c->ops()->send(c, chunk.data(), &n);
  }
  EXPECT_EQ(rc, TERROR_ETIMEDOUT);
  // sendTo on a TCP connection that cannot take bytes sends nothing and says so.
  int n = 10;
  EXPECT_EQ(c->ops()->sendTo(c, nullptr, 0, chunk.data(), &n), 0);
  EXPECT_EQ(n, 0);
  TConnManager_setSendDeadline(5000);
  close(peer);
  close(ls);
}

// A datagram left half sent (its rest missed the send deadline) ends its stream, or every later
// datagram would be read shifted. The end reaches both the peer and the connection's owner.
TEST_F(ConnManager, ShutDownStreamReachesThePeerAndTheErrorCallback) {
  sockaddr_in a{};
  int ls = loopback_listener(&a);
  ASSERT_GE(ls, 0);
  TConnection* c = make(TCONN_TCP, TCONN_CLIENT);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0, errors = 0;
  } seen;
  c->ops()->setErrorCallback(c, [](TConnection*, int, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->errors++;
    s->cv.notify_all();
  }, &seen);
  uint16_t port = a.sin_port;
  ASSERT_EQ(TConn_setup(c, "127.0.0.1", &port, [](TConnection*, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->ready++;
    s->cv.notify_all();
  }, &seen, nullptr, nullptr), 0);
  int peer = accept(ls, nullptr, nullptr);
  ASSERT_TRUE(wait_for(seen.mu, seen.cv, [&] { return seen.ready == 1; }));
  uint8_t d[40] = {};
  // ovc_SendMessage returns the bytes sent, all 40 here, before the stream is shut down.
  ASSERT_EQ(ovc_SendMessage(c, d, sizeof d, "127.0.0.1", port), (int)sizeof d);
  TConnection_shutdownStream(c);
  char buf[128];
  long total = 0;
  // Reads until recv returns 0 at the stream end or fails. Each poll allows 10 seconds, so a
  // missing end fails the test instead of hanging it.
  for (;;) {
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ssize_t n = recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += n;
  }
  EXPECT_EQ(total, (long)sizeof d);  // what was sent whole still arrives, then the end
  // Only that the error callback ran is checked, not its kind.
  EXPECT_TRUE(wait_for(seen.mu, seen.cv, [&] { return seen.errors >= 1; }));
  TConnection_shutdownStream(nullptr);  // harmless
  close(peer);
  close(ls);
}

TEST_F(ConnManager, IdleManagerCallsTheBreakTimeCallback) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
  } seen;
  ops->setBreakTimeCallBack(mgr, [](TConnManager*, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->calls++;
    s->cv.notify_all();
  }, &seen);
  // With no connections the manager stays idle, and at a timeout of 20 the callback must come at
  // least three times within the 20-second wait.
  ops->setTimeout(mgr, 20);
  ASSERT_TRUE(wait_for(seen.mu, seen.cv, [&] { return seen.calls >= 3; }));
  // seen lives on this test's stack, so the callback is removed before seen goes away.
  ops->setBreakTimeCallBack(mgr, nullptr, nullptr);
}
