/* The case tables of the VM check, one per subsystem. */
#pragma once

/* TIOCM_OUT1, TIOCM_OUT2, TIOCM_LOOP, TIOCSER_TEMT where glibc lacks them. */
#include "uart_bits.h"

struct vm_case {
  const char *name;
  void (*run)(const char *name);
  int limit_s;
};

/* Each table ends with a null name. */
extern const struct vm_case sio_cases[];
extern const struct vm_case flash_cases[];
/* The installed sio tool (sio_tool_cases.c). */
extern const struct vm_case sio_tool_cases[];
/* Carrier and CLOCAL on the 8250 (carrier_cases.c). */
extern const struct vm_case carrier_cases[];
/* The installed flashvars tool (flashvars_tool_cases.c). */
extern const struct vm_case flashvars_tool_cases[];

/* The fresh-process halves of the flash cases (see flash_cases.c). */
void flash_load_fresh(void);
void flash_load_read_only(void);

/* sio_command recorded by devsim record; the host replays the recording. */
void record_case(const char *name);

/* portloop for 3 s, checked by the host. */
void portloop_case(const char *name);
