# Debian packages of the build, and the installer of those missing; sourced by setup.sh and
# cross-build.sh.

# tool chain; nm and c++filt for scripts/check_test_symbols.sh
QEL_TOOL_PACKAGES=(build-essential cmake ninja-build pkg-config git binutils)
# libraries of the daemons (with protoc and gRPC's code generator)
QEL_LIBRARY_PACKAGES=(
    libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
    libuv1-dev libwebsockets-dev libwebsockets-evlib-uv
    libsocketcan-dev libavahi-client-dev libtinyxml2-dev nlohmann-json3-dev
    libeasyloggingpp-dev libcxxopts-dev libinih-dev libssl-dev zlib1g-dev
)
# unit tests and benchmarks
QEL_TEST_LIBRARY_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev)

# How long to wait for another apt or dpkg (an unattended upgrade, another set-up) to let go of
# its lock, in seconds.
QEL_APT_LOCK_WAIT=600

# apt_get ARG...: apt-get as root, waiting for the package system's locks instead of failing at
# once. dpkg's lock is waited for by apt-get itself (DPkg::Lock::Timeout); a lock it does not wait
# for (the package lists' lock of `apt-get update`) by running it again every 5 s.
apt_get() {
    local sudo="" waited=0 log status
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    log=$(mktemp)
    while :; do
        {
            $sudo env DEBIAN_FRONTEND=noninteractive \
                apt-get -o DPkg::Lock::Timeout="$QEL_APT_LOCK_WAIT" "$@" 2>&1 | tee "$log"
            status=${PIPESTATUS[0]}
        } || true
        if [ "$status" -ne 0 ] && [ $waited -lt $QEL_APT_LOCK_WAIT ] && grep -q "Could not get lock" "$log"; then
            echo "Waiting for another apt or dpkg to let go of its lock..." >&2
            sleep 5
            waited=$((waited + 5))
            continue
        fi
        rm -f "$log"
        return "$status"
    done
}

# install_packages PACKAGE...: installs those that are missing. No recommended packages: one of
# avahi-daemon's rewrites the host's name-service switch.
install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    apt_get update -q || return
    apt_get install -y -q --no-install-recommends "${missing[@]}"
}
