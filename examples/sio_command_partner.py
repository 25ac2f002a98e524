"""The far end of port 0 for sio_command on the simulator: raises its RTS
(the simulator wires it to the program's CTS), prints "ready", answers
"AT\r" with "OK\r\n" and prints "answered".

usage: python3 sio_command_partner.py $DEVSIM_DIR/ttyM0.peer
"""
import fcntl
import os
import struct
import sys
import termios
import tty

fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
try:
    fcntl.ioctl(fd, termios.TIOCMBIS, struct.pack("I", termios.TIOCM_RTS | termios.TIOCM_DTR))
except OSError:
    pass
print("ready", flush=True)
got = b""
while not got.endswith(b"AT\r"):
    chunk = os.read(fd, 64)
    if not chunk:
        sys.exit("partner: the line closed before AT came")
    got += chunk
os.write(fd, b"OK\r\n")
print("answered", flush=True)
