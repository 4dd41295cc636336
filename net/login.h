// The login request to the server's login program, through libcurl (the system proxy
// environment applies, not the program's proxy settings). It reads at most the 4-byte status
// of the reply and takes the session identifier from the reply's "USERID" cookie.
//
// Blocking; call from the thread that may wait (the login dialog runs it on the interface
// thread, as the dialog is modal and its controls are disabled meanwhile).
#pragma once

#include "app/core/app_settings.h"

#include <string>
#include <string_view>

namespace folivo::net {

enum class LoginStatus {
    Ok,              // accepted; userId holds the session identifier
    NoConnection,    // fewer than 4 reply bytes: "无法连接服务器!"
    BadCredentials,  // status not 0: "错误的用户名或口令!"
    NoUserInfo,      // no "USERID" cookie: "无法获取用户信息!"
};

struct LoginResult {
    LoginStatus status = LoginStatus::NoConnection;
    std::string userId;
};

// The message for a failed status (GBK), empty for Ok.
std::string loginMessage(LoginStatus status);

// GET `loginAddress` + the encoded user, password and database (see loginRequestUrl).
LoginResult requestLogin(const std::string& loginAddress, const std::string& user, const std::string& password,
                         const std::string& database);

// The "USERID" value in a cookie text such as "A=1; USERID=xyz; B=2": split at blanks, a final
// ";" of a value dropped, the name compared without regard to case, the first match wins.
std::string userIdFromCookies(std::string_view cookies);

// The profile writes after a successful login: "USER", "PASS" only when "RECOLLECT" is 1
// (stored protected), "AUTOLOGIN" and "RECOLLECT".
void storeLoginSettings(const AppSettings& settings);

// Where the password was last accepted. The login dialog submits by itself ("AUTOLOGIN") only
// to that server: a link or a book can name any server, and the password must not go to one
// the user never gave it to.
//
// rememberPasswordServer records, after a successful login, the server (serverOrigin) together
// with a digest of the password that it accepted: for the rest of the run, and, when the
// password is remembered ("RECOLLECT" 1), in the profile key "PASS_SERVER", protected as the
// password is. A password changed anywhere (this dialog, the settings dialog, by hand) no longer
// matches the digest, so it is tied to no server until a server accepts it.
void rememberPasswordServer(const AppSettings& settings, const std::string& origin);
bool passwordAcceptedAt(const std::string& password, const std::string& origin);
// Forgets the run's record (the profile's stays); for tests that start a fresh run.
void forgetPasswordServerOfRun();

}  // namespace folivo::net
