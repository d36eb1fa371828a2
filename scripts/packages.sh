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

# install_packages PACKAGE...: installs those that are missing. No recommended packages: one of
# avahi-daemon's rewrites the host's name-service switch.
install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
