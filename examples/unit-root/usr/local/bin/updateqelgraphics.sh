#!/bin/sh
# Stand-in for the unit image's graphics installer, for trying the unit off the unit: it says what
# it was asked (on standard error, which lands in qel-supervisor's output) and succeeds without
# installing anything: the graphics package in var/lib/qel/graphics/web stays as it is.
echo "updateqelgraphics.sh (stand-in): $*" >&2
case "$1" in
    get_target_platform_version) printf '2.0.0' ;;
esac
exit 0
