/*
 * dio: the device's 8 digital inputs (DI) and 8 digital outputs (DO),
 * numbered 0 to 7 each, through the control driver "/dev/lcm"; and a DI event
 * monitor that calls a function of the program when a DI changes to a chosen
 * state, at once (edge mode) or once it has held that state for a chosen time
 * (hold mode).
 *
 * Every function returns one of the DIO_ result codes. Arguments are checked
 * before anything is done, the point first; a call that fails a check changes
 * nothing and does not touch the driver. Values go back through pointer
 * arguments, written only on success. The library prints nothing.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define DIO_OK 0               /* success */
#define DIO_ERR_POINT (-1)     /* point outside 0 to 7 */
#define DIO_ERR_VALUE (-2)     /* DO state not 0 or 1; event mode not -1, 0, 1 or 2;
                                  a null result pointer */
#define DIO_ERR_DEVICE (-3)    /* "/dev/lcm" failed to open, a command returned non-zero,
                                  or the DI polling thread could not be started */
#define DIO_ERR_HOLDRANGE (-4) /* event duration neither 0 nor within 40 to 3600000 ms */
#define DIO_ERR_HOLDSTEP (-5)  /* event duration not a multiple of 20 ms */

/* Control driver commands, plain integers issued with ioctl on "/dev/lcm". */
#define LCM_SET_DOUT 15 /* driver reads point and value */
#define LCM_GET_DOUT 16 /* driver reads point, writes the DO's state into value */
#define LCM_GET_DIN 17  /* driver reads point, writes the DI's state into value */

/* The 8-byte record, in native byte order, whose address each command gets. */
typedef struct dio_request {
  int32_t point; /* 0 to 7 */
  int32_t value; /* DO state to set, or the state the driver reports */
} dio_request;

/*
 * Point access. Each call opens "/dev/lcm" read-write, issues one command
 * and closes the driver again; no descriptor stays open between calls. They
 * take no lock and may be called from any thread, callbacks included.
 * On DIO_ERR_DEVICE errno is as the failed open or command left it (a
 * command that returned a positive number sets none), so that a caller can
 * tell a missing node (ENOENT) or refused access (EACCES) from a command
 * the driver refused.
 */

/* Sets DO point to state (0 or 1). */
int set_dout_state(int point, int state);

/* Reads DO point into *state. The driver's value is handed on unchanged.
   A null state is refused with DIO_ERR_VALUE (after the point check),
   without opening the driver. */
int get_dout_state(int point, int *state);

/* Reads DI point into *state, as get_dout_state reads a DO. */
int get_din_state(int point, int *state);

/*
 * DI event monitor. One polling thread, started by the first accepted
 * registration and running until the process ends, reads every registered DI
 * in passes about 100 us apart and calls the callbacks on its own thread, one
 * after another in point order. A slow callback delays the other points and
 * every set_din_event caller. While every entry is free the thread sleeps,
 * using no CPU; the registration that makes an entry live wakes it, and its
 * first pass follows at once. Hold times are measured on the monotonic
 * clock, so a step of the wall clock (NTP, date) neither shortens nor
 * lengthens them.
 */

/* Event modes. */
#define DIN_EVENT_NONE (-1) /* none; the entry is free */
#define DIN_EVENT_RISE 0    /* the DI changes to 1 */
#define DIN_EVENT_FALL 1    /* the DI changes to 0 */
#define DIN_EVENT_CHANGE 2  /* the DI changes either way */

/* A callback: receives the DI point number (0 to 7). */
typedef void (*din_callback)(int point);

/*
 * Registers, replaces or clears the event of DI point. A null callback or
 * mode DIN_EVENT_NONE clears the entry, whatever else is passed. duration 0
 * selects edge mode: one call per change into the watched state (1 for RISE,
 * 0 for FALL). Otherwise duration is a hold time in ms, 40 to 3600000 and a
 * multiple of 20: one call once the DI has stayed in the watched state that
 * long, less an allowance of up to 24 ms; leaving it earlier cancels the call,
 * and the next call needs the DI to leave and come back. Registering neither
 * arms a point nor calls by itself: a DI already in the watched state gives no
 * call until it has left that state and come back.
 * DIN_EVENT_CHANGE watches both ways: in edge mode one call per change of
 * the DI; in hold mode one call once the DI has stayed in a new state for the
 * hold time (less the allowance), a return to the old state before then
 * cancelling it, so that a 0/1 input's calls alternate between its states.
 * The callback is not told the state; it may read it with get_din_state. A failed DI read at
 * registration is ignored. May be called from a callback. Returns
 * DIO_ERR_DEVICE, leaving the entry free, if the polling thread cannot be
 * started; a later registration tries again.
 */
int set_din_event(int point, din_callback callback, int mode, unsigned int duration);

/*
 * Reports the event of DI point: its mode into *mode and its hold time in ms
 * into *duration (-1 and 0 for a free entry). A null mode or duration is
 * refused with DIO_ERR_VALUE (after the point check). Takes no lock, so a
 * registration running at the same moment on another thread may be seen half
 * done (the new mode with the old duration). May be called from a callback.
 */
int get_din_event(int point, int *mode, unsigned int *duration);

#ifdef __cplusplus
}
#endif
