// Protects stored passwords: values are encrypted with a random per-user key kept in a
// mode-0600 file in the config folder, read again at every use (so a repaired or removed key
// file counts at once). A protected value reads "enc1:" followed by base64 of
// nonce and ciphertext; anything else is taken as a plain value from an older or hand-edited
// store.
#pragma once

#include <optional>
#include <string>

namespace folivo {

// Why the key cannot be used. A damaged key file is left as it is (it may still open values
// stored earlier once it is repaired); the user removes it to start with a new key.
enum class SecretKeyProblem {
    None,
    Damaged,    // the key file exists but does not hold a key
    Unwritable  // there is no key file and none can be made
};

// The sealed value, or nullopt when the key cannot be used (`problem` then tells why): the
// caller stores nothing then, never the plain text.
std::optional<std::string> protectSecret(const std::string& plain, SecretKeyProblem* problem = nullptr);
// The plain text of a stored value; a value without our prefix is returned unchanged, and a
// protected value that fails to open (other key, damaged value, key unusable) gives nullopt.
std::optional<std::string> unprotectSecret(const std::string& stored, SecretKeyProblem* problem = nullptr);
bool isProtectedSecret(const std::string& stored);
// Where the key is kept.
std::string secretKeyPath();

}  // namespace folivo
