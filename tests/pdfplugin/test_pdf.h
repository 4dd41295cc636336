// PDF files made by the tests: pages of text lines in a CJK font, written with Qt's PDF writer.
#pragma once

#include <QPointF>
#include <QString>
#include <QStringList>
#include <vector>

namespace folivo::testing {

struct TextLine {
    QPointF at;  // baseline start, in points from the page's top-left corner
    QString text;
    double size = 14;  // points
};

// Writes an A5 portrait PDF (419.5 x 595.3 pt) with one list of lines per page; true on success.
bool writeTextPdf(const QString& path, const std::vector<std::vector<TextLine>>& pages);

// Makes sure a QApplication exists (offscreen under ctest) for widgets, fonts and painting.
void ensureApplication();

}  // namespace folivo::testing
