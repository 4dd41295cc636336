#include "app_state.h"

#include <mutex>

namespace folivo {
namespace {
std::mutex sessionMutex;
std::string sessionValue;
}  // namespace

std::string sessionUserId()
{
    std::lock_guard lock(sessionMutex);
    return sessionValue;
}

void setSessionUserId(std::string id)
{
    std::lock_guard lock(sessionMutex);
    sessionValue = std::move(id);
}

}  // namespace folivo
