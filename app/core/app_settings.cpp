/*
 * Keeps one settings copy behind a mutex and hands out whole copies, from which the library paths
 * are built.
 */
#include "app_settings.h"

#include <mutex>

namespace folivo {
namespace {
std::mutex settingsMutex;
AppSettings current;
}  // namespace

AppSettings appSettings()
{
    std::lock_guard lock(settingsMutex);
    return current;
}

void setAppSettings(const AppSettings& settings)
{
    std::lock_guard lock(settingsMutex);
    current = settings;
}

std::string libraryRoot()
{
    // "/books//" becomes "/books"; a lone "/" stays, since the loop leaves one character.
    std::string path = appSettings().PATH;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string libraryLocalDir()
{
    return libraryRoot() + "/LOCAL";
}

std::string libraryDeleteDir()
{
    return libraryRoot() + "/DELETE";
}

}  // namespace folivo
