#include "supervisor/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>
#include <vector>

namespace qel::supervisor {

namespace {

constexpr const char* kPrefix = "$pbkdf2-sha256$";
// Stored hashes with more work than this are refused rather than run on the loop thread.
constexpr uint32_t kMaxIterations = 10000000;

using Bytes = std::vector<unsigned char>;

std::string _Base64(const Bytes& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return text;
}

// Decodes padded base64 of exactly `expectedSize` bytes.
std::optional<Bytes> _FromBase64(const std::string& text, size_t expectedSize) {
    if (text.empty() || text.size() % 4 != 0 || text.size() != 4 * ((expectedSize + 2) / 3)) {
        return std::nullopt;
    }
    Bytes bytes(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++padding;
    }
    if (static_cast<size_t>(length) - padding != expectedSize) {
        return std::nullopt;
    }
    bytes.resize(expectedSize);
    return bytes;
}

std::optional<Bytes> _Derive(const std::string& password, const Bytes& salt, uint32_t iterations) {
    Bytes hash(PasswordHash::kHashSize);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(hash.size()), hash.data()) != 1) {
        return std::nullopt;
    }
    return hash;
}

struct Parsed {
    uint32_t iterations = 0;
    Bytes salt;
    Bytes hash;
};

std::optional<Parsed> _Parse(const std::string& stored) {
    const std::string prefix(kPrefix);
    if (stored.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const size_t first = prefix.size();
    const size_t second = stored.find('$', first);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    const size_t third = stored.find('$', second + 1);
    if (third == std::string::npos) {
        return std::nullopt;
    }
    const std::string count = stored.substr(first, second - first);
    if (count.empty() || count.size() > 8 || count.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    Parsed parsed;
    parsed.iterations = static_cast<uint32_t>(std::stoul(count));
    if (parsed.iterations == 0 || parsed.iterations > kMaxIterations) {
        return std::nullopt;
    }
    auto salt = _FromBase64(stored.substr(second + 1, third - second - 1), PasswordHash::kSaltSize);
    auto hash = _FromBase64(stored.substr(third + 1), PasswordHash::kHashSize);
    if (!salt || !hash) {
        return std::nullopt;
    }
    parsed.salt = std::move(*salt);
    parsed.hash = std::move(*hash);
    return parsed;
}

bool _Equal(const void* left, size_t leftSize, const void* right, size_t rightSize) {
    return leftSize == rightSize && CRYPTO_memcmp(left, right, leftSize) == 0;
}

}  // namespace

std::string PasswordHash::Create(const std::string& password, uint32_t iterations) {
    if (iterations == 0 || iterations > kMaxIterations) {
        return {};
    }
    Bytes salt(kSaltSize);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return {};
    }
    const std::optional<Bytes> hash = _Derive(password, salt, iterations);
    if (!hash) {
        return {};
    }
    return kPrefix + std::to_string(iterations) + "$" + _Base64(salt) + "$" + _Base64(*hash);
}

bool PasswordHash::IsHash(const std::string& stored) {
    return _Parse(stored).has_value();
}

bool PasswordHash::Matches(const std::string& password, const std::string& stored) {
    if (stored.empty()) {
        return password.empty();
    }
    const std::optional<Parsed> parsed = _Parse(stored);
    if (!parsed) {
        return _Equal(password.data(), password.size(), stored.data(), stored.size());
    }
    const std::optional<Bytes> hash = _Derive(password, parsed->salt, parsed->iterations);
    return hash && _Equal(hash->data(), hash->size(), parsed->hash.data(), parsed->hash.size());
}

}  // namespace qel::supervisor
