/* Sets DO1, reads DI5, and waits up to 10 s for DI1 to be held on for a
 * second.
 * Build: cc -o dio_hold dio_hold.c $(pkg-config --cflags --libs dio) */
#include <dio.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static volatile sig_atomic_t held;

/* Runs on the library's polling thread. */
static void pressed(int point) {
  printf("DI%d held on for a second\n", point + 1);
  held = 1;
}

int main(void) {
  int state;
  setvbuf(stdout, NULL, _IOLBF, 0);            /* each line out at once, to a file or pipe too */
  set_dout_state(0, 1);                        /* DO1 on */
  if (get_din_state(4, &state) == DIO_OK)      /* DI5 */
    printf("DI5 = %d\n", state);
  /* Call pressed() once DI1 has been 1 for 1000 ms; 0 ms would call at once. */
  if (set_din_event(0, pressed, DIN_EVENT_RISE, 1000) != DIO_OK) return 1;
  printf("waiting for DI1\n");
  for (int i = 0; i < 1000 && !held; ++i) usleep(10000);
  return held ? 0 : 1;
}
