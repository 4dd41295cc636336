// The reading aids beside the catalog and the page view: the keeper that reopens a book where it
// was left (app/reading_place_keeper.h) and the find bar above the catalog tree
// (store/views/find_bar.h) with its keys (Ctrl+F, F3, Shift+F3) and its marks in the text view.
// Each is switched by its setting in the group "Reading".
#pragma once

class QWidget;

namespace folivo {

class CCatalogView;
class CFolivoView;
class CMainFrame;

// Adds the aids to `catalog` and `pageView` (both owned by `frame`) and returns the widget that
// takes the catalog's place in the pane bar: the catalog under its find bar, or the catalog itself
// when finding is switched off.
QWidget* addReadingAids(CMainFrame& frame, CCatalogView* catalog, CFolivoView* pageView);

}  // namespace folivo
