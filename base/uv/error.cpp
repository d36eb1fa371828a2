/*
 * Copies libuv's own name and message for a code into strings.
 */
#include "base/uv/error.h"

#include <uv.h>

namespace qel::base::uv {

std::string ErrorName(int code) {
    return uv_err_name(code);
}

std::string ErrorText(int code) {
    return uv_strerror(code);
}

}  // namespace qel::base::uv
