#include "secret_box.h"

#include "user_dirs.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace folivo {
namespace {

constexpr const char* kPrefix = "enc1:";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

bool readAll(int fd, unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Loads the user's key, making it on first use. O_EXCL keeps two starting processes from
// writing different keys: the loser reads the winner's.
Key loadKey()
{
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    const std::string path = configDir() + "/secret.key";
    Key key{};
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        randombytes_buf(key.data(), key.size());
        const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
        ::close(fd);
        if (ok) return key;
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write the key file");
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            const bool ok = readAll(fd, key.data(), key.size());
            ::close(fd);
            if (ok) return key;
        }
        usleep(10000);  // the other process is still writing it
    }
    throw std::runtime_error("cannot read the key file");
}

const Key& userKey()
{
    static std::once_flag once;
    static Key key;
    std::call_once(once, [] { key = loadKey(); });
    return key;
}

std::string toBase64(const std::vector<unsigned char>& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(const std::string& text)
{
    std::vector<unsigned char> out(text.size());
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace

bool isProtectedSecret(const std::string& stored)
{
    return stored.rfind(kPrefix, 0) == 0;
}

std::string protectSecret(const std::string& plain)
{
    const Key& key = userKey();
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key.data());
    return kPrefix + toBase64(box);
}

std::optional<std::string> unprotectSecret(const std::string& stored)
{
    if (!isProtectedSecret(stored)) return stored;
    auto box = fromBase64(stored.substr(std::char_traits<char>::length(kPrefix)));
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    const size_t cipherLen = box->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(cipherLen - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   box->data() + crypto_secretbox_NONCEBYTES, cipherLen, box->data(),
                                   userKey().data()) != 0)
        return std::nullopt;
    return plain;
}

}  // namespace folivo
