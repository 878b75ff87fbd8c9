// The device login's last resort before TCP: when the masters stay silent over UDP and the
// application named its own masters, those names are resolved and replace the master table.
#include <string.h>

#include "ovc_device_internal.h"

const char* ovc_custom_master_name(int i);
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
  // The resolved entries come as the resolver writes them (region 1, port 10240, short text).
  ovc_put_device_masters(found, n);
  return 1;
}
