# flashvars_hostname is run on the simulator by flashvars_readme_test, in
# every build: from the README's copy of it (which examples_in_readme holds
# to this file), in both byte orders, twice each, and on erased flash.
echo "flashvars_hostname: its runs are flashvars_readme_test's"
