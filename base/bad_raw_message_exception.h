// Thrown by a parser given a raw message that is too short or otherwise malformed for its class.
#pragma once

#include <exception>

namespace qel::base {

class BadRawMessageException : public std::exception {};

}  // namespace qel::base
