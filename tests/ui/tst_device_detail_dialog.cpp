// The detail window without a server: the header following the record, the
// alarm tab's starting values, the input check, the charts of a day read off
// the GUI thread, the seven-day navigation, the retention hint, the event and
// processing lists and the theme change. Server paths: tests/integration/
// tst_device_detail.
#include "core/api_call.h"
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "support/readability.h"
#include "support/fake_clock.h"
#include "support/station_screen.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/detail/detail_alarm_tab.h"
#include "ui/detail/detail_charts_tab.h"
#include "ui/detail/detail_format.h"
#include "ui/detail/detail_info_tab.h"
#include "ui/detail/detail_record_list.h"
#include "ui/detail/device_detail_dialog.h"
#include "ui/theme/interface_font.h"
#include "ui/theme/theme_manager.h"

#include <QCalendarWidget>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QtCharts/QChartView>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QStackedLayout>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtTest>

#include <memory>

namespace {

// The record and the rows written through the store share this address; a row under another one
// would not show in the window.
const QString MAC = QStringLiteral("a4:c1:38:00:00:01");
// Thursday 2025-12-04 12:00 local time.
double noon_of(const QDate &day)
{
    // Noon keeps the faked time well away from both midnights, so small shifts of the clock stay
    // on the same day.
    return static_cast<double>(QDateTime(day, QTime(12, 0)).toSecsSinceEpoch());
}
// The expected dates are written relative to this day, which the fake clock reports as today.
const QDate TODAY(2025, 12, 4);

// Everything one window needs, without a server. Each test builds its own, so no rows, edits or
// theme choice pass through it to the next. The usual order is to fill the store or the record,
// call open(), then wait with settled() before looking at charts or lists.
struct Rig
{
    // The first member, so the faked time is in place before the others are built and is the last
    // to go.
    FakeClock clock{noon_of(TODAY)};
    TempEnv env;
    std::unique_ptr<DataManager> store;
    // A loopback address, so a request would not leave the machine.
    APIClient api{QStringLiteral("http://127.0.0.1:9"), 1};
    // The header, birthday and window title tests expect these values; change them together.
    DeviceData record{MAC, Json{{"id", 7}, {"baby_name", "小满"}, {"room_number", "8101"}, {"baby_birthday", "2024-03-05"}}};
    ThemeManager themes;
    std::unique_ptr<DeviceDetailDialog> dialog;

    // Three days by default, which the retention hint test relies on; tests that walk through the
    // week ask for seven.
    explicit Rig(int retention_days = 3)
    {
        store = std::make_unique<DataManager>(env.path(QStringLiteral("dashboard.db")), retention_days);
    }
    // The window uses the store by reference, so it has to go first. Resetting is harmless when no
    // window was opened.
    ~Rig()
    {
        dialog.reset();
        store->stop();
    }
    // Hands a reading to the store with a time of its own, independent of the clock. open()
    // flushes the pending writes, so readings meant for the first load are added before it.
    void reading(const char *type, double value, const QDateTime &at)
    {
        store->save_device_data(MAC, QString::fromLatin1(type), value, Json(), at);
    }
    // Flushes first, because the window starts reading the database when it is built and would
    // miss rows still waiting to be written. The reference is valid until the window is replaced
    // or reset.
    DeviceDetailDialog &open()
    {
        store->flush_pending_writes();
        dialog = std::make_unique<DeviceDetailDialog>(record, api, *store, nullptr, &themes);
        return *dialog;
    }
    // Waits up to five seconds, handling events, until the window's background reads are done. It
    // needs an open window.
    bool settled() const
    {
        return QTest::qWaitFor([this] { return !dialog->is_busy(); }, 5000);
    }
    // The first line of a chart, or null when the chart has no series or its line has no points,
    // so a null result means that nothing is drawn. The chart's key must exist, since the
    // looked-up pointer is used unchecked.
    QLineSeries *series(const char *chart) const
    {
        const auto list = dialog->charts().value(QString::fromLatin1(chart))->series();
        auto *line = list.isEmpty() ? nullptr : qobject_cast<QLineSeries *>(list.first());
        return line && line->count() > 0 ? line : nullptr; // drawn: a line with points
    }
    QPushButton *button(const char *name) const { return dialog->findChild<QPushButton *>(QLatin1String(name)); }
    // The texts of one part of a list's entries, in list order: the rows of
    // that kind which show the part.
    QStringList texts(DetailRecordList *list, const char *name) const
    {
        // The name is split into two choices: its start picks the kind of row and its end the part
        // of it. "process_station" reads StationRole from ProcessEntry rows; any ending not listed
        // here reads the message.
        const QByteArray part(name);
        const int type = part.startsWith("event_") ? DetailRecordList::EventEntry : DetailRecordList::ProcessEntry;
        const int role = part.endsWith("_snapshot")  ? DetailRecordList::SnapshotRole
                         : part.endsWith("_action")  ? DetailRecordList::ActionRole
                         : part.endsWith("_station") ? DetailRecordList::StationRole
                                                     : DetailRecordList::MessageRole;
        QStringList out;
        const QAbstractItemModel *model = list->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            const QVariant text = index.data(role);
            // Rows without the part are left out instead of giving an empty text, so three events
            // of which one has a snapshot yield a list of one.
            if (index.data(DetailRecordList::TypeRole).toInt() == type && text.isValid())
                out << text.toString();
        }
        return out;
    }
    // What each row of a list is, top to bottom.
    QList<int> row_types(DetailRecordList *list) const
    {
        // Day headers are included here, which is how the tests see the grouping that texts()
        // leaves out.
        QList<int> out;
        const QAbstractItemModel *model = list->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out << model->index(row, 0).data(DetailRecordList::TypeRole).toInt();
        return out;
    }
};

} // namespace

// Each test makes its own Rig, so the tests can run alone or in another order. A slot ending in
// _data supplies the rows for the test of the same name.
class TestDeviceDetailDialog final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }
    void window_and_tabs();
    void header_follows_data_messages();
    void posture_names_data();
    void posture_names();
    void alarm_controls_start_within_range_data();
    void alarm_controls_start_within_range();
    void alarm_object_has_seventeen_keys();
    void birthday_edit_data();
    void birthday_edit();
    void empty_name_or_room_sends_nothing();
    void day_with_one_hour_of_readings();
    void postures_off_the_axis_draw_nothing_data();
    void postures_off_the_axis_draw_nothing();
    void navigation_over_seven_days();
    void navigation_across_midnight();
    void date_picker_offers_the_seven_days();
    void day_beyond_retention_shows_the_hint();
    void snapshot_line_data();
    void snapshot_line();
    void lists_grouped_by_day_and_rebuilt_cleanly();
    void process_rows_name_the_station();
    void empty_lists();
    void theme_change_recolours_charts_and_header();
    void action_texts_data();
    void action_texts();
    void texts_carry_no_ascii_markers();
    void close_button_readable_data();
    void close_button_readable();
    void header_keeps_the_room_whole_data();
    void header_keeps_the_room_whole();
    void chart_labels_whole_and_apart_data();
    void chart_labels_whole_and_apart();
    void hour_label_step_data();
    void hour_label_step();
    void escape_closes_unless_edited();
};

void TestDeviceDetailDialog::window_and_tabs()
{
    Rig r;
    DeviceDetailDialog &d = r.open();
    QCOMPARE(d.windowTitle(), QStringLiteral("设备详情 - 小满"));
    // Not modal: the nurse can go on using the other windows while this one is open.
    QVERIFY(!d.isModal());
    QStringList tabs;
    for (int i = 0; i < d.tabs()->count(); ++i)
        tabs << d.tabs()->tabText(i);
    QCOMPARE(tabs, (QStringList{QStringLiteral("数据图表"), QStringLiteral("报警设置"), QStringLiteral("事件记录"),
                                QStringLiteral("处理记录"), QStringLiteral("设备信息")}));
    QCOMPARE(d.tabs()->currentIndex(), 0);
    QCOMPARE(d.current_date(), TODAY);
    // Waits for the background reads to end before the Rig is taken down; the same line closes
    // many of the tests below.
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::header_follows_data_messages()
{
    Rig r;
    DeviceDetailDialog &d = r.open();
    QCOMPARE(d.header_value(QStringLiteral("room")), QStringLiteral("8101"));
    // Before the first data message the header shows zeros with their units, not blanks.
    QCOMPARE(d.header_value(QStringLiteral("temp")), QStringLiteral("0.0°C"));
    QCOMPARE(d.header_value(QStringLiteral("rr")), QStringLiteral("0次/分"));
    QCOMPARE(d.header_value(QStringLiteral("birthday")), QStringLiteral("2024-03-05"));
    QCOMPARE(d.header_value(QStringLiteral("mac")), MAC);
    // Kept to show that the status message below leaves the header as it was.
    const QString status_before = d.header_value(QStringLiteral("status"));
    r.record.process_status_message({{"status", "online"}, {"rssi", -60}, {"battery", 80}});
    QCOMPARE(d.header_value(QStringLiteral("status")), status_before); // status alone: no refresh
    // A data message refreshes the whole header, so the status held back above appears now as
    // well. 36.84 is shown with one decimal, as 36.8.
    r.record.process_data_message({{"temp", 36.84}, {"rr", 31}, {"pos", "POS_LEFT"}});
    QCOMPARE(d.header_value(QStringLiteral("temp")), QStringLiteral("36.8°C"));
    QCOMPARE(d.header_value(QStringLiteral("rr")), QStringLiteral("31次/分"));
    QCOMPARE(d.header_value(QStringLiteral("posture")), QStringLiteral("左侧卧"));
    QCOMPARE(d.header_value(QStringLiteral("status")), r.record.get_connection_status_text());
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::posture_names_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("axis");
    QTest::newRow("left") << "POS_LEFT" << "左侧卧" << 0;
    QTest::newRow("right") << "POS_RIGHT" << "右侧卧" << 1;
    QTest::newRow("flat") << "POS_FLAT" << "平躺" << 2;
    QTest::newRow("prone") << "POS_LIEDOWN" << "趴睡" << 3;
    QTest::newRow("stand") << "POS_STAND" << "站立" << 4;
    QTest::newRow("crawl") << "CRAWL" << "爬行" << 5;
    QTest::newRow("walk") << "WALK" << "行走" << 6;
    QTest::newRow("handstand") << "POS_HANDSTAND" << "倒立" << 7;
    // From here on the postures have a name but no place on the chart's axis, which runs from 0 to
    // 7.
    QTest::newRow("sit") << "POS_SIT" << "坐" << -1;
    QTest::newRow("cry") << "CRY" << "哭闹" << -1;
    QTest::newRow("crying") << "CRYING" << "大哭" << -1;
    QTest::newRow("unknown") << "UNKNOWN" << "未知" << -1;
    // A code outside the table gets the same name as UNKNOWN.
    QTest::newRow("other code") << "POS_FLYING" << "未知" << -1;
}

void TestDeviceDetailDialog::posture_names()
{
    QFETCH(QString, code);
    QFETCH(QString, name);
    QFETCH(int, axis);
    QCOMPARE(detail_format::posture_name(code), name);
    // A posture without an axis value gives an empty optional, which value_or turns into the -1 of
    // the rows.
    QCOMPARE(detail_format::posture_axis_value_of(code.toStdString()).value_or(-1), axis);
}

void TestDeviceDetailDialog::alarm_controls_start_within_range_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<double>("stored");
    QTest::addColumn<int>("slider");
    QTest::addColumn<QString>("label");
    // Temperature sliders count tenths of a degree, so 370 is 37.0°C. The stored 36.5 lies below
    // the range and is raised to its lower end.
    QTest::newRow("high below range") << "high_temp_threshold" << 36.5 << 370 << "37.0°C";
    QTest::newRow("high inside") << "high_temp_threshold" << 38.4 << 384 << "38.4°C";
    QTest::newRow("low inside") << "low_temp_threshold" << 32.5 << 325 << "32.5°C";
    // 45.0 would be 450 on the slider and is cut to the upper end, 410.
    QTest::newRow("low above range") << "low_temp_threshold" << 45.0 << 410 << "41.0°C";
    // The other two sliders count in whole units: 30 seconds is cut to 25, and in the next row a
    // rate of 10 is raised to 20.
    QTest::newRow("pause above range") << "breathing_pause_seconds" << 30.0 << 25 << "25秒";
    QTest::newRow("rate below range") << "rapid_breathing_threshold" << 10.0 << 20 << "20次/分";
}

void TestDeviceDetailDialog::alarm_controls_start_within_range()
{
    QFETCH(QString, key);
    QFETCH(double, stored);
    QFETCH(int, slider);
    QFETCH(QString, label);
    Rig r;
    // Starts from the record's own settings and changes one key, so the other controls keep their
    // usual values.
    Json settings = r.record.alarm_settings();
    settings[key.toStdString()] = stored;
    r.record.update_alarm_settings(settings);
    DeviceDetailDialog &d = r.open();
    QCOMPARE(d.alarm_tab()->slider(key)->value(), slider);
    QCOMPARE(d.findChild<QLabel *>(key + QStringLiteral("_value"))->text(), label);
    // What saving would send is what the slider shows.
    const Json sent = d.alarm_tab()->alarm_settings()[key.toStdString()];
    // Temperatures are sent in degrees, so a slider at 384 must send 38.4; the others are sent as
    // the slider stands.
    QCOMPARE(sent.get<double>(), key.endsWith(QStringLiteral("temp_threshold")) ? slider / 10.0 : double(slider));
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::alarm_object_has_seventeen_keys()
{
    Rig r;
    Json settings = r.record.alarm_settings();
    settings["choking_alarm_enabled"] = true; // refused by the record anyway
    settings["left_side_alarm"] = true;
    r.record.update_alarm_settings(settings);
    DeviceDetailDialog &d = r.open();
    // Moves the slider as the nurse would; 373 must leave as 37.3 below.
    d.alarm_tab()->slider(QStringLiteral("high_temp_threshold"))->setValue(373);
    const Json sent = d.alarm_tab()->alarm_settings();
    QCOMPARE(sent.size(), std::size_t(17));
    // The size alone would not notice one key swapped for another, so each key of the record is
    // looked up in the object to be sent.
    for (auto it = r.record.alarm_settings().begin(); it != r.record.alarm_settings().end(); ++it)
        QVERIFY2(sent.contains(it.key()), it.key().c_str());
    // Still false although true was put into the settings above, while left_side_alarm, set in the
    // same way, goes through.
    QCOMPARE(sent["choking_alarm_enabled"], Json(false));
    QCOMPARE(sent["intense_activity_alarm_enabled"], Json(false));
    QCOMPARE(sent["left_side_alarm"], Json(true));
    QCOMPARE(sent["high_temp_threshold"].get<double>(), 37.3);
    // The type matters as well as the value: seconds are sent as a JSON integer, not as a
    // floating-point number.
    QVERIFY(sent["breathing_pause_seconds"].is_number_integer());
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::birthday_edit_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("date") << "2024-03-05" << "2024-03-05";
    // With no stored date the edit shows the faked today; the next row has a date in another
    // format, which is treated the same way.
    QTest::newRow("empty") << "" << "2025-12-04";
    QTest::newRow("not a date") << "2024/03/05" << "2025-12-04";
}

void TestDeviceDetailDialog::birthday_edit()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    Rig r;
    r.record.update_device_info({{"baby_birthday", stored.toStdString()}});
    DeviceDetailDialog &d = r.open();
    QCOMPARE(d.info_tab()->birthday_edit->date().toString(QStringLiteral("yyyy-MM-dd")), shown);
    // Saving would send the date on display, even when it stands in for a missing one.
    QCOMPARE(d.info_tab()->device_info()["baby_birthday"], Json(shown.toStdString()));
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::empty_name_or_room_sends_nothing()
{
    // Blanks one field at a time, so each must be enough on its own to stop the saving. Three
    // spaces count as empty.
    for (const bool blank_name : {true, false}) {
        Rig r;
        DeviceDetailDialog &d = r.open();
        (blank_name ? d.info_tab()->baby_name_edit : d.info_tab()->room_number_edit)->setText(QStringLiteral("   "));
        QString title, text;
        // Set up before saving, because the box has to be answered while save_device_info() is
        // still waiting for it. The texts are copied before the box closes.
        when_shown<QMessageBox>([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
        d.save_device_info();
        QCOMPARE(title, QStringLiteral("输入错误"));
        QCOMPARE(text, QStringLiteral("宝宝姓名和房间号不能为空"));
        // Checked straight after the call, so a request that had been started would still be
        // counted.
        QCOMPARE(api_calls_running(), 0);
        QVERIFY(r.settled());
        QCOMPARE(r.record.baby_name, QStringLiteral("小满"));
    }
}

void TestDeviceDetailDialog::day_with_one_hour_of_readings()
{
    Rig r;
    const QDate yesterday = TODAY.addDays(-1);
    // Minutes 0 to 60 inclusive make 61 readings from 08:00 to 09:00, with one of 43.0 in the
    // middle.
    for (int minute = 0; minute <= 60; ++minute)
        r.reading("temp", minute == 30 ? 43.0 : 36.5, QDateTime(yesterday, QTime(8, 0)).addSecs(minute * 60));
    r.reading("temp", 37.0, QDateTime(TODAY, QTime(9, 0))); // another day
    DeviceDetailDialog &d = r.open();
    QVERIFY(r.settled());
    // Yesterday's 61 readings must not leak into today's chart.
    QCOMPARE(r.series("temperature")->count(), 1); // today: the 09:00 reading only
    d.charts_tab()->on_prev_date_clicked();
    QVERIFY(r.settled());
    QLineSeries *line = r.series("temperature");
    QVERIFY(line);
    QCOMPARE(line->count(), 61);
    // A plain line without markers, unlike the posture chart, which marks its points.
    QCOMPARE(line->pen().width(), 2);
    QVERIFY(!line->pointsVisible());
    for (const QPointF &p : line->points()) { // a copy, kept alive by the loop
        // The horizontal values are milliseconds since the epoch; they are turned back into local
        // times to check the hour.
        const QTime t = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(p.x())).time();
        QVERIFY(t >= QTime(8, 0) && t <= QTime(9, 0));
    }
    // 43 °C is drawn, and the axis does not grow to show it.
    const QList<QPointF> points = line->points();
    QVERIFY(std::any_of(points.begin(), points.end(), [](const QPointF &p) { return p.y() == 43.0; }));
    auto *y = qobject_cast<QValueAxis *>(d.charts().value(QStringLiteral("temperature"))->axes(Qt::Vertical).first());
    // The axis is fixed from 28 to 42: eight ticks make seven gaps of two degrees.
    QCOMPARE(y->min(), 28.0);
    QCOMPARE(y->max(), 42.0);
    QCOMPARE(y->tickCount(), 8);
    auto *x = qobject_cast<QDateTimeAxis *>(d.charts().value(QStringLiteral("temperature"))->axes(Qt::Horizontal).first());
    // The axis spans the whole day, up to its last millisecond, although the readings cover one
    // hour.
    QCOMPARE(x->min(), QDateTime(yesterday, QTime(0, 0)));
    QCOMPARE(x->max(), QDateTime(yesterday, QTime(23, 59, 59, 999)));
    // No breathing rate was stored, so that chart has no line with points.
    QVERIFY(!r.series("breathing_rate"));
}

void TestDeviceDetailDialog::postures_off_the_axis_draw_nothing_data()
{
    QTest::addColumn<QStringList>("postures");
    QTest::addColumn<int>("points");
    QTest::newRow("sit and cry only") << QStringList{"POS_SIT", "CRY", "POS_SIT"} << 0;
    // Only POS_LEFT and POS_FLAT have a value on the axis, so two of the four postures are drawn.
    QTest::newRow("mixed") << QStringList{"POS_SIT", "POS_LEFT", "CRY", "POS_FLAT"} << 2;
}

void TestDeviceDetailDialog::postures_off_the_axis_draw_nothing()
{
    QFETCH(QStringList, postures);
    QFETCH(int, points);
    Rig r;
    for (const QString &code : postures) {
        r.record.process_data_message({{"pos", code.toStdString()}});
        // Moves the clock on a minute, so each posture gets a time of its own.
        r.clock.advance(60);
    }
    DeviceDetailDialog &d = r.open();
    QVERIFY(r.settled());
    QLineSeries *line = r.series("posture");
    // No line and a line without points both count as 0, as series() returns null for either.
    QCOMPARE(line ? line->count() : 0, points);
    if (line) {
        // Markers keep a posture visible even where a line alone would show little.
        QVERIFY(line->pointsVisible());
        QCOMPARE(line->markerSize(), 3.0);
    }
    // The window is opened for its effect; the checks go through the Rig.
    Q_UNUSED(d);
}

void TestDeviceDetailDialog::navigation_over_seven_days()
{
    // Seven days of retention, so the retention limit plays no part in the navigation.
    Rig r(7);
    DeviceDetailDialog &d = r.open();
    DetailChartsTab *tab = d.charts_tab();
    QPushButton *prev = r.button("prev_date_btn");
    QPushButton *next = r.button("next_date_btn");
    QVERIFY(prev->isEnabled());
    // The window opens on today, and there is no later day to go to.
    QVERIFY(!next->isEnabled());
    // Six steps back from 4 December reach 28 November, the first of the seven days that include
    // today. The label must follow each step.
    for (int i = 1; i <= 6; ++i) {
        tab->on_prev_date_clicked();
        QCOMPARE(tab->current_date(), TODAY.addDays(-i));
        QCOMPARE(r.button("date_label")->text(), TODAY.addDays(-i).toString(QStringLiteral("yyyy-MM-dd")));
    }
    QVERIFY(!prev->isEnabled());
    QVERIFY(next->isEnabled());
    tab->on_prev_date_clicked(); // refused at the earliest day
    QCOMPARE(tab->current_date(), TODAY.addDays(-6));
    // One step more than needed: six return to today and the seventh must be refused.
    for (int i = 0; i < 7; ++i)
        tab->on_next_date_clicked();
    QCOMPARE(tab->current_date(), TODAY);
    QVERIFY(!next->isEnabled());
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::navigation_across_midnight()
{
    Rig r(7);
    DeviceDetailDialog &d = r.open();
    DetailChartsTab *tab = d.charts_tab();
    // Goes to the earliest day, 28 November, before the date changes.
    for (int i = 0; i < 6; ++i)
        tab->on_prev_date_clicked();
    // It is now 5 December, so the seven days begin on 29 November and the day on display has
    // dropped out of them.
    r.clock.set(noon_of(TODAY.addDays(1)));
    // The buttons keep their states until the next change of day.
    QVERIFY(!r.button("prev_date_btn")->isEnabled());
    // One step forward lands on 29 November, the new first day, and the button states are worked
    // out again.
    tab->on_next_date_clicked();
    QCOMPARE(tab->current_date(), TODAY.addDays(-5));
    // The earliest day moved on: one step back is now the limit.
    QVERIFY(!r.button("prev_date_btn")->isEnabled());
    // Refused, so the date stays where it was.
    tab->on_prev_date_clicked();
    QCOMPARE(tab->current_date(), TODAY.addDays(-5));
    // Six steps from 29 November reach 5 December, so the range has also grown at its later end.
    for (int i = 0; i < 6; ++i)
        tab->on_next_date_clicked();
    QCOMPARE(tab->current_date(), TODAY.addDays(1));
    QVERIFY(!r.button("next_date_btn")->isEnabled());
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::date_picker_offers_the_seven_days()
{
    Rig r(7);
    DeviceDetailDialog &d = r.open();
    QDate minimum, maximum, selected;
    // Set up before the click on the label, since the picker has to be answered while that call is
    // waiting. The window title given last tells the picker from other dialogs.
    when_shown<QDialog>(
        [&](QDialog *picker) {
            auto *calendar = picker->findChild<QCalendarWidget *>(QStringLiteral("date_calendar"));
            minimum = calendar->minimumDate();
            maximum = calendar->maximumDate();
            selected = calendar->selectedDate();
            // The size is checked inside the handler, as the picker is gone afterwards.
            QCOMPARE(picker->size(), QSize(350, 300));
            // Selecting a date is not enough; it takes effect with the OK button.
            calendar->setSelectedDate(TODAY.addDays(-3));
            picker->findChild<QPushButton *>(QStringLiteral("date_ok"))->click();
        },
        QStringLiteral("选择日期"));
    d.charts_tab()->on_date_label_clicked();
    // The same seven days as with the buttons: 28 November to 4 December.
    QCOMPARE(minimum, TODAY.addDays(-6));
    QCOMPARE(maximum, TODAY);
    QCOMPARE(selected, TODAY);
    QCOMPARE(d.current_date(), TODAY.addDays(-3));
    // The chosen day is before today, so stepping forward becomes possible.
    QVERIFY(r.button("next_date_btn")->isEnabled());
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::day_beyond_retention_shows_the_hint()
{
    Rig r(3);
    // With three days kept at noon on 4 December, the limit is noon on 1 December. This reading at
    // 13:00 lies just inside it, on a day of which only the afternoon is kept.
    r.reading("temp", 36.6, QDateTime(TODAY.addDays(-3), QTime(13, 0)));
    DeviceDetailDialog &d = r.open();
    DetailChartsTab *tab = d.charts_tab();
    auto *hint = d.findChild<QLabel *>(QStringLiteral("temperature_retention_hint"));
    for (int i = 0; i < 3; ++i)
        tab->on_prev_date_clicked();
    QVERIFY(r.settled());
    QVERIFY(!tab->beyond_retention()); // partly kept: drawn
    QVERIFY(r.series("temperature"));
    // Holds whether the label is hidden or merely empty; the window itself is not shown yet at
    // this point.
    QVERIFY(!hint->isVisible() || hint->text().isEmpty());
    // 30 November lies wholly before the limit, so the hint takes the place of the chart.
    tab->on_prev_date_clicked();
    QVERIFY(r.settled());
    QVERIFY(tab->beyond_retention());
    // A widget counts as visible only when its window is shown, so the window has to be on screen
    // for the next check.
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    d.tabs()->setCurrentIndex(0);
    QTRY_VERIFY(hint->isVisible());
    // The number of days in the hint is the store's retention.
    QCOMPARE(hint->text(), QStringLiteral("超出数据保留期（3 天）"));
    QVERIFY(!r.series("temperature"));
}

void TestDeviceDetailDialog::snapshot_line_data()
{
    QTest::addColumn<QString>("health");
    QTest::addColumn<QString>("line");
    // The four parts come in a fixed order with a bar between them; 37.26 is rounded to one
    // decimal.
    QTest::newRow("full") << R"({"posture":"POS_LEFT","temperature":37.26,"breathing_rate":30,"breathing_wave":0.8})"
                          << "姿态: 左侧卧 | 体温: 37.3°C | 呼吸率: 30次/分 | 呼吸图谱: 晃动";
    QTest::newRow("wave 0.1") << R"({"breathing_wave":0.1})" << "呼吸图谱: 暂停";
    // The wave is put into words by its size: 0.1 is a pause, 0.65 breathing, 0.8 and 1.0 shaking,
    // 1.1 movement.
    QTest::newRow("wave 0.65") << R"({"breathing_wave":0.65})" << "呼吸图谱: 呼吸中";
    QTest::newRow("wave 1.0") << R"({"breathing_wave":1.0})" << "呼吸图谱: 晃动";
    QTest::newRow("wave 1.1") << R"({"breathing_wave":1.1})" << "呼吸图谱: 运动中";
    // A wave that is not a number is shown as it stands.
    QTest::newRow("wave text") << R"({"breathing_wave":"n/a"})" << "呼吸图谱: n/a";
    // An unknown posture keeps its code here, whereas posture_name() would give 未知. The missing
    // temperature leaves neither a gap nor a spare bar.
    QTest::newRow("unknown posture, no temperature") << R"({"posture":"POS_X","breathing_rate":12})"
                                                     << "姿态: POS_X | 呼吸率: 12次/分";
}

void TestDeviceDetailDialog::snapshot_line()
{
    QFETCH(QString, health);
    QFETCH(QString, line);
    QCOMPARE(detail_format::snapshot_line(Json::parse(health.toStdString())), line);
}

void TestDeviceDetailDialog::lists_grouped_by_day_and_rebuilt_cleanly()
{
    Rig r;
    const QDateTime now = QDateTime(TODAY, QTime(12, 0));
    const Json snapshot = {{"posture", "POS_LEFT"}, {"temperature", 37.26}, {"breathing_rate", 30}, {"breathing_wave", 0.8}};
    // The only event with a snapshot, at 11:00 today; the snapshot check below expects exactly one
    // line.
    r.store->save_alarm_event(MAC, "high_temp", QStringLiteral("体温过高"), snapshot, now.addSecs(-3600),
                              QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111"), QStringLiteral("temp"), 38.2,
                              QStringLiteral("38.2°C"));
    r.store->save_alarm_event(MAC, "choking", QStringLiteral("呛奶"), Json(), now.addSecs(-7200),
                              QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222"));
    r.store->save_alarm_event(MAC, "high_temp", QStringLiteral("昨天体温过高"), Json(), now.addDays(-1),
                              QStringLiteral("cccccccc-3333-4333-8333-333333333333"));
    // The list covers seven days, which is 168 hours, so an event 169 hours old must not appear.
    r.store->save_alarm_event(MAC, "high_temp", QStringLiteral("太早了"), Json(), now.addSecs(-169 * 3600),
                              QStringLiteral("dddddddd-4444-4444-8444-444444444444"));
    // The events have to be in the database before they can be ignored or put on the to-do list by
    // their id.
    QVERIFY(r.store->flush_pending_writes());
    r.store->ignore_event(QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111"));
    // This event is from yesterday but the action is taken today, which tells the two possible
    // groupings apart further down.
    r.store->add_todo(QStringLiteral("cccccccc-3333-4333-8333-333333333333"));
    DeviceDetailDialog &d = r.open();
    QVERIFY(r.settled());
    // The first round looks at the freshly opened window, the other two at refreshed lists, which
    // must be replaced and not added to.
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            r.button("refresh_btn")->click();
            QVERIFY(r.settled());
        }
        // Newest first, with the event outside the seven days left out.
        QCOMPARE(r.texts(d.events_list(), "event_message"),
                 (QStringList{QStringLiteral("体温过高"), QStringLiteral("呛奶"), QStringLiteral("昨天体温过高")}));
        QCOMPARE(r.texts(d.events_list(), "event_snapshot"),
                 QStringList{QStringLiteral("姿态: 左侧卧 | 体温: 37.3°C | 呼吸率: 30次/分 | 呼吸图谱: 晃动")});
        const QList<int> event_rows = r.row_types(d.events_list());
        QCOMPARE(event_rows.count(DetailRecordList::DayHeader), 2);
        // separator, two entries, separator, one entry
        QCOMPARE(event_rows, (QList<int>{DetailRecordList::DayHeader, DetailRecordList::EventEntry,
                                         DetailRecordList::EventEntry, DetailRecordList::DayHeader,
                                         DetailRecordList::EventEntry}));
        // The action taken last stands first.
        QCOMPARE(r.texts(d.process_list(), "process_action"),
                 (QStringList{QStringLiteral("加入待办"), QStringLiteral("已忽略")}));
        QCOMPARE(r.texts(d.process_list(), "process_message").first(), QStringLiteral("昨天体温过高  "));
        // one day: separator, two items
        QCOMPARE(r.row_types(d.process_list()),
                 (QList<int>{DetailRecordList::DayHeader, DetailRecordList::ProcessEntry, DetailRecordList::ProcessEntry}));
    }
    // The label for an empty list must be gone once there are rows.
    QVERIFY(d.events_list()->findChild<QLabel *>(QStringLiteral("empty_label")) == nullptr);
}

// Each processing row names the station that took the action: this
// station's own rows by its name, another station's by the name its row
// carries, shown as plain text without control or direction characters.
void TestDeviceDetailDialog::process_rows_name_the_station()
{
    Rig r;
    // A settings file in the test's own folder, so the station's name is known and no real
    // settings are touched.
    Settings settings(r.env.path(QStringLiteral("config")));
    settings.set("station_name", "护士站一");
    const QDateTime now = QDateTime(TODAY, QTime(12, 0));
    const QStringList ids = {QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111"),
                             QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222"),
                             QStringLiteral("cccccccc-3333-4333-8333-333333333333")};
    // The three events are at 09:00, 10:00 and 11:00 today.
    for (int i = 0; i < ids.size(); ++i)
        r.store->save_alarm_event(MAC, "high_temp", QStringLiteral("体温过高"), Json(), now.addSecs(-3600 * (3 - i)), ids[i]);
    QVERIFY(r.store->flush_pending_writes());
    // The three actions get times 100 seconds apart, which settles their order in the list.
    r.clock.set(noon_of(TODAY) - 300);
    // No station is given, so this row counts as this station's own.
    r.store->ignore_event(ids[0]);
    r.clock.set(noon_of(TODAY) - 200);
    // A name with markup in it, which has to appear letter for letter and not as bold text.
    r.store->add_todo(ids[1], QStringLiteral("<b>二号房</b>"));
    r.clock.set(noon_of(TODAY) - 100);
    // U+202E reverses the direction of the text after it; the list must show the replacement
    // character U+FFFD in its place.
    r.store->pause_event(ids[2], QString(QStringLiteral("走廊") + QChar(0x202e) + QStringLiteral("12")));
    r.clock.set(noon_of(TODAY));
    r.store->flush_pending_writes();
    // Built here and not with open(), which passes no settings. The flush above does what open()
    // would have done first.
    r.dialog = std::make_unique<DeviceDetailDialog>(r.record, r.api, *r.store, nullptr, &r.themes, &settings);
    QVERIFY(r.settled());
    // Newest first.
    QCOMPARE(r.texts(r.dialog->process_list(), "process_station"),
             (QStringList{QString(QStringLiteral("站点：走廊") + QChar(0xFFFD) + QStringLiteral("12")),
                          QStringLiteral("站点：<b>二号房</b>"), QStringLiteral("站点：护士站一")}));
    // Without the settings the station's own rows still say whose they are.
    r.dialog.reset();
    DeviceDetailDialog &plain = r.open();
    QVERIFY(r.settled());
    // The station's own row is the oldest and so the last. With no name at hand it reads 本站, "this
    // station".
    QCOMPARE(r.texts(plain.process_list(), "process_station").last(), QStringLiteral("站点：本站"));
}

void TestDeviceDetailDialog::empty_lists()
{
    Rig r;
    DeviceDetailDialog &d = r.open();
    QVERIFY(r.settled());
    QCOMPARE(d.events_list()->findChild<QLabel *>(QStringLiteral("empty_label"))->text(), QStringLiteral("暂无报警事件记录"));
    QCOMPARE(d.process_list()->findChild<QLabel *>(QStringLiteral("empty_label"))->text(), QStringLiteral("暂无处理记录"));
    r.button("refresh_btn")->click();
    QVERIFY(r.settled());
    // Refreshing an empty list must not add a second label.
    QCOMPARE(d.events_list()->findChildren<QLabel *>(QStringLiteral("empty_label")).size(), 1);
}

void TestDeviceDetailDialog::theme_change_recolours_charts_and_header()
{
    Rig r;
    DeviceDetailDialog &d = r.open();
    // The window starts in the light theme, so the dark colours below come from the change.
    QCOMPARE(d.charts().value(QStringLiteral("posture"))->backgroundBrush().color(), QColor(QStringLiteral("#FFFFFF")));
    r.themes.apply_dark_theme();
    QCOMPARE(d.current_theme(), QStringLiteral("dark"));
    // Goes through every chart and every axis of it, since one left out would keep dark labels on
    // a dark ground.
    for (QChart *chart : d.charts()) {
        QCOMPARE(chart->backgroundBrush().color(), QColor(QStringLiteral("#161819")));
        for (QAbstractAxis *axis : chart->axes())
            QCOMPARE(axis->labelsColor(), QColor(QStringLiteral("#FFFFFF")));
    }
    // The header and the window carry style sheets of their own, which have to be rewritten along
    // with the charts.
    QVERIFY(d.findChild<QFrame *>(QStringLiteral("detail_top_info"))->styleSheet().contains(QStringLiteral("#374151")));
    QVERIFY(d.styleSheet().contains(QStringLiteral("#111827")));
    r.themes.apply_light_theme();
    QVERIFY(r.settled());
}

void TestDeviceDetailDialog::action_texts_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ignored") << "ignored" << "已忽略";
    QTest::newRow("to-do") << "added_to_todo" << "加入待办";
    QTest::newRow("resolved") << "resolved" << "已办理";
    QTest::newRow("paused") << "paused" << "暂停声音";
    // An action without a translation is shown by its code, so a new one still leaves a trace in
    // the list.
    QTest::newRow("unknown stays") << "escalated" << "escalated";
}

void TestDeviceDetailDialog::action_texts()
{
    QFETCH(QString, action);
    QFETCH(QString, shown);
    QCOMPARE(detail_format::action_text(action), shown);
}

// The nurse reads Chinese: no "[OK]", "[WARN]" and the like on any tab.
void TestDeviceDetailDialog::texts_carry_no_ascii_markers()
{
    Rig r;
    DeviceDetailDialog &d = r.open();
    // The returned tabs are not used; the two calls make sure that the widgets of both exist
    // before the texts are gathered.
    d.alarm_tab();
    d.info_tab();
    QVERIFY(r.settled());
    // Matches capitals in square brackets, such as [OK]; brackets around digits or Chinese text
    // are allowed.
    const QRegularExpression marker(QStringLiteral(R"(\[[A-Z]+\])"));
    QStringList texts;
    for (const QLabel *label : d.findChildren<QLabel *>())
        texts << label->text();
    for (const QPushButton *button : d.findChildren<QPushButton *>())
        texts << button->text();
    for (const QGroupBox *group : d.findChildren<QGroupBox *>())
        texts << group->title();
    // Two texts known to be there show that the search reached the tabs; an empty list would pass
    // the loop below.
    QVERIFY(texts.contains(QStringLiteral("📋 最近7天处理记录")));
    QVERIFY(texts.contains(QStringLiteral("⚠️ 危险操作")));
    for (const QString &text : std::as_const(texts))
        QVERIFY2(!marker.match(text).hasMatch(), qPrintable(text));
}

void TestDeviceDetailDialog::close_button_readable_data()
{
    QTest::addColumn<QString>("opened_in");
    QTest::addColumn<QString>("theme");
    QTest::newRow("light") << "light" << "light";
    QTest::newRow("dark") << "dark" << "dark";
    // The last two rows change the theme while the window is open, which takes another path than
    // opening in that theme.
    QTest::newRow("switched to dark") << "light" << "dark";
    QTest::newRow("switched to light") << "dark" << "light";
}

// "关闭" was white on light grey in the dark theme.
void TestDeviceDetailDialog::close_button_readable()
{
    QFETCH(QString, opened_in);
    QFETCH(QString, theme);
    Rig r;
    if (opened_in == QLatin1String("dark"))
        r.themes.apply_dark_theme();
    DeviceDetailDialog &d = r.open();
    d.show();
    // The button is grabbed as a picture below, so the window has to be laid out and painted
    // first.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    if (theme != opened_in) {
        if (theme == QLatin1String("dark"))
            r.themes.apply_dark_theme();
        else
            r.themes.apply_light_theme();
    }
    QCOMPARE(d.current_theme(), theme);
    QPushButton *close = r.button("close_detail_btn");
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("✕ 关闭"));
    const QImage shot = close->grab().toImage();
    // Inside the rounded corners: the button's own face and its text only.
    const double seen = readability::of_text(shot, shot.rect().adjusted(12, 8, -12, -8));
    // The measured value is printed on failure, so it shows how far off the colours are.
    QVERIFY2(seen >= 4.5, qPrintable(QString::number(seen)));
    r.themes.apply_light_theme();
    QVERIFY(r.settled());
}


namespace {

// Widths of a station's screens, each at the height the window gets there.
void add_screen_rows()
{
    // Both tests that look at layout take their rows from here, so a size added once is tried on
    // the header and on the charts.
    QTest::addColumn<QSize>("size");
    // 1152 is 60 % of the screen's width and 972 is 90 % of its height.
    QTest::newRow("1920 x 1080") << QSize(1152, 972);
    QTest::newRow("1280 x 800") << QSize(1080, 720);
    // On this screen the window takes the full width and height.
    QTest::newRow("1024 x 768") << QSize(1024, 768);
    QTest::newRow("narrower than any screen") << QSize(800, 700);
}

// True when the text, set in the label's own font on one line, fits the area left inside its
// margins.
bool text_whole(const QLabel *label)
{
    return label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width();
}

// The widget's rectangle in the coordinates of its window, so that widgets with different parents
// can be compared.
QRect in_window(const QWidget *widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// The texts QtCharts draws for a chart, with where they stand in its scene.
QList<QGraphicsTextItem *> drawn_texts(const QChart *chart)
{
    // Only visible texts with content are returned, in no useful order. The chart must already be
    // in a scene.
    QList<QGraphicsTextItem *> texts;
    for (QGraphicsItem *item : chart->scene()->items())
        if (auto *text = qgraphicsitem_cast<QGraphicsTextItem *>(item); text && text->isVisible()
                                                                      && !text->toPlainText().isEmpty())
            texts.append(text);
    return texts;
}

} // namespace

void TestDeviceDetailDialog::header_keeps_the_room_whole_data()
{
    add_screen_rows();
}

void TestDeviceDetailDialog::header_keeps_the_room_whole()
{
    QFETCH(QSize, size);
    Rig r;
    // A name far too long for the header next to a four-digit room, so the two compete for the
    // width.
    r.record.update_device_info(Json{{"baby_name", "欧阳安安小宝贝贝贝贝贝"}, {"room_number", "8131"}});
    DeviceDetailDialog &d = r.open();
    d.resize(size);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // Fails if the window refuses to become this narrow because some content demands more.
    QTRY_COMPARE(d.width(), size.width());
    // Lets the layouts place the labels for the new size before they are measured.
    QCoreApplication::processEvents();
    auto *header = d.findChild<QFrame *>(QStringLiteral("detail_top_info"));
    const QRect header_area = in_window(header);
    QStringList values;
    for (const char *key : {"room", "name", "birthday", "mac", "posture", "temp", "status", "rr"})
        values << QStringLiteral("header_") + QLatin1String(key);
    // Each label is compared with those before it, so every pair is checked once.
    QList<QRect> taken;
    for (const QString &name : values) {
        auto *label = d.findChild<QLabel *>(name);
        QVERIFY2(label && label->isVisible(), qPrintable(name));
        const QRect area = in_window(label);
        // Lying within the header rules out a label that was pushed past its edge and would be cut
        // off there.
        QVERIFY2(header_area.contains(area), qPrintable(name + QStringLiteral(" runs off the header")));
        for (const QRect &other : std::as_const(taken))
            QVERIFY2(!area.intersects(other), qPrintable(name + QStringLiteral(" overlaps a field")));
        taken.append(area);
        // Only the name may be cut, and then by its ellipsis; every digit
        // of the room (8131, not 813) and of the rest is drawn.
        if (name != u"header_name")
            QVERIFY2(text_whole(label), qPrintable(name + QStringLiteral(": ") + label->text()));
    }
    auto *room = d.findChild<QLabel *>(QStringLiteral("header_room"));
    QCOMPARE(room->text(), QStringLiteral("8131"));
    QVERIFY(room->fontInfo().pixelSize() >= 18); // read from the chair, not only from the keyboard
    auto *name = d.findChild<QLabel *>(QStringLiteral("header_name"));
    QCOMPARE(name->text(), QStringLiteral("欧阳安安小宝贝贝贝贝贝")); // whole, however it is drawn
    // The full name stays within reach as a tool tip when it is drawn shortened.
    QCOMPARE(name->toolTip(), name->text());
    // However narrow the window, the first character and the ellipsis must fit.
    QVERIFY(name->width() >= name->fontMetrics().horizontalAdvance(QStringLiteral("欧…")));
    QVERIFY(d.geometry().width() <= size.width());
}

void TestDeviceDetailDialog::chart_labels_whole_and_apart_data()
{
    add_screen_rows();
}

void TestDeviceDetailDialog::chart_labels_whole_and_apart()
{
    QFETCH(QSize, size);
    Rig r;
    DeviceDetailDialog &d = r.open();
    d.resize(size);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // The charts redraw when a day has loaded, so the texts are looked at only after that.
    QVERIFY(r.settled());
    for (auto it = d.charts().cbegin(); it != d.charts().cend(); ++it) {
        const QChart *chart = it.value();
        // The texts are searched in the scene, so without one there would be nothing to look at.
        QVERIFY2(chart->scene(), qPrintable(it.key()));
        // The hour labels below the plot, once the chart has laid them out.
        auto hours = [chart] {
            // The plot area is given in the chart's coordinates and the texts in the scene's, so
            // the lower edge is mapped before they are compared.
            const qreal plot_bottom = chart->mapToScene(chart->plotArea().bottomLeft()).y();
            QList<QRectF> rects;
            for (QGraphicsTextItem *text : drawn_texts(chart))
                if (text->toPlainText().contains(u':') && text->sceneBoundingRect().top() >= plot_bottom - 1)
                    rects.append(text->sceneBoundingRect());
            return rects;
        };
        // The labels are placed some time after the window is shown, so the search is repeated
        // until at least three hours stand there.
        QTRY_VERIFY2(hours().size() >= 3, qPrintable(it.key()));
        // Every label is drawn in full: the numbers, the hours, the names.
        QStringList shown;
        for (QGraphicsTextItem *text : drawn_texts(chart)) {
            const QString label = text->toPlainText();
            // A label that does not fit is shortened with an ellipsis, written as one character or
            // as three dots.
            QVERIFY2(!label.endsWith(QStringLiteral("…")) && !label.endsWith(QStringLiteral("...")),
                     qPrintable(it.key() + QStringLiteral(": ") + label));
            shown << label;
        }
        // The values on this axis are known, so it also shows that numbers are drawn at all and
        // not just free of dots.
        if (it.key() == u"breathing_rate")
            for (const char *value : {"0", "40", "80"})
                QVERIFY2(shown.contains(QLatin1String(value)), qPrintable(shown.join(u' ')));
        // The hour labels stand apart.
        const QList<QRectF> placed = hours();
        // Starting at i + 1 checks each pair once and never a label against itself.
        for (qsizetype i = 0; i < placed.size(); ++i)
            for (qsizetype k = i + 1; k < placed.size(); ++k)
                QVERIFY2(!placed[i].intersects(placed[k]),
                         qPrintable(QStringLiteral("%1: hour labels %2 and %3 touch").arg(it.key()).arg(i).arg(k)));
    }
}

void TestDeviceDetailDialog::hour_label_step_data()
{
    // A step fits when 24 / step labels of 60 px are no wider than the plot; the smallest fitting
    // step is expected. The steps in the rows all divide 24, so the labels end on midnight again.
    QTest::addColumn<double>("plot_width");
    QTest::addColumn<int>("step");
    // A label of 60 px: every hour from 1440 px, then wider steps.
    QTest::newRow("wide") << 1500.0 << 1;
    // 24 labels of 60 px are exactly 1440, so the limit itself still allows every hour.
    QTest::newRow("just every hour") << 1440.0 << 1;
    // Every hour would need 1440 px, every second hour 12 * 60 = 720, which fits into 900.
    QTest::newRow("every two hours") << 900.0 << 2;
    // Step 2 needs 720 px and is too wide; step 3 needs 8 * 60 = 480 and fits into 500.
    QTest::newRow("every three hours") << 500.0 << 3;
    QTest::newRow("every four hours") << 400.0 << 4;
    // Step 4 needs 360 px, more than the 300 there are; step 6 needs 240.
    QTest::newRow("every six hours") << 300.0 << 6;
    QTest::newRow("every eight hours") << 200.0 << 8;
    QTest::newRow("every twelve hours") << 130.0 << 12;
    // Even step 12 needs 120 px, so only the two ends of the day are left.
    QTest::newRow("too narrow for two gaps") << 100.0 << 24;
}

void TestDeviceDetailDialog::hour_label_step()
{
    QFETCH(double, plot_width);
    QFETCH(int, step);
    QCOMPARE(detail_format::hour_label_step(plot_width, 60), step);
}

void TestDeviceDetailDialog::escape_closes_unless_edited()
{
    Rig r;
    DeviceDetailDialog &d = r.open();
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QVERIFY(r.settled());
    // Nothing changed, with every tab looked at: Escape closes at once.
    for (int tab = 0; tab < d.tabs()->count(); ++tab) {
        // Visiting a tab must not count as an edit, for instance when its controls receive their
        // starting values.
        d.tabs()->setCurrentIndex(tab);
        QCoreApplication::processEvents();
    }
    bool asked_needlessly = false;
    // Queued before the key press: if a question did come up, the press would not return until it
    // was answered, and this timer would answer it and record that it was asked.
    QTimer::singleShot(0, &d, [&asked_needlessly] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            asked_needlessly = true;
            box->button(QMessageBox::Yes)->click();
        }
    });
    QTest::keyClick(&d, Qt::Key_Escape);
    QTRY_VERIFY(!d.isVisible());
    // The window closing is not proof enough, since the timer would have closed it through the
    // question as well.
    QVERIFY(!asked_needlessly);

    // An unsaved threshold: Escape asks, and "No" keeps the window and the edit.
    d.show();
    // The same window is shown again, so closing it has only hidden it.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *slider = d.alarm_tab()->findChild<QSlider *>();
    QVERIFY(slider);
    // Goes to whichever end the slider is not at, so the value is sure to change.
    slider->setValue(slider->value() == slider->minimum() ? slider->maximum() : slider->minimum());
    bool asked = false;
    QTimer::singleShot(0, &d, [&asked] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The name tells the discard question from any other box. Whatever box is up is answered,
        // so the key press below can return.
        asked = box && box->objectName() == u"detail_discard_question";
        if (box)
            box->button(QMessageBox::No)->click();
    });
    QTest::keyClick(&d, Qt::Key_Escape);
    QVERIFY(asked);
    // The answer was No, so the window has to be still there.
    QVERIFY(d.isVisible());
}

// A station-sized screen (the offscreen plugin's own is 800 x 600): the
// window sizes itself by its screen.
int main(int argc, char **argv)
{
    // Made before the application, because the platform plugin sets up its screens when the
    // QApplication is created.
    const StationScreen screen;
    QApplication app(argc, argv);
    // The station's interface font: the charts' labels are measured in it.
    interface_font::apply(app);
    TestDeviceDetailDialog test;
    // With a main() of its own the test has to set the source path here, which QTEST_MAIN would
    // otherwise do; Qt uses it to find test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_device_detail_dialog.moc"
