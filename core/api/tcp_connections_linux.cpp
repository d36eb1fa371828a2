// The system side of the connection guard on Linux. Compiled on its own (outside the unity
// batches): the kernel's <linux/tcp.h> and the C library's <netinet/tcp.h>, which libuv's headers
// bring, define the same structures.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/connection_guard.h"

namespace qel::core::api {

namespace {

constexpr uint8_t kTcpEstablished = 1;  // the kernel's TCP_ESTABLISHED

std::string PeerText(const inet_diag_msg& message) {
    char address[INET6_ADDRSTRLEN] = "";
    const uint16_t port = ntohs(message.id.idiag_dport);
    if (message.idiag_family == AF_INET) {
        inet_ntop(AF_INET, message.id.idiag_dst, address, sizeof(address));
        return std::string("ipv4:") + address + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, message.id.idiag_dst, address, sizeof(address));
    return std::string("ipv6:[") + address + "]:" + std::to_string(port);
}

// One netlink socket of the socket diagnostics, kept open while the guard runs.
class SystemTcpConnections : public ITcpConnections {
public:
    explicit SystemTcpConnections(int fd) : _fd(fd) {}
    ~SystemTcpConnections() override { close(_fd); }
    SystemTcpConnections(const SystemTcpConnections&) = delete;
    SystemTcpConnections& operator=(const SystemTcpConnections&) = delete;

    std::optional<std::vector<TcpConnection>> List(uint16_t port) override {
        std::vector<TcpConnection> found;
        for (const uint8_t family : {AF_INET, AF_INET6}) {
            if (!_Dump(family, port, found)) {
                return std::nullopt;
            }
        }
        return found;
    }

    bool ShutDown(uint64_t inode) override {
        // The descriptor is duplicated before it is checked, so that the socket shut down is the
        // one checked even if gRPC closes the descriptor meanwhile and its number is used again.
        DIR* directory = opendir("/proc/self/fd");
        if (directory == nullptr) {
            return false;
        }
        const std::string wanted = "socket:[" + std::to_string(inode) + "]";
        bool done = false;
        while (!done) {
            const dirent* entry = readdir(directory);
            if (entry == nullptr) {
                break;
            }
            char target[64];
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
            if (length <= 0 || wanted.compare(0, std::string::npos, target, static_cast<size_t>(length)) != 0) {
                continue;
            }
            const int copy = fcntl(std::atoi(entry->d_name), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) {
                continue;
            }
            struct stat status {};
            if (fstat(copy, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == inode) {
                done = shutdown(copy, SHUT_RDWR) == 0;
            }
            close(copy);
        }
        closedir(directory);
        return done;
    }

private:
    // Appends the established connections of `family` whose local port is `port`.
    bool _Dump(uint8_t family, uint16_t port, std::vector<TcpConnection>& found) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } query{};
        query.header.nlmsg_len = sizeof(query);
        query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        query.header.nlmsg_seq = ++_sequence;
        query.request.sdiag_family = family;
        query.request.sdiag_protocol = IPPROTO_TCP;
        query.request.idiag_states = 1U << kTcpEstablished;
        query.request.idiag_ext = 1U << (INET_DIAG_INFO - 1);
        if (send(_fd, &query, sizeof(query), 0) != static_cast<ssize_t>(sizeof(query))) {
            return false;
        }
        alignas(nlmsghdr) std::array<char, 32768> buffer;
        for (;;) {
            const ssize_t length = recv(_fd, buffer.data(), buffer.size(), 0);
            if (length < 0 && errno == EINTR) {
                continue;
            }
            if (length <= 0) {
                return false;
            }
            int left = static_cast<int>(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_seq != _sequence) {
                    continue;  // the rest of an earlier dump that was given up
                }
                if (header->nlmsg_type == NLMSG_DONE) {
                    return true;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    return false;
                }
                const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (ntohs(message->id.idiag_sport) != port || message->idiag_state != kTcpEstablished) {
                    continue;
                }
                TcpConnection connection;
                connection.inode = message->idiag_inode;
                connection.peer = PeerText(*message);
                connection.unread = message->idiag_rqueue;
                int attributesLeft = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
                for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(message) + 1);
                     RTA_OK(attribute, attributesLeft); attribute = RTA_NEXT(attribute, attributesLeft)) {
                    if (attribute->rta_type != INET_DIAG_INFO) {
                        continue;
                    }
                    tcp_info info{};
                    std::memcpy(&info, RTA_DATA(attribute), std::min<size_t>(RTA_PAYLOAD(attribute), sizeof(info)));
                    connection.received = info.tcpi_bytes_received;
                }
                found.push_back(std::move(connection));
            }
        }
    }

    int _fd;
    uint32_t _sequence = 0;
};

}  // namespace

std::shared_ptr<ITcpConnections> MakeSystemTcpConnections() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_shared<SystemTcpConnections>(fd);
}

}  // namespace qel::core::api
