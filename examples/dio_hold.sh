# dio_hold on the simulator: DI5 is on before it starts, DI1 goes on once it
# waits. Its output goes to a file, so it must flush its lines itself.
devsim up --ports 0 >/dev/null
devsim di 5 on >/dev/null
timeout 30 devsim run -- ./dio_hold >out &
pid=$!
wait_for_line out 10 "waiting for DI1" || fail "no 'waiting for DI1' line in a file within 10 s: $(cat out)"
devsim di 1 on >/dev/null
wait "$pid" || fail "exit status $?: $(cat out)"
[ "$(cat out)" = $'DI5 = 1\nwaiting for DI1\nDI1 held on for a second' ] || fail "printed $(printf %q "$(cat out)")"
[[ $(devsim do 1) =~ 1$ ]] || fail "DO1 is not on: $(devsim do 1)"
echo "dio_hold: set DO1, read DI5 = 1, reported DI1 held for a second, output flushed to a file"
