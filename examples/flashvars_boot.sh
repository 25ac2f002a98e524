# flashvars_boot on the simulator, twice on a valid, empty configuration:
# the first run adds the boot script, the second reads it back from flash
# and sets it again.
devsim up --ports 0 >/dev/null
devsim mtd create --config >/dev/null
out=$(timeout 30 devsim run -- ./flashvars_boot) || fail "first run: exit status $?, printed $(printf %q "$out")"
[ "$out" = $'no boot script yet\nboot script written' ] || fail "first run printed $(printf %q "$out")"
out=$(timeout 30 devsim run -- ./flashvars_boot) || fail "second run: exit status $?, printed $(printf %q "$out")"
[ "$out" = $'boot script: fis load linux\nexec\nboot script written' ] || fail "second run printed $(printf %q "$out")"
echo "flashvars_boot: added the boot script on an empty configuration, read it back from flash and set it again"
