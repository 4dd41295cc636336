// Texts of an open book for the interface: GBK fields decoded to QString. Shared by the open
// book (status and root label) and the catalog view (entry titles).
#pragma once

#include <QString>

#include <cstring>
#include <string>
#include <string_view>

namespace folivo {

// Decodes GBK text as gbkToUtf8 does (a byte that is not GBK becomes '?'), without any
// conversion for plain ASCII.
QString fromGbk(std::string_view gbk);

// A fixed-width text field of a book record, up to its NUL.
inline std::string fixedField(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// A path's bytes for the interface (file names are UTF-8 here).
QString pathText(const std::string& path);

}  // namespace folivo
