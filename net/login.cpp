#include "net/login.h"

#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/library_symbol.h"
#include "app/core/secret_box.h"
#include "app/core/settings_store.h"
#include "net/debug_trace.h"
#include "net/protocol.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sodium.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace folivo::net {
namespace {

// The login blocks the interface thread: a server that never answers must not freeze it.
constexpr long kLoginTimeoutSeconds = 30;

// libcurl is loaded with the first login, not linked: mapped and relocated at start-up with
// the libraries behind it (TLS, Kerberos, LDAP, SSH, IDN) it cost every start about 5 ms, for
// a login many sessions never make. Only its header's types and constants are used here.
struct CurlApi {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    bool ready = false;
};

// Loaded and initialised once (curl_global_init is not thread-safe: the first login does it);
// not ready when libcurl is missing or does not start.
const CurlApi& curlApi()
{
    static const CurlApi api = [] {
        CurlApi a;
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            DebugTrace("LOGIN: no libcurl: %s", dlerror());
            return a;
        }
        const auto bind = [library](auto& function, const char* name) {
            return bindLibrarySymbol(library, function, name);
        };
        decltype(&curl_global_init) globalInit = nullptr;
        a.ready = bind(globalInit, "curl_global_init") && bind(a.easy_init, "curl_easy_init") &&
                  bind(a.easy_setopt, "curl_easy_setopt") && bind(a.easy_perform, "curl_easy_perform") &&
                  bind(a.easy_getinfo, "curl_easy_getinfo") && bind(a.easy_cleanup, "curl_easy_cleanup") &&
                  bind(a.slist_append, "curl_slist_append") && bind(a.slist_free_all, "curl_slist_free_all") &&
                  globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!a.ready) DebugTrace("LOGIN: libcurl does not start");
        return a;
    }();
    return api;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curlApi().easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};

size_t keepStatus(char* data, size_t, size_t n, void* user)
{
    auto* status = static_cast<std::string*>(user);
    const size_t want = 4 - status->size();
    status->append(data, std::min(want, n));
    // Nothing past the status is wanted: ending the transfer here is the 4-byte read.
    return status->size() >= 4 ? 0 : n;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

constexpr const char* kPasswordServerKey = "PASS_SERVER";

// "origin\n" + the hex digest of the password: the form of the record in memory and, sealed, in
// the profile.
std::string passwordServerRecord(const std::string& password, const std::string& origin)
{
    static const bool ready = sodium_init() >= 0;
    if (!ready) return {};
    unsigned char digest[crypto_generichash_BYTES];
    static const char kContext[] = "Folivo password server";
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       reinterpret_cast<const unsigned char*>(kContext), sizeof kContext - 1);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return origin + '\n' + hex;
}

std::mutex runRecordMutex;
std::optional<std::string> runRecord;  // the last acceptance of this run

}  // namespace

void rememberPasswordServer(const AppSettings& settings, const std::string& origin)
{
    const std::string record = origin.empty() ? std::string() : passwordServerRecord(settings.PASS, origin);
    if (record.empty()) return;
    {
        std::lock_guard lock(runRecordMutex);
        runRecord = record;
    }
    if (settings.RECOLLECT != 1) return;  // a password not remembered leaves no trace in the profile
    // Without its key file the record cannot be sealed: it is not stored, never in clear.
    if (const auto sealed = protectSecret(record))
        SettingsStore::writeString(kPasswordServerKey, *sealed);
    else
        DebugTrace("PASS_SERVER not stored: no usable key file");
}

bool passwordAcceptedAt(const std::string& password, const std::string& origin)
{
    const std::string wanted = origin.empty() ? std::string() : passwordServerRecord(password, origin);
    if (wanted.empty()) return false;
    const std::string digest = wanted.substr(origin.size());  // "\n" + hex
    const auto samePassword = [&](const std::string& record) {
        return record.size() >= digest.size() &&
               record.compare(record.size() - digest.size(), digest.size(), digest) == 0;
    };
    {
        std::lock_guard lock(runRecordMutex);
        // This run's acceptance of the same password is the latest one.
        if (runRecord && samePassword(*runRecord)) return *runRecord == wanted;
    }
    const std::string stored = SettingsStore::readString(kPasswordServerKey);
    if (stored.empty()) return false;
    const std::optional<std::string> record = unprotectSecret(stored);
    return record && *record == wanted;
}

void forgetPasswordServerOfRun()
{
    std::lock_guard lock(runRecordMutex);
    runRecord.reset();
}

std::string loginMessage(LoginStatus status)
{
    switch (status) {
    case LoginStatus::NoConnection: return utf8ToGbk("无法连接服务器!");
    case LoginStatus::BadCredentials: return utf8ToGbk("错误的用户名或口令!");
    case LoginStatus::NoUserInfo: return utf8ToGbk("无法获取用户信息!");
    case LoginStatus::Ok: break;
    }
    return {};
}

std::string userIdFromCookies(std::string_view cookies)
{
    size_t pos = 0;
    while (pos < cookies.size()) {
        size_t end = cookies.find(' ', pos);
        if (end == std::string_view::npos) end = cookies.size();
        std::string_view piece = cookies.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view value = piece.substr(eq + 1);
        if (!value.empty() && value.back() == ';') value.remove_suffix(1);
        if (equalsNoCase(piece.substr(0, eq), "USERID")) return std::string(value);
    }
    return {};
}

LoginResult requestLogin(const std::string& loginAddress, const std::string& user, const std::string& password,
                         const std::string& database)
{
    const CurlApi& api = curlApi();
    LoginResult result;
    if (!api.ready) return result;
    std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init());
    if (!curl) return result;
    const std::string url = loginRequestUrl(loginAddress, user, password, database);
    // The password goes only to a server that the reading of the session's server finds; in
    // such an address libcurl finds the same host.
    if (hasControlByte(url) || !serverHost(url)) return result;
    std::string status;
    std::unique_ptr<curl_slist, SlistDeleter> headers(api.slist_append(nullptr, "Pragma: no-cache"));
    headers.reset(api.slist_append(headers.release(), "Cache-Control: no-cache"));
    CURL* c = curl.get();
    api.easy_setopt(c, CURLOPT_URL, url.c_str());
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    api.easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory only
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, keepStatus);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &status);
    api.easy_setopt(c, CURLOPT_TIMEOUT, kLoginTimeoutSeconds);
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_USERAGENT, "Folivo/3.0");
    api.easy_perform(c);  // ends with a write error once 4 bytes are in: expected

    if (status.size() < 4) return result;
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(status[i])); };
    if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != 0) {
        result.status = LoginStatus::BadCredentials;
        return result;
    }
    // The cookies kept for the address, as "name=value; name=value" (at most 1024 bytes).
    std::string cookies;
    curl_slist* list = nullptr;
    if (api.easy_getinfo(c, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* l = list; l; l = l->next) {
            // domain, flag, path, secure, expiry, name, value: tab-separated
            std::string_view line(l->data);
            size_t field = 0, at = 0;
            for (; field < 5 && at != std::string_view::npos; ++field) {
                at = line.find('\t', at);
                if (at != std::string_view::npos) ++at;
            }
            if (at == std::string_view::npos) continue;
            const size_t tab = line.find('\t', at);
            if (tab == std::string_view::npos) continue;
            if (!cookies.empty()) cookies += "; ";
            cookies.append(line.substr(at, tab - at));
            cookies += '=';
            cookies.append(line.substr(tab + 1));
        }
        api.slist_free_all(list);
    }
    if (cookies.size() > 1023) cookies.resize(1023);
    result.userId = userIdFromCookies(cookies);
    // A session value that could break a request line is no session value.
    if (hasControlByte(result.userId)) result.userId.clear();
    result.status = result.userId.empty() ? LoginStatus::NoUserInfo : LoginStatus::Ok;
    return result;
}

void storeLoginSettings(const AppSettings& settings)
{
    SettingsStore::writeString("USER", settings.USER);
    if (settings.RECOLLECT == 1) SettingsStore::writeSecret("PASS", settings.PASS);
    SettingsStore::writeInt("AUTOLOGIN", settings.AUTOLOGIN);
    SettingsStore::writeInt("RECOLLECT", settings.RECOLLECT);
}

}  // namespace folivo::net
