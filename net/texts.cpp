/*
 * Holds the messages as UTF-8 literals and hands them out as GBK strings. One macro makes an
 * accessor per message, which converts its text on the first call and afterwards returns a
 * reference to the same string.
 */
#include "net/texts.h"

#include "app/core/gbk.h"

namespace folivo::net::text {

// A static inside the function is set up once even when several threads call first, and its use
// does not depend on the order in which other globals are initialised.
#define FOLIVO_GBK_TEXT(name, utf8)                                                                                    \
    const std::string& name()                                                                                          \
    {                                                                                                                  \
        static const std::string value = utf8ToGbk(utf8);                                                              \
        return value;                                                                                                  \
    }

// These are compared as well as shown: serverErrorText looks for the exact bytes of
// sendTextFailed, so rewording that one would break the match.
FOLIVO_GBK_TEXT(downloadStopped, "用户终止下载!")
FOLIVO_GBK_TEXT(socketCreateFailed, "无法创建通讯!")
FOLIVO_GBK_TEXT(connectFailed, "无法连接服务器")
FOLIVO_GBK_TEXT(notLoggedIn, "用户没有登录")
FOLIVO_GBK_TEXT(dataError, "下载数据错误")
FOLIVO_GBK_TEXT(functionException, "函数异常")
FOLIVO_GBK_TEXT(noResponse, "服务器无响应")
FOLIVO_GBK_TEXT(pageNotFound, "没有找到页面!")
FOLIVO_GBK_TEXT(statusConnecting, "连接服务器")
FOLIVO_GBK_TEXT(statusHeader, "获取数据头")
FOLIVO_GBK_TEXT(statusData, "下载数据")
FOLIVO_GBK_TEXT(sendTextFailed, "函数执行异常--SendText!")
FOLIVO_GBK_TEXT(noTextContent, "无文本显示内容!")
FOLIVO_GBK_TEXT(xmlReceiveFailed, "接收XML文件失败")

#undef FOLIVO_GBK_TEXT

}  // namespace folivo::net::text
