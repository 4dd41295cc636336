/*
 * Builds the whole box in its constructor: four labels in a column above one confirm button, which
 * closes the dialog as accepted. The stored texts are read once here, so an open box does not
 * follow later changes.
 */
#include "about_dialog.h"

#include "app/core/gbk.h"
#include "app/core/settings_store.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace folivo {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("关于Folivo"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QStringLiteral("Quorvel电子文献阅读器 Folivo"), this);
    auto* version = new QLabel(QString::asprintf("版本：%d.%d", 3, 0), this);
    version->setObjectName("Version");
    auto fromStore = [this](const char* key, const char* objectName) {
        // The store's text is taken as GBK and QString::fromStdString expects UTF-8, hence the
        // conversion between them; the label's parent is the dialog, which deletes it.
        auto* label = new QLabel(QString::fromStdString(gbkToUtf8(SettingsStore::readString(key))), this);
        label->setObjectName(objectName);
        return label;
    };
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addWidget(fromStore("UserName", "UserName"));
    layout->addWidget(fromStore("CompanyName", "CompanyName"));
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

}  // namespace folivo
