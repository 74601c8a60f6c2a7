// The ward's layout at the screen sizes a station has: every baby on the
// grid and a vertical scroll away, never sideways; the alarm dock beside the
// grid; nothing that appears (the station's banner, a pinned alarm) moves a
// card; alarming babies out of sight pinned above the grid, a press on one
// handling its alarm.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/settings.h"
#include "core/station_alarms.h"
#include "models/device_data.h"
#include "support/device_records.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/card/card_ticker.h"
#include "ui/card/device_card.h"
#include "ui/main_window/alarm_handling_panel.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/pinned_alarm_strip.h"
#include "ui/main_window/station_alarm_banner.h"
#include "utils/json.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

const Json FEVER = {{"temp", 38.6}};

struct Ward
{
    TempEnv env;
    Settings settings{env.config_dir()};
    std::unique_ptr<MainWindow> window;

    Ward(QSize size, int babies)
    {
        settings.set("theme", "light");
        settings.set("device_detail_password_show_tip", false);
        window = std::make_unique<MainWindow>(settings);
        window->showNormal();
        window->resize(size);
        for (int i = 0; i < babies; ++i) {
            const QString mac = mac_of(i);
            window->add_device_to_ui(device_info(mac, std::to_string(8101 + i)));
            window->on_device_status_received(
                mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 90}, {"rssi", -50}});
            window->on_device_data_received(mac, Json{{"temp", 36.6}, {"rr", 32}, {"wave", 0.5}, {"pos", "POS_FLAT"}});
        }
        window->update_device_grid_layout();
    }
    ~Ward()
    {
        if (window && window->data_manager())
            window->data_manager()->stop();
    }

    DeviceGrid *grid() const { return window->device_grid(); }
    // Laid out for the window's size: the columns and card size the area gives.
    bool settled() const
    {
        if (grid()->keys().isEmpty())
            return false;
        // The window's layout has reached the grid, and the grid's its cards.
        if (grid()->width() + window->alarm_dock()->width() != window->width())
            return false;
        const DeviceCard *last = grid()->card(grid()->sorted_device_keys().last());
        const int content = last->geometry().bottom() + 1 + grid()->widget()->layout()->contentsMargins().bottom();
        if (grid()->widget()->height() != std::max(content, grid()->viewport()->height()))
            return false;
        const auto fitted = DeviceGrid::fit_grid(grid()->layout_area(), grid()->max_rows(), grid()->max_cols());
        return fitted && grid()->columns() == fitted->columns
               && grid()->card(grid()->keys().first())->size() == fitted->card;
    }
    void raise_fever(const QString &mac) const
    {
        for (int i = 0; i < 3; ++i)
            window->on_device_data_received(mac, FEVER);
    }
    // Every card's rectangle in window coordinates, by key.
    QHash<QString, QRect> card_rects() const
    {
        QHash<QString, QRect> rects;
        for (const QString &key : grid()->keys()) {
            DeviceCard *card = grid()->card(key);
            rects.insert(key, QRect(card->mapTo(window.get(), QPoint(0, 0)), card->size()));
        }
        return rects;
    }
    QRect in_window(const QWidget *widget) const
    {
        return QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
    }
    // The first key in room order whose card is out of view.
    QString first_out_of_view() const
    {
        for (const QString &key : grid()->sorted_device_keys()) {
            if (!grid()->is_in_view(key))
                return key;
        }
        return {};
    }
};

void add_sizes(bool with_counts)
{
    for (const QSize size : {QSize(1920, 1080), QSize(1280, 800), QSize(1024, 768)}) {
        if (!with_counts) {
            QTest::addRow("%dx%d", size.width(), size.height()) << size << 54;
            continue;
        }
        for (const int babies : {54, 60})
            QTest::addRow("%dx%d, %d babies", size.width(), size.height(), babies) << size << babies;
    }
}

} // namespace

class TestWardLayout final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        jsonutil::register_metatype();
        // The flash phases step only when a test steps them.
        CardTicker::shared().stop_all();
    }

    void every_baby_reachable_data();
    void every_baby_reachable();
    void nothing_moves_data();
    void nothing_moves();
    void scroll_bar_moves_no_card();
    void pinned_alarm_handled_by_a_press();
    void pinned_tiles_fit_the_strip();
};

void TestWardLayout::every_baby_reachable_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("babies");
    add_sizes(true);
}

// No horizontal scrolling and no card past the viewport's right edge; every
// card placed, at least its floor, and wholly in view once scrolled to; the
// dock beside the grid, never over it.
void TestWardLayout::every_baby_reachable()
{
    QFETCH(QSize, size);
    QFETCH(int, babies);
    Ward ward(size, babies);
    QTRY_COMPARE(ward.window->size(), size);
    QTRY_VERIFY(ward.settled());
    DeviceGrid *grid = ward.grid();
    QWidget *viewport = grid->viewport();

    QCOMPARE(grid->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(grid->horizontalScrollBar()->maximum(), 0);
    QVERIFY2(grid->widget()->width() <= viewport->width(),
             qPrintable(QStringLiteral("%1 > %2").arg(grid->widget()->width()).arg(viewport->width())));
    QVERIFY(grid->widget()->minimumSizeHint().width() <= viewport->width());
    QVERIFY(grid->columns() <= grid->max_cols());

    const QSize floor = DeviceCardFloor::size();
    const QStringList keys = grid->sorted_device_keys();
    QCOMPARE(keys.size(), babies);
    for (const QString &key : keys) {
        DeviceCard *card = grid->card(key);
        QVERIFY2(!grid->is_hidden(key) && card->isVisible(), qPrintable(key));
        QVERIFY(card->width() >= floor.width() && card->height() >= floor.height());
        const QRect on_viewport(card->mapTo(viewport, QPoint(0, 0)), card->size());
        QVERIFY2(on_viewport.left() >= 0 && on_viewport.right() < viewport->width(),
                 qPrintable(QStringLiteral("%1: %2..%3 of %4").arg(key).arg(on_viewport.left()).arg(on_viewport.right())
                                .arg(viewport->width())));
    }
    // Reachable by scrolling down alone, wholly in view when scrolled to.
    for (const QString &key : keys) {
        DeviceCard *card = grid->card(key);
        QVERIFY(grid->scroll_to_card(key));
        QTRY_VERIFY2(viewport->rect().contains(QRect(card->mapTo(viewport, QPoint(0, 0)), card->size())),
                     qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7").arg(key).arg(card->mapTo(viewport, QPoint(0, 0)).x())
                                    .arg(card->mapTo(viewport, QPoint(0, 0)).y()).arg(card->width()).arg(card->height())
                                    .arg(viewport->width()).arg(viewport->height()) + QStringLiteral(" bar %1/%2 container %3 hint %4").arg(grid->verticalScrollBar()->value()).arg(grid->verticalScrollBar()->maximum()).arg(grid->widget()->height()).arg(grid->widget()->minimumSizeHint().height())));
        QVERIFY(grid->is_in_view(key));
        QCOMPARE(grid->horizontalScrollBar()->value(), 0);
    }
    // The last card in view, the first is out of it: counted as not shown.
    ward.window->update_status();
    auto *not_shown = ward.window->findChild<QLabel *>(QStringLiteral("badge_not_shown"));
    int out_of_view = 0;
    for (const QString &key : keys)
        out_of_view += grid->is_in_view(key) ? 0 : 1;
    QVERIFY(!grid->is_in_view(keys.first()));
    QCOMPARE(not_shown->text(), QStringLiteral("未显示: %1").arg(out_of_view));

    // The dock: at the right, beside the grid and the band, inside the window.
    QWidget *dock = ward.window->alarm_dock();
    QVERIFY(dock && dock->isVisible());
    QVERIFY(qobject_cast<QVBoxLayout *>(dock->layout()));
    QCOMPARE(dock->width(), MainWindow::alarm_dock_width(size.width()));
    if (size.width() >= 1920)
        QVERIFY(dock->width() >= 300 && dock->width() <= 360);
    else
        QCOMPARE(dock->width(), MainWindow::ALARM_DOCK_MIN_WIDTH);
    const QRect dock_rect = ward.in_window(dock);
    const QRect grid_rect = ward.in_window(grid);
    QVERIFY(!dock_rect.intersects(grid_rect));
    QVERIFY(!dock_rect.intersects(ward.in_window(ward.window->header_bar())));
    QVERIFY(dock_rect.left() >= grid_rect.right());
    QVERIFY(dock_rect.right() < size.width());
    QVERIFY(dock_rect.height() >= grid_rect.height());
}

void TestWardLayout::nothing_moves_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("babies");
    add_sizes(false);
}

// The station's banner, a pinned alarm, the header's notices: each appearing
// and going leaves every card where it was.
void TestWardLayout::nothing_moves()
{
    QFETCH(QSize, size);
    QFETCH(int, babies);
    FakeClock clock;
    Ward ward(size, babies);
    QTRY_COMPARE(ward.window->size(), size);
    QTRY_VERIFY(ward.settled());
    ward.window->update_status();
    QTest::qWait(50);
    const QHash<QString, QRect> before = ward.card_rects();
    const QRect grid_before = ward.in_window(ward.grid());
    const auto unmoved = [&](const char *what) {
        QCoreApplication::processEvents();
        QCOMPARE(ward.in_window(ward.grid()), grid_before);
        const QHash<QString, QRect> now = ward.card_rects();
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QVERIFY2(now.value(it.key()) == it.value(), qPrintable(QStringLiteral("%1 moved by %2").arg(it.key(), QString::fromLatin1(what))));
    };

    StationAlarms &alarms = *ward.window->station_alarms();
    StationAlarmBanner *banner = ward.window->station_alarm_banner();
    QVERIFY(!banner->isVisible());
    alarms.set_condition(StationAlarms::Condition::MQTT_DOWN, true);
    clock.advance(StationAlarms::delay_seconds(StationAlarms::Condition::MQTT_DOWN));
    alarms.check();
    alarms.set_condition(StationAlarms::Condition::HISTORY_WRITE_FAILING, true);
    clock.advance(StationAlarms::delay_seconds(StationAlarms::Condition::HISTORY_WRITE_FAILING));
    alarms.check();
    QVERIFY(banner->isVisible());
    QVERIFY(banner->text().contains(u'\n')); // two lines, on one line in its slot
    QCOMPARE(banner->height(), StationAlarmBanner::HEIGHT);
    unmoved("the station banner");

    // An alarm out of view: pinned above the grid, and named in the header.
    const QString out_of_view = ward.first_out_of_view();
    QVERIFY(!out_of_view.isEmpty());
    ward.raise_fever(out_of_view);
    ward.window->update_status();
    QTRY_COMPARE(ward.window->pinned_alarm_strip()->shown_tiles().size(), 1);
    QVERIFY(ward.window->findChild<QPushButton *>(QStringLiteral("unseen_alarm_notice"))->isVisible());
    unmoved("a pinned alarm");

    // A block and a mute in the header's notices.
    ward.window->header_bar()->set_alarm_blocked(true);
    ward.window->header_bar()->set_sound_enabled(false);
    unmoved("the block and mute notices");

    alarms.set_condition(StationAlarms::Condition::MQTT_DOWN, false);
    alarms.set_condition(StationAlarms::Condition::HISTORY_WRITE_FAILING, false);
    QVERIFY(!banner->isVisible());
    ward.window->device_hub()->ignore_all_alarms();
    ward.window->update_status();
    QTRY_VERIFY(ward.window->pinned_alarm_strip()->shown_tiles().isEmpty());
    unmoved("all of them going");
}

// The ward grows past one screen: the vertical bar appears in the room kept
// for it, and the cards already there keep their size and place.
void TestWardLayout::scroll_bar_moves_no_card()
{
    Ward ward(QSize(1280, 800), 3);
    QTRY_COMPARE(ward.window->size(), QSize(1280, 800));
    QTRY_VERIFY(ward.settled());
    QVERIFY(!ward.grid()->verticalScrollBar()->isVisible());
    const QHash<QString, QRect> before = ward.card_rects();
    const int columns = ward.grid()->columns();
    for (int i = 3; i < 40; ++i)
        ward.window->add_device_to_ui(device_info(mac_of(i), std::to_string(8101 + i)));
    ward.window->update_device_grid_layout();
    QTRY_VERIFY(ward.settled());
    QTRY_VERIFY(ward.grid()->verticalScrollBar()->isVisible());
    QCOMPARE(ward.grid()->columns(), columns);
    const QHash<QString, QRect> after = ward.card_rects();
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(after.value(it.key()), it.value());
}

// An alarm out of view is pinned as a tile in its priority's colour with its
// room, name and alarm, the more urgent first; a press asks for it to be
// handled as its card's alarm line does; handled, the tile goes. Scrolled
// into view, it needs no pin.
void TestWardLayout::pinned_alarm_handled_by_a_press()
{
    FakeClock clock;
    Ward ward(QSize(1280, 800), 60);
    QTRY_COMPARE(ward.window->size(), QSize(1280, 800));
    QTRY_VERIFY(ward.settled());
    PinnedAlarmStrip *strip = ward.window->pinned_alarm_strip();
    const QStringList order = ward.grid()->sorted_device_keys();
    const QString fever = order.at(order.size() - 2);
    const QString pause = order.last();
    QVERIFY(!ward.grid()->is_in_view(fever) && !ward.grid()->is_in_view(pause));
    QVERIFY(strip->entries().isEmpty());

    ward.raise_fever(fever);
    // No breathing wave for longer than the pause threshold: the high alarm.
    DeviceData *record = ward.window->device_hub()->record(pause);
    ward.window->on_device_data_received(pause, Json{{"wave", 0.0}});
    clock.advance(30);
    record->run_deadlines(clock.steady());
    QVERIFY(record->top_alarm() == AlarmType::BREATHING_WEAK);
    ward.window->update_status();
    QTRY_COMPARE(strip->shown_tiles().size(), 2);

    const QList<PinnedAlarmTile *> tiles = strip->shown_tiles();
    QCOMPARE(tiles.first()->entry().mac_address, pause); // high before medium
    QCOMPARE(tiles.first()->entry().priority, AlarmPriority::HIGH);
    QCOMPARE(tiles.last()->entry().mac_address, fever);
    QCOMPARE(tiles.last()->entry().priority, AlarmPriority::MEDIUM);
    QCOMPARE(tiles.last()->entry().room, ward.window->device_hub()->record(fever)->room_number);
    QCOMPARE(tiles.last()->entry().alarm, QStringLiteral("高温警告"));
    QVERIFY(tiles.last()->text().contains(QStringLiteral("宝宝")));
    // Its colour, in either phase of the flash, and the text's in both.
    for (PinnedAlarmTile *tile : tiles) {
        const QColor strong = DeviceCard::priority_color(tile->entry().priority);
        QVERIFY(CardTicker::shared().blink_phase(tile->entry().priority));
        QCOMPARE(tile->fill_color(), strong);
        QVERIFY(QFontInfo(PinnedAlarmTile::strong_font()).pixelSize() >= 22);
        QVERIFY(tile->isVisible() && tile->width() > 0);
    }
    CardTicker::shared().step(); // the high flash turns
    QVERIFY(tiles.first()->fill_color() != DeviceCard::priority_color(AlarmPriority::HIGH));
    CardTicker::shared().step();

    // The press: the same request as the card's alarm line.
    QSignalSpy requested(strip, &PinnedAlarmStrip::alarm_action_requested);
    QTest::mouseClick(tiles.last(), Qt::LeftButton);
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.first().at(0).toString(), fever);
    QCOMPARE(value_of(requested.first().at(1).value<AlarmCategory>()), QStringLiteral("temperature"));
    // It opens in the docked pane, where the nurse chooses.
    AlarmHandlingPanel *panel = ward.window->alarm_pane()->panel();
    QVERIFY(panel->is_open());
    QCOMPARE(panel->key(), fever);
    panel->findChild<QPushButton *>(QStringLiteral("ignore_button"))->click();
    QTRY_COMPARE(strip->entries().size(), 1);
    QCOMPARE(strip->entries().first().mac_address, pause);
    QCOMPARE(strip->entries().first().category, AlarmCategory::BREATHING_PAUSE);

    // In view it is not pinned: the card itself shows it.
    QVERIFY(ward.grid()->scroll_to_card(pause));
    QTRY_VERIFY(strip->entries().isEmpty());
    ward.grid()->verticalScrollBar()->setValue(0);
    QTRY_COMPARE(strip->entries().size(), 1);
}

// Many alarms out of view: the tiles that fit, then "+N"; the strip never
// wider than its slot; "+N" brings the first one without a tile into view.
void TestWardLayout::pinned_tiles_fit_the_strip()
{
    Ward ward(QSize(1024, 768), 60);
    QTRY_COMPARE(ward.window->size(), QSize(1024, 768));
    QTRY_VERIFY(ward.settled());
    const QStringList order = ward.grid()->sorted_device_keys();
    QStringList alarming;
    for (qsizetype i = order.size() - 12; i < order.size(); ++i) {
        ward.raise_fever(order.at(i));
        alarming.append(order.at(i));
    }
    ward.window->update_status();
    PinnedAlarmStrip *strip = ward.window->pinned_alarm_strip();
    QTRY_COMPARE(strip->entries().size(), 12);
    const QList<PinnedAlarmTile *> tiles = strip->shown_tiles();
    QVERIFY(!tiles.isEmpty());
    QCOMPARE(strip->more_count(), 12 - static_cast<int>(tiles.size()));
    QVERIFY(strip->more_count() > 0);
    auto *more = strip->findChild<QPushButton *>(QStringLiteral("pinned_alarm_more"));
    QVERIFY(more && more->isVisible());
    QCOMPARE(more->text(), QStringLiteral("+%1").arg(strip->more_count()));
    for (PinnedAlarmTile *tile : tiles)
        QVERIFY(tile->geometry().right() < more->geometry().left());
    QVERIFY(more->geometry().right() < strip->width());
    QVERIFY(ward.in_window(strip).right() < ward.in_window(ward.window->alarm_dock()).left());

    const QString next = strip->entries().at(tiles.size()).mac_address;
    QVERIFY(!ward.grid()->is_in_view(next));
    QTest::mouseClick(more, Qt::LeftButton);
    QTRY_VERIFY(ward.grid()->is_in_view(next));
}

QTEST_MAIN(TestWardLayout)
#include "tst_ward_layout.moc"
