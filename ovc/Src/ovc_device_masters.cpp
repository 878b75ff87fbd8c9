// The device login's last resort before TCP: when the masters stay silent over UDP and the
// application named its own masters, those names are resolved and replace the master table.
#include <string.h>

#include "ovc_device_internal.h"

const char* ovc_custom_master_name(int i);
extern orv_mutex_t gMasterStateLock;
void resolve_customize_master(const char* name, MasterAddr* t, int* count);

int ovc_device_custom_masters() {
  bool named = false;
  for (int i = 0; i < 4; ++i) named = named || ovc_custom_master_name(i)[0];
  if (!named) return 0;
  MasterAddr found[12];
  memset(found, 0, sizeof found);
  int n = 0;
  for (int i = 0; i < 4; ++i) resolve_customize_master(ovc_custom_master_name(i), found, &n);
  if (n <= 0) return OVC_ER_MASTER_UNRESOLVED;
  orv_mutex_lock(&gMasterStateLock, 1);
  MasterAddr* t = ovc_master_table();
  // The resolved entries come as the resolver writes them (region 1, port 10240, short text).
  memset(&t[0], 0, sizeof t[0]);
  for (int i = 0; i < n && i < 12; ++i) t[i] = found[i];
  orv_mutex_unlock(&gMasterStateLock);
  return 1;
}
