#include "store/catalog_text.h"

#include "app/core/gbk.h"

#include <QFile>

#include <cerrno>
#include <iconv.h>

namespace folivo {

// One conversion descriptor is kept per thread: a catalog of many thousand titles would
// otherwise spend most of its build time opening descriptors.
QString fromGbk(std::string_view gbk)
{
    bool ascii = true;
    for (unsigned char c : gbk)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return QString::fromLatin1(gbk.data(), static_cast<qsizetype>(gbk.size()));
    struct Descriptor {
        iconv_t cd = iconv_open("UTF-8", "GBK");
        ~Descriptor()
        {
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        }
    };
    thread_local Descriptor d;
    if (d.cd == reinterpret_cast<iconv_t>(-1)) return QString::fromStdString(gbkToUtf8(gbk));
    std::string out(gbk.size() * 2 + 4, '\0');
    char* src = const_cast<char*>(gbk.data());
    size_t srcLeft = gbk.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    iconv(d.cd, nullptr, nullptr, nullptr, nullptr);
    while (srcLeft > 0) {
        if (iconv(d.cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;  // cannot happen: UTF-8 needs at most 1.5 bytes per GBK byte
        // A byte that is not GBK becomes '?', as everywhere else in the program.
        if (dstLeft == 0) break;
        *dst++ = '?';
        --dstLeft;
        ++src;
        --srcLeft;
        iconv(d.cd, nullptr, nullptr, nullptr, nullptr);
    }
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(dst - out.data()));
}

QString pathText(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

}  // namespace folivo
