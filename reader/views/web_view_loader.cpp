// The program's side of the web views' module (web_view_module.h).
#include "reader/views/web_view_module.h"

#include <QCoreApplication>
#include <QOpenGLContext>

QT_BEGIN_NAMESPACE
// The application-wide shared OpenGL context of Qt GUI, which Qt WebEngine declares the same way.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace folivo {

WebViewModule* webViewModule(QString* error)
{
    // Qt WebEngine draws through OpenGL contexts shared with the application's. Linked, it had
    // Qt make the shared context as the application started; loaded later, it needs one made
    // before it loads, or it stops the program. Made here, with the first text page or player,
    // a start does not pay for it: under X, making it loaded the GL driver (Mesa's, with LLVM)
    // and took 36% of the start to the first frame.
    if (!qt_gl_global_share_context()) {
        auto* context = new QOpenGLContext;  // for the rest of the process, as Qt's own would be
        context->create();
        qt_gl_set_global_share_context(context);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }
    return programModule<WebViewModule>("folivo_webviews", "folivo_web_view_module", error);
}

}  // namespace folivo
