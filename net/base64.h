// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the proxy credential.
#pragma once

#include <string>
#include <string_view>

namespace folivo::net {

class Base64Encoder {
public:
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static std::string encode(std::string_view bytes);
};

}  // namespace folivo::net
