// Program modules: shared libraries of the program's own that it loads the first time it needs
// what they hold, so that a start does not map and relocate what many sessions never use. The
// text page view and the media player need Qt WebEngine (with Chromium, Qt Quick and NSS behind
// it), the PDF page view needs Poppler; mapped at start-up they doubled the time to the window's
// first frame.
//
// A module is "lib<name>.so" in the first module folder that holds it: beside the program (the
// build tree), then the program's library folder under the prefix it was installed to. Its entry
// is an extern "C" function without arguments returning the module's interface object, which
// lives as long as the process: a module, once loaded, is never unloaded.
//
// Any thread: the page decoder's thread loads the picture codecs' module.
#pragma once

#include <QString>
#include <QStringList>

namespace folivo {

// The folders searched, in order.
QStringList programModuleDirs();

// Searches `dirs` instead (empty: the default folders again); for tests.
void setProgramModuleDirs(const QStringList& dirs);

// Loads the module `name` (once; later calls return the same object) and calls its entry
// function `entry`. Null when the module is not found, does not load or lacks its entry; then
// `error` (may be null) receives a message for the user naming the file and the folders searched.
void* loadProgramModule(const char* name, const char* entry, QString* error);

// The same, typed: `Interface` is what the entry returns.
template <class Interface>
Interface* programModule(const char* name, const char* entry, QString* error)
{
    return static_cast<Interface*>(loadProgramModule(name, entry, error));
}

}  // namespace folivo
