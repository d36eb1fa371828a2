// The stored form of the administrator password: a salted PBKDF2-HMAC-SHA-256 hash, written as
//
//     $pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>
//
// which holds neither a double quote nor a line break, so it fits a key-value settings file. The
// password itself is never stored. A stored value without this form is taken as a password kept in
// clear by an older version; it still admits that password until the next change replaces it.
#pragma once

#include <cstdint>
#include <string>

namespace qel::supervisor {

class PasswordHash {
public:
    // Enough to make guessing slow while a log-in, which runs on the loop thread, stays short on the
    // unit's processor. Stored with each hash, so it can be raised without breaking stored ones.
    static constexpr uint32_t kIterations = 100000;
    static constexpr size_t kSaltSize = 16;
    static constexpr size_t kHashSize = 32;

    // A new stored form of `password` with a fresh random salt; empty when no random salt could be
    // drawn or the hash failed (the caller then stores nothing).
    static std::string Create(const std::string& password, uint32_t iterations = kIterations);

    // Whether `stored` has the hashed form.
    static bool IsHash(const std::string& stored);

    // Whether `password` is the one `stored` stands for: both empty; or `stored` is a hash of
    // `password`; or `stored` is a clear password equal to `password`. Compares in constant time.
    static bool Matches(const std::string& password, const std::string& stored);
};

}  // namespace qel::supervisor
