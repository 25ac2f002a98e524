/* The kernel's UART bits that glibc's headers may leave out: OUT1, OUT2 and
 * LOOP of the modem word (TIOCMGET), and the transmitter-empty bit of the
 * line status (TIOCSERGETLSR). Plain C, for the simulator and for the VM
 * check's guest programs alike. */
#pragma once

#include <sys/ioctl.h>

#ifndef TIOCM_OUT1
#define TIOCM_OUT1 0x2000
#endif
#ifndef TIOCM_OUT2
#define TIOCM_OUT2 0x4000
#endif
#ifndef TIOCM_LOOP
#define TIOCM_LOOP 0x8000
#endif
#ifndef TIOCSER_TEMT
#define TIOCSER_TEMT 0x01
#endif
