// The main window and its parts: grid order, columns and geometry, counts
// and placeholder, the header toggles and icons, page keys, the status tick,
// alarm handling in the alarm pane and the to-do dialog, the theme toggle and closing. The
// ward's own logic is tested without a window in tests/core/tst_device_hub.
// Devices are added the way the device list adds them; readings enter where
// the broker client hands them over.
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "db/damaged_database.h"
#include "deployment.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/history_reads.h"
#include "support/temp_env.h"
#include "ui/card/card_label.h"
#include "ui/card/device_card.h"
#include "ui/card/eliding_label.h"
#include "ui/dialogs/password_dialog.h"
#include "core/device_hub.h"
#include "core/mqtt_client.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/header_bar.h"
#include "ui/settings/settings_dialog.h"
#include "ui/main_window/main_window.h"
#include "core/update_checker.h"
#include "ui/update/update_dialog.h"
#include "utils/app_info.h"
#include "ui/theme/theme_manager.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// The tests count on this value: 38.6 shows up again in the dialog text "高温警告  38.6°C" that
// alarm_action_uses_cached_event() looks for, so a change here has to be made there too.
const Json FEVER = {{"temp", 38.6}};

// Runs `action` on the first visible top-level widget of type T once it shows.
template <class T>
void when_shown(const std::function<void(T *)> &action, int timeout_ms = 5000)
{
    // Timer and stopwatch live on the heap because this function returns before the awaited window
    // exists. The polling lambda owns both and frees them at whichever end comes first, the widget
    // found or the time run out.
    auto *timer = new QTimer;
    auto *elapsed = new QElapsedTimer;
    elapsed->start();
    // A modal dialog spins its own event loop, so these ticks go on while the code that opened it
    // is blocked. That is why callers arm when_shown() before the call that opens the dialog.
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, elapsed, action, timeout_ms] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *found = qobject_cast<T *>(w); found && found->isVisible()) {
                // The polling ends before the action runs. An action may open a further modal box,
                // whose event loop would otherwise tick this timer again and run the action a
                // second time. deleteLater() is used because the timer is still emitting its
                // signal.
                timer->stop();
                timer->deleteLater();
                delete elapsed;
                action(found);
                // Leaving here also keeps the timeout check below from reading the stopwatch just
                // deleted.
                return;
            }
        }
        // Running out of time is silent and fails nothing by itself. Callers learn of it from the
        // variables the action should have set, such as an empty title or a count still at -1.
        if (elapsed->elapsed() > timeout_ms) {
            timer->stop();
            timer->deleteLater();
            delete elapsed;
        }
    });
    timer->start();
}

// Answers the PIN dialog in front of a block or mute: the PIN, then the time.
void answer_pin(const QString &pin, int minutes)
{
    when_shown<PasswordDialog>([pin, minutes](PasswordDialog *dialog) {
        auto *duration = dialog->findChild<QComboBox *>(QStringLiteral("pause_duration"));
        QVERIFY(duration);
        duration->setCurrentIndex(duration->findData(minutes));
        QVERIFY(duration->currentIndex() >= 0);
        dialog->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(pin);
        dialog->findChild<QPushButton *>(QStringLiteral("password_confirm"))->click();
    });
}

struct Dashboard
{
    TempEnv env;
    Settings settings{env.config_dir()};
    // A pointer, since the window may be built no sooner than the constructor body has filled the
    // settings.
    std::unique_ptr<MainWindow> window;

    explicit Dashboard(const Json &extra = Json::object())
    {
        // Set before the window exists, because it takes its theme and the tip flag from here. The
        // icon tests start from the light theme, and the privacy tip would be a message box in the
        // way of the other tests.
        settings.set("theme", "light");
        settings.set("device_detail_password_show_tip", false);
        // Applied after the two defaults, so a test can override them as well as add keys, for
        // example alarm_volume at 0.25.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            settings.set(it.key(), it.value());
        window = std::make_unique<MainWindow>(settings);
        QTest::qWait(150); // first-show pass
    }
    ~Dashboard()
    {
        // This body runs before the members are destroyed, so the store stops while its window and
        // the temporary directory are still there.
        if (window && window->data_manager())
            window->data_manager()->stop();
    }

    void add(const QString &mac, const Json &room = "101") { window->add_device_to_ui(device_info(mac, room)); }
    void feed(const QString &mac, const Json &reading) { window->on_device_data_received(mac, reading); }
    void raise_fever(const QString &mac)
    {
        for (int i = 0; i < 3; ++i)
            feed(mac, FEVER);
    }
    DataManager &store() const { return *window->data_manager(); }
    QList<AlarmRecord> alarms(const QString &mac) const
    {
        store().flush_pending_writes();
        return store().get_alarm_history(mac, 24);
    }
    template <class T>
    T *child(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    QGridLayout *grid() const { return child<QGridLayout>("device_grid_layout"); }
    QString button_icon(const char *name) const { return child<QPushButton>(name)->property("icon_path").toString(); }
    QString status_message() const { return window->statusBar()->currentMessage(); }
    AlarmHandlingPanel *panel() const { return window->alarm_pane()->panel(); }
    // A nurse's choice in the open handling panel.
    void choose(const char *button) const { panel()->findChild<QPushButton *>(QLatin1String(button))->click(); }
    QString panel_text(const char *label) const { return panel()->findChild<QLabel *>(QLatin1String(label))->text(); }
};

} // namespace

class TestMainWindow final : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so the Json type is registered before a window is built or
    // a row holds a Json value.
    void initTestCase() { jsonutil::register_metatype(); }

    void grid_fit_data();
    void grid_fit();
    void room_order_data();
    void room_order();
    void grid_places_cards_in_room_order();
    void every_card_placed_counted_and_alarming();
    void grid_size_change();
    void placeholder_and_counts();
    void sound_follows_the_ward();
    void outlived_sound_ends_on_the_alarm_line();
    void sound_unavailable_notice();
    void block_and_mute_banner_data();
    void block_and_mute_banner();
    void unseen_alarm_notice();
    void database_status_follows_writes();
    void replaced_history_is_told();
    void mqtt_slow_retry_stays_in_status_bar();
    void alarm_volume_at_every_start_data();
    void alarm_volume_at_every_start();
    void header_toggles();
    void page_key_debounce_data();
    void page_key_debounce();
    void offline_time_out_on_the_ward_timer();
    void theme_toggle_icons();
    void recoloured_svg();
    void alarm_action_without_cached_event();
    void alarm_action_uses_cached_event();
    void device_deleted();
    void pin_tip_once();
    void logout_names_shown_alarms_data();
    void logout_names_shown_alarms();
    void header_counts_alarms_by_priority();
    void fullscreen_and_escape();
    void close_and_logout_no();
    void update_offer_and_forced_exit();
    void settings_dialog_relays_grid_on_change();
};

// A made-up floor of 260 x 200 keeps the rows readable by hand.
void TestMainWindow::grid_fit_data()
{
    QTest::addColumn<QSize>("area");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<QSize>("card"); // invalid: nothing is laid out
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("spacing");

    // 3 x 260 + 2 x 15 + 2 x 20 = 850; 660 px high holds 3 rows, the width caps the height.
    QTest::newRow("three at the usual gaps") << QSize(850, 700) << 6 << 9 << QSize(260, 202) << 3 << 15;
    QTest::newRow("a pixel short: tighter gaps keep three") << QSize(849, 700) << 6 << 9 << QSize(269, 209) << 3 << 8;
    QTest::newRow("the setting bounds the columns") << QSize(1600, 900) << 6 << 4 << QSize(378, 203) << 4 << 15;
    QTest::newRow("rows share the height") << QSize(1600, 1000) << 6 << 4 << QSize(378, 228) << 4 << 15;
    QTest::newRow("the setting bounds the rows") << QSize(1600, 1000) << 2 << 4 << QSize(378, 294) << 4 << 15;
    QTest::newRow("low: the floor height, scrolled") << QSize(850, 230) << 6 << 9 << QSize(260, 200) << 3 << 15;
    QTest::newRow("not one floor wide: one narrower card") << QSize(240, 700) << 6 << 9 << QSize(216, 200) << 1 << 8;
    QTest::newRow("too low") << QSize(620, 223) << 6 << 9 << QSize() << 0 << 0;
    QTest::newRow("too narrow") << QSize(223, 990) << 6 << 9 << QSize() << 0 << 0;
    QTest::newRow("no columns set") << QSize(850, 700) << 6 << 0 << QSize() << 0 << 0;
}

void TestMainWindow::grid_fit()
{
    QFETCH(QSize, area);
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(QSize, card);
    QFETCH(int, columns);
    QFETCH(int, spacing);
    const std::optional<DeviceGrid::Geometry> fitted = DeviceGrid::fit_grid(area, rows, cols, QSize(260, 200));
    QCOMPARE(fitted.has_value(), card.isValid());
    if (!fitted)
        return;
    QCOMPARE(fitted->card, card);
    QCOMPARE(fitted->columns, columns);
    QCOMPARE(fitted->spacing, spacing);
    // Whatever the case, the row fits the width: nothing goes sideways.
    QVERIFY(fitted->columns * fitted->card.width() + (fitted->columns - 1) * fitted->spacing + 2 * fitted->margin
            <= area.width());
}

void TestMainWindow::room_order_data()
{
    QTest::addColumn<QStringList>("shuffled"); // "<absent>" stands for no room number
    QTest::addColumn<QStringList>("expected");
    const QString absent = QStringLiteral("<absent>");
    // Digits compare as numbers, so 2 comes before 10, and 101A follows 101. Blanks around " 3 "
    // do not count in the comparison but stay in the text, and case is ignored: a2 falls between
    // A1 and A10.
    QTest::newRow("natural order") << QStringList{QStringLiteral("B"), absent, QStringLiteral("101A"), QStringLiteral("a2"),
                                                  QStringLiteral("10"), QStringLiteral(""), QStringLiteral(" 3 "),
                                                  QStringLiteral("A10"), QStringLiteral("2"), QStringLiteral("101"),
                                                  QStringLiteral("A1"), QStringLiteral("1")}
                                   << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral(" 3 "),
                                                  QStringLiteral("10"), QStringLiteral("101"), QStringLiteral("101A"),
                                                  QStringLiteral("A1"), QStringLiteral("a2"), QStringLiteral("A10"),
                                                  QStringLiteral("B"), absent, QStringLiteral("")};
    // "01" and "1" are the same number, so their keys are equal and the input order decides; "0"
    // is smaller and moves to the front.
    QTest::newRow("ties keep their order") << QStringList{QStringLiteral("01"), QStringLiteral("1"), QStringLiteral("0")}
                                           << QStringList{QStringLiteral("0"), QStringLiteral("01"), QStringLiteral("1")};
    // A minus sign is no digit, so "-1" counts as text and comes after 9, while "1A" starts with a
    // number and stays with the numbers.
    QTest::newRow("numbers before text") << QStringList{QStringLiteral("A"), QStringLiteral("9"), QStringLiteral("1A"),
                                                        QStringLiteral("1"), QStringLiteral("-1")}
                                         << QStringList{QStringLiteral("1"), QStringLiteral("1A"), QStringLiteral("9"),
                                                        QStringLiteral("-1"), QStringLiteral("A")};
    // Neither number fits a 64-bit integer. Comparing them as plain text would be wrong as well,
    // since the longer and larger one begins with 1 and the other with 9.
    QTest::newRow("values beyond 64 bits") << QStringList{QStringLiteral("100000000000000000000000"), QStringLiteral("99999999999999999999999")}
                                           << QStringList{QStringLiteral("99999999999999999999999"), QStringLiteral("100000000000000000000000")};
}

void TestMainWindow::room_order()
{
    QFETCH(QStringList, shuffled);
    QFETCH(QStringList, expected);
    const QString absent = QStringLiteral("<absent>");
    // A string list has no entry for "no room number", so the marker is turned into an empty
    // optional here. That keeps it apart from the empty string, which is tested as a room of its
    // own.
    const auto key = [&](const QString &room) {
        return DeviceGrid::_get_room_sort_key(room == absent ? std::nullopt : std::optional<QString>(room));
    };
    QStringList sorted = shuffled;
    // The sort has to be stable: with equal keys the expected lists name the input order, which
    // std::sort does not promise to keep.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const QString &a, const QString &b) { return key(a) < key(b); });
    // Absent and empty rooms tie; both come last in their original order.
    QCOMPARE(sorted, expected);
}

void TestMainWindow::grid_places_cards_in_room_order()
{
    Dashboard d;
    const QStringList rooms = {QStringLiteral("10"), QStringLiteral("2"), QStringLiteral("A1"), QStringLiteral("a2"),
                               QString()};
    for (int i = 0; i < rooms.size(); ++i)
        d.add(mac_of(i), jsonutil::ss(rooms.at(i)));
    d.window->update_device_grid_layout();

    QStringList placed;
    const int columns = d.window->device_grid()->columns();
    for (int i = 0; i < rooms.size(); ++i) {
        QLayoutItem *item = d.grid()->itemAtPosition(i / columns, i % columns);
        QVERIFY(item);
        auto *card = qobject_cast<DeviceCard *>(item->widget());
        QVERIFY(card && card->isVisible());
        placed.append(card->device_data.room_number);
    }
    QCOMPARE(placed, (QStringList{QStringLiteral("2"), QStringLiteral("10"), QStringLiteral("A1"), QStringLiteral("a2"),
                                  QString()}));
    QVERIFY(!d.child<QLabel>("device_placeholder")->isVisible());
}

// More devices than rows x columns: every card is placed, in room order,
// counted, sized alike and reachable; the settings only bound the columns.
void TestMainWindow::every_card_placed_counted_and_alarming()
{
    Dashboard d;
    d.window->showNormal();
    d.window->resize(1280, 800);
    QTRY_COMPARE(d.window->size(), QSize(1280, 800));
    for (int i = 0; i < 60; ++i)
        d.add(mac_of(i), QString::number(1000 - i).toStdString()); // reverse room order
    d.window->update_device_grid_layout();
    d.window->update_device_counts();
    DeviceGrid *grid = d.window->device_grid();

    QCOMPARE(grid->card_count(), 60);
    QCOMPARE(d.child<QLabel>("badge_total")->text(), QStringLiteral("总设备: 60"));
    const auto fitted = DeviceGrid::fit_grid(grid->layout_area(), 6, 9);
    QVERIFY2(fitted, "a 1280 x 800 window leaves room for cards");
    QTRY_COMPARE(grid->columns(), DeviceGrid::fit_grid(grid->layout_area(), 6, 9)->columns);
    const int columns = grid->columns();
    QVERIFY(columns >= 1 && columns <= 9);
    const QStringList order = grid->sorted_device_keys();
    for (int i = 0; i < order.size(); ++i) {
        DeviceCard *card = grid->card(order.at(i));
        QVERIFY2(!grid->is_hidden(order.at(i)) && card->isVisible(), qPrintable(order.at(i)));
        QCOMPARE(d.grid()->itemAtPosition(i / columns, i % columns)->widget(), card);
        QCOMPARE(card->size(), DeviceGrid::fit_grid(grid->layout_area(), 6, 9)->card);
        QVERIFY(card->width() >= DeviceCardFloor::size().width());
        QVERIFY(card->height() >= DeviceCardFloor::size().height());
    }
    // Room 1000 is the last in room order, below the fold.
    const QString last = mac_of(0);
    QCOMPARE(order.last(), last);
    QVERIFY(!grid->is_in_view(last));

    // It raises, stores and sounds its alarm, and it is a scroll away.
    d.raise_fever(last);
    QVERIFY(d.window->device_hub()->record(last)->current_alarms.contains(AlarmType::HIGH_TEMP));
    const QList<AlarmRecord> rows = d.alarms(last);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().alarm_type, QStringLiteral("high_temp"));
    QVERIFY(d.window->is_alarm_sound_playing());
    QVERIFY(grid->scroll_to_card(last));
    QTRY_VERIFY(grid->is_in_view(last));
    QCOMPARE(grid->card(last)->findChild<QLabel *>(QStringLiteral("notification_label"))->text(), QStringLiteral("高温警告"));

    // Fewer rows in the settings: the same cards, taller, none left out.
    d.settings.set("grid_rows", 3);
    QVERIFY(d.window->_apply_grid_settings());
    const auto refitted = DeviceGrid::fit_grid(grid->layout_area(), 3, 9);
    QVERIFY(refitted);
    for (const QString &key : order) {
        QVERIFY(!grid->is_hidden(key));
        QCOMPARE(grid->card(key)->size(), refitted->card);
    }
}

void TestMainWindow::grid_size_change()
{
    Dashboard d;
    d.window->showNormal();
    d.window->resize(1920, 1080);
    QTRY_COMPARE(d.window->size(), QSize(1920, 1080));
    for (int i = 0; i < 30; ++i)
        d.add(mac_of(i), QString::number(i + 1).toStdString());
    d.window->update_device_grid_layout();
    DeviceGrid *grid = d.window->device_grid();

    QVERIFY(!d.window->_apply_grid_settings()); // nothing changed: no message
    QVERIFY(d.status_message().isEmpty());

    // The wide window holds more than two columns: two it is.
    QVERIFY(DeviceGrid::fit_grid(grid->layout_area(), 4, 9)->columns > 2);
    d.settings.set("grid_rows", 4);
    d.settings.set("grid_cols", 2);
    QVERIFY(d.window->_apply_grid_settings());
    QCOMPARE(grid->max_rows(), 4);
    QCOMPARE(grid->max_cols(), 2);
    QCOMPARE(grid->columns(), 2);
    for (const QString &key : grid->keys())
        QVERIFY(!grid->is_hidden(key));
    QCOMPARE(d.status_message(), QStringLiteral("布局已更新：每屏最多4行×2列，其余设备上下滚动查看"));
    QCOMPARE(d.grid()->itemAtPosition(14, 1)->widget(), grid->card(mac_of(29)));

    // A broken stored size falls back instead of dividing by zero.
    d.settings.set("grid_cols", 0);
    QVERIFY(d.window->_apply_grid_settings());
    QCOMPARE(grid->max_cols(), 9);
}

void TestMainWindow::placeholder_and_counts()
{
    Dashboard d;
    d.window->update_device_grid_layout();
    d.window->update_device_counts();
    auto *placeholder = d.child<QLabel>("device_placeholder");
    QVERIFY(placeholder->isVisible());
    QCOMPARE(placeholder->text(), QStringLiteral("暂无设备\n\n点击右上角\"添加设备\"按钮添加第一个设备"));
    // getItemPosition() leaves its outputs alone for an index of -1. If the placeholder were not
    // in the layout, these starting values would fail the comparison below.
    int row = -1, column = -1, row_span = 0, column_span = 0;
    d.grid()->getItemPosition(d.grid()->indexOf(placeholder), &row, &column, &row_span, &column_span);
    // The placeholder covers six rows but eight columns, one column fewer than the default grid
    // has.
    QCOMPARE(QList<int>({row, column, row_span, column_span}), QList<int>({0, 0, 6, 8}));
    QCOMPARE(d.child<QLabel>("badge_total")->text(), QStringLiteral("总设备: 0"));
    QCOMPARE(d.child<QLabel>("badge_online")->text(), QStringLiteral("在线: 0"));

    d.add(mac_of(1));
    d.add(mac_of(2));
    d.add(QString()); // no MAC: skipped
    d.window->update_device_grid_layout();
    // A single reading puts a device online. The other device gets none, so the badges have to
    // differ: two in total, one online. update_status() is called directly to refresh them without
    // waiting for the timer.
    d.feed(mac_of(1), {{"temp", 36.6}});
    d.window->update_status();
    QVERIFY(!placeholder->isVisible());
    QCOMPARE(d.child<QLabel>("badge_total")->text(), QStringLiteral("总设备: 2"));
    QCOMPARE(d.child<QLabel>("badge_online")->text(), QStringLiteral("在线: 1"));
}

// Handling pauses the sound and leaves the alarm on its card; the mute keeps
// the next alarm from being heard, not from flashing, and once it ends what
// still holds is heard.
void TestMainWindow::sound_follows_the_ward()
{
    Dashboard d(Json{{"device_detail_password", "2468"}});
    const QString mac = mac_of(1);
    d.add(mac);
    d.raise_fever(mac);
    QCOMPARE(d.alarms(mac).size(), 1);
    QVERIFY(d.window->is_alarm_sound_playing());
    QCOMPARE(d.window->sound_player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::MEDIUM));

    DeviceHub *hub = d.window->device_hub();
    hub->handle_alarm(mac, AlarmCategory::TEMPERATURE, DeviceHub::AlarmChoice::IGNORE,
                      *d.alarms(mac).first().event_id);
    QVERIFY(!d.window->is_alarm_sound_playing());
    QVERIFY(hub->record(mac)->current_alarms.contains(AlarmType::HIGH_TEMP));
    QVERIFY(d.window->device_grid()->card(mac)->is_alarm_active);
    QCOMPARE(d.alarms(mac).first().status.value_or(QString()), QStringLiteral("ignored"));

    const QString other = mac_of(2);
    d.add(other);
    answer_pin(QStringLiteral("2468"), 15);
    d.child<QPushButton>("sound_toggle_btn")->click();
    QVERIFY(hub->sound_muted());
    QVERIFY(!hub->alarm_sound_enabled());
    d.raise_fever(other);
    QCOMPARE(d.alarms(other).size(), 1);
    QVERIFY(d.window->device_grid()->card(other)->is_blinking());
    QVERIFY(!d.window->is_alarm_sound_playing());
    d.child<QPushButton>("sound_toggle_btn")->click(); // ends it, no PIN
    QVERIFY(!hub->sound_muted());
    QVERIFY(d.window->is_alarm_sound_playing());
}

// A fever that fell by itself before anyone saw it stays on its card and is
// heard until a nurse acknowledges it there.
void TestMainWindow::outlived_sound_ends_on_the_alarm_line()
{
    Dashboard d;
    const QString mac = mac_of(1), other = mac_of(2);
    d.add(mac);
    d.add(other);
    d.raise_fever(mac);
    d.feed(mac, {{"temp", 36.6}}); // the fever fell by itself
    DeviceCard *card = d.window->device_grid()->card(mac);
    QVERIFY(card->is_alarm_active);
    auto *line = card->findChild<QLabel *>(QStringLiteral("notification_label"));
    QVERIFY2(line->text().startsWith(QStringLiteral("高温 已恢复 ")), qPrintable(line->text()));
    QVERIFY(d.window->is_alarm_sound_playing());

    // Another card's line: it shows no alarm and asks for no alarm action,
    // only for its detail window (the PIN, refused here).
    QSignalSpy other_asked(d.window->device_grid()->card(other), &DeviceCard::alarm_action_requested);
    QSignalSpy other_detail(d.window->device_grid()->card(other), &DeviceCard::card_clicked);
    when_shown<PasswordDialog>([](PasswordDialog *dialog) {
        dialog->findChild<QPushButton *>(QStringLiteral("password_cancel"))->click();
    });
    QTest::mousePress(d.window->device_grid()->card(other)->findChild<QLabel *>(QStringLiteral("notification_label")),
                      Qt::LeftButton);
    QCOMPARE(other_asked.size(), 0);
    QCOMPARE(other_detail.size(), 1);
    QVERIFY(d.window->is_alarm_sound_playing());

    QTest::mousePress(line, Qt::LeftButton);
    QVERIFY(d.panel()->is_open());
    QVERIFY(!QApplication::activeModalWidget());
    d.choose("ignore_button");
    QVERIFY(!d.window->is_alarm_sound_playing());
    QVERIFY(!card->is_alarm_active);
    QCOMPARE(line->text(), QStringLiteral("无警报"));
    QCOMPARE(d.alarms(mac).first().status.value_or(QString()), QStringLiteral("ignored"));
}

void TestMainWindow::block_and_mute_banner_data()
{
    QTest::addColumn<bool>("block");
    QTest::addColumn<bool>("mute");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("runs_out"); // ends by itself, else by the button
    QTest::addColumn<QString>("banner");
    QTest::addColumn<QString>("later"); // 61 s on

    QTest::newRow("blocked") << true << false << 15 << false << QStringLiteral("警报已屏蔽 剩余 15:00")
                             << QStringLiteral("警报已屏蔽 剩余 13:59");
    QTest::newRow("muted") << false << true << 15 << false << QStringLiteral("警报声音已静音 剩余 15:00")
                           << QStringLiteral("警报声音已静音 剩余 13:59");
    QTest::newRow("both") << true << true << 15 << false
                          << QStringLiteral("警报已屏蔽 剩余 15:00  ·  警报声音已静音 剩余 15:00")
                          << QStringLiteral("警报已屏蔽 剩余 13:59  ·  警报声音已静音 剩余 13:59");
    QTest::newRow("blocked 5 min, runs out") << true << false << 5 << true << QStringLiteral("警报已屏蔽 剩余 5:00")
                                             << QStringLiteral("警报已屏蔽 剩余 3:59");
    QTest::newRow("muted 60 min, runs out") << false << true << 60 << true
                                            << QStringLiteral("警报声音已静音 剩余 60:00")
                                            << QStringLiteral("警报声音已静音 剩余 58:59");
}

// Block and mute behind the PIN, for the chosen time, with the time left in
// the header; the alarms of that time are shown (flashing only while muted)
// and not heard; at the end, by the button or by itself, what still holds is.
void TestMainWindow::block_and_mute_banner()
{
    QFETCH(bool, block);
    QFETCH(bool, mute);
    QFETCH(int, minutes);
    QFETCH(bool, runs_out);
    QFETCH(QString, banner);
    QFETCH(QString, later);
    FakeClock clock;
    // Nothing but the block's end may redraw the cards here: no time-out.
    Dashboard d(Json{{"device_detail_password", "2468"}, {"offline_timeout_minutes", 60}});
    const QString fevered = mac_of(1), calm = mac_of(2);
    d.add(fevered, "1");
    d.add(calm, "2");
    d.window->update_device_grid_layout();
    auto *label = d.child<QLabel>("alarm_state_banner");
    QVERIFY(label);
    QVERIFY(!label->isVisible());
    const int quiet_height = d.window->header_bar()->height();
    DeviceHub *hub = d.window->device_hub();

    if (block) {
        answer_pin(QStringLiteral("2468"), minutes);
        d.window->on_alarm_toggle();
        QVERIFY(hub->alarm_blocked());
        QCOMPARE(d.settings.get_double("alarm_blocked_until", 0), clock.now() + minutes * 60);
    }
    if (mute) {
        answer_pin(QStringLiteral("2468"), minutes);
        d.window->on_sound_toggle();
        QVERIFY(hub->sound_muted());
        QCOMPARE(d.settings.get_double("sound_muted_until", 0), clock.now() + minutes * 60);
    }
    d.window->update_status();
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), banner);
    QVERIFY(label->width() >= label->sizeHint().width()); // not clipped
    // The notices' row was there already: the grid does not move.
    QCOMPARE(d.window->header_bar()->height(), quiet_height);
    QCOMPARE(quiet_height, HeaderBar::HEIGHT + HeaderBar::NOTICE_ROW_HEIGHT);
    clock.advance(61);
    d.window->update_status();
    QCOMPARE(label->text(), later);

    for (int i = 0; i < 3; ++i)
        d.feed(fevered, Json{{"temp", 39.0}});
    d.feed(calm, Json{{"temp", 36.6}});
    auto line_of = [&](const QString &key) {
        return d.window->device_grid()->card(key)->findChild<QLabel *>(QStringLiteral("notification_label"));
    };
    DeviceCard *card = d.window->device_grid()->card(fevered);
    QCOMPARE(line_of(fevered)->text(), QStringLiteral("高温警告"));
    QCOMPARE(line_of(calm)->text(), QStringLiteral("无警报"));
    // On the yellow of a medium alarm, in the ink that reads on it.
    QCOMPARE(d.window->device_grid()->card(fevered)->mode(), DeviceCard::Mode::ALARM);
    QCOMPARE(d.window->device_grid()->card(fevered)->alarm_priority(), std::optional<AlarmPriority>(AlarmPriority::MEDIUM));
    QCOMPARE(qobject_cast<CardLabel *>(line_of(fevered))->text_color(),
             DeviceCard::priority_ink(AlarmPriority::MEDIUM));
    QVERIFY(card->is_alarm_active);
    QCOMPARE(card->is_blinking(), !block);
    QCOMPARE(d.alarms(fevered).size(), 1);
    QVERIFY(!d.window->is_alarm_sound_playing());

    if (runs_out) {
        clock.advance(minutes * 60 - 61);
        hub->run_deadlines(); // what the ward's timer does at the end
    } else {
        if (block)
            d.window->on_alarm_toggle(); // ends it, no PIN
        if (mute)
            d.window->on_sound_toggle();
    }
    QVERIFY(!hub->alarm_blocked());
    QVERIFY(!hub->sound_muted());
    QCOMPARE(d.settings.get_double("alarm_blocked_until", 0), 0.0);
    QCOMPARE(d.settings.get_double("sound_muted_until", 0), 0.0);
    d.window->update_status();
    QVERIFY(!label->isVisible());
    QCOMPARE(d.window->header_bar()->height(), quiet_height);
    QVERIFY(card->is_blinking());
    QVERIFY(d.window->is_alarm_sound_playing());
    QCOMPARE(d.window->sound_player()->playing_priority(), std::optional<AlarmPriority>(AlarmPriority::MEDIUM));
}

void TestMainWindow::unseen_alarm_notice()
{
    Dashboard d;
    d.window->showNormal();
    d.window->resize(1280, 800);
    QTRY_COMPARE(d.window->size(), QSize(1280, 800));
    for (int i = 0; i < 60; ++i)
        d.add(mac_of(i), QString::number(100 + i).toStdString()); // room order = device order
    d.window->update_device_grid_layout();
    DeviceGrid *grid = d.window->device_grid();
    auto *notice = d.child<QPushButton>("unseen_alarm_notice");
    auto *not_shown = d.child<QLabel>("badge_not_shown");
    QVERIFY(notice && not_shown);
    QTRY_VERIFY(grid->viewport()->height() < 800 && !grid->is_in_view(mac_of(53))); // laid out for the new size
    d.window->update_status();
    QVERIFY(!notice->isVisible());
    // Every card is placed; those below the fold are counted.
    int out_of_view = 0;
    for (int i = 0; i < 60; ++i) {
        QVERIFY(!grid->is_hidden(mac_of(i)));
        out_of_view += grid->is_in_view(mac_of(i)) ? 0 : 1;
    }
    QVERIFY(out_of_view > 0);
    QCOMPARE(not_shown->text(), QStringLiteral("未显示: %1").arg(out_of_view));
    QVERIFY(grid->is_in_view(mac_of(0)));

    // An alarm in view needs no notice.
    d.raise_fever(mac_of(0));
    QVERIFY(!notice->isVisible());
    d.window->device_hub()->ignore_all_alarms();

    // Two alarming cards out of sight: the first in room order is named.
    d.raise_fever(mac_of(59));
    d.raise_fever(mac_of(53));
    QTRY_VERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QStringLiteral("未显示的警报: 房间 153  宝宝 宝宝  高温警告  +1"));

    // A press scrolls to the card it names; the other is named if still out of sight.
    notice->click();
    QTRY_VERIFY(grid->is_in_view(mac_of(53)));
    if (grid->is_in_view(mac_of(59)))
        QVERIFY(!notice->isVisible());
    else
        QCOMPARE(notice->text(), QStringLiteral("未显示的警报: 房间 159  宝宝 宝宝  高温警告"));
    notice->click();
    QTRY_VERIFY(grid->is_in_view(mac_of(59)));
    QTRY_VERIFY(!notice->isVisible() || !notice->text().contains(QStringLiteral("房间 159")));

    // Scrolling away from an alarming card brings the notice back.
    grid->verticalScrollBar()->setValue(0);
    QTRY_VERIFY(notice->isVisible());
    QVERIFY(notice->text().contains(QStringLiteral("房间 153")));

    // A device added since the last layout pass has no place yet: the notice
    // opens its alarm in the alarm pane instead.
    d.window->device_hub()->ignore_all_alarms();
    const QString late = mac_of(60);
    d.add(late, "99");
    d.raise_fever(late);
    QVERIFY(grid->is_hidden(late));
    QTRY_VERIFY(notice->isVisible() && notice->text().contains(QStringLiteral("房间 99")));
    notice->click();
    QVERIFY(d.panel()->is_open());
    QCOMPARE(d.panel()->key(), late);
    QCOMPARE(d.panel_text("handling_room"), QStringLiteral("99"));
    d.choose("ignore_button");
    QVERIFY(!notice->isVisible());
}

// No sound file: the alarm is stored and shown, the header says the sound is
// unavailable and why; the next alarm tries again.
void TestMainWindow::sound_unavailable_notice()
{
    Dashboard d;
    auto *notice = d.child<QLabel>("sound_unavailable_notice");
    QVERIFY(notice);
    QVERIFY(!notice->isVisible());
    const QString a = mac_of(1), b = mac_of(2);
    d.add(a);
    d.add(b);

    const QByteArray root = qgetenv("DASHBOARD_RESOURCE_ROOT");
    QTemporaryDir empty;
    qputenv("DASHBOARD_RESOURCE_ROOT", empty.path().toUtf8());
    d.raise_fever(a);
    qputenv("DASHBOARD_RESOURCE_ROOT", root);
    QCOMPARE(d.alarms(a).size(), 1);
    QVERIFY(d.window->device_grid()->card(a)->is_alarm_active);
    QVERIFY(!d.window->is_alarm_sound_playing());
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QStringLiteral("警报声音不可用"));
    // The fever is of medium priority: its pattern is what could not be found.
    QVERIFY2(notice->toolTip().contains(QStringLiteral("alarm_soft_medium.mp3")), qPrintable(notice->toolTip()));

    d.raise_fever(b);
    QVERIFY(d.window->is_alarm_sound_playing());
    QVERIFY(!notice->isVisible());
}

// Another connection holds the write lock past the writer's busy timeout:
// the status bar warns until a batch is stored again.
void TestMainWindow::database_status_follows_writes()
{
    Dashboard d;
    const QString mac = mac_of(1);
    d.add(mac);
    auto *label = d.child<QLabel>("database_status");
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("数据库: 正常"));
    const QString ok_sheet = label->styleSheet();
    QVERIFY(ok_sheet.contains(THEME_COLORS.value(QStringLiteral("SUCCESS"))));

    auto holder = std::make_unique<SQLite::Database>(d.store().db_path().toStdString(), SQLite::OPEN_READWRITE);
    holder->exec("BEGIN IMMEDIATE");
    d.feed(mac, {{"temp", 36.6}});
    QTRY_VERIFY_WITH_TIMEOUT(label->text() != QStringLiteral("数据库: 正常"), 15000);
    QCOMPARE(label->text(), QStringLiteral("数据库: 写入失败，正在重试"));
    QVERIFY(label->styleSheet().contains(THEME_COLORS.value(QStringLiteral("WARNING"))));
    QVERIFY(!label->toolTip().isEmpty());

    holder->exec("ROLLBACK");
    holder.reset();
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("数据库: 正常"), 15000);
    QCOMPARE(label->styleSheet(), ok_sheet);
    QVERIFY(label->toolTip().isEmpty());
    QCOMPARE(history_reads::stored_readings(d.store().db_path(), mac, QStringLiteral("temp")).size(), 1);
}

// A history file replaced by bytes that are no database while the ward runs
// is set aside, and the nurse is told as when one is found at start; the
// readings go on into the new file.
void TestMainWindow::replaced_history_is_told()
{
    Dashboard d;
    const QString mac = mac_of(1);
    d.add(mac);
    d.feed(mac, {{"temp", 36.6}});
    QVERIFY(d.store().flush_pending_writes());
    const QString path = d.store().db_path();
    const QString incoming = path + QStringLiteral(".incoming");
    {
        QFile file(incoming);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
    }
    QCOMPARE(std::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(path).constData()), 0);
    d.feed(mac, {{"temp", 36.7}});

    QMessageBox *box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = d.window->findChild<QMessageBox *>(QStringLiteral("startup_notice_box")))
                                 && box->isVisible(),
                             15000);
    const QStringList aside
        = QDir(QFileInfo(path).absolutePath()).entryList({QStringLiteral("dashboard.db.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(box->text(), db::set_aside_notice(aside[0]));
    box->close();
    QVERIFY(d.store().flush_pending_writes());
    const QList<DataPoint> stored = history_reads::stored_readings(d.store().db_path(), mac, QStringLiteral("temp"));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].value.value_or(0.0), 36.7);
}

// After the ten quick attempts the client says it retries every 10 s: the
// status bar keeps saying so past the transient messages, until connected.
void TestMainWindow::mqtt_slow_retry_stays_in_status_bar()
{
    Dashboard d;
    MQTTClient *client = d.window->mqtt_client();
    QVERIFY(client);
    QCOMPARE(client->slow_retry_notice(), QStringLiteral("每10秒重试连接"));
    auto *label = d.child<QLabel>("mqtt_retry_status");
    QVERIFY(label);
    QVERIFY(!label->isVisible());

    emit client->connection_error(QStringLiteral("达到最大重连次数，连接失败"));
    QVERIFY(!label->isVisible()); // the quick attempts' message is transient
    emit client->connection_error(client->slow_retry_notice());
    QCOMPARE(d.status_message(), QStringLiteral("消息服务器仍未连接，每10秒重试连接"));
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("消息服务器仍未连接，每10秒重试连接"));
    d.window->statusBar()->showMessage(QStringLiteral("数据清理完成，删除了 0 条记录"), 3000);
    QVERIFY(label->isVisible());

    emit client->connected();
    QVERIFY(!label->isVisible());
}

void TestMainWindow::alarm_volume_at_every_start_data()
{
    QTest::addColumn<Json>("settings");
    QTest::addColumn<int>("mixer_volume"); // of 128
    // The stored share is scaled to the mixer's range: 0.25 * 128 = 32.
    QTest::newRow("stored 0.25") << Json{{"alarm_volume", 0.25}} << 32;
    // With nothing stored, the default applies: 0.8 * 128 = 102.4, cut to 102.
    QTest::newRow("default 0.8") << Json::object() << 102;
}

// The settings dialog's test sound on the shared stream at another volume:
// the alarm takes over at the stored alarm volume.
void TestMainWindow::alarm_volume_at_every_start()
{
    QFETCH(Json, settings);
    QFETCH(int, mixer_volume);
    Dashboard d(settings);
    const QString mac = mac_of(1);
    d.add(mac);
    // Leaves the shared stream at 0.5 * 128 = 64, a value neither row expects. An alarm that
    // started without setting its own volume would be caught.
    QVERIFY(d.window->sound_player()->play_test_sound(QStringLiteral("strong"), 0.5));
    QCOMPARE(AlarmSoundPlayer::music_volume(), 64);
    d.raise_fever(mac);
    // Tells the alarm apart from the test sound, which was already playing on the same stream.
    QVERIFY(d.window->sound_player()->is_alarm_playing());
    QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);
}

void TestMainWindow::header_toggles()
{
    FakeClock clock;
    Dashboard d(Json{{"device_detail_password", "2468"}});
    const QString a = mac_of(1), b = mac_of(2);
    d.add(a);
    d.add(b);
    d.window->update_device_grid_layout();
    d.raise_fever(a);
    d.raise_fever(b);
    QVERIFY(d.window->is_alarm_sound_playing());
    QVERIFY(d.button_icon("alarm_toggle_btn").endsWith(QStringLiteral("/alarm_on.svg")));
    DeviceHub *hub = d.window->device_hub();

    // A wrong PIN blocks nothing.
    bool refused = false;
    when_shown<PasswordDialog>([&refused](PasswordDialog *dialog) {
        dialog->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(QStringLiteral("1111"));
        dialog->findChild<QPushButton *>(QStringLiteral("password_confirm"))->click();
        refused = dialog->isVisible() && !dialog->is_password_correct();
        dialog->findChild<QPushButton *>(QStringLiteral("password_cancel"))->click();
    });
    d.child<QPushButton>("alarm_toggle_btn")->click();
    QVERIFY(refused);
    QVERIFY(!hub->alarm_blocked());
    QVERIFY(d.window->is_alarm_sound_playing());

    // The PIN and 30 minutes: blocked until then. The alarms stay on their
    // cards, in their colour, without flashing or sound.
    answer_pin(QStringLiteral("2468"), 30);
    d.child<QPushButton>("alarm_toggle_btn")->click();
    QVERIFY(hub->alarm_blocked());
    QCOMPARE(hub->block_until(), std::optional<double>(clock.now() + 30 * 60));
    QCOMPARE(d.settings.get_double("alarm_blocked_until", 0), clock.now() + 30 * 60);
    QVERIFY(!d.window->is_alarm_sound_playing());
    for (const QString &key : {a, b}) {
        QVERIFY(hub->record(key)->current_alarms.contains(AlarmType::HIGH_TEMP));
        QCOMPARE(d.window->device_grid()->card(key)->findChild<QLabel *>(QStringLiteral("notification_label"))->text(),
                 QStringLiteral("高温警告"));
        QVERIFY(d.window->device_grid()->card(key)->is_alarm_active);
        QVERIFY(!d.window->device_grid()->card(key)->is_blinking());
    }
    QVERIFY(d.button_icon("alarm_toggle_btn").endsWith(QStringLiteral("/alarm_off.svg")));

    // An alarm of the block is raised, stored and shown; it is not heard.
    const QString c = mac_of(3);
    d.add(c);
    d.raise_fever(c);
    QVERIFY(hub->record(c)->current_alarms.contains(AlarmType::HIGH_TEMP));
    QCOMPARE(d.alarms(c).size(), 1);
    QVERIFY(!d.window->device_grid()->card(c)->is_blinking());
    QVERIFY(!d.window->is_alarm_sound_playing());

    // A restart inside the block keeps it until the same end, and a stored
    // end further off than a block may last is cut to the longest one.
    {
        d.settings.flush(); // as at the end of a run
        Settings reread(d.env.config_dir());
        DeviceHub restarted(reread, nullptr);
        QVERIFY(restarted.alarm_blocked());
        QCOMPARE(restarted.block_until(), std::optional<double>(clock.now() + 30 * 60));
        reread.set("alarm_blocked_until", clock.now() + 10 * 3600);
        DeviceHub far(reread, nullptr);
        QCOMPARE(far.block_until(), std::optional<double>(clock.now() + DeviceHub::MAX_PAUSE_MINUTES * 60));
        reread.set("alarm_blocked_until", clock.now() + 30 * 60);
    }

    // The button ends it without a PIN: what still holds is heard and flashes.
    d.child<QPushButton>("alarm_toggle_btn")->click();
    QVERIFY(!hub->alarm_blocked());
    QCOMPARE(d.settings.get_double("alarm_blocked_until", -1), 0.0);
    QVERIFY(d.window->is_alarm_sound_playing());
    for (const QString &key : {a, b, c})
        QVERIFY(d.window->device_grid()->card(key)->is_blinking());
    QVERIFY(d.button_icon("alarm_toggle_btn").endsWith(QStringLiteral("/alarm_on.svg")));

    // The mute for 5 minutes: silent, still flashing; it ends by itself.
    answer_pin(QStringLiteral("2468"), 5);
    d.child<QPushButton>("sound_toggle_btn")->click();
    QVERIFY(hub->sound_muted());
    QCOMPARE(d.settings.get_double("sound_muted_until", 0), clock.now() + 5 * 60);
    QVERIFY(!d.window->is_alarm_sound_playing());
    QVERIFY(d.button_icon("sound_toggle_btn").endsWith(QStringLiteral("/nosound.svg")));
    QVERIFY(d.window->device_grid()->card(a)->is_blinking());
    clock.advance(5 * 60 - 1);
    hub->run_deadlines();
    QVERIFY(hub->sound_muted());
    clock.advance(1);
    hub->run_deadlines();
    QVERIFY(!hub->sound_muted());
    QVERIFY(d.window->is_alarm_sound_playing());
    QVERIFY(d.button_icon("sound_toggle_btn").endsWith(QStringLiteral("/sound.svg")));
}

void TestMainWindow::page_key_debounce_data()
{
    QTest::addColumn<double>("gap_s");
    QTest::addColumn<bool>("second_acts");
    QTest::newRow("300 ms apart") << 0.3 << false;
    // Together with the next row this pins the edge: 499 ms is still swallowed, exactly 500 ms
    // acts.
    QTest::newRow("499 ms apart") << 0.499 << false;
    QTest::newRow("exactly 500 ms apart") << 0.5 << true;
    QTest::newRow("600 ms apart") << 0.6 << true;
}

void TestMainWindow::page_key_debounce()
{
    QFETCH(double, gap_s);
    QFETCH(bool, second_acts);
    FakeClock clock;
    Dashboard d;
    const QString a = mac_of(1), b = mac_of(2), c = mac_of(3);
    for (const QString &key : {a, b, c})
        d.add(key);
    d.raise_fever(a);
    d.raise_fever(b);
    QVERIFY(d.window->is_alarm_sound_playing());
    const auto handled = [&d](const QString &key) {
        return d.window->device_hub()->record(key)->alarm_condition(AlarmType::HIGH_TEMP).handled;
    };

    QTest::keyClick(d.window.get(), Qt::Key_PageDown);
    QCOMPARE(d.status_message(), QStringLiteral("已忽略 2 个警报"));
    QVERIFY(!d.window->is_alarm_sound_playing());
    for (const QString &key : {a, b}) {
        // Paused, still on the card.
        QVERIFY(handled(key));
        QVERIFY(d.window->device_hub()->record(key)->current_alarms.contains(AlarmType::HIGH_TEMP));
        QCOMPARE(d.alarms(key).first().status.value_or(QString()), QStringLiteral("ignored"));
    }

    // A new alarm, then the second key after the gap.
    d.raise_fever(c);
    QVERIFY(d.window->is_alarm_sound_playing());
    d.window->statusBar()->clearMessage();
    clock.advance(gap_s);
    // From inside a card (its focusable to-do button): the key still reaches the window.
    QTest::keyClick(d.window->device_grid()->card(a)->findChild<QPushButton *>(QStringLiteral("todo_button")),
                    Qt::Key_PageUp);
    QCOMPARE(handled(c), second_acts);
    QCOMPARE(d.window->is_alarm_sound_playing(), !second_acts);
    QCOMPARE(d.alarms(c).first().status.value_or(QString()),
             second_acts ? QStringLiteral("ignored") : QStringLiteral("new"));
    QCOMPARE(d.status_message(), second_acts ? QStringLiteral("已忽略 1 个警报") : QString());

    if (!second_acts) {
        // A debounced key does not move the remembered time.
        clock.advance(0.5 - gap_s + 0.01);
        QTest::keyClick(d.window.get(), Qt::Key_PageDown);
        QVERIFY(handled(c));
    }
}

// The offline time-out runs on the ward's own timer, with no reading or
// status tick to wake it: a device gone quiet and one never heard from
// since it was subscribed both turn offline and alarm.
void TestMainWindow::offline_time_out_on_the_ward_timer()
{
    Dashboard d(Json{{"offline_timeout_minutes", 0.05}}); // 3 s
    const QString seen = mac_of(1), never = mac_of(2);
    d.add(seen);
    d.add(never);
    DeviceHub *hub = d.window->device_hub();
    hub->device_subscribed(never); // what a broker connection does
    d.feed(seen, {{"temp", 36.6}});
    QCOMPARE(hub->record(seen)->status, DeviceStatus::ONLINE);
    QVERIFY(hub->next_deadline());
    QVERIFY(QTest::qWaitFor(
        [&] {
            return hub->record(seen)->current_alarms.contains(AlarmType::DEVICE_OFFLINE)
                   && hub->record(never)->current_alarms.contains(AlarmType::DEVICE_OFFLINE);
        },
        20000));
    QCOMPARE(hub->record(seen)->status, DeviceStatus::OFFLINE);
    QCOMPARE(d.alarms(seen).first().alarm_type, QStringLiteral("device_offline"));
    QCOMPARE(d.alarms(never).first().alarm_type, QStringLiteral("device_offline"));
    QCOMPARE(d.window->device_grid()->card(never)->findChild<QLabel *>(QStringLiteral("notification_label"))->text(),
             QStringLiteral("设备离线"));
    d.window->update_status();
    QCOMPARE(d.child<QLabel>("badge_online")->text(), QStringLiteral("在线: 0"));
    // Raised once: nothing more is due for them.
    QTest::qWait(500);
    QCOMPARE(d.alarms(seen).size(), 1);
    QCOMPARE(d.alarms(never).size(), 1);
}

void TestMainWindow::theme_toggle_icons()
{
    Dashboard d;
    const QStringList buttons = {"add_device_btn", "alarm_toggle_btn", "sound_toggle_btn", "theme_toggle_btn",
                                 "fullscreen_btn",  "settings_btn",     "logout_btn"};
    // The directory with its trailing slash serves as a prefix, so one comparison per button shows
    // which theme its icon comes from.
    const QString light_dir = paths::get_resource_path(QStringLiteral("Assets/image/light/"));
    const QString dark_dir = paths::get_resource_path(QStringLiteral("Assets/image/dark/"));
    for (const QString &name : buttons) {
        auto *button = d.child<QPushButton>(qPrintable(name));
        QVERIFY(button);
        QCOMPARE(button->size(), QSize(40, 40));
        QCOMPARE(button->iconSize(), QSize(20, 20));
        QVERIFY(button->text().isEmpty());
        QCOMPARE(button->property("class").toString(), QStringLiteral("icon-button"));
        QVERIFY2(d.button_icon(qPrintable(name)).startsWith(light_dir), qPrintable(d.button_icon(qPrintable(name))));
    }
    QVERIFY(d.button_icon("theme_toggle_btn").endsWith(QStringLiteral("light.svg")));

    // Every icon looked up while the theme changes already sees "dark".
    QStringList seen_during_change;
    QObject::connect(d.window->theme_manager(), &ThemeManager::theme_changed, d.window.get(), [&] {
        for (const QString &name : buttons)
            seen_during_change.append(d.button_icon(qPrintable(name)));
    });
    d.child<QPushButton>("theme_toggle_btn")->click();
    QCOMPARE(d.settings.get("theme"), Json("dark"));
    QCOMPARE(d.window->theme_manager()->current_theme(), QStringLiteral("dark"));
    // Without this check the loop below would pass with nothing to look at if the signal were
    // never sent.
    QVERIFY(!seen_during_change.isEmpty());
    for (const QString &path : seen_during_change)
        QVERIFY2(path.startsWith(dark_dir), qPrintable(path));
    for (const QString &name : buttons)
        QVERIFY2(d.button_icon(qPrintable(name)).startsWith(dark_dir), qPrintable(name));
    // The toggle's own icon changes its file name along with the directory, unlike a button whose
    // file is merely taken from the other directory.
    QVERIFY(d.button_icon("theme_toggle_btn").endsWith(QStringLiteral("dark/dark.svg")));

    d.child<QPushButton>("theme_toggle_btn")->click();
    QCOMPARE(d.settings.get("theme"), Json("light"));
    QVERIFY(d.button_icon("logout_btn").startsWith(light_dir));
}

void TestMainWindow::recoloured_svg()
{
    TempEnv env;
    const QString path = env.path(QStringLiteral("icon.svg"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The rectangle is filled with currentColor, the keyword the recolouring has to replace. It
    // covers the whole picture, so the pixel read below must carry the requested colour.
    file.write("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='8'>"
               "<rect width='10' height='8' fill='currentColor'/></svg>");
    file.close();
    const QImage image = HeaderBar::_load_svg_with_color(path, QStringLiteral("#10C8BF"));
    // The size comes from the file's own width and height; the call passes none.
    QCOMPARE(image.size(), QSize(10, 8));
    QCOMPARE(image.pixelColor(5, 4), QColor(QStringLiteral("#10C8BF")));
    // A missing file gives a null image, which the caller can test for.
    QVERIFY(HeaderBar::_load_svg_with_color(env.path(QStringLiteral("missing.svg")), QStringLiteral("#000000")).isNull());

    // The server badge: grey icon and red text while disconnected.
    Dashboard d;
    QCOMPARE(d.child<QLabel>("server_status_label")->text(), QStringLiteral("服务器断开"));
    QCOMPARE(d.child<QLabel>("server_status_icon")->property("icon_color").toString(), QStringLiteral("#9E9E9E"));
    QVERIFY(d.child<QLabel>("server_status_label")->styleSheet().contains(QStringLiteral("#FF5C50")));
}

// The alarm pane opens only for an alarm the card shows: a request for a
// category it does not show opens nothing and stores nothing.
void TestMainWindow::alarm_action_without_cached_event()
{
    Dashboard d;
    const QString mac = mac_of(1);
    d.add(mac, "8101");
    d.feed(mac, {{"temp", 36.6}, {"pos", "POS_LIEDOWN"}});
    d.window->on_alarm_action_requested(mac, AlarmCategory::POSTURE);
    QVERIFY(!d.panel()->is_open());
    QCOMPARE(d.alarms(mac).size(), 0);
}

void TestMainWindow::alarm_action_uses_cached_event()
{
    Dashboard d;
    const QString mac = mac_of(1);
    d.add(mac, "8101");
    d.feed(mac, {{"temp", 36.6}, {"rr", 33}, {"wave", 0.5}, {"pos", "POS_FLAT"}});
    d.raise_fever(mac);
    QVERIFY(d.window->is_alarm_sound_playing());
    const QString cached_id = d.window->device_hub()->latest_event(mac, AlarmCategory::TEMPERATURE)->event_id;
    QVERIFY(!cached_id.isEmpty());

    d.window->on_alarm_action_requested(mac, AlarmCategory::TEMPERATURE);
    QVERIFY(d.panel()->is_open());
    QCOMPARE(d.panel()->event_id(), cached_id);
    QCOMPARE(d.panel_text("handling_room"), QStringLiteral("8101"));
    QCOMPARE(d.panel_text("handling_alarm"), QStringLiteral("高温警告"));
    QCOMPARE(d.panel_text("handling_value"), QStringLiteral("38.6°C"));
    d.choose("todo_button");
    QVERIFY(!d.panel()->is_open());
    QVERIFY(!d.window->is_alarm_sound_playing());
    const QList<AlarmRecord> rows = d.alarms(mac);
    QCOMPARE(rows.size(), 1); // the cached event, no new one
    QCOMPARE(rows.first().event_id.value_or(QString()), cached_id);
    QCOMPARE(rows.first().status.value_or(QString()), QStringLiteral("pending"));
    QTRY_COMPARE(d.window->device_grid()->card(mac)->pending_count(), 1); // follows the store, which may queue
}

void TestMainWindow::device_deleted()
{
    Dashboard d;
    for (int i = 0; i < 3; ++i)
        d.add(mac_of(i), QString::number(i).toStdString());
    d.window->update_device_grid_layout();
    QPointer<DeviceCard> card = d.window->device_grid()->card(mac_of(1));
    const auto cell_of = [&d](QWidget *widget) {
        int row = -1, column = -1, rows = 0, columns = 0;
        d.grid()->getItemPosition(d.grid()->indexOf(widget), &row, &column, &rows, &columns);
        return QPoint(column, row);
    };
    const QPoint freed = cell_of(card);
    d.window->on_device_deleted(mac_of(1).toUpper());
    QTest::qWait(0);
    QVERIFY(card.isNull());
    QVERIFY(!d.window->device_hub()->record(mac_of(1)));
    QCOMPARE(d.child<QLabel>("badge_total")->text(), QStringLiteral("总设备: 2"));
    QCOMPARE(d.status_message(), QStringLiteral("设备已删除: ") + mac_of(1).toUpper());
    // The next card moves up into the freed cell.
    QCOMPARE(cell_of(d.window->device_grid()->card(mac_of(2))), freed);
    d.feed(mac_of(1), {{"temp", 36.6}}); // no longer received
    QVERIFY(d.store().flush_pending_writes());
    QVERIFY(history_reads::stored_readings(d.store().db_path(), mac_of(1), QStringLiteral("temp")).isEmpty());
}

void TestMainWindow::pin_tip_once()
{
    TempEnv env;
    Settings settings(env.config_dir());
    // Any box that opens is counted and closed; the watch ends with the test.
    int boxed = 0;
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, this, [&boxed] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) {
                ++boxed;
                box->accept();
            }
        }
    });
    watch.start();
    auto window = std::make_unique<MainWindow>(settings);
    QTRY_COMPARE_WITH_TIMEOUT(settings.get("device_detail_password_show_tip"), Json(false), 3000);
    // A notice beside the grid, not a box over it, and without the PIN.
    const QString tip = QStringLiteral("查看设备详情需要输入密码，可在【设置 → 通用】中修改");
    QVERIFY2(window->statusBar()->currentMessage().contains(tip), qPrintable(window->statusBar()->currentMessage()));
    auto *label = window->findChild<ElidingLabel *>(QStringLiteral("header_tip_label"));
    QVERIFY(label);
    QVERIFY(label->isVisibleTo(window.get()));
    QVERIFY(label->full_text().contains(tip));
    for (const QString &shown : {window->statusBar()->currentMessage(), label->full_text(), label->toolTip()}) {
        for (const QChar digit : QString::fromUtf8(deployment::DEFAULT_DETAIL_PIN))
            QVERIFY2(!shown.contains(digit), qPrintable(shown));
    }
    QTest::qWait(200);
    QCOMPARE(boxed, 0);
    QVERIFY(!QApplication::activeModalWidget());
    window->data_manager()->stop();
    window.reset();

    // The next window shows no tip.
    window = std::make_unique<MainWindow>(settings);
    QTest::qWait(400);
    QCOMPARE(boxed, 0);
    QVERIFY(!window->statusBar()->currentMessage().contains(tip));
    QVERIFY(!window->findChild<ElidingLabel *>(QStringLiteral("header_tip_label"))->isVisibleTo(window.get()));
    window->data_manager()->stop();
}

void TestMainWindow::logout_names_shown_alarms_data()
{
    QTest::addColumn<int>("fevered");
    QTest::addColumn<QString>("asked");
    QTest::newRow("none") << 0 << QStringLiteral("确定要退出登录吗？\n\n退出后需要重新输入用户名和密码登录。");
    QTest::newRow("two babies") << 2
                                << QStringLiteral("当前有 2 个警报未处理，退出后本机将停止监护。\n\n确定要退出登录吗？");
}

// A logout while alarms are shown says how many first: after it nobody
// hears them at this station. Answered No, nothing changes.
void TestMainWindow::logout_names_shown_alarms()
{
    QFETCH(int, fevered);
    QFETCH(QString, asked);
    Dashboard d;
    for (int i = 0; i < 3; ++i)
        d.add(mac_of(i + 1), jsonutil::ss(QString::number(101 + i)));
    for (int i = 0; i < fevered; ++i)
        d.raise_fever(mac_of(i + 1));
    d.feed(mac_of(3), {{"temp", 36.6}});
    QSignalSpy logged_out(d.window.get(), &MainWindow::logged_out);
    QString name, text;
    when_shown<QMessageBox>([&](QMessageBox *box) {
        name = box->objectName();
        text = box->text();
        box->button(QMessageBox::No)->click();
    });
    d.child<QPushButton>("logout_btn")->click();
    QCOMPARE(name, QStringLiteral("logout_question"));
    QCOMPARE(text, asked);
    QCOMPARE(logged_out.size(), 0);
    QVERIFY(d.window->isVisible());
}

// The header counts the ward's shown alarms by priority, each count hidden at 0.
void TestMainWindow::header_counts_alarms_by_priority()
{
    FakeClock clock;
    Dashboard d;
    const QString paused = mac_of(1), a = mac_of(2), b = mac_of(3), calm = mac_of(4);
    for (const QString &mac : {paused, a, b, calm})
        d.add(mac);
    d.window->update_device_grid_layout();
    const auto badge = [&](const char *name) { return d.child<QLabel>(name); };
    d.window->update_status();
    for (const char *name : {"alarm_count_high", "alarm_count_medium", "alarm_count_low"}) {
        QVERIFY(badge(name));
        QVERIFY2(!badge(name)->isVisibleTo(d.window.get()), name);
    }

    for (const QString &mac : {paused, a, b, calm})
        d.feed(mac, {{"temp", 36.6}, {"wave", 0.6}});
    d.feed(paused, {{"wave", 0.0}});
    d.raise_fever(a);
    d.raise_fever(b);
    clock.advance(30);
    DeviceData *record = d.window->device_hub()->record(paused);
    record->run_deadlines(clock.steady());
    QVERIFY(record->current_alarms.contains(AlarmType::BREATHING_WEAK));
    d.window->update_status();
    QVERIFY(badge("alarm_count_high")->isVisibleTo(d.window.get()));
    QCOMPARE(badge("alarm_count_high")->text(), QStringLiteral("高 1"));
    QVERIFY(badge("alarm_count_medium")->isVisibleTo(d.window.get()));
    QCOMPARE(badge("alarm_count_medium")->text(), QStringLiteral("中 2"));
    QVERIFY(!badge("alarm_count_low")->isVisibleTo(d.window.get()));

    // Gone from the cards, gone from the header.
    for (const QString &mac : {paused, a, b})
        d.window->device_hub()->record(mac)->clear_all_alarms();
    d.window->update_status();
    for (const char *name : {"alarm_count_high", "alarm_count_medium", "alarm_count_low"})
        QVERIFY2(!badge(name)->isVisibleTo(d.window.get()), name);
}

void TestMainWindow::fullscreen_and_escape()
{
    Dashboard d;
    auto *button = d.child<QPushButton>("fullscreen_btn");
    QTest::keyClick(d.window.get(), Qt::Key_Escape); // not full-screen: passed on, nothing changes
    QVERIFY(!d.window->is_fullscreen());
    button->click();
    QVERIFY(d.window->is_fullscreen());
    // Tooltip and icon describe what the next press does, so both have to follow the state, also
    // when the Escape key changed it.
    QCOMPARE(button->toolTip(), QStringLiteral("退出全屏 (ESC)"));
    QVERIFY(d.button_icon("fullscreen_btn").endsWith(QStringLiteral("minimize.svg")));
    QTest::keyClick(d.window.get(), Qt::Key_Escape);
    QVERIFY(!d.window->is_fullscreen());
    QCOMPARE(button->toolTip(), QStringLiteral("全屏显示 (ESC退出)"));
    QVERIFY(d.button_icon("fullscreen_btn").endsWith(QStringLiteral("maximize.svg")));
}

void TestMainWindow::close_and_logout_no()
{
    Dashboard d;
    // A stored token gives the refused logout something to lose; it has to be there afterwards.
    d.settings.set_user_token(QStringLiteral("kept-token"), 3600);
    QSignalSpy logged_out(d.window.get(), &MainWindow::logged_out);
    QSignalSpy exit_spy(d.window.get(), &MainWindow::application_exit_requested);

    // Armed first, because the click on the logout button blocks until the question is answered.
    when_shown<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::No)->click(); });
    d.child<QPushButton>("logout_btn")->click();
    QCOMPARE(d.settings.get_user_token(), QStringLiteral("kept-token"));
    QVERIFY(d.window->isVisible());
    QVERIFY(d.child<QTimer>("update_timer")->isActive());
    QCOMPARE(logged_out.size(), 0);

    // A close by the user stops the services and asks for the end, once.
    d.window->close();
    QVERIFY(!d.child<QTimer>("update_timer")->isActive());
    QCOMPARE(exit_spy.size(), 1);
    // Closing the window again must not send a second request to end the program.
    d.window->close();
    QCOMPARE(exit_spy.size(), 1);

    // A hand-over close does not.
    Dashboard other;
    QSignalSpy other_exit(other.window.get(), &MainWindow::application_exit_requested);
    // Closes the window for another to take over, so no request to end the program may be sent.
    other.window->close_without_exit();
    QVERIFY(!other.window->isVisible());
    QCOMPARE(other_exit.size(), 0);
}

void TestMainWindow::update_offer_and_forced_exit()
{
    Dashboard d;
    QVERIFY(d.window->update_checker());
    QCOMPARE(d.window->update_checker()->get_current_version(), app_info::get_version());
    // No broker, no completed start-up: no automatic checks.
    QVERIFY(!d.window->update_checker()->startup_timer()->isActive());

    d.window->on_update_check_failed(QStringLiteral("网络请求失败: 503"));
    QCOMPARE(d.window->statusBar()->currentMessage(), QStringLiteral("更新检查失败: 网络请求失败: 503"));

    // The offer is the update dialog, modal over this window; its exit request closes the window.
    QSignalSpy exit_spy(d.window.get(), &MainWindow::application_exit_requested);
    UpdateInfo info;
    info.latest_version = QStringLiteral("9.9.9");
    info.has_update = true;
    info.description = QStringLiteral("修复");
    // Points at this machine, so even a download that was started would not leave it.
    info.download_url = QStringLiteral("http://127.0.0.1:1/setup.deb");
    QString shown_version;
    when_shown<UpdateDialog>([&](UpdateDialog *dialog) {
        shown_version = dialog->update_info().latest_version;
        QCOMPARE(dialog->parentWidget(), d.window.get());
        // Emitted by hand in place of a finished download. done() then ends the dialog, since
        // on_update_available() returns only after it has closed.
        emit dialog->app_exit_requested();
        dialog->done(QDialog::Rejected);
    });
    d.window->on_update_available(info);
    QCOMPARE(shown_version, QStringLiteral("9.9.9"));
    // The close may come through the event loop, after the call has returned, so the check waits
    // for it.
    QTRY_VERIFY(!d.window->isVisible());
    QCOMPARE(exit_spy.size(), 1);
    QVERIFY(!d.window->update_checker()->startup_timer()->isActive());
}

// Builds the main function with its QApplication. The test defined below still belongs to this
// translation unit: the generated code needs just its declaration in the class.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"

// The settings button opens the dialog on this window; an accepted dialog
// re-lays the grid only when rows or columns changed.
void TestMainWindow::settings_dialog_relays_grid_on_change()
{
    Dashboard d;
    const auto save_with = [&d](const QString &rows, const QString &cols) {
        QWidget *parent = nullptr;
        when_shown<SettingsDialog>([&](SettingsDialog *dialog) {
            parent = dialog->parentWidget();
            auto *r = dialog->findChild<QComboBox *>(QStringLiteral("grid_rows_combo"));
            auto *c = dialog->findChild<QComboBox *>(QStringLiteral("grid_cols_combo"));
            r->setCurrentIndex(r->findText(rows));
            c->setCurrentIndex(c->findText(cols));
            when_shown<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Ok)->click(); });
            dialog->findChild<QPushButton *>(QStringLiteral("save_settings_button"))->click();
        });
        d.window->on_settings();
        return parent;
    };

    QCOMPARE(save_with(QStringLiteral("6行"), QStringLiteral("9列")), d.window.get());
    QVERIFY(d.status_message().isEmpty()); // unchanged: no re-lay, no message
    save_with(QStringLiteral("4行"), QStringLiteral("5列"));
    QCOMPARE(d.window->device_grid()->max_rows(), 4);
    QCOMPARE(d.window->device_grid()->max_cols(), 5);
    QCOMPARE(d.status_message(), QStringLiteral("布局已更新：每屏最多4行×5列，其余设备上下滚动查看"));
}
