/* Shows the bootloader's boot script and sets a new one, adding the object
 * on a configuration that has none yet.
 * Build: cc -o flashvars_boot flashvars_boot.c $(pkg-config --cflags --libs flashvars) */
#include <flashvars.h>
#include <stdio.h>

int main(void) {
  char script[512];
  const char *fresh = "fis load linux\nexec\n";
  if (config_init() != 0) return 1;
  if (config_get("boot_script_data", script) == 0) {  /* a type-4 string */
    printf("boot script: %s", script);
    if (config_set("boot_script_data", fresh) != 0) return 1;
  } else {
    printf("no boot script yet\n");
    if (config_add("boot_script_data", CONFIG_LONG_TEXT_4, fresh) != 0) return 1;
  }
  if (config_write() != 0) return 1;
  printf("boot script written\n");
  return 0;
}
