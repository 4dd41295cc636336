#include "gbk.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace folivo {
namespace {

// One conversion descriptor per call: iconv_t keeps state and is not safe to share between
// threads, and opening one costs little next to the texts we convert.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from))
    {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    }
    ~Iconv() { iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    std::string convert(std::string_view in)
    {
        std::string out;
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t used = 0;
        while (srcLeft > 0) {
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            const size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (r != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
            } else {  // EILSEQ or EINVAL: replace one byte and go on
                if (out.size() - used < 1) out.resize(out.size() * 2);
                out[used++] = '?';
                ++src;
                --srcLeft;
                iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string gbkToUtf8(std::string_view gbk)
{
    return Iconv("UTF-8", "GBK").convert(gbk);
}

std::string utf8ToGbk(std::string_view utf8)
{
    return Iconv("GBK", "UTF-8").convert(utf8);
}

}  // namespace folivo
