// mDNS publishing and browsing, as the core starts and stops it.
#pragma once

namespace qel::core {

class IZeroConfHandler {
public:
    virtual ~IZeroConfHandler() = default;

    // Arms the first publication; may throw ZeroConfException.
    virtual void Start() = 0;
    // Withdraws every publication and stops browsing.
    virtual void Stop() = 0;
};

}  // namespace qel::core
