/* A C program takes the store's messages with its own handler, and NULL
 * puts them back on standard output: the call as a C program declares and
 * links it. Nothing is loaded, so config_write() fails at once, with its message,
 * before any device is opened. */
#include <flashvars.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char said[256];
static int calls;

static void take(const char *message) {
  ++calls;
  snprintf(said, sizeof said, "%s", message);
}

/* What config_write() prints to standard output, caught in a file. */
static int write_printing(char *out, size_t size) {
  FILE *tmp = tmpfile();
  if (!tmp) return -1;
  fflush(stdout);
  const int saved = dup(1);
  dup2(fileno(tmp), 1);
  const int rc = config_write();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  rewind(tmp);
  const size_t n = fread(out, 1, size - 1, tmp);
  out[n] = '\0';
  fclose(tmp);
  return rc;
}

int main(void) {
  char printed[256];
  config_set_message_handler(take);
  if (write_printing(printed, sizeof printed) != -1 || calls != 1 || strcmp(said, "No configuration loaded !") != 0 ||
      printed[0] != '\0') {
    fprintf(stderr, "handler: %d calls, last \"%s\"; stdout \"%s\"\n", calls, said, printed);
    return 1;
  }
  config_set_message_handler(NULL);
  if (write_printing(printed, sizeof printed) != -1 || calls != 1 || strcmp(printed, "No configuration loaded !\n") != 0) {
    fprintf(stderr, "after NULL: %d calls; stdout \"%s\"\n", calls, printed);
    return 1;
  }
  return 0;
}
