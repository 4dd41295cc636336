// Text in files, on the wire and in shared blocks is GBK (code page 936); the interface and the
// file system speak UTF-8. These two functions cross that border. Bytes that do not convert
// become '?', so a damaged text never stops the caller.
#pragma once

#include <string>
#include <string_view>

namespace folivo {

std::string gbkToUtf8(std::string_view gbk);
std::string utf8ToGbk(std::string_view utf8);

}  // namespace folivo
