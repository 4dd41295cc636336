// The reading aids beside the catalog and the page view: the keeper that reopens a book where it
// was left (app/reading_place_keeper.h). Each is switched by its setting in the group "Reading".
#pragma once

class QWidget;

namespace folivo {

class CCatalogView;
class CFolivoView;
class CMainFrame;

// Adds the aids to `catalog` and `pageView` (both owned by `frame`) and returns the widget that
// takes the catalog's place in the pane bar.
QWidget* addReadingAids(CMainFrame& frame, CCatalogView* catalog, CFolivoView* pageView);

}  // namespace folivo
