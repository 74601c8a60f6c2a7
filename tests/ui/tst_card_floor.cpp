// The readability floor of the cards: in the main window at the screen sizes
// a station has, with the demo's names, values and alarms, every label of
// every card shows its whole text (font metrics against the label), names
// are ended with "…" where cut, and the grid scrolls rather than go smaller.
#include "core/data_manager.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "models/device_enums.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "ui/card/device_card.h"
#include "ui/card/eliding_label.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include <memory>

namespace {

// Ward picks a name with i % 9, so the modulus there has to follow the length of this list. Over
// 54 cards each name comes up six times.
const char *const NAMES[] = {"王小明", "李朵朵", "张一一", "Emma", "陈安安安安安安安", "刘星辰", "Alexandra Johnson",
                             "孙乐乐", "欧阳一二三四五六七"};

// A whole main window with 54 cards. The member order matters: settings needs the folder of env,
// and the window is built on settings. Destruction runs the other way, so the window goes first,
// while what it was built on still exists.
struct Ward
{
    TempEnv env;
    Settings settings{env.config_dir()};
    std::unique_ptr<MainWindow> window;

    Ward(QSize size, const QString &theme)
    {
        // The theme is stored before the window is built, so the cards are made under the theme of
        // the test row.
        settings.set("theme", theme.toStdString());
        settings.set("device_detail_password_show_tip", false);
        window = std::make_unique<MainWindow>(settings);
        window->showNormal();
        window->resize(size);
        for (int i = 0; i < 54; ++i) {
            // The last byte is i + 1 as two hex digits: i = 0 gives 01, i = 53 gives 36. The
            // addresses stay distinct, and the status and the readings below find their card by
            // them.
            const QString mac = QStringLiteral("a4:c1:38:00:00:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
            window->add_device_to_ui(Json{{"id", i + 1},
                                          {"mac_address", jsonutil::ss(mac)},
                                          {"baby_name", NAMES[i % 9]},
                                          {"room_number", std::to_string(8101 + i)},
                                          {"is_special_care", i % 7 == 0}});
            // Cards 16, 33 and 50 get no status and no reading, so the labels are also measured on
            // cards that have never heard from a device.
            if (i % 17 == 16)
                continue;
            window->on_device_status_received(
                mac, Json{{"event", "device_status"}, {"connected", true}, {"battery", 100 - i}, {"rssi", -45}});
            // The two periods differ so that the states mix: i = 1 is a fever alone, i = 2 a weak
            // wave alone, and i = 11 is both (11 % 5 = 1, 11 % 9 = 2).
            const bool fever = i % 5 == 1;
            const bool pause = i % 9 == 2;
            const Json reading = {{"pos", "POS_HANDSTAND"},
                                  {"temp", fever ? 39.1 : 36.6},
                                  {"rr", i % 4 == 0 ? 120 : 32},
                                  {"wave", pause ? 0.02 : 0.5},
                                  {"sleep", "sleep"}};
            // A fever card gets the same hot reading three times, the others get theirs once, so
            // the fever does not rest on a single sample.
            for (int n = 0; n < (fever ? 3 : 1); ++n)
                window->on_device_data_received(mac, reading);
        }
        // The grid is laid out once all the cards are in. The wait after it runs the event loop,
        // so posted layout and resize events are handled before a test reads the geometry.
        window->update_device_grid_layout();
        QTest::qWait(50);
    }
    ~Ward()
    {
        // The destructor body runs before the members are destroyed, so the data manager is
        // stopped while the window that hands it out is still whole.
        if (window && window->data_manager())
            window->data_manager()->stop();
    }
};

// The first label whose text does not fit it, or an empty string. The alarm
// reason may take two lines; every other text one.
QString first_misfit(DeviceCard *card)
{
    // The search is recursive, so labels nested in the card's inner frames are measured too. It
    // stops at the first misfit, and the labels are looked at before the buttons.
    for (QLabel *label : card->findChildren<QLabel *>()) {
        // Visibility is asked relative to the card, so a label counts as shown even where the card
        // is scrolled out of view. Empty labels and labels holding a picture have no text to
        // measure.
        if (!label->isVisibleTo(card) || label->text().isEmpty() || !label->pixmap().isNull())
            continue;
        // A style sheet font reaches a widget when it is polished. Without this the metrics of a
        // label not yet shown could come from its default font.
        label->ensurePolished();
        // A CardLabel reports its own text font and text area. For a plain QLabel the cast gives
        // null, and the widget's font and contents rectangle are used.
        const auto *text = qobject_cast<CardLabel *>(label);
        const QFont font = text ? text->text_font() : label->font();
        const QFontMetrics metrics(font);
        const QRect room = text ? text->text_rect() : label->contentsRect();
        int width = metrics.horizontalAdvance(label->text());
        // The height is that of the glyphs drawn, not of the font's line, so a label lower than a
        // full line still passes if its characters fit.
        int ink = metrics.tightBoundingRect(label->text()).height();
        if (label->wordWrap()) {
            // The text is wrapped at the label's width in a box of 10000 px, high enough not to
            // limit it. The width can still come out too large, when one word is wider than the
            // label.
            const QRect wrapped = metrics.boundingRect(QRect(0, 0, room.width(), 10000), Qt::TextWordWrap,
                                                       label->text());
            width = wrapped.width();
            // The space below the last baseline is left out. If two lines measure 60 px and the
            // descent is 6, the label needs 54. The label's own height is thus what limits the
            // number of lines.
            ink = wrapped.height() - metrics.descent();
        }
        // The message puts needed against available size: 210x40 in 200x44 means the text is 10 px
        // too wide, though its height fits.
        if (width > room.width() || ink > room.height())
            return QStringLiteral("%1 \"%2\" %3x%4 in %5x%6 (%7 px)")
                .arg(label->objectName(), label->text())
                .arg(width)
                .arg(ink)
                .arg(room.width())
                .arg(room.height())
                .arg(QFontInfo(font).pixelSize());
    }
    // Buttons are held to their width alone, and the answer is the button's object name without
    // sizes.
    for (CardButton *button : card->findChildren<CardButton *>()) {
        if (button->isVisibleTo(card)
            && QFontMetrics(button->text_font()).horizontalAdvance(button->text()) > button->contentsRect().width())
            return button->objectName();
    }
    // Empty means that everything fits; the callers test for it with isEmpty().
    return QString();
}

// A card at the floor size showing the widest real texts.
struct FloorCard
{
    // As in Ward the order is a chain: the record is given a pointer to settings and the card is
    // built on the record, so the card is destroyed first and the folder last.
    TempEnv env;
    Settings settings{env.config_dir()};
    DeviceData record;
    std::unique_ptr<DeviceCard> card;

    FloorCard(const QString &theme, const Json &info)
        : record(QStringLiteral("a4:c1:38:00:00:01"), info, &settings)
    {
        settings.set("theme", jsonutil::ss(theme));
        card = std::make_unique<DeviceCard>(record, nullptr, &settings);
        // No grid sizes this card, so the constructor fixes the size and scales the fonts to the
        // same height itself. Leaving out either step would measure something other than the
        // floor.
        card->setFixedSize(DeviceCardFloor::size());
        card->apply_scaled_typography(DeviceCardFloor::size().height());
        card->show();
    }
    int px(const char *name) const
    {
        // The name must be that of a CardLabel in the card: findChild gives null for any other,
        // and the result is used unchecked.
        auto *label = card->findChild<CardLabel *>(QString::fromLatin1(name));
        label->ensurePolished();
        // QFontInfo tells the size of the font really matched, and gives pixels even where the
        // font was asked for in points; QFont::pixelSize() would then be -1.
        return QFontInfo(label->text_font()).pixelSize();
    }
};

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds. The
// tests go from the computed floor to one card, then to the full grid and the header, and each row
// builds its own fixture, so no state passes between rows.
class TestCardFloor final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    // The floor holds two columns beside the alarm pane at 1024 px and five
    // at 1920 px, and at it every real text is whole at its reading size.
    void floor_is_measured()
    {
        const QSize floor = DeviceCardFloor::size();
        const DeviceCardSizes s = DeviceCardFloor::base_sizes();
        qInfo("card floor %dx%d (header %d, values %d, alarm line %d, footer %d)", floor.width(), floor.height(),
              DeviceCardFloor::header_width(s), DeviceCardFloor::metric_row_width(s),
              DeviceCardFloor::alarm_row_width(s), DeviceCardFloor::bottom_row_width(s));
        // This is the tightest of the three limits. At 290 px five columns with four gaps of 8
        // take 1482 of 1540, and two columns with one gap take 588 of 680. Alone, the five columns
        // would allow 301 px and the two 336.
        QVERIFY2(floor.width() <= 290, qPrintable(QString::number(floor.width())));
        QVERIFY(5 * floor.width() + 4 * 8 <= 1540);
        QVERIFY(2 * floor.width() + 8 <= 680);
        // The reason wraps inside the side margins, so they are taken off the floor width before
        // the lines are counted.
        for (const QString &text : DeviceCardFloor::alarm_texts())
            QVERIFY2(DeviceCardFloor::alarm_lines(text, DeviceCardFloor::alarm_font(s.alarm_px),
                                                  floor.width() - s.margins.left() - s.margins.right())
                         <= 2,
                     qPrintable(text));
        // A larger card grows its parts alike and never past itself.
        for (const QSize size : {floor, QSize(floor.width() + 40, floor.height()), QSize(360, 320), QSize(600, 500)}) {
            // The second size is wider but no higher than the floor, so growth is also checked
            // where just one side has room to spare.
            const DeviceCardSizes at = DeviceCardSizes::for_size(size);
            QVERIFY(at.room_px >= DeviceCardFloor::ROOM_PX);
            QVERIFY(at.value_px >= DeviceCardFloor::TEXT_PX && at.alarm_px >= at.value_px);
            // The row widths are worked out from the grown sizes and held against that same card,
            // which catches fonts that grow faster than the space.
            QVERIFY(DeviceCardFloor::header_width(at) <= size.width());
            QVERIFY(DeviceCardFloor::metric_row_width(at) <= size.width());
            QVERIFY(DeviceCardFloor::bottom_row_width(at) <= size.width());
        }
    }

    // Font sizes of the real labels (QFontInfo) at the floor, and nothing
    // cut, with the widest texts of every part, in both themes.
    void floor_card_reads_from_2m_data()
    {
        // Two themes by six states make twelve rows.
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("state");
        for (const char *theme : {"light", "dark"})
            for (const char *state : {"quiet", "choking ended", "fever paused", "cold", "pause count", "offline"})
                QTest::addRow("%s, %s", theme, state) << QString::fromLatin1(theme) << QString::fromLatin1(state);
    }
    void floor_card_reads_from_2m()
    {
        QFETCH(QString, theme);
        QFETCH(QString, state);
        // The fake clock is set up ahead of the record and the card, so the pause counted further
        // down starts and ends on the same clock.
        FakeClock clock;
        FloorCard f(theme, Json{{"room_number", "8155"}, {"baby_name", "欧阳一二三四五六七"}, {"is_special_care", true}});
        DeviceData &r = f.record;
        // The offline row leaves out the connected status but still gets the reading below, so its
        // card has values as well.
        if (state != QLatin1String("offline"))
            r.process_status_message(Json{{"event", "device_status"}, {"connected", true}, {"battery", 100}, {"rssi", -40}});
        r.update_alarm_settings(Json{{"breathing_pause_seconds", 60}});
        const bool cold = state == QLatin1String("cold");
        // 42.0 and 120 are wide values to draw; the cold row swaps in 33.0 to get the low side.
        r.process_data_message(Json{{"temp", cold ? 33.0 : 42.0}, {"rr", 120}, {"wave", 0.5}, {"pos", "POS_FLAT"},
                                    {"sleep", "sleep"}});
        if (state == QLatin1String("choking ended")) {
            // Choking is raised and cleared with a low battery raised in between, so an ended
            // alarm and a standing one meet on the same card.
            r.trigger_alarm(AlarmType::CHOKING, alarm_message_of(AlarmType::CHOKING));
            r.trigger_alarm(AlarmType::BATTERY_LOW, alarm_message_of(AlarmType::BATTERY_LOW));
            r.clear_alarm(AlarmType::CHOKING);
        } else if (state == QLatin1String("fever paused")) {
            // These messages carry a temperature alone. With the reading above that makes four at
            // 42.0 before the alarm is silenced.
            for (int i = 0; i < 3; ++i)
                r.process_data_message(Json{{"temp", 42.0}});
            r.silence_alarm_by_type(AlarmCategory::TEMPERATURE);
        } else if (state == QLatin1String("pause count")) {
            r.process_data_message(Json{{"wave", 0.0}});
            // 95 seconds is 35 past the 60 set above. The fake clock moves at once, with no ticks
            // in between, so the card's one-second step is called by hand.
            clock.advance(95);
            f.card->on_second();
        }
        f.card->set_pending_count(9);
        f.card->update_display();
        // The layouts settle in the event loop, as on the ward.
        const bool settled = QTest::qWaitFor([&] { return first_misfit(f.card.get()).isEmpty(); }, 1000);
        // Measured once more after the wait, because the wait yields just true or false and a
        // failure should name the label and its sizes.
        const QString misfit = first_misfit(f.card.get());
        QVERIFY2(settled && misfit.isEmpty(), qPrintable(misfit));
        QVERIFY2(f.px("room_label") >= 28, qPrintable(QString::number(f.px("room_label"))));
        for (const char *name : {"notification_label", "metric_posture_text", "metric_status_text", "metric_temp_text",
                                 "metric_rr_text"})
            QVERIFY2(f.px(name) >= 24, qPrintable(QStringLiteral("%1: %2 px").arg(QLatin1String(name)).arg(f.px(name))));
        // The reason is never smaller than the values.
        QVERIFY(f.px("notification_label") >= f.px("metric_temp_text"));
        // The name keeps its first characters, the detail button its touch size.
        auto *name = f.card->findChild<ElidingLabel *>(QStringLiteral("baby_name_label"));
        // The one extra character is the "…" of a cut name, so at least NAME_MIN_CHARS of the name
        // itself remain.
        QVERIFY2(name->text().size() >= DeviceCardFloor::NAME_MIN_CHARS + 1, qPrintable(name->text()));
        auto *detail = f.card->findChild<QPushButton *>(QStringLiteral("detail_button"));
        QVERIFY(detail->isVisible());
        QVERIFY(detail->width() >= 32 && detail->height() >= 32);
        // QRect::right() is the last pixel inside, x + width - 1. A 32 px button at x = 248 in a
        // parent of 280 ends at 279 and passes; one pixel further it would be cut.
        QVERIFY(detail->geometry().right() < detail->parentWidget()->width());
    }

    void every_label_fits_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("theme");
        for (const QSize size : {QSize(1920, 1080), QSize(1280, 800), QSize(1024, 768)}) {
            for (const char *theme : {"light", "dark"}) {
                QTest::addRow("%dx%d %s", size.width(), size.height(), theme) << size << QString::fromLatin1(theme);
            }
        }
    }
    void every_label_fits()
    {
        QFETCH(QSize, size);
        QFETCH(QString, theme);
        Ward ward(size, theme);
        DeviceGrid *grid = ward.window->device_grid();
        const QSize floor = DeviceCardFloor::size();
        int checked = 0;
        for (const QString &key : grid->sorted_device_keys()) {
            DeviceCard *card = grid->card(key);
            // A hidden card is passed over here, but the count after the loop then falls short of
            // 54, so hiding one still fails the test.
            if (grid->is_hidden(key))
                continue;
            // When the cards do not all fit, the grid has to scroll. A card squeezed below the
            // floor on either side fails here, before its labels are measured.
            QVERIFY2(card->width() >= floor.width() && card->height() >= floor.height(),
                     qPrintable(QStringLiteral("%1x%2").arg(card->width()).arg(card->height())));
            const QString misfit = first_misfit(card);
            QVERIFY2(misfit.isEmpty(), qPrintable(card->device_data.room_number + QStringLiteral(": ") + misfit));
            // A name that had to be cut says so and keeps the whole in its tooltip.
            auto *name = card->findChild<ElidingLabel *>(QStringLiteral("baby_name_label"));
            if (name->text() != card->device_data.baby_name) {
                QVERIFY2(name->text().endsWith(QStringLiteral("…")), qPrintable(name->text()));
                QCOMPARE(name->toolTip(), card->device_data.baby_name);
                // At least one character of the name has to stand before the "…".
                QVERIFY(name->text().size() >= 2);
            }
            ++checked;
        }
        QCOMPARE(checked, 54);
        // A scroll bar has a maximum above 0 when the content is larger than the view. This is
        // logged and not tested, since the answer may differ between the sizes.
        qInfo("%dx%d: cards %dx%d, scrolls %s", size.width(), size.height(), grid->card(grid->keys().first())->width(),
              grid->card(grid->keys().first())->height(),
              grid->horizontalScrollBar()->maximum() > 0 || grid->verticalScrollBar()->maximum() > 0 ? "yes" : "no");
    }

    // The main window fits a 1024 px screen with the header's counts and
    // buttons whole; only the branch name gives way, ended with "…".
    void header_fits_1024_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("sound_available");
        for (const char *theme : {"light", "dark"}) {
            QTest::addRow("%s", theme) << QString::fromLatin1(theme) << true;
            QTest::addRow("%s, sound unavailable", theme) << QString::fromLatin1(theme) << false;
        }
    }
    void header_fits_1024()
    {
        QFETCH(QString, theme);
        QFETCH(bool, sound_available);
        Ward ward(QSize(1024, 768), theme);
        HeaderBar *header = ward.window->header_bar();
        const QString branch = QStringLiteral("示范月子中心 - 一号分店");
        // The header is filled with long texts and large counts before it is measured, since its
        // minimum width depends on what it shows.
        header->set_branch_name(branch);
        header->set_counts(120, 120);
        header->set_not_shown_count(120);
        header->set_sound_available(sound_available, QStringLiteral("no device"));
        header->set_unseen_alarm(QStringLiteral("8155"), QStringLiteral("欧阳一二三四五六七"), QStringLiteral("呼吸暂停"), 12);
        header->set_alarm_counts(12, 34, 56);
        header->set_tip(QStringLiteral("💡 查看设备详情需要输入密码，可在【设置 → 通用】中修改"));
        QTest::qWait(50); // the layouts settle
        // The new texts may have pushed the window wider. Asking for 1024 again brings it back if
        // its minimum allows; otherwise it stays wider and the checks below fail.
        ward.window->resize(1024, 768);
        QTest::qWait(50);
        QVERIFY2(ward.window->minimumSizeHint().width() <= 1024,
                 qPrintable(QString::number(ward.window->minimumSizeHint().width())));
        QVERIFY2(ward.window->minimumWidth() <= 1024, qPrintable(QString::number(ward.window->minimumWidth())));
        // A window system may apply a resize late, so the width is polled for a while instead of
        // being read once.
        QTRY_COMPARE(ward.window->width(), 1024);
        QCOMPARE(header->width(), ward.window->width());
        int checked = 0;
        for (QLabel *label : header->findChildren<QLabel *>()) {
            if (!label->isVisibleTo(header) || label->text().isEmpty() || !label->pixmap().isNull())
                continue;
            label->ensurePolished();
            const QFontMetrics metrics(label->font());
            const int width = metrics.horizontalAdvance(label->text());
            QVERIFY2(width <= label->contentsRect().width(),
                     qPrintable(QStringLiteral("%1 \"%2\" %3 in %4")
                                    .arg(label->objectName(), label->text())
                                    .arg(width)
                                    .arg(label->contentsRect().width())));
            // A label can be wide enough for its text and still stick out of its parent, so its
            // right edge is checked as well.
            QVERIFY2(label->geometry().right() < label->parentWidget()->width(), qPrintable(label->objectName()));
            ++checked;
        }
        // Without this a header whose labels were all hidden or empty would pass, as the loop
        // would have checked nothing.
        QVERIFY(checked >= 5);
        auto *name = header->findChild<ElidingLabel *>(QStringLiteral("branch_name_label"));
        // Two characters and the "…" at the least, if the name is cut.
        QVERIFY(name->text().size() >= 3);
        if (name->text() != branch) {
            QVERIFY2(name->text().endsWith(QStringLiteral("…")), qPrintable(name->text()));
            QCOMPARE(name->toolTip(), branch);
        }
        for (QPushButton *button : header->findChildren<QPushButton *>()) {
            if (!button->isVisibleTo(header))
                continue;
            QVERIFY2(button->geometry().right() < button->parentWidget()->width(), qPrintable(button->objectName()));
            // A button without text is held to its position alone.
            if (!button->text().isEmpty())
                QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) <= button->contentsRect().width(),
                         qPrintable(button->objectName()));
        }
        qInfo("%s: window minimum %d, branch shows \"%s\"", qPrintable(theme), ward.window->minimumSizeHint().width(),
              qPrintable(name->text()));
    }
};

// QTEST_MAIN supplies main() with the QApplication that widgets need. The moc file after it
// belongs to the Q_OBJECT class declared in this source file and has to be included after the
// class.
QTEST_MAIN(TestCardFloor)
#include "tst_card_floor.moc"
