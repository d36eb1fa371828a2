#!/bin/sh
# Stand-in for the unit image's network tool, for trying the unit off the unit: it says what it was
# asked (on standard error, which lands in qel-supervisor's output) and succeeds, changing nothing.
echo "qel-network-tool.sh (stand-in): $*" >&2
case "$1" in
    get_wifi_hotspot_ip) printf '192.168.4.1' ;;
    get_wifi_client_ip) printf '(None)' ;;
    get_ethernet_ip) printf '127.0.0.1' ;;
    get_xnet2_enabled) printf 'false' ;;
esac
exit 0
