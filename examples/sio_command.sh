# sio_command on the simulator: a partner at the far end of port 0
# (sio_command_partner.py) answers "AT\r" with "OK\r\n". The status line is
# set by hand as well, for hardware flow control.
devsim up --ports 1 >/dev/null
python3 "$examples/sio_command_partner.py" "$DEVSIM_DIR/ttyM0.peer" >partner.out 2>&1 &
partner=$!
wait_for_line partner.out 10 ready || fail "the far-end partner did not start: $(cat partner.out)"
devsim line 0 cts on >/dev/null
out=$(timeout 30 devsim run -- ./sio_command) ||
  fail "exit status $? (partner: $(tr '\n' ' ' <partner.out))"
wait "$partner" || true
[ "$out" = $'answer: OK\r' ] || fail "printed $(printf %q "$out"), not the partner's answer"
echo "sio_command: sent AT to a far-end partner and printed its answer 'OK'"
