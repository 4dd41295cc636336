/*
 * Seals short texts with libsodium's secretbox and opens them again, using one key file per user.
 * Sealing and opening both go through userKey, which loads the key from disk on each call and
 * creates it only when the file does not exist. The sealed bytes then pass through the base64
 * helpers and carry a text prefix, by which unprotectSecret tells a sealed value from a plain one.
 * No key is held between calls, so a value opens only while the same key file is in place.
 */
#include "secret_box.h"

#include "unique_fd.h"
#include "user_dirs.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace folivo {
namespace {

constexpr const char* kPrefix = "enc1:";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Reads a key file: exactly one key, nothing more.
bool readKey(int fd, Key& key)
{
    size_t got = 0;
    while (got < key.size()) {
        const ssize_t r = ::read(fd, key.data() + got, key.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    // One more read must report end of file: with a 32-byte key, a 33-byte file is refused.
    unsigned char extra;
    return ::read(fd, &extra, 1) == 0;
}

enum class Open { Ok, Missing, Damaged };

Open openKey(const std::string& path, Key& key)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only an absent file counts as Missing and lets userKey make a new key. A symbolic link
    // (refused by O_NOFOLLOW) or a permission error counts as Damaged, so the existing entry is
    // left alone.
    if (!fd) return errno == ENOENT ? Open::Missing : Open::Damaged;
    return readKey(fd.get(), key) ? Open::Ok : Open::Damaged;
}

// Makes a new key: written whole under a temporary name, then linked into place. link() does
// not replace an existing file, so of two processes starting together one key wins and the
// other process reads it; nobody ever reads a key file that is half written.
Open makeKey(const std::string& path, Key& key)
{
    std::string temp = path + "-XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));  // mode 0600
    if (!fd) return Open::Missing;
    randombytes_buf(key.data(), key.size());
    const bool written =
        ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd.get()) == 0;
    const bool closed = fd.close();
    const bool linked = written && closed && ::link(temp.c_str(), path.c_str()) == 0;
    // Taken before unlink(), which may change errno. After a lost race openKey overwrites the key
    // generated here with the winner's.
    const bool lost = !linked && errno == EEXIST;
    ::unlink(temp.c_str());
    if (linked) return Open::Ok;
    return lost ? openKey(path, key) : Open::Missing;
}

// The user's key, made on first use; nullopt with the reason when it cannot be had.
std::optional<Key> userKey(SecretKeyProblem* problem)
{
    static const bool started = sodium_init() >= 0;
    Key key{};
    Open state = started ? openKey(secretKeyPath(), key) : Open::Missing;
    if (started && state == Open::Missing) state = makeKey(secretKeyPath(), key);
    if (problem) {
        *problem = state == Open::Ok        ? SecretKeyProblem::None
                   : state == Open::Damaged ? SecretKeyProblem::Damaged
                                            : SecretKeyProblem::Unwritable;
    }
    if (state != Open::Ok) return std::nullopt;
    return key;
}

std::string toBase64(const std::vector<unsigned char>& bytes)
{
    // The encoded length includes the terminating NUL, which the resize below drops.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(const std::string& text)
{
    // Base64 decodes to fewer bytes than it has characters, so the text's length is always room
    // enough.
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

std::string secretKeyPath()
{
    return configDir() + "/secret.key";
}

std::optional<std::string> protectSecret(const std::string& plain, SecretKeyProblem* problem)
{
    const std::optional<Key> key = userKey(problem);
    if (!key) return std::nullopt;
    // Layout: nonce (24 bytes), authentication tag (16), ciphertext as long as the text. A 5-byte
    // password gives 45 bytes, hence 60 base64 characters after the prefix.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key->data());
    return kPrefix + toBase64(box);
}

std::optional<std::string> unprotectSecret(const std::string& stored, SecretKeyProblem* problem)
{
    // Stays None when the value itself is at fault (bad base64, too short, failed authentication),
    // so a caller can tell that from a key file problem.
    if (problem) *problem = SecretKeyProblem::None;
    if (!isProtectedSecret(stored)) return stored;
    auto box = fromBase64(stored.substr(std::char_traits<char>::length(kPrefix)));
    // The size check also keeps the unsigned subtractions below from wrapping around. Exactly 40
    // bytes is valid: a sealed empty text.
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    const std::optional<Key> key = userKey(problem);
    if (!key) return std::nullopt;
    const size_t cipherLen = box->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(cipherLen - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   box->data() + crypto_secretbox_NONCEBYTES, cipherLen, box->data(), key->data()) != 0)
        return std::nullopt;
    return plain;
}

}  // namespace folivo
