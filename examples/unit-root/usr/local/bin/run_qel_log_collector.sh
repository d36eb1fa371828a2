#!/bin/sh
# Stand-in for the unit image's log collector, for trying the unit off the unit: it says that it
# ran (on standard error, which lands in qel-supervisor's output) and succeeds, collecting nothing.
echo "run_qel_log_collector.sh (stand-in): $*" >&2
exit 0
