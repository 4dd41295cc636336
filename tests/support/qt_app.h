// One QApplication for a whole test program, made on first use.
#pragma once

#include <QApplication>

namespace folivo::test {

inline QApplication& ensureApp()
{
    static int argc = 1;
    static char name[] = "folivo-tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) new QApplication(argc, argv);
    return *static_cast<QApplication*>(qApp);
}

}  // namespace folivo::test
