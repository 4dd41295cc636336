// Protects stored passwords: values are encrypted with a random per-user key kept in a
// mode-0600 file in the config folder. A protected value reads "enc1:" followed by base64 of
// nonce and ciphertext; anything else is taken as a plain value from an older or hand-edited
// store.
#pragma once

#include <optional>
#include <string>

namespace folivo {

std::string protectSecret(const std::string& plain);
// The plain text of a stored value; a value without our prefix is returned unchanged, and a
// protected value that fails to open (other key, damaged) gives nullopt.
std::optional<std::string> unprotectSecret(const std::string& stored);
bool isProtectedSecret(const std::string& stored);

}  // namespace folivo
