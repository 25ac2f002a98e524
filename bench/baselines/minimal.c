/* The smallest C program doing something visible: the footprint baseline.
 * With the argument "wait" it stays until a signal ends it. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  printf("ready\n");
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "wait") == 0)
    for (;;) pause();
  return 0;
}
