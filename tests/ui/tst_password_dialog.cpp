// The detail PIN: what each entry costs, the lock at zero, the store as the
// one place of PIN and attempts, the main window's lockout before any
// dialog, the theme the prompt follows and the device it names.
#include "core/settings.h"
#include "support/readability.h"
#include "support/device_records.h"
#include "support/temp_env.h"
#include "support/when_shown.h"
#include "ui/dialogs/password_dialog.h"
#include "ui/main_window/main_window.h"
#include "ui/theme/theme_manager.h"
#include "core/data_manager.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

namespace {

// A private store with a fresh dialog on it. The members are built in this order and destroyed in
// reverse, so the directory outlives the store, and the store outlives the dialog that was given
// it.
struct Pin
{
    TempEnv env;
    Settings settings{env.config_dir()};
    PasswordDialog dialog{settings};

    QLineEdit *edit() const { return dialog.findChild<QLineEdit *>(QStringLiteral("password_edit")); }
    QLabel *error() const { return dialog.findChild<QLabel *>(QStringLiteral("password_error")); }
    QPushButton *confirm() const { return dialog.findChild<QPushButton *>(QStringLiteral("password_confirm")); }
    // setText() replaces the content without the per-key validation that typed keys go through;
    // Return then submits it.
    void enter(const QString &text)
    {
        edit()->setText(text);
        QTest::keyClick(edit(), Qt::Key_Return);
    }
    // The count is read from the store, not from the dialog. The fallback -99 equals no count a
    // test expects, so a missing key shows up as a failure.
    int attempts() const { return settings.get_int("device_detail_password_attempts", -99); }
};

} // namespace

class TestPasswordDialog final : public QObject
{
    Q_OBJECT

private slots:
    void layout();
    void wrong_entries_count_down_to_the_lock();
    void right_pin_restores_attempts();
    void entries_that_cost_nothing_data();
    void entries_that_cost_nothing();
    void typing_is_digits_only_data();
    void typing_is_digits_only();
    void pin_changed_in_the_store_applies_in_an_open_dialog();
    void cancel_and_close_reject();
    void dialog_follows_the_theme_data();
    void dialog_follows_the_theme();
    void names_the_room_and_baby_data();
    void names_the_room_and_baby();
    void main_window_names_the_device();
    void main_window_refuses_at_zero_without_a_dialog();
};

void TestPasswordDialog::layout()
{
    Pin p;
    QCOMPARE(p.dialog.size(), QSize(500, 280));
    QCOMPARE(p.dialog.windowTitle(), QStringLiteral("设备详情访问验证"));
    QCOMPARE(p.edit()->echoMode(), QLineEdit::Password);
    QCOMPARE(p.edit()->placeholderText(), QStringLiteral("请输入密码"));
    // isHidden() rather than isVisible(): before the dialog is shown no child is visible, but only
    // one that was hidden on purpose reports itself hidden.
    QVERIFY(p.error()->isHidden());
    p.dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.dialog));
    QTRY_VERIFY(p.edit()->hasFocus());
}

void TestPasswordDialog::wrong_entries_count_down_to_the_lock()
{
    Pin p;
    // A fresh store grants five attempts, so these wrong entries leave 4, 3, 2 and 1, and after
    // each the field is emptied and stays usable. The fifth, after the loop, takes the count to 0
    // and disables field and button.
    for (int left = 4; left >= 1; --left) {
        p.enter(QStringLiteral("0000"));
        QCOMPARE(p.error()->text(), QStringLiteral("密码错误！还剩 %1 次尝试机会").arg(left));
        QVERIFY(!p.error()->isHidden());
        QCOMPARE(p.attempts(), left);
        QVERIFY(p.edit()->text().isEmpty());
        QVERIFY(p.edit()->isEnabled());
    }
    p.enter(QStringLiteral("0000"));
    QCOMPARE(p.error()->text(), QStringLiteral("密码错误次数过多！请在设置中重置密码"));
    QCOMPARE(p.attempts(), 0);
    QVERIFY(!p.edit()->isEnabled());
    QVERIFY(!p.confirm()->isEnabled());
    QVERIFY(!p.dialog.is_password_correct());
    // QDialog starts out with the result Rejected, so this shows that the lock did not accept the
    // dialog, not that it closed it.
    QCOMPARE(p.dialog.result(), int(QDialog::Rejected));
}

void TestPasswordDialog::right_pin_restores_attempts()
{
    Pin p;
    for (int i = 0; i < 3; ++i)
        p.enter(QStringLiteral("1234"));
    // Three wrong entries from 5 leave 2. The right PIN then puts the full 5 back instead of only
    // stopping the count.
    QCOMPARE(p.attempts(), 2);
    QSignalSpy accepted(&p.dialog, &QDialog::accepted);
    p.enter(QStringLiteral("4739"));
    QCOMPARE(accepted.count(), 1);
    QVERIFY(p.dialog.is_password_correct());
    QCOMPARE(p.attempts(), 5);
    // Written through to the file, where the next store reads it.
    QCOMPARE(Settings(p.env.config_dir()).get_int("device_detail_password_attempts", -1), 5);
}

void TestPasswordDialog::entries_that_cost_nothing_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("accepted");
    // An entry that is not four digits long is no guess: it gets its own message and the count
    // stays. Surrounding spaces are stripped before the length is judged, so a PIN pasted with
    // blanks is accepted.
    QTest::newRow("three digits") << QStringLiteral("473") << QStringLiteral("请输入完整的四位数字密码") << false;
    QTest::newRow("empty") << QString() << QStringLiteral("请输入完整的四位数字密码") << false;
    QTest::newRow("pasted with spaces") << QStringLiteral(" 4739 ") << QString() << true;
}

void TestPasswordDialog::entries_that_cost_nothing()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(bool, accepted);
    Pin p;
    // Starting from 3 keeps the outcomes apart: an accepted PIN gives 5, a free refusal 3, and a
    // counted one would give 2.
    p.settings.set("device_detail_password_attempts", 3);
    // Straight into the field, as a paste would land, past the validator.
    p.edit()->setValidator(nullptr);
    // This is QLineEdit's own default length. With a shorter limit in place the six characters of
    // the padded row could be cut before the dialog saw them.
    p.edit()->setMaxLength(32767);
    p.enter(typed);
    QCOMPARE(p.dialog.is_password_correct(), accepted);
    QCOMPARE(p.attempts(), accepted ? 5 : 3);
    if (!accepted)
        QCOMPARE(p.error()->text(), message);
}

void TestPasswordDialog::typing_is_digits_only_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("shown");
    // Refused characters are skipped and the digits around them kept, so 1a2b gives 12. The entry
    // stays text: a leading zero survives, and a fifth digit is not taken.
    QTest::newRow("letters") << QStringLiteral("1a2b") << QStringLiteral("12");
    QTest::newRow("signs") << QStringLiteral("-+1.2") << QStringLiteral("12");
    QTest::newRow("fifth digit") << QStringLiteral("47391") << QStringLiteral("4739");
    QTest::newRow("leading zero") << QStringLiteral("0473") << QStringLiteral("0473");
}

void TestPasswordDialog::typing_is_digits_only()
{
    QFETCH(QString, keys);
    QFETCH(QString, shown);
    Pin p;
    p.dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.dialog));
    // Sent key by key, so the validator judges each character as it would for a person typing.
    QTest::keyClicks(p.edit(), keys);
    QCOMPARE(p.edit()->text(), shown);
}

void TestPasswordDialog::pin_changed_in_the_store_applies_in_an_open_dialog()
{
    Pin p;
    // Changed after the dialog was built. The former PIN now counts as wrong and takes 5 to 4, so
    // the dialog has to compare with the store at each entry and not with a copy from its start.
    p.settings.set("device_detail_password", "0815");
    p.enter(QStringLiteral("4739"));
    QVERIFY(!p.dialog.is_password_correct());
    QCOMPARE(p.attempts(), 4);
    p.settings.set("device_detail_password_attempts", 5); // a reset in the settings dialog
    p.enter(QStringLiteral("0815"));
    QVERIFY(p.dialog.is_password_correct());
    QCOMPARE(p.attempts(), 5);
}

void TestPasswordDialog::cancel_and_close_reject()
{
    // A right PIN left in the field must not count: only confirming checks it, so neither way out
    // reports it correct or touches the attempts.
    for (const bool by_button : {true, false}) {
        Pin p;
        p.edit()->setText(QStringLiteral("4739")); // typed, never confirmed
        p.dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p.dialog));
        if (by_button)
            p.dialog.findChild<QPushButton *>(QStringLiteral("password_cancel"))->click();
        else
            QTest::keyClick(&p.dialog, Qt::Key_Escape);
        QCOMPARE(p.dialog.result(), int(QDialog::Rejected));
        QVERIFY(!p.dialog.is_password_correct());
        QCOMPARE(p.attempts(), 5);
    }
}

void TestPasswordDialog::dialog_follows_the_theme_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<bool>("by_window"); // the dashboard's way: the theme set on the window it sits over
    QTest::newRow("light") << "light" << false;
    QTest::newRow("dark") << "dark" << false;
    QTest::newRow("dark window") << "dark" << true;
    QTest::newRow("light window") << "light" << true;
}

// In the dark theme the prompt was a white box over the dark ward.
void TestPasswordDialog::dialog_follows_the_theme()
{
    QFETCH(QString, theme);
    QFETCH(bool, by_window);
    TempEnv env;
    Settings settings(env.config_dir());
    ThemeManager themes;
    QWidget window;
    // With a parent, the theme has to reach the dialog by way of the window it sits over; without
    // one, it comes from the theme manager alone.
    PasswordDialog dialog(settings, by_window ? &window : nullptr, &themes);
    if (by_window)
        themes.apply_theme_to_window(theme, &window);
    else if (theme == QLatin1String("dark"))
        themes.apply_dark_theme();
    else
        themes.apply_light_theme();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QImage shot = dialog.grab().toImage();
    // Ten pixels from the left edge at half height lies in the margin, so the colour is the
    // background and not a glyph.
    const QColor background = shot.pixelColor(10, shot.height() / 2);
    const bool dark = theme == QLatin1String("dark");
    QVERIFY2(dark ? readability::luminance(background) < 0.05 : readability::luminance(background) > 0.9,
             qPrintable(background.name()));
    for (const char *name : {"password_title", "password_hint"}) {
        auto *label = dialog.findChild<QLabel *>(QLatin1String(name));
        QVERIFY(label);
        const QRect area(label->mapTo(&dialog, QPoint(0, 0)), label->size());
        const double seen = readability::of_text(dialog.grab(area).toImage());
        QVERIFY2(seen >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name)).arg(seen)));
    }
    // Each row has its own ThemeManager, so the light theme is put back to keep anything a dark
    // row set beyond it from carrying over.
    themes.apply_light_theme();
}

void TestPasswordDialog::names_the_room_and_baby_data()
{
    QTest::addColumn<QString>("room");
    QTest::addColumn<QString>("baby");
    QTest::addColumn<QString>("shown"); // empty: no line at all
    QTest::newRow("both") << "8205" << "陈安安" << "房间 8205 · 陈安安";
    QTest::newRow("trimmed") << " 801 " << " 小满 " << "房间 801 · 小满";
    QTest::newRow("no name yet") << "801" << "" << "房间 801";
    // Blanks alone count as no name. With both parts empty the line is hidden, not left as an
    // empty row.
    QTest::newRow("nothing") << "" << "  " << "";
}

void TestPasswordDialog::names_the_room_and_baby()
{
    QFETCH(QString, room);
    QFETCH(QString, baby);
    QFETCH(QString, shown);
    Pin p;
    p.dialog.set_subject(room, baby);
    auto *subject = p.dialog.findChild<QLabel *>(QStringLiteral("password_subject"));
    QVERIFY(subject);
    QCOMPARE(subject->isHidden(), shown.isEmpty());
    if (!shown.isEmpty())
        QCOMPARE(subject->text(), shown);
    p.dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.dialog));
    // A wrong entry adds its line: every line keeps the height its text needs.
    p.enter(QStringLiteral("0000"));
    QVERIFY(!p.error()->isHidden());
    QCOMPARE(p.dialog.width(), 500);
    // Hidden labels take no room and are skipped. For the others a height under the size hint
    // would cut the text, which the added error line could cause by squeezing the rest.
    for (QLabel *label : p.dialog.findChildren<QLabel *>()) {
        if (label->isHidden())
            continue;
        QVERIFY2(label->height() >= label->sizeHint().height(), qPrintable(label->objectName()));
        QVERIFY2(p.dialog.rect().contains(label->geometry()), qPrintable(label->objectName()));
    }
}

void TestPasswordDialog::main_window_names_the_device()
{
    TempEnv env;
    Settings settings(env.config_dir());
    settings.set("device_detail_password_show_tip", false);
    MainWindow window(settings);
    window.add_device_to_ui(device_info(mac_of(1), "8205"));
    QString subject;
    bool seen = false;
    // Registered before the card is clicked: the click returns only once the prompt is closed, so
    // the prompt has to be read and rejected from in here.
    when_shown<PasswordDialog>([&](PasswordDialog *pin) {
        seen = true;
        if (auto *label = pin->findChild<QLabel *>(QStringLiteral("password_subject")); label && !label->isHidden())
            subject = label->text();
        pin->reject();
    });
    window.on_device_card_clicked(mac_of(1));
    QVERIFY(seen);
    QCOMPARE(subject, QStringLiteral("房间 8205 · 宝宝")); // the record's room and name
    if (window.data_manager())
        window.data_manager()->stop();
}

void TestPasswordDialog::main_window_refuses_at_zero_without_a_dialog()
{
    TempEnv env;
    Settings settings(env.config_dir());
    settings.set("device_detail_password_show_tip", false);
    settings.set("device_detail_password_attempts", 0);
    MainWindow window(settings);
    window.add_device_to_ui(device_info(mac_of(1), "101"));
    QString title, text;
    bool pin_seen = false;
    when_shown<QMessageBox>([&](QMessageBox *box) {
        title = box->windowTitle();
        text = box->text();
        // Looked up while the message box is open, when a prompt beside it would still be visible.
        // The later findChildren() also finds one that was made but not shown.
        const QWidgetList tops = QApplication::topLevelWidgets();
        pin_seen = pin_seen || std::any_of(tops.begin(), tops.end(), [](QWidget *w) {
                       return qobject_cast<PasswordDialog *>(w) && w->isVisible();
                   });
        box->accept();
    });
    window.on_device_card_clicked(mac_of(1));
    QCOMPARE(title, QStringLiteral("访问受限"));
    QCOMPARE(text, QStringLiteral("密码错误次数过多！\n请在【设置 → 通用】中重置密码后重试。"));
    QVERIFY(!pin_seen);
    QCOMPARE(window.findChildren<PasswordDialog *>().size(), 0);
    if (window.data_manager())
        window.data_manager()->stop();
}

QTEST_MAIN(TestPasswordDialog)
#include "tst_password_dialog.moc"
