// The add-device dialog without a server: its layout, the birthday lists,
// the live check of the add button, the body it would send, the token it
// hands its client and its theme. The server calls are tested against the
// simulator in tests/integration/tst_add_device.
#include "core/api_client.h"
#include "core/settings.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/add_device/add_device_dialog.h"
#include "ui/theme/theme_manager.h"
#include "utils/json.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QScreen>
#include <QtTest>

#include <memory>

namespace {

// Local noon of a day, so the birthday lists start from a known date.
double local_noon(int year, int month, int day)
{
    // QDateTime takes the date and time as local, and noon stays well away from midnight, where a
    // small shift would change the day.
    return static_cast<double>(QDateTime(QDate(year, month, day), QTime(12, 0)).toSecsSinceEpoch());
}

// Everything one dialog needs, built in the order the members are declared: the clock and the
// private folder first, then the settings inside that folder, then the client. The dialog is made
// last, in the constructor body, and destroyed first, while the settings and the client it was
// given still exist.
struct Rig
{
    explicit Rig(const QString &theme = QStringLiteral("light"))
    {
        // Stored before the dialog is made, because the dialog takes its theme from the settings
        // as it is constructed.
        settings.set("theme", jsonutil::ss(theme));
        dialog = std::make_unique<AddDeviceDialog>(client, settings);
    }

    template <class T>
    T *child(const char *name) const
    {
        // A wrong object name gives null; the warning names it before the caller stumbles over the
        // pointer.
        T *found = dialog->findChild<T *>(QLatin1String(name));
        if (!found)
            qWarning("no child %s", name);
        return found;
    }
    QLineEdit *mac() const { return child<QLineEdit>("mac_edit"); }
    QLineEdit *room() const { return child<QLineEdit>("room_edit"); }
    QLineEdit *name() const { return child<QLineEdit>("baby_name_edit"); }
    QComboBox *year() const { return child<QComboBox>("year_combo"); }
    QComboBox *month() const { return child<QComboBox>("month_combo"); }
    QComboBox *day() const { return child<QComboBox>("day_combo"); }
    QPushButton *add() const { return child<QPushButton>("add_btn"); }
    // Selects by the number stored with the entry, not by its text or position. A value that is
    // not in the list gives index -1, which leaves the box with no selection.
    static void pick(QComboBox *box, int value) { box->setCurrentIndex(box->findData(value)); }
    // The defaults are a valid name and room, so a test that passes only a MAC makes the button
    // depend on that MAC alone.
    void fill(const QString &mac_text, const QString &name_text = QStringLiteral("小明"),
              const QString &room_text = QStringLiteral("1001"))
    {
        mac()->setText(mac_text);
        name()->setText(name_text);
        room()->setText(room_text);
    }

    // The 31st is chosen with care: shorter months lack it, so a change of month has to move the
    // selected day.
    FakeClock clock{local_noon(2025, 3, 31)};
    TempEnv env;
    Settings settings{env.config_dir()};
    APIClient client{QStringLiteral("http://127.0.0.1:9"), 2}; // never reached by these tests
    std::unique_ptr<AddDeviceDialog> dialog;
};

QStringList item_texts(const QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

} // namespace

class TestAddDeviceDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    void layout_and_first_state()
    {
        Rig rig;
        AddDeviceDialog &d = *rig.dialog;
        QCOMPARE(d.windowTitle(), QStringLiteral("添加设备"));
        // Its own size where the screen has room; never more than the screen.
        const QSize room = d.screen()->availableGeometry().size();
        // boundedTo() takes the smaller value per direction. With 1280 x 800 available, the
        // expected minimum is 680 x 800 and the expected size 720 x 800.
        QCOMPARE(d.minimumSize(), QSize(680, 860).boundedTo(room));
        QCOMPARE(d.size(), QSize(720, 900).boundedTo(room));
        QVERIFY(d.isModal());
        QVERIFY(d.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        // Nothing has been added yet, so there is no device to hand out.
        QVERIFY(d.get_device_info().is_null());

        QCOMPARE(rig.mac()->placeholderText(), QStringLiteral("例如: A1B2C3D4E5F6"));
        QCOMPARE(rig.room()->placeholderText(), QStringLiteral("例如: 1001"));
        QCOMPARE(rig.name()->placeholderText(), QStringLiteral("请输入宝宝姓名"));
        // The list is typed as QWidget pointers because line edits and combo boxes share no closer
        // base that would fit the loop.
        for (QWidget *field : std::initializer_list<QWidget *>{rig.mac(), rig.room(), rig.name(), rig.year(),
                                                               rig.month(), rig.day()}) {
            QVERIFY2(field->minimumHeight() >= 44, qPrintable(field->objectName()));
            QVERIFY(field->testAttribute(Qt::WA_InputMethodEnabled));
        }
        QStringList groups;
        for (const QGroupBox *group : d.findChildren<QGroupBox *>())
            groups << group->title();
        QCOMPARE(groups, (QStringList{QStringLiteral("设备信息"), QStringLiteral("宝宝信息"), QStringLiteral("其他设置")}));
        QVERIFY(rig.child<QGroupBox>("other_group")->minimumHeight() >= 220);

        auto *group = rig.child<QButtonGroup>("special_care_group");
        QVERIFY(group->exclusive());
        QCOMPARE(group->button(0)->text(), QStringLiteral("否"));
        QCOMPARE(group->button(1)->text(), QStringLiteral("是"));
        // The ids are 0 for no and 1 for yes, so a new dialog starts without special care.
        QCOMPARE(group->checkedId(), 0);
        auto *remarks = rig.child<QTextEdit>("remarksTextEdit");
        QCOMPARE(remarks->placeholderText(), QStringLiteral("请输入备注信息"));
        QVERIFY(remarks->minimumHeight() >= 70 && remarks->maximumHeight() <= 90);

        QCOMPARE(rig.add()->text(), QStringLiteral("✚ 添加"));
        QVERIFY(!rig.add()->isEnabled());
        QVERIFY(rig.add()->minimumWidth() >= 100 && rig.add()->minimumHeight() >= 36);
        QCOMPARE(rig.child<QLabel>("required_note")->text(), QStringLiteral("* 表示必填项"));
        // There is no cancel button: only the title bar closes the dialog.
        QCOMPARE(d.findChildren<QPushButton *>().size(), 1);
    }

    // Ten years, the newest first, counted back from the fake clock: 2025 at index 0 down to 2016
    // at index 9. The visible text carries a unit, while the number alone is kept as item data,
    // which is what the other tests select by.
    void birthday_lists_start_today()
    {
        Rig rig;
        const QStringList years = item_texts(rig.year());
        QCOMPARE(years.size(), 10);
        QCOMPARE(years.first(), QStringLiteral("2025年"));
        QCOMPARE(years.last(), QStringLiteral("2016年"));
        QCOMPARE(rig.year()->currentData().toInt(), 2025);
        QCOMPARE(rig.year()->itemData(9).toInt(), 2016);
        QCOMPARE(item_texts(rig.month()).size(), 12);
        QCOMPARE(rig.month()->currentText(), QStringLiteral("3月"));
        QCOMPARE(rig.month()->currentData().toInt(), 3);
        QCOMPARE(rig.day()->count(), 31);
        QCOMPARE(rig.day()->currentText(), QStringLiteral("31日"));
        QCOMPARE(rig.day()->currentData().toInt(), 31);
    }

    void days_follow_year_and_month_data()
    {
        // Steps from 31 March 2025: "yYYYY" picks a year, "mM" a month, "dD" a day.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("selected");
        // Changing the year leaves 31 March as it is; February 2024 then has 29 entries and the
        // selection drops from 31 to 29.
        QTest::newRow("31 March to February of a leap year") << "y2024 m2" << 29 << 29;
        QTest::newRow("31 March to February of another year") << "m2" << 28 << 28;
        QTest::newRow("the 15th stays") << "d15 y2024 m2" << 29 << 15;
        QTest::newRow("31 March to April") << "m4" << 30 << 30;
        // Here the month stays and only the year changes, so the day list must be rebuilt on that
        // signal too: 29 falls to 28.
        QTest::newRow("29 February to a common year") << "y2024 m2 d29 y2023" << 28 << 28;
        QTest::newRow("2020 is leap") << "y2020 m2" << 29 << 29;
        // The 31 picked at the start is not remembered. February cuts it to 28, and March offers
        // 31 days again but keeps 28.
        QTest::newRow("back to a long month keeps the day") << "m2 m3" << 31 << 28;
    }
    void days_follow_year_and_month()
    {
        QFETCH(QString, steps);
        QFETCH(int, days);
        QFETCH(int, selected);
        Rig rig;
        for (const QString &step : steps.split(QLatin1Char(' '))) {
            // The first letter chooses the box and the rest is the value: "y2024" picks 2024 in
            // the year list.
            const int value = step.mid(1).toInt();
            QComboBox *box = step.startsWith(QLatin1Char('y')) ? rig.year()
                             : step.startsWith(QLatin1Char('m')) ? rig.month()
                                                                 : rig.day();
            Rig::pick(box, value);
            // Checked after each step, so that a value missing from the list fails here and not as
            // a puzzling day count at the end.
            QCOMPARE(box->currentData().toInt(), value);
        }
        QCOMPARE(rig.day()->count(), days);
        // The last entry must be the month's last day: for 29 days, index 28 reads 29.
        QCOMPARE(rig.day()->itemText(days - 1), QStringLiteral("%1日").arg(days));
        QCOMPARE(rig.day()->currentData().toInt(), selected);
    }

    // Accepted input is sent trimmed and in lower case, with its separators left where they were
    // typed. The third column is not looked at in the rows that are refused.
    void mac_table_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("sent");
        QTest::newRow("twelve digits") << "A1B2C3D4E5F6" << true << "a1b2c3d4e5f6";
        QTest::newRow("colons") << "a1:b2:c3:d4:e5:f6" << true << "a1:b2:c3:d4:e5:f6";
        QTest::newRow("dashes") << "A1-B2-C3-D4-E5-F6" << true << "a1-b2-c3-d4-e5-f6";
        // Colons and dashes may be mixed within one address; the check does not ask for one kind
        // throughout.
        QTest::newRow("mixed") << "A1:B2-C3:D4-E5:F6" << true << "a1:b2-c3:d4-e5:f6";
        QTest::newRow("spaces around") << "  A1B2C3D4E5F6 " << true << "a1b2c3d4e5f6";
        QTest::newRow("ten digits") << "A1B2C3D4E5" << false << "";
        QTest::newRow("G") << "G1B2C3D4E5F6" << false << "";
        QTest::newRow("dots") << "A1B2.C3D4.E5F6" << false << "";
        QTest::newRow("trailing separator") << "A1:B2:C3:D4:E5:F6:" << false << "";
        // Spaces are removed at the ends only. Between the pairs they make the address invalid.
        QTest::newRow("spaces inside") << "A1 B2 C3 D4 E5 F6" << false << "";
    }
    void mac_table()
    {
        QFETCH(QString, typed);
        QFETCH(bool, valid);
        QFETCH(QString, sent);
        Rig rig;
        rig.fill(typed);
        QCOMPARE(rig.add()->isEnabled(), valid);
        // The body is read only for an accepted address, since the refused rows have no expected
        // text to compare with.
        if (valid)
            QCOMPARE(jsonutil::qs(rig.dialog->creation_body()["mac_address"].get<std::string>()), sent);
    }

    void add_button_follows_inputs_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("room");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("hint"); // under the grey button and on it; empty when it can be pressed
        const QString bad_mac = QStringLiteral("MAC地址格式不正确，应为12位十六进制数字，例如 A1B2C3D4E5F6");
        QTest::newRow("complete") << "A1B2C3D4E5F6" << "小明" << "1001" << true << "";
        // Blank text counts as missing, exactly like an empty field, so trimming has to come
        // before the check.
        QTest::newRow("name of spaces") << "A1B2C3D4E5F6" << "   " << "1001" << false << "请填写：宝宝姓名";
        QTest::newRow("room of spaces") << "A1B2C3D4E5F6" << "小明" << "  " << false << "请填写：房间号";
        QTest::newRow("no name") << "A1B2C3D4E5F6" << "" << "1001" << false << "请填写：宝宝姓名";
        QTest::newRow("no room") << "A1B2C3D4E5F6" << "小明" << "" << false << "请填写：房间号";
        QTest::newRow("bad MAC") << "A1B2C3D4E5" << "小明" << "1001" << false << bad_mac;
        // Missing fields are named in the order MAC, room, name. An empty MAC is listed as missing
        // and is not also reported as malformed.
        QTest::newRow("nothing") << "" << "" << "" << false << "请填写：设备MAC地址、房间号、宝宝姓名";
        // Both kinds of problem share one hint: the missing fields first, then a semicolon and the
        // format message.
        QTest::newRow("bad MAC, no room") << "A1:B2" << "小明" << "" << false << QStringLiteral("请填写：房间号；") + bad_mac;
    }
    void add_button_follows_inputs()
    {
        QFETCH(QString, mac);
        QFETCH(QString, name);
        QFETCH(QString, room);
        QFETCH(bool, enabled);
        QFETCH(QString, hint);
        Rig rig;
        // The dialog has to be on screen, because isVisible() is false for a child of a hidden
        // window and the hint could then not be told from a hidden one.
        rig.dialog->show();
        rig.fill(mac, name, room);
        QCOMPARE(rig.add()->isEnabled(), enabled);
        auto *shown = rig.child<QLabel>("add_hint");
        QVERIFY(shown);
        QCOMPARE(shown->isVisible(), !hint.isEmpty());
        // The text is compared only while the label shows; what a hidden label still holds is left
        // open. The tool tip is compared in both cases and must be empty when the button works.
        if (!hint.isEmpty())
            QCOMPARE(shown->text(), hint);
        QCOMPARE(rig.add()->toolTip(), hint);
        // And back: the check runs on every change, not once.
        rig.fill(QStringLiteral("A1B2C3D4E5F6"));
        QVERIFY(rig.add()->isEnabled());
        QVERIFY(!shown->isVisible());
        QVERIFY(rig.add()->toolTip().isEmpty());
        // Eleven digits, one short. Name and room are still filled, so the hint is the format
        // message alone.
        rig.mac()->setText(QStringLiteral("A1B2C3D4E5F"));
        QVERIFY(!rig.add()->isEnabled());
        QCOMPARE(shown->text(), QStringLiteral("MAC地址格式不正确，应为12位十六进制数字，例如 A1B2C3D4E5F6"));
    }

    // While the server has the request the button is grey for that reason.
    void hint_while_adding()
    {
        Rig rig;
        rig.dialog->show();
        rig.fill(QStringLiteral("A1B2C3D4E5F6"));
        // Made before the action starts, so the signal cannot be missed.
        QSignalSpy finished(rig.dialog.get(), &AddDeviceDialog::add_finished);
        // Set up beforehand: the message box runs its own event loop, and the timer has to be
        // waiting already to close it from inside.
        when_shown<QMessageBox>([](QMessageBox *box) { box->accept(); }); // the failed creation's box
        // Returns while the request is still under way, which is what lets the next lines look at
        // the busy state.
        rig.dialog->on_add_device();
        QVERIFY(rig.dialog->is_adding());
        QVERIFY(!rig.add()->isEnabled());
        QCOMPARE(rig.child<QLabel>("add_hint")->text(), QStringLiteral("正在添加，请稍候…"));
        QCOMPARE(rig.add()->toolTip(), QStringLiteral("正在添加，请稍候…"));
        // This wait runs the event loop in which the request fails and the box is answered;
        // without it neither would happen.
        QVERIFY(finished.wait(20000));
        // The inputs were not touched, so after the failure they are still valid and the button
        // comes back for another attempt.
        QVERIFY(rig.add()->isEnabled());
        QVERIFY(!rig.child<QLabel>("add_hint")->isVisible());
    }

    void creation_body_is_trimmed()
    {
        Rig rig;
        rig.fill(QStringLiteral(" A1:B2:C3:D4:E5:F6 "), QStringLiteral("  小明 "), QStringLiteral(" 1001A "));
        // Year, month and day in this order: the day list holds a 29 only once 2024 and February
        // are chosen.
        Rig::pick(rig.year(), 2024);
        Rig::pick(rig.month(), 2);
        Rig::pick(rig.day(), 29);
        rig.child<QRadioButton>("special_care_yes")->setChecked(true);
        rig.child<QTextEdit>("remarksTextEdit")->setPlainText(QStringLiteral("  早产儿，注意体温 \n"));
        const Json expected = {{"mac_address", "a1:b2:c3:d4:e5:f6"}, {"baby_name", "小明"},
                               {"baby_birthday", "2024-02-29"},      {"room_number", "1001A"},
                               {"is_special_care", true},           {"remarks", "早产儿，注意体温"}};
        // Compared as dumped text, so the types count as well: a true sent as a string would not
        // match, and a failure prints both bodies.
        QCOMPARE(jsonutil::qs(rig.dialog->creation_body().dump()), jsonutil::qs(expected.dump()));

        rig.child<QRadioButton>("special_care_no")->setChecked(true);
        rig.child<QTextEdit>("remarksTextEdit")->clear();
        // The month comes before the day again. The result shows that month and day are padded to
        // two digits.
        Rig::pick(rig.month(), 3);
        Rig::pick(rig.day(), 7);
        const Json body = rig.dialog->creation_body();
        QCOMPARE(body["is_special_care"], Json(false));
        // Empty remarks are sent as an empty string and are not left out of the body.
        QCOMPARE(body["remarks"], Json(""));
        QCOMPARE(body["baby_birthday"], Json("2024-03-07"));
    }

    void invalid_mac_refused_before_any_call()
    {
        Rig rig;
        rig.fill(QStringLiteral("A1B2.C3D4.E5F6"));
        QSignalSpy finished(rig.dialog.get(), &AddDeviceDialog::add_finished);
        QString title;
        QString text;
        // The texts are copied out while the box is alive and compared after it has closed. The
        // lambda holds references to locals, so the test must not return before the box has been
        // answered.
        when_shown<QMessageBox>([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            box->done(QMessageBox::Ok);
        });
        rig.dialog->show();
        rig.dialog->on_add_device(); // the button is disabled; the action itself checks again
        // Keeps the event loop running until the signal has come once, so it does not matter
        // whether it is sent during the call or shortly after.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(title, QStringLiteral("输入错误"));
        QCOMPARE(text, QStringLiteral("请输入正确的MAC地址格式"));
        QCOMPARE(finished.first().at(0).toBool(), false);
        QVERIFY(!rig.dialog->is_adding());
        // The dialog stays open after a refusal, so the address can be corrected without typing
        // the rest again.
        QVERIFY(rig.dialog->isVisible());
        QVERIFY(rig.dialog->get_device_info().is_null());
    }

    void token_alignment_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stored replaces an older one") << "tok-new" << "tok-old" << "tok-new";
        QTest::newRow("stored given to a client without") << "tok-new" << "" << "tok-new";
        // An empty store must not wipe the token the client already has.
        QTest::newRow("nothing stored keeps the client's") << "" << "tok-old" << "tok-old";
    }
    void token_alignment()
    {
        QFETCH(QString, stored);
        QFETCH(QString, held);
        QFETCH(QString, expected);
        // Built by hand and not with a Rig, which makes its dialog at once: here the stored token
        // and the client's token must both be in place before that.
        FakeClock clock;
        TempEnv env;
        Settings settings(env.config_dir());
        // For the empty case nothing is written at all, so the store has no token rather than an
        // empty one.
        if (!stored.isEmpty())
            settings.set_user_token(stored);
        APIClient client(QStringLiteral("http://127.0.0.1:9"), 2);
        client.set_access_token(held);
        // Constructing the dialog is what aligns the tokens; no other call comes between this line
        // and the comparison.
        AddDeviceDialog dialog(client, settings);
        QCOMPARE(client.get_access_token(), expected);
    }

    void theme_follows_store_and_manager()
    {
        Rig rig(QStringLiteral("dark"));
        // No manager was passed to this dialog, so this is the one it uses by itself, already set
        // from the stored theme.
        ThemeManager *manager = rig.dialog->theme_manager();
        QCOMPARE(manager->current_theme(), QStringLiteral("dark"));
        const QString dark_background = manager->dark_colors().value(QStringLiteral("background"));
        const QString light_background = manager->light_colors().value(QStringLiteral("background"));
        // The checks below search the style sheet for these two colours and would prove nothing if
        // both themes shared one.
        QVERIFY(dark_background != light_background);
        QVERIFY(rig.dialog->styleSheet().contains(dark_background));

        // A shared manager switching theme restyles the open dialog.
        TempEnv env;
        Settings settings(env.config_dir());
        settings.set("theme", "light");
        // Declared before the dialog, so it is destroyed after it and the dialog's reference stays
        // valid to the end.
        ThemeManager shared;
        APIClient client(QStringLiteral("http://127.0.0.1:9"), 2);
        AddDeviceDialog dialog(client, settings, &shared);
        QCOMPARE(dialog.theme_manager(), &shared);
        QVERIFY(dialog.styleSheet().contains(light_background));
        // The absence is checked too, since a sheet that mixed both themes would pass the line
        // above.
        QVERIFY(!dialog.styleSheet().contains(dark_background));
        // No event loop runs between the switch and the check, so the restyling has to happen
        // within the call.
        shared.apply_dark_theme();
        QVERIFY(dialog.styleSheet().contains(dark_background));
        shared.apply_light_theme();
        QVERIFY(!dialog.styleSheet().contains(dark_background));
    }
};

// Supplies main() with a QApplication, which must exist before any widget. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestAddDeviceDialog)
#include "tst_add_device_dialog.moc"
