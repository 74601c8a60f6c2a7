// The settings dialog, one shot per tab, plus the connection tab unlocked
// and locked out.
#include "shot_registry.h"

#include "core/settings.h"
#include "deployment.h"
#include "ui/settings/settings_dialog.h"
#include "ui/theme/theme_manager.h"

#include <QLineEdit>
#include <QTabWidget>

namespace {

// Builds the dialog already turned to the tab with the given zero-based index. The user info goes
// into the settings first, so it is in place for whatever the dialog reads while it is
// constructed. The tab widget is found by object name, so renaming it in the dialog breaks each
// shot here.
SettingsDialog *on_tab(ShotContext &context, int tab)
{
    context.settings.set_user_info(Json{{"type", "branch"}, {"center_name", "诺维中心"}, {"branch_name", "一店"}});
    auto *dialog = new SettingsDialog(context.settings, &context.theme_manager);
    dialog->findChild<QTabWidget *>(QStringLiteral("settings_tabs"))->setCurrentIndex(tab);
    return dialog;
}

} // namespace

// The number is the tab's position in the dialog, so adding or moving a tab there means
// renumbering these shots.
REGISTER_SHOT(settings_general, [](ShotContext &c) -> QWidget * { return on_tab(c, 0); })
REGISTER_SHOT(settings_layout, [](ShotContext &c) -> QWidget * { return on_tab(c, 1); })
REGISTER_SHOT(settings_sound, [](ShotContext &c) -> QWidget * { return on_tab(c, 2); })
REGISTER_SHOT(settings_data, [](ShotContext &c) -> QWidget * { return on_tab(c, 3); })
REGISTER_SHOT(settings_connection, [](ShotContext &c) -> QWidget * { return on_tab(c, 4); })
REGISTER_SHOT(settings_alarm_delays, [](ShotContext &c) -> QWidget * { return on_tab(c, 5); })
REGISTER_SHOT(settings_version, [](ShotContext &c) -> QWidget * { return on_tab(c, 6); })
REGISTER_SHOT(settings_about, [](ShotContext &c) -> QWidget * { return on_tab(c, 7); })

REGISTER_SHOT(settings_connection_unlocked, [](ShotContext &c) -> QWidget * {
    SettingsDialog *dialog = on_tab(c, 4);
    dialog->findChild<QLineEdit *>(QStringLiteral("connection_password_edit"))
        ->setText(QString::fromUtf8(deployment::DEFAULT_CONNECTION_PASSWORD));
    // Called directly in place of a key press or click, so the field has to be filled before this
    // point.
    dialog->verify_connection_password();
    return dialog;
})

REGISTER_SHOT(settings_connection_locked, [](ShotContext &c) -> QWidget * {
    // The end of the lock is 425 seconds ahead, 7 min 5 s: a shot begun at 10:00:00 is locked
    // until 10:07:05. It must be stored before the dialog is built.
    c.settings.set("connection_password_lockout_until",
                   ConnectionLock::format_instant(QDateTime::currentDateTime().addSecs(425)).toStdString());
    SettingsDialog *dialog = on_tab(c, 4);
    // The store is the shot's own; the lock would otherwise outlive the run.
    c.settings.set("connection_password_lockout_until", "");
    return dialog;
})
