// The entry of libfolivo_webviews.so (web_view_module.h).
#include "reader/views/web_view_module.h"

#include "app/views/player_dialog.h"
#include "reader/views/text_page_view.h"

#include <QWebEngineProfile>

namespace folivo {
namespace {

class WebViews final : public WebViewModule {
public:
    QObject* makeTextProfile(QObject* parent) override { return CTextPageView::makeProfile(parent); }

    // `profile` must come from makeTextProfile: the cast is unchecked.
    TextPageBrowser* newTextView(QObject* profile, QWidget* parent) override
    {
        return new CTextPageView(static_cast<QWebEngineProfile*>(profile), parent);
    }

    MediaPlayer* newPlayer(QWidget* frame, const QUrl& link, QSize size) override
    {
        return new PlayerDialog(frame, link, size);
    }
};

}  // namespace
}  // namespace folivo

// C linkage keeps the name unmangled, so the loader can find it by its string.
extern "C" __attribute__((visibility("default"))) void* folivo_web_view_module()
{
    static folivo::WebViews module;
    // Converted to the interface before becoming void*, so that the pointer can be cast back to
    // WebViewModule.
    return static_cast<folivo::WebViewModule*>(&module);
}
