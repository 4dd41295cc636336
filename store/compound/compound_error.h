// The error out-parameter every call of the compound file code fills (when it is given).
#pragma once

#include <string>

namespace folivo::cfb {

inline void setError(std::string* error, const std::string& text)
{
    if (error) *error = text;
}

}  // namespace folivo::cfb
