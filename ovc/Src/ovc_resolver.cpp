// Master-server resolution: the configured master names are looked up by one detached thread per
// region and their addresses appended to the master table; a name that does not resolve brings
// in the fixed fallback addresses. Callers wait on the master-resolution state.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "ovc_state.h"

extern orv_mutex_t gMasterStateLock;

namespace {

struct MasterName {
  uint8_t region;
  char name[43];
};

// No built-in names: a process that wants resolved masters names them, so nothing is looked up
// (and no packet leaves) unless asked for.
MasterName master_name[3] = {{0, ""}, {1, ""}, {0, ""}};
char gFallbackMasters[7][60] = {"203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.14",
                                "203.0.113.15", "203.0.113.16", "203.0.113.17"};
char CustomMasterNames[4][128];
int MasterAddrCount = 0;  // guarded by gMasterStateLock

// Rounds: every reset to state 0 starts a new round. A region thread writes what it found into
// the round current at the time of writing, whichever round started it: a reset between its
// look-up and its write must not make it see the new round's empty table as its own failure.
// All of the following are guarded by gMasterStateLock (the table lock).
uint32_t gResolveRound = 0;
uint8_t gRoundDone = 0;        // regions that have reported in the current round (bit per region)
uint8_t gRunning[2];           // CN, GLOBAL: a region's thread runs (and will serve every round until it ends)
uint32_t gServedRound[2];      // the round a region's thread last reported in
// The customised addresses of the last merge. They live behind the resolved entries and are not
// counted in MasterAddrCount; every write of the resolved entries puts them back, so neither a
// region that ends after the merge nor a later round loses them.
MasterAddr gMerged[12];
int gMergedCount = 0;
int gMergedAt = 0;  // where they were put last
// Raised when the module starts and ends: a look-up or merge that began in an earlier life of the
// module finds it changed and writes nothing into the table of the next one.
uint32_t gLife = 0;

std::atomic<OvcMasterLookupFn> gLookup{ovc_lookup_host};
std::atomic<OvcResolverPauseFn> gPause{nullptr};

constexpr uint8_t kPort10240[2] = {0x28, 0x00};

struct TableLock {
  TableLock() { orv_mutex_lock(&gMasterStateLock, 1); }
  ~TableLock() { orv_mutex_unlock(&gMasterStateLock); }
};

void fill_entry(MasterAddr& e, const char* text, uint8_t region, uint8_t family) {
  memset(&e, 0, sizeof e);
  memcpy(e.host, text, strnlen(text, 59));  // at most 59 characters, the rest stays zero
  e.region = region;
  e.family = family;
  memcpy(&e.port, kPort10240, 2);
}

void sleep_10ms() {
  timespec ts{0, 10 * 1000000L};
  nanosleep(&ts, nullptr);
}

// Takes the merged addresses out where they were put last (entries that still hold them).
void take_merged_locked() {
  MasterAddr* t = ovc_master_table();
  for (int i = 0; i < gMergedCount && gMergedAt + i < 12; ++i)
    if (memcmp(&t[gMergedAt + i], &gMerged[i], sizeof t[0]) == 0) memset(&t[gMergedAt + i], 0, sizeof t[0]);
}

// Puts the merged customised addresses at the first entry whose address is empty, as far as they
// fit: behind the resolved entries, and behind masters given at the start, which are not counted
// as resolved. After a resolution (resolved) the entries behind the resolved ones are zeroed
// first. Called with the table lock held.
void put_merged_locked(bool resolved) {
  MasterAddr* t = ovc_master_table();
  if (resolved) {
    for (int i = MasterAddrCount; i < 12; ++i) memset(&t[i], 0, sizeof t[i]);
  } else {
    take_merged_locked();  // a new merge replaces the last one
  }
  int a = 0;
  while (a < 12 && t[a].host[0]) ++a;
  gMergedAt = a;
  for (int i = 0; i < gMergedCount && a + i < 12; ++i) t[a + i] = gMerged[i];
}

// A failed resolution leaves no address of an earlier one behind: the connect counts the
// masters as known when the table has an entry, and would otherwise query stale addresses.
// Called with the table lock held.
void fail_locked() {
  memset(ovc_master_table(), 0, 12 * sizeof(MasterAddr));
  *ovc_master_state_slot() = 2;
}

// A region reports in the current round (region < 0: every region that has no thread running,
// because none will be started). The masters are known as soon as the table holds an address;
// an empty table fails the round only once every region has reported in it.
void report_locked(int region) {
  if (region >= 0) {
    gRoundDone |= (uint8_t)(1u << region);
    gServedRound[region] = gResolveRound;
  } else {
    for (int r = 0; r < 2; ++r)
      if (!gRunning[r]) gRoundDone |= (uint8_t)(1u << r);
  }
  int* st = ovc_master_state_slot();
  if (MasterAddrCount > 0) {
    put_merged_locked(true);
    *st = 1;
  } else if (gRoundDone == 3) {
    fail_locked();
  }
}

void settle_state(int region) {
  TableLock g;
  report_locked(region);
}

}  // namespace

void ovc_set_master_lookup(OvcMasterLookupFn fn) { gLookup = fn ? fn : ovc_lookup_host; }
void ovc_set_resolver_pause(OvcResolverPauseFn fn) { gPause = fn; }

void ovc_set_master_names(const char* region0, const char* region1) {
  TableLock g;  // resolver threads read the names
  snprintf(master_name[0].name, sizeof master_name[0].name, "%s", region0 ? region0 : "");
  snprintf(master_name[1].name, sizeof master_name[1].name, "%s", region1 ? region1 : "");
}

void ovc_set_fallback_masters(const char* const texts[7]) {
  for (int i = 0; i < 7; ++i) snprintf(gFallbackMasters[i], sizeof gFallbackMasters[i], "%s", texts[i] ? texts[i] : "");
}

void ovc_set_custom_master_names(const char* const names[4]) {
  TableLock g;  // new names: what an earlier merge found no longer stands for them
  take_merged_locked();
  gMergedCount = 0;
  for (int i = 0; i < 4; ++i) snprintf(CustomMasterNames[i], sizeof CustomMasterNames[i], "%s", names && names[i] ? names[i] : "");
}

int ovc_master_addr_count() {
  TableLock g;
  return MasterAddrCount;
}

int ovc_get_master_state() {
  TableLock g;
  return *ovc_master_state_slot();
}

void ovc_set_master_state(int state) {
  TableLock g;
  *ovc_master_state_slot() = state;
  if (state == 0) {
    MasterAddrCount = 0;
    gResolveRound++;
    gRoundDone = 0;
  }
}

int ovc_update_ip(uint8_t region, ovc_host_list_t* list, MasterAddr* t, int capacity, int* count) {
  if (!list || !count || !t) return -1;
  if (*count >= capacity) return -1;
  int n = list->count;
  ovc_host_node_t* node = list->head;
  for (int i = 0; i < n && node; ++i, node = node->next) {
    char text[60];
    uint16_t port = 0;
    uint8_t flag = 0;
    if (ovc_netaddr_get_content(&node->addr, sizeof text, text, &port, &flag) != 0) continue;
    fill_entry(t[*count], text, region, node->addr.flag);
    *count += 1;
    if (*count >= capacity) return -1;
  }
  return 0;
}

// Looks the region's name up, then writes what it found and reports, in one hold of the table
// lock, into the round current at that time; nothing when the module's life is no longer the one
// the caller resolves for.
static int resolve_master_for(int region, uint32_t life) {
  if (region < 0 || region > 2) return OVC_ER_MASTER_UNRESOLVED;
  MasterName e;
  {
    TableLock g;
    if (life != gLife) return OVC_ER_MASTER_UNRESOLVED;
    e = master_name[region];
  }
  ovc_host_list_t* first = nullptr;
  ovc_host_list_t* second = nullptr;
  bool found = false;
  if (e.name[0]) {
    OvcMasterLookupFn lookup = gLookup.load();
    found = lookup(e.name, &first, &second) == 0;
  }
  TableLock g;
  if (life != gLife) {
    // The module ended meanwhile: nothing for this life's table or state.
    ovc_free_host_list(first);
    ovc_free_host_list(second);
    return OVC_ER_MASTER_UNRESOLVED;
  }
  if (found) {
    if (ovc_update_ip(e.region, first, ovc_master_table(), 12, &MasterAddrCount) == 0)
      ovc_update_ip(e.region, second, ovc_master_table(), 12, &MasterAddrCount);
  } else if (e.name[0]) {
    // The fallback addresses join what the other region found instead of overwriting it;
    // an address already present is not added twice.
    MasterAddr* t = ovc_master_table();
    for (int i = 0; i < 7 && MasterAddrCount < 12; ++i) {
      if (!gFallbackMasters[i][0]) continue;
      bool dup = false;
      for (int k = 0; k < MasterAddrCount && !dup; ++k) dup = strcmp(t[k].host, gFallbackMasters[i]) == 0;
      if (!dup) fill_entry(t[MasterAddrCount++], gFallbackMasters[i], 1, 0);
    }
  }
  ovc_free_host_list(first);
  ovc_free_host_list(second);
  if (region < 2) {
    report_locked(region);
  } else if (MasterAddrCount > 0) {
    put_merged_locked(true);
    *ovc_master_state_slot() = 1;
  }
  return MasterAddrCount > 0 ? 0 : OVC_ER_MASTER_UNRESOLVED;
}

int ovc_resolve_master(int region) {
  uint32_t life;
  {
    TableLock g;
    life = gLife;
  }
  return resolve_master_for(region, life);
}

struct RegionJob {
  int region;
  uint32_t life;  // the module's life the thread was started in
};

static void* ovc_thread_resolve_master_name_new(void* arg) {
  orvan_platform_set_thread_name("ovc_rslvmtr_new");
  RegionJob job = *static_cast<RegionJob*>(arg);
  free(arg);
  const int region = job.region;
  for (;;) {
    // Every started region appends what it finds, also after the other set the state to 1.
    resolve_master_for(region, job.life);
    OvcResolverPauseFn pause = gPause.load();
    if (pause) pause(region);
    TableLock g;
    // A reset after this thread's report started a round that found the running flag up and so
    // started no thread for this region: this one resolves again for it, in the life that round
    // belongs to.
    if (gServedRound[region] == gResolveRound) {
      gRunning[region] = 0;
      break;
    }
    job.life = gLife;
  }
  return nullptr;
}

int ovc_resolve_master_all() {
  // Both flags go up before either thread starts, so a region that ends at once with nothing
  // cannot declare a failure while the other has not even begun. A region whose thread still
  // runs is served by that thread.
  bool start[2] = {false, false};
  uint32_t life;
  {
    TableLock g;
    life = gLife;
    for (int region = 0; region < 2; ++region) {
      start[region] = !gRunning[region];
      gRunning[region] = 1;
    }
  }
  for (int region = 0; region < 2; ++region) {
    if (!start[region]) continue;
    auto* arg = static_cast<RegionJob*>(malloc(sizeof(RegionJob)));
    int err = -1;
    if (arg) {
      *arg = RegionJob{region, life};
      orvan_platform_CreateTask(&err, ovc_thread_resolve_master_name_new, arg, 1);
    }
    if (err != 0) {
      // A thread that cannot start must not leave the waiters polling for good.
      free(arg);
      TableLock g;
      gRunning[region] = 0;
      report_locked(region);
    }
  }
  while (ovc_get_master_state() == 0) sleep_10ms();
  return ovc_master_addr_count() > 0 ? 0 : OVC_ER_MASTER_UNRESOLVED;
}

static void* ovc_thread_resolve_master_name(void*) {
  orvan_platform_set_thread_name("ovc_rslv_mstr");
  if (ovc_get_master_state() != 1) ovc_resolve_master_all();
  return nullptr;
}

int OVC_Resolve_MasterServer_Name() {
  if (gOvcState == 1) {
    TableLock g;
    *ovc_master_state_slot() = 1;
    return 0;
  }
  ovc_set_master_state(0);
  int st = ovc_get_master_state();
  if (st != 0 && st != 2) return 0;
  int err = -1;
  orvan_platform_CreateTask(&err, ovc_thread_resolve_master_name, nullptr, 1);
  if (err != 0) settle_state(-1);
  return err;
}

// Starts the resolver thread without resetting the state (the non-blocking login's start).
int ovc_start_master_resolver_thread() {
  int err = -1;
  orvan_platform_CreateTask(&err, ovc_thread_resolve_master_name, nullptr, 1);
  if (err != 0) settle_state(-1);
  return err;
}

void resolve_customize_master(const char* name, MasterAddr* t, int* count) {
  if (!name || !name[0] || !t || !count) return;
  ovc_host_list_t* first = nullptr;
  ovc_host_list_t* second = nullptr;
  OvcMasterLookupFn lookup = gLookup.load();
  if (lookup(name, &first, &second) == 0) {
    if (ovc_update_ip(1, first, t, 12, count) == 0) ovc_update_ip(1, second, t, 12, count);
  }
  ovc_free_host_list(first);
  ovc_free_host_list(second);
}

// The look-up runs without the lock; the addresses are placed under it, at the first free entry
// as the table stands then, so a region that wrote meanwhile is not overwritten. They are kept and
// put back whenever a region writes the table again. Nothing is written when the module ended
// after the life given (the one the caller's merge belongs to) began.
void ovc_merge_customize_master(uint32_t life) {
  if (!CustomMasterNames[0][0]) return;
  MasterAddr tmp[12];
  memset(tmp, 0, sizeof tmp);
  int n = 0;
  for (int i = 0; i < 4; ++i) resolve_customize_master(CustomMasterNames[i], tmp, &n);
  TableLock g;
  if (life != gLife) return;
  take_merged_locked();
  memset(gMerged, 0, sizeof gMerged);
  gMergedCount = 0;
  for (int i = 0; i < n && i < 12; ++i) fill_entry(gMerged[gMergedCount++], tmp[i].host, 1, 0);
  put_merged_locked(false);
}

void ovc_merge_customize_master() {
  uint32_t life;
  ovc_master_state_of(nullptr, &life);
  ovc_merge_customize_master(life);
}

// The device login's customised masters take over the table from entry 0 (the first entry cleared,
// the rest written over). They count as merged entries, so a region that reports late in the same
// round puts them back behind what it wrote instead of overwriting them for good.
void ovc_put_device_masters(const MasterAddr* found, int n) {
  TableLock g;
  take_merged_locked();
  MasterAddr* t = ovc_master_table();
  memset(&t[0], 0, sizeof t[0]);
  gMergedCount = 0;
  for (int i = 0; i < n && i < 12; ++i) t[i] = gMerged[gMergedCount++] = found[i];
  gMergedAt = 0;
}

int ovc_master_state_of(uint32_t* round, uint32_t* life) {
  TableLock g;
  if (round) *round = gResolveRound;
  if (life) *life = gLife;
  return *ovc_master_state_slot();
}

int ovc_master_known_after_merge(uint32_t round) {
  TableLock g;
  int* st = ovc_master_state_slot();
  if (*st == 2 && round == gResolveRound) {
    const MasterAddr* t = ovc_master_table();
    for (int i = 0; i < 12; ++i)
      if (t[i].port != 0 && t[i].host[0]) {
        *st = 1;
        break;
      }
  }
  return *st;
}

// Called by the module's start and end (table lock held by the caller at the start): a new life
// and a new round, state 0, nothing resolved or merged. A region thread still looking up for the
// ended life counts as having served its round, so it ends unless the next life starts a round.
void ovc_resolver_reset() {
  TableLock g;
  *ovc_master_state_slot() = 0;
  MasterAddrCount = 0;
  gMergedCount = 0;
  gLife++;
  gResolveRound++;
  gRoundDone = 0;
  gServedRound[0] = gServedRound[1] = gResolveRound;
}

// The application's own master name i (empty when none), for the device login.
const char* ovc_custom_master_name(int i) { return i >= 0 && i < 4 ? CustomMasterNames[i] : ""; }
