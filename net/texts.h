// The network subsystem's user-visible texts, as GBK bytes (the program's text everywhere but
// the interface boundary).
#pragma once

#include <string>

namespace folivo::net::text {

const std::string& downloadStopped();     // "用户终止下载!"
const std::string& socketCreateFailed();  // "无法创建通讯!"
const std::string& connectFailed();       // "无法连接服务器"
const std::string& notLoggedIn();         // "用户没有登录"
const std::string& dataError();           // "下载数据错误"
const std::string& functionException();   // "函数异常"
const std::string& noResponse();          // "服务器无响应"
const std::string& pageNotFound();        // "没有找到页面!"
const std::string& statusConnecting();    // "连接服务器"
const std::string& statusHeader();        // "获取数据头"
const std::string& statusData();          // "下载数据"
const std::string& sendTextFailed();      // "函数执行异常--SendText!"
const std::string& noTextContent();       // "无文本显示内容!"
const std::string& xmlReceiveFailed();    // "接收XML文件失败"

}  // namespace folivo::net::text
