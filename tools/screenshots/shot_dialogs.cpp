// The to-do dialog, as a nurse sees it (alarms are handled in the alarm pane:
// shot_alarm_pane.cpp).
#include "shot_registry.h"

#include "ui/dialogs/todo_dialog.h"
#include "ui/theme/theme_manager.h"
#include "utils/clock.h"
#include "utils/json.h"

#include <QPushButton>
#include <QWidget>

// Shows the to-do dialog with three made-up items, dated 2, 30 and 90 minutes before the current
// clock time and listed newest first. The second card's resolve button is then clicked through the
// widget itself, so the picture goes through the dialog's own handling.
REGISTER_SHOT(todo_dialog, [](ShotContext &context) -> QWidget * {
    const double now = clock_source::now();
    // Timestamps are in seconds, so now - 1800 is half an hour ago.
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
    // The click has already emitted its signals by now; ownership passes to the runner.
    return dialog;
})
