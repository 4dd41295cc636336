// A function of a library opened at run time with dlopen, looked up by name and stored with the
// type its header declares (decltype(&the_function)), so that calls through it are checked as
// if the library were linked.
#pragma once

#include <dlfcn.h>

namespace folivo {

// False (and `function` null) when the library has no such symbol.
template <typename FunctionPointer>
bool bindLibrarySymbol(void* library, FunctionPointer& function, const char* name)
{
    function = reinterpret_cast<FunctionPointer>(dlsym(library, name));
    return function != nullptr;
}

}  // namespace folivo
