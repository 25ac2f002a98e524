/* sio: numbered serial ports of the device.
 *
 * Port N is the device node /dev/ttyM<N>. A program calls sio_init (or
 * sio_open directly), opens ports by number, moves bytes through them, sets
 * and reads their line settings and modem lines, and closes them with
 * sio_close or all at once with sio_release.
 *
 * Every call returns an int: 0 or a positive count or value on success, one
 * of the negative SIO_ERR_* codes on failure. Every call that works on an
 * open port checks first that the library is initialised (SIO_ERR_NOINIT),
 * then that the port is open (SIO_ERR_NOPORT), and only then its other
 * arguments (SIO_ERR_PARAM). A call that fails a check changes nothing.
 *
 * The library may be called from any number of threads. A port must not be
 * closed, nor the library released, while another thread is inside a call
 * on that port. The library prints nothing.
 */
#ifndef FIELDKIT_SIO_H
#define FIELDKIT_SIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---------------------------------------------------- */

/* Success. */
#define SIO_OK 0
/* No open port has that number (or, for sio_fd_to_port, that descriptor).
 * sio_read and sio_write return the same value, -1, when the system call
 * fails. */
#define SIO_ERR_NOPORT (-1)
/* A one-character transfer (sio_getch, sio_putch) moved no byte, or a block
 * call found the line dead before it had moved any. */
#define SIO_ERR_IO (-4)
/* sio_open: the port is open already, or its device node could not be opened. */
#define SIO_ERR_OPEN (-5)
/* RTS cannot be driven by hand while hardware flow control is on. */
#define SIO_ERR_HWFLOW (-6)
/* An argument is out of range (null buffer, negative length or time, bad
 * selector, speed, code or level). */
#define SIO_ERR_PARAM (-7)
/* A system call or an allocation failed, or the settings hold a speed the
 * library does not know. */
#define SIO_ERR_SYSTEM (-10)
/* The library is not initialised: call sio_init or sio_open first. */
#define SIO_ERR_NOINIT (-11)

/* ---- Mode value (character format) for sio_ioctl and sio_getmode ------
 * The OR of one data-bits, one stop-bits and one parity value; bits above
 * 0x3F are ignored. Example: SIO_DATA_BITS_8 | SIO_STOP_BITS_1 |
 * SIO_PARITY_NONE is 0x03. */

/* 5 data bits. */
#define SIO_DATA_BITS_5 0x00
/* 6 data bits. */
#define SIO_DATA_BITS_6 0x01
/* 7 data bits. */
#define SIO_DATA_BITS_7 0x02
/* 8 data bits. */
#define SIO_DATA_BITS_8 0x03
/* 1 stop bit. */
#define SIO_STOP_BITS_1 0x00
/* 2 stop bits. */
#define SIO_STOP_BITS_2 0x04
/* No parity bit. */
#define SIO_PARITY_NONE 0x00
/* Odd parity. */
#define SIO_PARITY_ODD 0x08
/* Even parity. */
#define SIO_PARITY_EVEN 0x18
/* Mark parity: the parity bit is always 1. */
#define SIO_PARITY_MARK 0x28
/* Space parity: the parity bit is always 0. */
#define SIO_PARITY_SPACE 0x38

/* ---- Flow value for sio_flowctrl and sio_getflow ----------------------
 * Either bit of a pair switches that kind on; bits above 0x0F are ignored.
 * sio_getflow reports each kind that is on with both bits of its pair. */

/* No flow control. */
#define SIO_FLOW_NONE 0x00
/* Hardware (RTS/CTS) flow control. */
#define SIO_FLOW_HARDWARE 0x03
/* Software (XON/XOFF) flow control, in both directions. */
#define SIO_FLOW_SOFTWARE 0x0C

/* ---- Line-status value returned by sio_lstatus ----------------------- */

/* Clear To Send is on. */
#define SIO_LS_CTS 0x01
/* Data Set Ready is on. */
#define SIO_LS_DSR 0x02
/* Ring Indicator is on. */
#define SIO_LS_RI 0x04
/* Data Carrier Detect is on. */
#define SIO_LS_DCD 0x08

/* ---- Line-control value for sio_lctrl: a set bit raises the line, a
 * clear bit drops it; other bits are ignored. ------------------------- */

/* Data Terminal Ready. */
#define SIO_LC_DTR 0x01
/* Request To Send. */
#define SIO_LC_RTS 0x02

/* The serial driver's private ioctl request that selects a port's electrical
 * interface; its argument points to an int holding the code 0 to 3. */
#define SIO_IOCTL_SET_INTERFACE 0x442

/* ---- Port table and lifecycle ---------------------------------------- */

/* Marks the library initialised. Repeated calls change nothing.
 * Returns SIO_OK. */
int sio_init(void);

/* Closes and frees every open port and marks the library uninitialised.
 * Does nothing when the library is not initialised. */
void sio_release(void);

/* Opens port N (/dev/ttyM<N>), initialising the library if needed, with raw
 * defaults: 38400 baud, 8 data bits, no parity, 1 stop bit, no flow control,
 * reads that return at once, interface code 0, both queues emptied.
 * The node is opened with O_NOCTTY: the port never becomes the controlling
 * terminal of the caller, even of a session leader (a daemon), so that
 * process's exit does not hang the line up for other users of the port.
 * Safe against a concurrent sio_release: the port is either in the list of
 * an initialised library or not opened at all.
 * Returns SIO_OK, SIO_ERR_OPEN (open already, or the node cannot be opened)
 * or SIO_ERR_SYSTEM (no memory). */
int sio_open(int port);

/* Closes the port and forgets its settings. Bytes that flow control still
 * holds in the driver can hold up the close (a UART driver waits up to its
 * closing wait, 30 s by default, for them to go); sio_flush(port, 1) drops
 * them first. Returns SIO_OK, also when the port is not open or the
 * library is not initialised. */
int sio_close(int port);

/* Returns the port's open descriptor, or SIO_ERR_NOINIT / SIO_ERR_NOPORT. */
int sio_port_to_fd(int port);

/* Returns the number of the open port whose descriptor is fd, or
 * SIO_ERR_NOPORT (also when the library is not initialised). */
int sio_fd_to_port(int fd);

/* ---- Data transfer and queues ----------------------------------------
 * buf is the caller's memory, len a byte count. A null buf or negative len
 * gives SIO_ERR_PARAM; a len of 0 gives 0 at once.
 *
 * The block calls (sio_block_read, sio_block_write, sio_linput and their
 * _timeout forms) wait in steps of 10 ms, holding no lock. They end when the
 * line ends: on a hang-up (the far end closed, carrier lost, the port's
 * controlling process gone), an error reported by poll, EIO, or a read that
 * gives nothing although the line says it has data. They then return the
 * number of bytes moved so far if it is above 0, else SIO_ERR_IO; bytes that
 * had arrived before the hang-up are still delivered. A call waiting on a
 * dead line uses no more CPU than one waiting on an idle live line.
 *
 * The _timeout forms take a limit in milliseconds, measured on the monotonic
 * clock (a change of the wall clock does not move it), that covers the
 * whole call, the drain wait of a write included. A negative limit gives
 * SIO_ERR_PARAM (checked after the buffer and length); 0 takes what can be
 * moved at once and does not wait. When the limit passes they return the
 * bytes moved so far, 0 when none; use them where flow control can stall
 * the line (CTS low, an XOFF from the far end) or the far end may be
 * silent. */

/* Reads what has arrived, at most len bytes, without waiting. Returns the
 * count (0 if nothing is waiting) or -1 when the read fails. */
int sio_read(int port, char *buf, int len);

/* Writes up to len bytes without waiting. Returns the count the driver
 * accepted (possibly fewer than len) or -1 when the write fails. */
int sio_write(int port, const char *buf, int len);

/* Waits, without time limit, until len bytes have arrived in buf. Returns
 * len, or on a dead line the count so far (SIO_ERR_IO if none). */
int sio_block_read(int port, char *buf, int len);

/* As sio_block_read, but returns the count so far (0 if none) once
 * timeout_ms have passed. */
int sio_block_read_timeout(int port, char *buf, int len, int timeout_ms);

/* Waits, without time limit, until all len bytes are written and sent:
 * the output queue (TIOCOUTQ) has drained, and then, where the driver can
 * tell (TIOCSERGETLSR), the transmitter is empty too. A driver that cannot
 * report the queue or the transmitter ends that part of the wait. Returns
 * len, or on a dead line the count written so far (SIO_ERR_IO if none).
 * With hardware flow control and CTS low, or after an XOFF, this waits until
 * the far end lets the bytes go: use sio_block_write_timeout there. */
int sio_block_write(int port, const char *buf, int len);

/* As sio_block_write, but returns the count written so far (0 if none)
 * once timeout_ms have passed, the drain wait included. A result of len
 * means the driver took every byte; sio_oqueue then tells whether they have
 * also been sent (0) or the limit came first (what is still queued). */
int sio_block_write_timeout(int port, const char *buf, int len, int timeout_ms);

/* Reads one byte without waiting. Returns it as 0 to 255, or SIO_ERR_IO when
 * no byte is waiting or the read fails. */
int sio_getch(int port);

/* Writes the low 8 bits of ch. Returns SIO_OK, or SIO_ERR_IO when the byte
 * was not accepted. */
int sio_putch(int port, int ch);

/* Reads bytes into buf until the byte equal to the low 8 bits of term has
 * been stored or len bytes are stored, waiting without time limit for each
 * byte. Nothing past the terminator is read. Returns the count stored, the
 * terminator included; no terminating zero is added. On a dead line returns
 * the count so far (SIO_ERR_IO if none). */
int sio_linput(int port, char *buf, int len, int term);

/* As sio_linput, but returns the count stored so far (0 if none) once
 * timeout_ms have passed. */
int sio_linput_timeout(int port, char *buf, int len, int term, int timeout_ms);

/* Discards queued bytes: func 0 the input, 1 the output, 2 both.
 * Returns SIO_OK, SIO_ERR_PARAM (other func) or SIO_ERR_SYSTEM. */
int sio_flush(int port, int func);

/* Returns the number of bytes received and not yet read, or SIO_ERR_SYSTEM. */
int sio_iqueue(int port);

/* Returns the number of bytes written and not yet sent, or SIO_ERR_SYSTEM. */
int sio_oqueue(int port);

/* ---- Line settings ----------------------------------------------------
 * Setters change the library's copy of the port's settings, hand it to the
 * driver and read back what the driver holds; getters report that copy,
 * never asking the driver. When the driver refuses the request or does not
 * apply the speed, character format or flow bits asked for (a UART keeps
 * its old speed above its base rate, and its tcsetattr still succeeds), the
 * setter returns SIO_ERR_SYSTEM and the copy, and so the getters, then hold
 * what the driver holds, not the request. Accepted rates: 50 75 110 134 150
 * 300 600 1200 1800 2400 4800 7200 9600 19200 38400 57600 115200 230400
 * 460800 921600 (7200 runs and reads back as 2400). */

/* Sets speed and character format (a mode value) together, keeping flow
 * control. Returns SIO_OK, SIO_ERR_PARAM (unknown rate; nothing changes) or
 * SIO_ERR_SYSTEM (the driver did not take it all; see above). */
int sio_ioctl(int port, int baud, int mode);

/* Sets the speed alone. Returns SIO_OK, SIO_ERR_PARAM (unknown rate; nothing
 * changes) or SIO_ERR_SYSTEM (the driver kept another speed or refused; see
 * above). */
int sio_baud(int port, int baud);

/* Sets flow control (a flow value) alone. Returns SIO_OK or SIO_ERR_SYSTEM
 * (the driver did not take it; see above). */
int sio_flowctrl(int port, int flow);

/* Returns the baud rate, or SIO_ERR_SYSTEM when the speed is not one the
 * library knows. */
int sio_getbaud(int port);

/* Returns the mode value, 0x00 to 0x3F. */
int sio_getmode(int port);

/* Returns the flow value: 0x00, 0x03, 0x0C or 0x0F. */
int sio_getflow(int port);

/* ---- Modem lines, break and interface -------------------------------- */

/* Returns the status lines as SIO_LS_* bits, or SIO_ERR_SYSTEM. */
int sio_lstatus(int port);

/* Sets DTR and RTS from SIO_LC_* bits (a clear bit drops the line). Only
 * these two lines change: the other bits of the driver's modem word (OUT1,
 * OUT2, which gates the interrupt on PC-style UARTs, and LOOP) stay as the
 * driver has them. Returns SIO_OK, SIO_ERR_HWFLOW (RTS asked for while
 * hardware flow control is on; nothing is changed) or SIO_ERR_SYSTEM. */
int sio_lctrl(int port, int lines);

/* Raises (1) or drops (0) DTR. Returns SIO_OK or SIO_ERR_PARAM. */
int sio_DTR(int port, int on);

/* Raises (1) or drops (0) RTS. Returns SIO_OK, SIO_ERR_PARAM or
 * SIO_ERR_HWFLOW (hardware flow control is on). */
int sio_RTS(int port, int on);

/* Sends a break held for time / 1000 microseconds (time in nanoseconds);
 * 0 sends none. Blocks the caller meanwhile. Returns SIO_OK or
 * SIO_ERR_PARAM (negative time). */
int sio_break_ex(int port, int time);

/* Selects the port's electrical interface, code 0 to 3 (the driver gives
 * each its meaning), and remembers it even if the driver refuses: the
 * driver's answer is not looked at. Returns SIO_OK or SIO_ERR_PARAM. */
int sio_set_interface(int port, int code);

/* Stores the interface code last set (0 after open) in *code.
 * Returns SIO_OK, or SIO_ERR_PARAM when code is null. */
int sio_get_interface(int port, int *code);

#ifdef __cplusplus
}
#endif

#endif /* FIELDKIT_SIO_H */
