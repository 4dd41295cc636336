#include "store/catalog_text.h"

#include "app/core/gbk.h"

#include <QFile>

namespace folivo {

QString fromGbk(std::string_view gbk)
{
    // Most titles of a catalog are plain ASCII: they need no conversion at all.
    for (unsigned char c : gbk)
        if (c >= 0x80) return QString::fromStdString(gbkToUtf8(gbk));
    return QString::fromLatin1(gbk.data(), static_cast<qsizetype>(gbk.size()));
}

QString pathText(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

}  // namespace folivo
