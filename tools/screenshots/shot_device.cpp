// The detail PIN and each tab of a device's detail window over a day of
// simulated history (readings every minute, posture changes, alarm events
// with their handling). No server: nothing is saved from a picture run.
#include "shot_registry.h"

#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "ui/detail/device_detail_dialog.h"
#include "ui/dialogs/password_dialog.h"
#include "ui/theme/theme_manager.h"
#include "utils/clock.h"
#include "utils/json.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace {

// Builds the pictures of the device detail window and of the PIN dialog. Each registered factory
// returns a new widget, which the runner shows and later deletes. For the tabs that widget is a
// DetailScene: it fills a database in a temporary directory with history, feeds one status and one
// reading into the record, and only then creates the dialog over them. The PIN pictures need no
// history, just the settings shared through the context.
const QString MAC = QStringLiteral("a4:c1:38:00:00:07");

// Owns what the window shows and removes the window before it.
class DetailScene final : public QWidget
{
public:
    DetailScene(ShotContext &context, int tab, QSize size = QSize(1400, 1000))
        : api(QStringLiteral("http://127.0.0.1:9"), 1),
          record(MAC, Json{{"id", 7}, {"baby_name", "陈安安"}, {"baby_birthday", "2025-11-20"}, {"room_number", "8205"},
                           {"is_special_care", true}, {"remarks", "夜里易醒，喂奶后需拍嗝"}})
    {
        store = std::make_unique<DataManager>(dir.filePath(QStringLiteral("detail.db")), 3);
        seed();
        record.process_status_message({{"status", "online"}, {"rssi", -58}, {"battery", 76}});
        record.process_data_message({{"temp", 36.8}, {"rr", 32}, {"wave", 0.5}});
        setFixedSize(size);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        dialog = new DeviceDetailDialog(record, api, *store, nullptr, &context.theme_manager, &context.settings);
        // Qt::Widget clears the dialog's window flag, so it becomes an ordinary child that the
        // layout can place inside the scene.
        dialog->setParent(this, Qt::Widget);
        // Without its own minimum the dialog can shrink to a small scene such as 1024 x 691.
        dialog->setMinimumSize(0, 0);
        layout->addWidget(dialog);
        // The index has to follow the dialog's tab order: a tab moved there would put the wrong
        // page under a shot's name here.
        dialog->tabs()->setCurrentIndex(tab);
    }
    ~DetailScene() override
    {
        // Left to ~QWidget, the dialog would outlive store, record and api, because members are
        // destroyed before the base class deletes its children.
        delete dialog;
        store->stop();
    }

private:
    void seed()
    {
        // Read once, so both series end at the same moment and the events are dated from it.
        const QDateTime now = clock_source::now_datetime();
        const QDateTime start(now.date(), QTime(0, 0));
        // From midnight up to but not including now: at 10:30:00 that gives 630 readings of each
        // kind, the last at 10:29.
        for (QDateTime t = start; t < now; t = t.addSecs(60)) {
            const double hour = t.time().hour() + t.time().minute() / 60.0;
            // Slow sine waves keep the curves smooth and repeatable: temperature stays within 36.1
            // to 36.9, breathing rate within 24 to 36. At 06:00 they are about 36.9 and 28.3.
            store->save_device_data(MAC, QStringLiteral("temp"), 36.5 + 0.4 * std::sin(hour / 3.0), Json(), t);
            store->save_device_data(MAC, QStringLiteral("rr"), 30 + 6 * std::sin(hour), Json(), t);
        }
        const char *postures[] = {"POS_FLAT", "POS_LEFT", "POS_FLAT", "POS_RIGHT", "POS_LIEDOWN", "POS_FLAT"};
        int i = 0;
        // A change every 90 minutes, wrapping after six: at 10:30 there are seven, and the one at
        // 09:00 is POS_FLAT again.
        for (QDateTime t = start; t < now; t = t.addSecs(5400))
            store->save_device_data(MAC, QStringLiteral("posture"), std::nullopt,
                                    Json{{"posture", postures[i++ % 6]}}, t);
        const Json snapshot = {{"posture", "POS_LEFT"}, {"temperature", 38.46}, {"breathing_rate", 30}, {"breathing_wave", 0.8}};
        struct Event { int hours_ago; const char *type; const char *message; const char *metric; const char *id; };
        const Event events[] = {
            {1, "high_temp", "体温过高", "38.5°C", "5f0c2a9e-1111-4a1b-8c1d-0a1b2c3d4e01"},
            {3, "posture_abnormal", "睡姿异常：趴睡", "趴睡", "5f0c2a9e-2222-4a1b-8c1d-0a1b2c3d4e02"},
            {26, "breathing_weak", "呼吸暂停", "15秒", "5f0c2a9e-3333-4a1b-8c1d-0a1b2c3d4e03"},
            {50, "high_temp", "体温过高", "38.2°C", "5f0c2a9e-4444-4a1b-8c1d-0a1b2c3d4e04"}};
        for (const Event &e : events)
            store->save_alarm_event(MAC, QString::fromLatin1(e.type), QString::fromUtf8(e.message), snapshot,
                                    now.addSecs(-3600 * e.hours_ago), QString::fromLatin1(e.id), QStringLiteral("temp"),
                                    Json(), QString::fromUtf8(e.metric));
        // The events are written out before the calls below look them up by id.
        store->flush_pending_writes();
        // Leaves a mix of outcomes: the first and third are ignored, the second becomes a to-do
        // and is then resolved, the fourth stays unhandled.
        store->ignore_event(QString::fromLatin1(events[0].id));
        store->add_todo(QString::fromLatin1(events[1].id));
        store->resolve_event(QString::fromLatin1(events[1].id));
        store->ignore_event(QString::fromLatin1(events[2].id));
        store->flush_pending_writes();
    }

    // Declared before store, so it is destroyed after it and the directory is still there while
    // the database closes.
    QTemporaryDir dir;
    APIClient api;
    DeviceData record;
    std::unique_ptr<DataManager> store;
    DeviceDetailDialog *dialog = nullptr;
};

QWidget *pin_dialog(ShotContext &context, bool wrong)
{
    context.settings.set("device_detail_password_attempts", 5);
    auto *dialog = new PasswordDialog(context.settings, nullptr, &context.theme_manager);
    dialog->set_subject(QStringLiteral("8205"), QStringLiteral("陈安安"));
    if (wrong) {
        // Found by object name and used directly, so the dialog must keep a line edit called
        // password_edit.
        dialog->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(QStringLiteral("1234"));
        dialog->verify_password();
    }
    // Set again after the attempt, so a failed try leaves no changed count in the settings.
    context.settings.set("device_detail_password_attempts", 5);
    return dialog;
}

} // namespace

REGISTER_SHOT(detail_pin, [](ShotContext &c) { return pin_dialog(c, false); })
REGISTER_SHOT(detail_pin_wrong, [](ShotContext &c) { return pin_dialog(c, true); })
REGISTER_SHOT_WITH_SETTLE(detail_charts, 1500, [](ShotContext &c) -> QWidget * { return new DetailScene(c, 0); })
// The window at the size it takes on the small station screens.
REGISTER_SHOT_WITH_SETTLE(detail_charts_1280x800, 1500,
                          [](ShotContext &c) -> QWidget * { return new DetailScene(c, 0, QSize(1080, 720)); })
REGISTER_SHOT_WITH_SETTLE(detail_charts_1024x768, 1500,
                          [](ShotContext &c) -> QWidget * { return new DetailScene(c, 0, QSize(1024, 691)); })
// Scrolled to the breathing-rate chart, the last of the three.
REGISTER_SHOT_WITH_SETTLE(detail_charts_breathing_1024x768, 1500, [](ShotContext &c) -> QWidget * {
    auto *scene = new DetailScene(c, 0, QSize(1024, 691));
    // Fires inside the 1500 ms settle time, once the layout has given the scroll bar its range.
    // With scene as context, the call is dropped if the scene is deleted first.
    QTimer::singleShot(1000, scene, [scene] {
        if (auto *scroll = scene->findChild<QScrollArea *>(QStringLiteral("charts_scroll")))
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
    return scene;
})
REGISTER_SHOT_WITH_SETTLE(detail_alarm_settings, 800, [](ShotContext &c) -> QWidget * { return new DetailScene(c, 1); })
REGISTER_SHOT_WITH_SETTLE(detail_events, 1500, [](ShotContext &c) -> QWidget * { return new DetailScene(c, 2); })
REGISTER_SHOT_WITH_SETTLE(detail_process, 1500, [](ShotContext &c) -> QWidget * { return new DetailScene(c, 3); })
REGISTER_SHOT_WITH_SETTLE(detail_info, 800, [](ShotContext &c) -> QWidget * { return new DetailScene(c, 4); })
