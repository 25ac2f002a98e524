"""The far end of a port, with pyserial on the peer pty of a simulated
device: lines, every byte value, modem lines and breaks both ways, against
sio_peer on the device side. Runs under 'devsim run'."""
import sys

import serial


def main(path):
    ser = serial.Serial(path, 115200, timeout=5)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    def ask(text):
        ser.write(text.encode() + b"\n")
        return ser.readline().decode("latin-1")

    check("line", ask("ping 1 2 3"), "pong ping 1 2 3\n")

    every = bytes(range(256))
    ser.write(b"bytes\n" + every)
    check("all 256 byte values", ser.read(256), every)

    # Our RTS is its CTS, our DTR its DSR and DCD.
    for rts, dtr in ((False, True), (True, False), (True, True), (False, False)):
        ser.rts, ser.dtr = rts, dtr
        check(f"status with rts={rts} dtr={dtr}", ask("status"),
              f"status cts={int(rts)} dsr={int(dtr)} dcd={int(dtr)}\n")
    ser.rts = ser.dtr = True

    # Its sio_lctrl: DTR is 0x01, RTS 0x02.
    for lines in (1, 2, 0, 3):
        check(f"lines {lines}", ask(f"lines {lines}"), "ok\n")
        check(f"cts after lines {lines}", ser.cts, bool(lines & 2))
        check(f"dsr after lines {lines}", ser.dsr, bool(lines & 1))
        check(f"cd after lines {lines}", ser.cd, bool(lines & 1))

    check("ready for a break", ask("expect break"), "ready\n")
    ser.send_break(0.25)
    ser.write(b"after\n")
    check("our break there", ser.readline().decode("latin-1"), "break then after\n")

    ser.write(b"send break\n")
    check("its break here", ser.read(2), b"\0!")

    check("bye", ask("bye"), "bye\n")
    ser.close()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
