#include "n2k/socket_can_controller.h"

#include <easylogging++.h>
#include <libsocketcan.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace qel::n2k {

namespace {

// Walks the attributes of [attr, attr + length) and returns the one of the given type, or null.
const rtattr* FindAttribute(const rtattr* attr, int length, unsigned short type) {
    for (; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if ((attr->rta_type & NLA_TYPE_MASK) == type) {
            return attr;
        }
    }
    return nullptr;
}

// Reads the link kind out of one RTM_NEWLINK answer.
std::string KindOfLinkMessage(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return {};
    }
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    const int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    const rtattr* linkInfo = FindAttribute(IFLA_RTA(info), length, IFLA_LINKINFO);
    if (linkInfo == nullptr) {
        return {};
    }
    const rtattr* kind = FindAttribute(static_cast<const rtattr*>(RTA_DATA(linkInfo)),
                                       static_cast<int>(RTA_PAYLOAD(linkInfo)), IFLA_INFO_KIND);
    if (kind == nullptr) {
        return {};
    }
    const auto* text = static_cast<const char*>(RTA_DATA(kind));
    return std::string(text, strnlen(text, RTA_PAYLOAD(kind)));
}

}  // namespace

std::string SocketCanController::GetLinkKind(const std::string& interfaceName) {
    const unsigned int index = if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        return {};
    }
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return {};
    }
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);

    std::string kind;
    if (send(fd, &request, request.header.nlmsg_len, 0) == static_cast<ssize_t>(request.header.nlmsg_len)) {
        alignas(nlmsghdr) char buffer[16384];
        const ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
        if (received > 0) {
            auto length = static_cast<unsigned int>(received);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == RTM_NEWLINK) {
                    kind = KindOfLinkMessage(header);
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) {
                    break;
                }
            }
        }
    }
    close(fd);
    return kind;
}

bool SocketCanController::_HasLinkData(const std::string& interfaceName) {
    const std::string kind = GetLinkKind(interfaceName);
    if (kind == "can") {
        return true;
    }
    if (_reportedVirtual.insert(interfaceName).second) {
        LOG(INFO) << interfaceName << ": no CAN controller link data (link kind \"" << kind
                  << "\"); bit timing and restart settings are kept by the daemon and the bus state reads "
                     "as error active";
    }
    return false;
}

bool SocketCanController::HasBitTiming(const std::string& interfaceName) {
    return _HasLinkData(interfaceName);
}

int SocketCanController::IsUp(const std::string& interfaceName, bool& up) {
    up = false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    const int result = ioctl(fd, SIOCGIFFLAGS, &request);
    close(fd);
    if (result != 0) {
        return -1;
    }
    up = (request.ifr_flags & IFF_UP) != 0;
    return 0;
}

int SocketCanController::Start(const std::string& interfaceName) {
    return can_do_start(interfaceName.c_str());
}

int SocketCanController::Stop(const std::string& interfaceName) {
    return can_do_stop(interfaceName.c_str());
}

int SocketCanController::SetBitrate(const std::string& interfaceName, uint32_t bitrate) {
    if (!_HasLinkData(interfaceName)) {
        _virtualSettings[interfaceName].bitrate = bitrate;
        return 0;
    }
    return can_set_bitrate(interfaceName.c_str(), bitrate);
}

int SocketCanController::SetBitrateSamplePoint(const std::string& interfaceName, uint32_t bitrate,
                                               uint32_t samplePoint) {
    if (!_HasLinkData(interfaceName)) {
        VirtualSettings& settings = _virtualSettings[interfaceName];
        settings.bitrate = bitrate;
        settings.samplePoint = samplePoint;
        return 0;
    }
    return can_set_bitrate_samplepoint(interfaceName.c_str(), bitrate, samplePoint);
}

int SocketCanController::SetRestartMs(const std::string& interfaceName, uint32_t restartMs) {
    if (!_HasLinkData(interfaceName)) {
        _virtualSettings[interfaceName].restartMs = restartMs;
        return 0;
    }
    return can_set_restart_ms(interfaceName.c_str(), restartMs);
}

int SocketCanController::GetRestartMs(const std::string& interfaceName, uint32_t& restartMs) {
    restartMs = 0;
    if (!_HasLinkData(interfaceName)) {
        restartMs = _virtualSettings[interfaceName].restartMs;
        return 0;
    }
    __u32 value = 0;
    const int result = can_get_restart_ms(interfaceName.c_str(), &value);
    restartMs = value;
    return result;
}

int SocketCanController::GetState(const std::string& interfaceName, int& state) {
    if (!_HasLinkData(interfaceName)) {
        state = static_cast<int>(CanControllerState::ErrorActive);
        return 0;
    }
    return can_get_state(interfaceName.c_str(), &state);
}

int SocketCanController::GetBitTiming(const std::string& interfaceName, uint32_t& bitrate, uint32_t& samplePoint) {
    bitrate = 0;
    samplePoint = 0;
    if (!_HasLinkData(interfaceName)) {
        const VirtualSettings& settings = _virtualSettings[interfaceName];
        bitrate = settings.bitrate;
        samplePoint = settings.samplePoint;
        return 0;
    }
    can_bittiming timing{};
    const int result = can_get_bittiming(interfaceName.c_str(), &timing);
    bitrate = timing.bitrate;
    samplePoint = timing.sample_point;
    return result;
}

int SocketCanController::GetErrorCounters(const std::string& interfaceName, uint16_t& txErrors, uint16_t& rxErrors) {
    txErrors = 0;
    rxErrors = 0;
    if (!_HasLinkData(interfaceName)) {
        return 0;
    }
    can_berr_counter counters{};
    const int result = can_get_berr_counter(interfaceName.c_str(), &counters);
    txErrors = counters.txerr;
    rxErrors = counters.rxerr;
    return result;
}

}  // namespace qel::n2k
