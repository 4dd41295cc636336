#include "app/reading_aids.h"

#include "app/main_frame.h"
#include "app/reading_place_keeper.h"
#include "reader/views/folivo_view.h"
#include "store/views/catalog_view.h"

namespace folivo {

QWidget* addReadingAids(CMainFrame& frame, CCatalogView* catalog, CFolivoView* pageView)
{
    // The keeper lives as long as the catalog view.
    new ReadingPlaceKeeper(catalog->book(), *pageView, {}, catalog);
    return catalog;
}

}  // namespace folivo
