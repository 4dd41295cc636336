// The about box: the program's name and version, and the owner's name and organisation
// recorded in the settings ("UserName", "CompanyName").
#pragma once

#include <QDialog>

namespace folivo {

class AboutDialog : public QDialog {
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace folivo
