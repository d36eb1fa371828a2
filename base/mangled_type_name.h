// The platform's mangled name of a type, as the logs print it.
#pragma once

#include <typeinfo>

namespace qel::base {

// typeid(...).name() without the leading '*' that GCC puts in front of the names of types with
// internal linkage, so that log lines read e.g. "N3qel4core3n2k22NetListAcknowledgementE".
inline const char* MangledTypeName(const std::type_info& type) {
    const char* name = type.name();
    while (*name == '*') {
        ++name;
    }
    return name;
}

}  // namespace qel::base
