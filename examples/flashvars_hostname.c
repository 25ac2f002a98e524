/* Prints the device's host name from the bootloader's configuration, adding
 * the object with a default on a configuration that has none yet.
 * Build: cc -o flashvars_hostname flashvars_hostname.c $(pkg-config --cflags --libs flashvars) */
#include <flashvars.h>
#include <stdio.h>

int main(void) {
  char host[128];                                  /* a type-3 string slot */
  if (config_init() != 0 || config_check() != CONFIG_CHECK_OK) {
    printf("no valid configuration\n");
    return 1;
  }
  if (config_type("hostname") < 0 && config_add("hostname", CONFIG_TEXT_3, "fieldkit") != 0)
    return 1;
  if (config_get("hostname", host) != 0) return 1;
  printf("hostname: %s\n", host);
  return config_write() == 0 ? 0 : 1;
}
