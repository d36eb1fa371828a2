#include "base/websocket/origin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <climits>

namespace qel::base::websocket {

namespace {

std::string _Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// "name[:port]" or "[v6 address][:port]" → the name or address.
std::string _HostOfAuthority(std::string_view authority) {
    std::string_view name;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return {};
        }
        name = authority.substr(1, close - 1);
    } else {
        const size_t colon = authority.find(':');
        name = authority.substr(0, colon);
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
            return {};  // an IPv6 address must be in brackets
        }
    }
    if (name.find_first_of("/?#@ \t") != std::string_view::npos) {
        return {};
    }
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return _Lower(name);
}

}  // namespace

std::string OriginHost(std::string_view origin) {
    const size_t separator = origin.find("://");
    if (separator == std::string_view::npos || separator == 0) {
        return {};
    }
    std::string_view authority = origin.substr(separator + 3);
    authority = authority.substr(0, authority.find('/'));
    return _HostOfAuthority(authority);
}

std::string HostHeaderHost(std::string_view host) {
    return _HostOfAuthority(host);
}

bool IsSameHostOrigin(std::string_view origin, std::string_view host) {
    const std::string originHost = OriginHost(origin);
    return !originHost.empty() && originHost == HostHeaderHost(host);
}

bool IsUnitHostName(std::string_view host, std::string_view ownName) {
    if (host.empty()) {
        return false;
    }
    const std::string name(host);
    unsigned char address[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, name.c_str(), address) == 1) {
        return true;
    }
    // A link-local IPv6 address may carry its zone ("fe80::1%25eth0").
    if (inet_pton(AF_INET6, name.substr(0, name.find('%')).c_str(), address) == 1) {
        return true;
    }
    constexpr std::string_view kLocal = ".local";
    if (name == "localhost" ||
        (name.size() > kLocal.size() && name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0)) {
        return true;
    }
    const std::string own = _HostOfAuthority(ownName);
    return !own.empty() && name == own;
}

bool IsSameUnitHostOrigin(std::string_view origin, std::string_view host) {
    char ownName[HOST_NAME_MAX + 1] = {};
    if (gethostname(ownName, sizeof(ownName) - 1) != 0) {
        ownName[0] = '\0';
    }
    return IsSameHostOrigin(origin, host) && IsUnitHostName(HostHeaderHost(host), ownName);
}

}  // namespace qel::base::websocket
