// The alarm action dialog and the to-do dialog, as a nurse sees them.
#include "shot_registry.h"

#include "ui/dialogs/alarm_action_dialog.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/theme/theme_manager.h"
#include "utils/clock.h"
#include "utils/json.h"

#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace {

// The dialog as it opens on a screen of the given size: sized for that
// screen and drawn centred on a backdrop of the screen's size, so the shot
// shows whether its buttons stay on the screen.
QWidget *dialog_on_screen(ShotContext &context, const QSize &screen, const QString &message, const char *value)
{
    auto *backdrop = new QWidget();
    backdrop->setFixedSize(screen);
    // In the sheet: the theme's application sheet would win over a palette.
    backdrop->setObjectName(QStringLiteral("screen_backdrop"));
    backdrop->setAttribute(Qt::WA_StyledBackground);
    backdrop->setStyleSheet(QStringLiteral("QWidget#screen_backdrop { background: %1; }")
                                .arg(context.theme == QLatin1String("dark") ? QStringLiteral("#05070A")
                                                                            : QStringLiteral("#7A8494")));
    auto *dialog = new AlarmActionDialog(
        message, message + QStringLiteral("  ") + QString::fromUtf8(value), {}, {}, nullptr,
        QStringLiteral("房间: 205    宝宝: 陈安安    设备MAC: aa:bb:cc:00:00:07"),
        Json{{"room", "205"}, {"baby_name", "陈安安"}, {"mac", "aa:bb:cc:00:00:07"}, {"alarm_value", value}},
        context.theme_manager.current_theme());
    dialog->setParent(backdrop, Qt::Widget);
    dialog->fit_to_screen(screen, QRect(QPoint(0, 0), screen));
    dialog->move((screen.width() - dialog->width()) / 2, (screen.height() - dialog->height()) / 2);
    return backdrop;
}

} // namespace

REGISTER_SHOT(alarm_action_dialog, [](ShotContext &context) -> QWidget * {
    return new AlarmActionDialog(
        QStringLiteral("高温警告"), QStringLiteral("高温警告  38.7°C"), {}, {}, nullptr,
        QStringLiteral("房间: 205    宝宝: 陈安安    设备MAC: aa:bb:cc:00:00:07"),
        Json{{"room", "205"}, {"baby_name", "陈安安"}, {"mac", "aa:bb:cc:00:00:07"}, {"alarm_value", "38.7°C"}},
        context.theme_manager.current_theme());
})

REGISTER_SHOT(alarm_action_dialog_1280x800, [](ShotContext &context) -> QWidget * {
    return dialog_on_screen(context, QSize(1280, 800), QStringLiteral("呼吸暂停警告"), "暂停");
})

REGISTER_SHOT(alarm_action_dialog_1920x1080, [](ShotContext &context) -> QWidget * {
    return dialog_on_screen(context, QSize(1920, 1080), QStringLiteral("高温警告"), "38.7°C");
})

REGISTER_SHOT(alarm_action_dialog_2560x1440, [](ShotContext &context) -> QWidget * {
    return dialog_on_screen(context, QSize(2560, 1440), QStringLiteral("姿态警告"), "趴睡");
})

REGISTER_SHOT(todo_dialog, [](ShotContext &context) -> QWidget * {
    const double now = clock_source::now();
    const Json todos = Json::array({
        Json{{"event_id", "3f0c6a1e-0000-4000-8000-000000000003"}, {"timestamp", now - 120}, {"message", "高温警告"},
             {"metric_type", "temp"}, {"metric_value_text", "38.7°C"}},
        Json{{"event_id", "3f0c6a1e-0000-4000-8000-000000000002"}, {"timestamp", now - 1800},
             {"message", "呼吸暂停警告"}, {"metric_type", "wave"}, {"metric_value_text", "暂停"}},
        Json{{"event_id", "3f0c6a1e-0000-4000-8000-000000000001"}, {"timestamp", now - 5400}, {"message", "姿态警告"},
             {"metric_type", "posture"}, {"metric_value_text", "趴睡"}},
    });
    auto *dialog = new TodoDialog(QStringLiteral("205"), QStringLiteral("陈安安"), todos, {}, nullptr, 600,
                                  &context.settings);
    // One item already handled, to show both button states.
    if (const QList<TodoItemCard *> cards = dialog->item_cards(); cards.size() > 1)
        cards[1]->findChild<QPushButton *>(QStringLiteral("todo_resolve_button"))->click();
    return dialog;
})
