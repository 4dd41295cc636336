/*
 * Maps names to windows through weak pointers under one mutex, so being registered doesn't keep a
 * window alive, and an entry can outlast its window.
 */
#include "window_registry.h"

#include <map>
#include <mutex>

namespace folivo {
namespace {

std::mutex registryMutex;
std::map<std::string, std::weak_ptr<Window>>& entries()
{
    static std::map<std::string, std::weak_ptr<Window>> map;
    return map;
}

}  // namespace

bool WindowRegistry::add(const std::string& name, const WindowHandle& window)
{
    std::lock_guard lock(registryMutex);
    auto& slot = entries()[name];
    // An expired or dead holder loses the name to the newcomer; adding the live holder again
    // returns true, another window false.
    if (auto current = slot.lock(); current && current->isAlive()) return current == window;
    slot = window;
    return true;
}

WindowHandle WindowRegistry::find(const std::string& name)
{
    std::lock_guard lock(registryMutex);
    auto it = entries().find(name);
    if (it == entries().end()) return nullptr;
    auto window = it->second.lock();
    return window && window->isAlive() ? window : nullptr;
}

void WindowRegistry::remove(const std::string& name, const WindowHandle& window)
{
    std::lock_guard lock(registryMutex);
    auto it = entries().find(name);
    // The comparison keeps a window that add() refused from evicting the name's real holder.
    if (it != entries().end() && it->second.lock() == window) entries().erase(it);
}

}  // namespace folivo
