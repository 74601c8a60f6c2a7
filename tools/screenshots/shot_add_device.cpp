// The add-device dialog as it opens and as a nurse has filled it in.
#include "shot_registry.h"

#include "core/api_client.h"
#include "ui/add_device/add_device_dialog.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTextEdit>

namespace {

// The client is never called in a shot; the dialog owns it so it lives as long.
AddDeviceDialog *make_dialog(ShotContext &context)
{
    auto *client = new APIClient(QStringLiteral("http://127.0.0.1:9"), 2);
    auto *dialog = new AddDeviceDialog(*client, context.settings, &context.theme_manager);
    client->setParent(dialog);
    return dialog;
}

} // namespace

REGISTER_SHOT(add_device_dialog, [](ShotContext &context) -> QWidget * { return make_dialog(context); })

REGISTER_SHOT(add_device_dialog_filled, [](ShotContext &context) -> QWidget * {
    AddDeviceDialog *dialog = make_dialog(context);
    dialog->findChild<QLineEdit *>(QStringLiteral("mac_edit"))->setText(QStringLiteral("A4:C1:38:5B:20:7E"));
    dialog->findChild<QLineEdit *>(QStringLiteral("room_edit"))->setText(QStringLiteral("1001"));
    dialog->findChild<QLineEdit *>(QStringLiteral("baby_name_edit"))->setText(QStringLiteral("陈安安"));
    auto *month = dialog->findChild<QComboBox *>(QStringLiteral("month_combo"));
    month->setCurrentIndex(month->findData(2));
    dialog->findChild<QRadioButton *>(QStringLiteral("special_care_yes"))->setChecked(true);
    dialog->findChild<QTextEdit *>(QStringLiteral("remarksTextEdit"))
        ->setPlainText(QStringLiteral("早产儿，夜间注意体温"));
    return dialog;
})
