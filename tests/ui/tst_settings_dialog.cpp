// The settings dialog offscreen: what each tab shows for stored values, what
// the save stores, reset and cancel, the PIN change, the connection password
// with its lockout on the fake clock, the test sound on the shared alarm
// player, the cleanup, and the manual update check against the simulator.
#include "core/alarm_sound_player.h"
#include "core/connection_lock.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "deployment.h"
#include "core/update_checker.h"
#include "support/fake_clock.h"
#include "support/simulator_fixture.h"
#include "support/temp_env.h"
#include "support/update_site.h"
#include "support/when_shown.h"
#include "ui/settings/settings_dialog.h"
#include "ui/theme/theme_manager.h"
#include "ui/update/update_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QScreen>
#include <QtTest>

#include <memory>

namespace {

// The factory connection password. A fresh store is expected to accept it, so the tests use it
// without setting one first.
const QString PASSWORD = QString::fromUtf8(deployment::DEFAULT_CONNECTION_PASSWORD);

constexpr int WAIT_MS = 15000;

// Answers every message box of the dialog as it opens (Yes to questions
// unless told otherwise) and keeps "title|text" of each.
class BoxWatcher final : public QObject
{
public:
    // Polls, because a click that opens a modal box returns only when the box is closed. The timer
    // keeps firing inside the box's own event loop, so the answer comes from there. A watcher must
    // therefore exist before the click it is to answer.
    explicit BoxWatcher(QMessageBox::StandardButton answer = QMessageBox::Yes)
        : m_answer(answer)
    {
        connect(&m_poll, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                // Only visible boxes with the settings dialog's object name are touched, so a
                // message box from elsewhere is neither recorded nor closed.
                if (!box || !box->isVisible() || box->objectName() != u"settings_message_box")
                    continue;
                // Recorded before the click, which closes the box. The texts pile up in order,
                // which is what last() and the size checks rely on.
                seen << box->windowTitle() + QLatin1Char('|') + box->text();
                // A box without the wanted button gets its OK pressed instead, so one watcher can
                // answer a question and the notice that follows it.
                QAbstractButton *b = box->button(m_answer);
                (b ? b : box->button(QMessageBox::Ok))->click();
            }
        });
        m_poll.start(5);
    }
    QString last() const { return seen.isEmpty() ? QString() : seen.last(); }
    QStringList seen;

private:
    QMessageBox::StandardButton m_answer;
    QTimer m_poll;
};

// Answers the dialog's password prompt as it opens: types `typed` and
// confirms, or cancels when typed is null. Counts the prompts.
class PromptWatcher final : public QObject
{
public:
    explicit PromptWatcher(const QString &typed)
        : m_typed(typed)
    {
        connect(&m_poll, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *prompt = qobject_cast<QInputDialog *>(w);
                if (!prompt || !prompt->isVisible() || prompt->objectName() != u"settings_password_prompt")
                    continue;
                ++asked;
                // The echo mode is read while the prompt is open, since the test regains control
                // only after it has closed.
                echo = prompt->textEchoMode();
                // isNull() rather than isEmpty(): an empty but non-null text is entered and
                // confirmed, which is a different case from cancelling.
                if (m_typed.isNull()) {
                    prompt->reject();
                    continue;
                }
                prompt->setTextValue(m_typed);
                prompt->accept();
            }
        });
        m_poll.start(5);
    }
    int asked = 0;
    QLineEdit::EchoMode echo = QLineEdit::Normal;

private:
    QString m_typed;
    QTimer m_poll;
};

// A private store and a dialog on it.
struct Rig
{
    // The member order matters. Destruction runs in reverse, so the dialog goes first, then the
    // theme and the store it was given, and the temporary directory last, after the store has had
    // its chance to write.
    TempEnv env;
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(env.config_dir());
    ThemeManager theme;
    std::unique_ptr<SettingsDialog> dialog;

    // The dialog is built here and not with the rig, so that a test can put values in the store
    // first and see them loaded. The returned reference is valid until restart() or the next
    // open().
    SettingsDialog &open()
    {
        dialog = std::make_unique<SettingsDialog>(*settings, &theme);
        dialog->show();
        return *dialog;
    }
    // As after a restart: the store read again from its file.
    void restart()
    {
        // The dialog was given a reference to the store, so it has to be gone before the store is.
        dialog.reset();
        settings.reset(); // the old store's last changes reach the file first
        settings = std::make_unique<Settings>(env.config_dir());
    }
    template <class T>
    T *child(const char *name) const
    {
        // A missing child stops the whole run with its name. QVERIFY cannot be used here, since it
        // leaves the function with a bare return and this one returns a value.
        T *found = dialog->findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    QString text(const char *name) const { return child<QLabel>(name)->text(); }
    QString combo(const char *name) const { return child<QComboBox>(name)->currentText(); }
    void choose(const char *name, const QString &item) const
    {
        auto *c = child<QComboBox>(name);
        // findText() matches the whole text, so the item has to be written exactly as shown. Going
        // on with -1 would clear the selection and let the test continue on an empty combo.
        const int i = c->findText(item);
        if (i < 0)
            qFatal("no item");
        c->setCurrentIndex(i);
    }
    void click(const char *name) const { child<QPushButton>(name)->click(); }
    void enter_connection_tab() const
    {
        auto *tabs = child<QTabWidget>("settings_tabs");
        // Going to the first tab beforehand makes entering a real change even when the connection
        // tab is already current, as QTabWidget signals nothing when the index stays the same. The
        // tab is found by its title, so its position may change.
        tabs->setCurrentIndex(0);
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->tabText(i) == u"连接")
                tabs->setCurrentIndex(i);
        }
    }
    void type_password(const QString &text) const
    {
        auto *edit = child<QLineEdit>("connection_password_edit");
        edit->setText(text);
        // Goes through the button, so this does nothing while the button is disabled. The lockout
        // test calls verify_connection_password() directly for that reason.
        click("verify_button");
    }
    // The file once the pending changes are written.
    QByteArray file() const
    {
        // The store writes late and on another thread, so without the flush the file could still
        // be the old one. A file that cannot be opened comes back as empty bytes.
        settings->flush();
        QFile f(settings->config_file_path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // SDL's dummy driver lets the sound tests play on a machine without an audio device. It
        // has to be set before SDL opens its audio.
        qputenv("SDL_AUDIODRIVER", "dummy");
    }

    void window_and_tabs()
    {
        Rig r;
        SettingsDialog &d = r.open();
        QCOMPARE(d.windowTitle(), QStringLiteral("设置"));
        // Its own size where the screen has room, never more than the screen.
        // Its frame, where a window manager draws one, counts against the screen.
        const QSize frame = d.frameGeometry().size() - d.size();
        const QSize room = d.screen()->availableGeometry().size() - frame;
        // The minimum size gives way on a small screen: the smaller of MIN_WIDTH and the free
        // width is required, so the test also holds on a display narrower than the dialog.
        QVERIFY(d.width() >= std::min(SettingsDialog::MIN_WIDTH, room.width()));
        QVERIFY(d.height() >= std::min(SettingsDialog::MIN_HEIGHT, room.height()));
        QVERIFY(d.screen()->availableGeometry().contains(d.frameGeometry()));
        QVERIFY2(d.width() <= room.width() && d.height() <= room.height(),
                 qPrintable(QStringLiteral("%1x%2 on %3x%4").arg(d.width()).arg(d.height()).arg(room.width()).arg(room.height())));
        QStringList tabs;
        for (int i = 0; i < r.child<QTabWidget>("settings_tabs")->count(); ++i)
            tabs << r.child<QTabWidget>("settings_tabs")->tabText(i);
        // Both the titles and their order are fixed here; enter_connection_tab() and the sound tab
        // test look tabs up by these titles.
        QCOMPARE(tabs, QStringList({"通用", "显示布局", "声音", "数据", "连接", "警报延时", "版本信息", "关于"}));
        QVERIFY(!r.child<QComboBox>("language_combo")->isEnabled());
        QVERIFY(!r.child<QPushButton>("stop_sound_button")->isEnabled());
        QCOMPARE(r.text("delay_result_label"), QString());
    }

    // Escape: at once with nothing changed; with an unsaved change it asks,
    // and "No" keeps the dialog and the change.
    void escape_closes_unless_changed_data()
    {
        QTest::addColumn<bool>("changed");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("nothing changed") << false << int(QMessageBox::Yes) << true;
        QTest::newRow("changed, kept") << true << int(QMessageBox::No) << false;
        QTest::newRow("changed, given up") << true << int(QMessageBox::Yes) << true;
    }
    void escape_closes_unless_changed()
    {
        QFETCH(bool, changed);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        Rig r;
        SettingsDialog &d = r.open();
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto *retention = r.child<QComboBox>("retention_combo");
        const int before = retention->currentIndex();
        // Whatever choice was loaded, this lands on another one: index 1 from 0, and index 0 from
        // any other.
        if (changed)
            retention->setCurrentIndex(before == 0 ? 1 : 0);
        BoxWatcher boxes(static_cast<QMessageBox::StandardButton>(answer));
        // The key press returns only after a question it raised has been answered by the watcher,
        // so the checks below see the outcome.
        QTest::keyClick(&d, Qt::Key_Escape);
        QCOMPARE(boxes.seen.size(), changed ? 1 : 0);
        QCOMPARE(!d.isVisible(), closes);
        if (!closes)
            QVERIFY(retention->currentIndex() != before);
        if (closes)
            QCOMPARE(d.result(), int(QDialog::Rejected)); // nothing stored
    }

    // A stored value shows as the nearest choice (the earlier on a tie).
    void load_shows_nearest_choice_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<double>("stored");
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QString>("shown");
        QTest::newRow("offline factory 3") << "offline_timeout_minutes" << 3.0 << "offline_timeout_combo" << "3分钟";
        // A value without an entry of its own is shown as the closest one and not refused: 8 rows
        // show as 6, 1 column as 3.
        QTest::newRow("rows 8") << "grid_rows" << 8.0 << "grid_rows_combo" << "6行";
        QTest::newRow("cols 1") << "grid_cols" << 1.0 << "grid_cols_combo" << "3列";
        QTest::newRow("silence 4") << "silence_posture_minutes" << 4.0 << "silence_posture_minutes" << "5分钟";
        // 15 is 5 away from both 10 and 20, and the earlier entry wins. The same tie turns 2 days
        // into 1, not 3, and 4000 milliseconds into 3000, not 5000.
        QTest::newRow("silence 15 tie") << "silence_choking_minutes" << 15.0 << "silence_choking_minutes" << "10分钟";
        QTest::newRow("silence exact 30") << "silence_rapid_breathing_minutes" << 30.0
                                          << "silence_rapid_breathing_minutes" << "30分钟";
        QTest::newRow("retention 2 tie") << "data_retention_days" << 2.0 << "retention_combo" << "1天";
        QTest::newRow("card interval 800") << "card_update_interval" << 800.0 << "card_interval_combo" << "1000毫秒";
        QTest::newRow("chart interval 4000 tie") << "chart_update_interval" << 4000.0 << "chart_interval_combo"
                                                 << "3000毫秒";
    }
    void load_shows_nearest_choice()
    {
        QFETCH(QString, key);
        QFETCH(double, stored);
        QFETCH(QString, combo);
        QFETCH(QString, shown);
        Rig r;
        r.settings->set(key.toStdString(), stored);
        r.open();
        QCOMPARE(r.combo(combo.toLatin1().constData()), shown);
    }

    void parse_helpers_fall_back()
    {
        QCOMPARE(SettingsDialog::_parse_minutes_from_combo(QStringLiteral("20分钟")), 20);
        // Text without a number falls back to a fixed value per helper: 2 minutes, 1000
        // milliseconds and 3 days. These are the helpers' own values and need not match the
        // factory setting, which is 3 minutes for the offline time-out.
        QCOMPARE(SettingsDialog::_parse_minutes_from_combo(QStringLiteral("很久")), 2);
        QCOMPARE(SettingsDialog::_parse_milliseconds_from_combo(QStringLiteral("x毫秒")), 1000);
        QCOMPARE(SettingsDialog::_parse_days_from_combo(QStringLiteral("7天")), 7);
        QCOMPARE(SettingsDialog::_parse_days_from_combo(QString()), 3);
    }

    // The save stores what the controls show, in the store's types.
    void save_stores_what_is_shown()
    {
        Rig r;
        // Four values that the controls cannot show as they are. The save has to store what is
        // shown instead: 8 rows become 6, a time-out of 200 becomes 120, and 4 minutes become 5.
        r.settings->set("grid_rows", 8);
        r.settings->set("api_timeout", 200);
        r.settings->set("alarm_volume", 0.57);
        r.settings->set("silence_temperature_minutes", 4);
        SettingsDialog &d = r.open();
        QCOMPARE(r.child<QSpinBox>("api_timeout_spin")->value(), 120);
        // 0.57 times 100 is slightly below 57 in binary floating point and is cut, not rounded, so
        // the slider stands at 56. The save writes that back, and the stored volume becomes 0.56.
        QCOMPARE(r.child<QSlider>("volume_slider")->value(), 56);
        QCOMPARE(r.text("volume_label"), QStringLiteral("56%"));

        BoxWatcher boxes;
        QSignalSpy changed(&d, &SettingsDialog::settings_changed);
        r.click("save_settings_button");
        QCOMPARE(boxes.last(), QStringLiteral("保存成功|设置已保存，部分设置需要重启应用后生效。"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        const Settings &s = *r.settings;
        QCOMPARE(s.get("grid_rows"), 6);
        QCOMPARE(s.get("api_timeout"), 120);
        QCOMPARE(s.get("offline_timeout_minutes"), 3); // the factory 3, shown as 3
        QCOMPARE(s.get("silence_temperature_minutes"), 5);
        QCOMPARE(s.get("alarm_volume").get<double>(), 0.56);
        // The test set nothing for this key or those below, so they show that a save keeps
        // untouched settings in their types: strings for theme and alarm type, whole numbers for
        // days and milliseconds.
        QCOMPARE(s.get("theme"), "dark");
        QCOMPARE(s.get("alarm_type"), "soft");
        QCOMPARE(s.get("data_retention_days"), 3);
        QCOMPARE(s.get("card_update_interval"), 500);
        QCOMPARE(s.get("server_url"), Settings::defaults().at("server_url"));
    }

    // However many keys a save stores, config.json is written once for it.
    void a_save_writes_the_file_once_data()
    {
        QTest::addColumn<QString>("save_button");
        QTest::newRow("whole dialog") << QStringLiteral("save_settings_button");
        QTest::newRow("delay tab") << QStringLiteral("delay_save_button");
    }
    void a_save_writes_the_file_once()
    {
        QFETCH(QString, save_button);
        Rig r;
        r.settings->set("grid_rows", 4);
        // The setup's own write is brought to an end before the count is taken, so only writes
        // caused by the save are measured.
        r.settings->flush();
        const int before = r.settings->file_writes();
        r.open();
        // One key of the display tab and one of the delay tab are changed. The whole-dialog save
        // stores both; the delay tab's button stores only its own, which leaves grid_rows at 4.
        r.choose("grid_rows_combo", QStringLiteral("5行"));
        r.choose("silence_posture_minutes", QStringLiteral("30分钟"));
        {
            BoxWatcher boxes;
            r.click(save_button.toLatin1().constData());
        }
        // The write happens on the writer's thread, so the count is waited for. The second
        // comparison, after the flush, then catches a late extra write.
        QTRY_COMPARE(r.settings->file_writes(), before + 1);
        QCoreApplication::processEvents();
        r.settings->flush(); // waits for the writer's thread, writes nothing new
        QCOMPARE(r.settings->file_writes(), before + 1);
        const Json file = Json::parse(r.file().toStdString());
        QCOMPARE(file.at("silence_posture_minutes"), 30);
        QCOMPARE(file.at("grid_rows"), save_button == u"save_settings_button" ? 5 : 4);
        QCOMPARE(r.settings->file_writes(), before + 1);
    }

    void capacity_follows_combos_before_saving()
    {
        Rig r;
        r.open();
        // 6 rows times 9 columns, the factory layout. After the choices below it is 4 times 5,
        // while the store still holds 6 and 9.
        QCOMPARE(r.text("capacity_label"), QStringLiteral("调整后布局最大容量：54"));
        r.choose("grid_rows_combo", QStringLiteral("4行"));
        r.choose("grid_cols_combo", QStringLiteral("5列"));
        QCOMPARE(r.text("capacity_label"), QStringLiteral("调整后布局最大容量：20"));
        QCOMPARE(r.settings->get("grid_rows"), 6);
        QCOMPARE(r.settings->get("grid_cols"), 9);
    }

    void pin_change_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("pin_attempts");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("connection_attempts");
        const QString refused = QStringLiteral("修改失败|未能验证当前密码，设备详情访问密码未修改。\n");
        const QString changed = QStringLiteral("修改成功|设备详情访问密码已成功修改！\n新密码将立即生效。");
        QTest::newRow("empty") << "4739" << 2 << false << "" << "输入错误|密码不能为空" << "4739" << 5;
        QTest::newRow("three digits") << "4739" << 2 << false << "123" << "输入错误|密码必须是4位数字" << "4739" << 5;
        // The letter is dropped while typing, so 12a4 arrives as the three digits 124 and fails
        // for its length.
        QTest::newRow("a letter is not typed") << "4739" << 2 << false << "12a4" << "输入错误|密码必须是4位数字"
                                               << "4739" << 5;
        QTest::newRow("current PIN") << "4739" << 2 << false << "5678" << changed << "5678" << 5;
        QTest::newRow("connection password") << PASSWORD << 2 << false << "5678" << changed << "5678" << 5;
        // The connection password stands in for the PIN even when the PIN's own tries are at zero.
        // A row further down shows that the PIN itself no longer does.
        QTest::newRow("connection password, PIN used up") << PASSWORD << 0 << false << "5678" << changed << "5678" << 5;
        QTest::newRow("wrong current PIN") << "4730" << 2 << false << "5678"
                                           << refused + QStringLiteral("密码错误！剩余尝试次数：4次") << "4739" << 4;
        // Leaving the current PIN empty is refused without costing a connection attempt.
        QTest::newRow("no current") << "" << 2 << false << "5678" << refused + QStringLiteral("未输入密码") << "4739" << 5;
        // The right PIN is refused once its tries are at zero, and the refusal counts as a wrong
        // entry on the connection lock: 5 becomes 4.
        QTest::newRow("current PIN, its tries used up")
            << "4739" << 0 << false << "5678"
            << refused + QStringLiteral("密码错误！剩余尝试次数：4次\n设备详情访问密码错误次数过多，请使用连接密码")
            << "4739" << 4;
        QTest::newRow("current PIN during a lockout")
            << "4739" << 2 << true << "5678" << refused + QStringLiteral("密码输入已被锁定，请在 5:00 后重试") << "4739"
            << 5;
        QTest::newRow("connection password during a lockout")
            << PASSWORD << 2 << true << "5678" << refused + QStringLiteral("密码输入已被锁定，请在 5:00 后重试") << "4739"
            << 5;
    }
    void pin_change()
    {
        QFETCH(QString, current);
        QFETCH(int, pin_attempts);
        QFETCH(bool, locked);
        QFETCH(QString, typed);
        QFETCH(QString, box);
        QFETCH(QString, stored);
        QFETCH(int, connection_attempts);
        // Declared before the rig so that the fake time is in place before the store and the
        // dialog are built, and still there while they are destroyed.
        FakeClock clock;
        Rig r;
        r.settings->set("device_detail_password", "4739");
        r.settings->set("device_detail_password_attempts", pin_attempts);
        // The end of the lock is written in the lock's own format, 300 seconds ahead. The fake
        // clock stands still, so the message reads exactly 5:00.
        if (locked)
            r.settings->set("connection_password_lockout_until",
                            ConnectionLock::format_instant(clock_source::now_datetime().addSecs(300)).toStdString());
        r.open();
        auto *edit = r.child<QLineEdit>("current_pin_edit");
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        edit->setFocus();
        QTest::keyClicks(edit, current);
        edit = r.child<QLineEdit>("pin_edit");
        edit->setFocus();
        // Typed key by key, not set, so that the field's own input checks take part.
        QTest::keyClicks(edit, typed);
        BoxWatcher boxes;
        r.click("update_pin_button");
        QCOMPARE(boxes.last(), box);
        QCOMPARE(r.settings->get_string("device_detail_password"), stored);
        QCOMPARE(r.settings->get("device_detail_password_attempts"), pin_attempts); // never touched by a change
        QCOMPARE(r.settings->get("connection_password_attempts"), connection_attempts);
    }

    // A wrong current PIN counts against the connection lock, so the PIN
    // cannot be guessed here past its lockout.
    void wrong_current_pins_lock()
    {
        FakeClock clock;
        Rig r;
        r.open();
        BoxWatcher boxes;
        // Five wrong entries, 1000 to 1004, use up the five connection attempts. The field is
        // emptied after each refusal, so every round fills it again.
        for (int i = 0; i < 5; ++i) {
            r.child<QLineEdit>("current_pin_edit")->setText(QStringLiteral("%1").arg(1000 + i));
            r.child<QLineEdit>("pin_edit")->setText(QStringLiteral("5678"));
            r.click("update_pin_button");
            QCOMPARE(r.child<QLineEdit>("current_pin_edit")->text(), QString());
        }
        QCOMPARE(boxes.last(), QStringLiteral("修改失败|未能验证当前密码，设备详情访问密码未修改。\n"
                                              "密码错误次数过多，已被锁定 10 分钟。"));
        // The right PIN, now with the lock in force: it is refused with the remaining time, and
        // the stored PIN stays.
        r.child<QLineEdit>("current_pin_edit")->setText(QString::fromUtf8(deployment::DEFAULT_DETAIL_PIN));
        r.click("update_pin_button");
        QCOMPARE(boxes.last(), QStringLiteral("修改失败|未能验证当前密码，设备详情访问密码未修改。\n"
                                              "密码输入已被锁定，请在 10:00 后重试"));
        QCOMPARE(r.settings->get_string("device_detail_password"), QString::fromUtf8(deployment::DEFAULT_DETAIL_PIN));
        // The connection tab shows the same lock.
        r.enter_connection_tab();
        QCOMPARE(r.text("lockout_label"), QStringLiteral("🔒 已锁定！请在 10:00 后重试"));
    }

    void attempts_reset_data()
    {
        QTest::addColumn<QString>("typed"); // null: the prompt is cancelled
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("connection_attempts");
        const QString refused = QStringLiteral("重置失败|未能验证连接密码，尝试次数未重置。\n");
        // Only the connection password resets the PIN's attempts, from 0 to 5. A wrong entry
        // leaves them at 0 and takes the connection's own count from 5 to 4.
        QTest::newRow("connection password")
            << PASSWORD << QStringList{QStringLiteral("重置成功|密码尝试次数已重置为5次！\n现在可以重新尝试输入密码。")} << 5
            << 5;
        QTest::newRow("wrong password") << QStringLiteral("wrong")
                                        << QStringList{refused + QStringLiteral("密码错误！剩余尝试次数：4次")} << 0 << 4;
        // The PIN is entered where the connection password is asked for. Unlike in the PIN change
        // it counts as wrong, otherwise the PIN could lift its own lock.
        QTest::newRow("the PIN is not enough")
            << QString::fromUtf8(deployment::DEFAULT_DETAIL_PIN)
            << QStringList{refused + QStringLiteral("密码错误！剩余尝试次数：4次")} << 0 << 4;
        QTest::newRow("nothing typed") << QStringLiteral("") << QStringList{refused + QStringLiteral("未输入密码")} << 0
                                       << 5;
        // A cancelled prompt brings no message box, while an empty entry that was confirmed gets a
        // refusal.
        QTest::newRow("cancelled") << QString() << QStringList{} << 0 << 5;
    }
    void attempts_reset()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, boxes);
        QFETCH(int, attempts);
        QFETCH(int, connection_attempts);
        Rig r;
        r.settings->set("device_detail_password_attempts", 0);
        SettingsDialog &d = r.open();
        // Both watchers run before the click, because it comes back only after the prompt and the
        // message following it have been dealt with.
        PromptWatcher prompt(typed);
        BoxWatcher watcher;
        r.click("reset_pin_attempts_button");
        QCOMPARE(prompt.asked, 1);
        QCOMPARE(prompt.echo, QLineEdit::Password);
        QCOMPARE(watcher.seen, boxes);
        d.reject();
        QCOMPARE(r.settings->get("device_detail_password_attempts"), attempts); // "取消" does not undo it
        QCOMPARE(r.settings->get("connection_password_attempts"), connection_attempts);
    }

    void reset_then_cancel_stores_nothing()
    {
        Rig r;
        r.settings->set("theme", "dark");
        r.settings->set("grid_rows", 3);
        r.settings->set("alarm_type", "strong");
        r.settings->set("technical_alarm_sound", false);
        r.settings->set("api_timeout", 60);
        // The file as bytes, after the setup was flushed. It is compared at the end, so the cancel
        // may not leave even a single rewritten key.
        const QByteArray before = r.file();
        SettingsDialog &d = r.open();
        {
            BoxWatcher boxes;
            r.click("reset_defaults_button");
            QCOMPARE(boxes.last(), QStringLiteral("确认重置|确定要重置为默认设置吗？\n当前的所有设置将被清除。"));
        }
        // The controls have left the stored values: 3 rows show as 6, a time-out of 60 as 30, the
        // switched-off technical sound as on. None of this may reach the store before a save.
        QCOMPARE(r.combo("theme_combo"), QStringLiteral("浅色主题"));
        QCOMPARE(r.combo("grid_rows_combo"), QStringLiteral("6行"));
        QCOMPARE(r.combo("alarm_type_combo"), QStringLiteral("柔和"));
        QCOMPARE(r.combo("offline_timeout_combo"), QStringLiteral("3分钟"));
        QCOMPARE(r.combo("silence_rapid_breathing_minutes"), QStringLiteral("20分钟"));
        QCOMPARE(r.child<QSlider>("volume_slider")->value(), 80);
        QVERIFY(r.child<QCheckBox>("technical_alarm_sound_check")->isChecked());
        QCOMPARE(r.child<QSpinBox>("api_timeout_spin")->value(), 30);
        QCOMPARE(r.text("capacity_label"), QStringLiteral("调整后布局最大容量：54"));
        r.click("cancel_button");
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(r.file(), before);
    }

    void reset_answered_no_changes_no_control()
    {
        Rig r;
        r.settings->set("grid_rows", 3);
        r.open();
        BoxWatcher boxes(QMessageBox::No);
        r.click("reset_defaults_button");
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(r.combo("grid_rows_combo"), QStringLiteral("3行"));
    }

    // A setting added later sits on its tab with the same rules.
    void technical_alarm_sound_on_sound_tab()
    {
        Rig r;
        QCOMPARE(r.settings->get("technical_alarm_sound"), true);
        r.settings->set("technical_alarm_sound", false);
        r.open();
        auto *check = r.child<QCheckBox>("technical_alarm_sound_check");
        QVERIFY(!check->isChecked());
        auto *tabs = r.child<QTabWidget>("settings_tabs");
        QWidget *page = check;
        // indexOf() gives -1 for a widget that is not itself a page, so the climb goes from the
        // check box through its parents to the page that holds it, or to null when it sits on no
        // tab.
        while (page && tabs->indexOf(page) < 0)
            page = page->parentWidget();
        QVERIFY(page);
        QCOMPARE(tabs->tabText(tabs->indexOf(page)), QStringLiteral("声音"));
        check->setChecked(true);
        BoxWatcher boxes;
        r.click("save_settings_button");
        QCOMPARE(r.settings->get("technical_alarm_sound"), true);
    }

    void dark_is_stored_not_applied()
    {
        Rig r;
        r.settings->set("theme", "light");
        r.theme.apply_light_theme();
        // The application's and the dialog's style sheets are remembered to show that choosing and
        // saving the dark theme restyles neither of them.
        const QString app_sheet = qApp->styleSheet();
        SettingsDialog &d = r.open();
        const QString own_sheet = d.styleSheet();
        r.choose("theme_combo", QStringLiteral("深色主题"));
        BoxWatcher boxes;
        r.click("save_settings_button");
        QCOMPARE(r.settings->get("theme"), "dark");
        QCOMPARE(r.theme.current_theme(), QStringLiteral("light"));
        QCOMPARE(qApp->styleSheet(), app_sheet);
        QCOMPARE(d.styleSheet(), own_sheet);
        // A theme toggle elsewhere restyles the dialog.
        r.theme.apply_dark_theme();
        QVERIFY(d.styleSheet() != own_sheet);
    }

    void alarm_delay_tab_saves_at_once()
    {
        Rig r;
        SettingsDialog &d = r.open();
        r.choose("silence_posture_minutes", QStringLiteral("60分钟"));
        r.choose("offline_timeout_combo", QStringLiteral("10分钟"));
        QSignalSpy changed(&d, &SettingsDialog::settings_changed);
        // No box watcher is needed here: this button reports in its label and the dialog stays
        // open.
        r.click("delay_save_button");
        QCOMPARE(r.text("delay_result_label"), QStringLiteral("已保存成功"));
        QCOMPARE(changed.count(), 1);
        QVERIFY(d.isVisible());
        QCOMPARE(r.child<QPushButton>("delay_save_button")->text(), QStringLiteral("保存设置"));
        // Rejecting the dialog afterwards must not take back what the tab has stored. The delay
        // that was not touched keeps its 20.
        d.reject();
        QCOMPARE(r.settings->get("silence_posture_minutes"), 60);
        QCOMPARE(r.settings->get("offline_timeout_minutes"), 10);
        QCOMPARE(r.settings->get("silence_rapid_breathing_minutes"), 20);
    }

    // The escalation delays: shown as stored, within their ranges, the
    // message never at or before the strip; the delay tab stores them.
    void escalation_delays_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("message");
        QTest::addColumn<int>("shown_first");
        QTest::addColumn<int>("shown_message");
        QTest::newRow("defaults") << 30 << 60 << 30 << 60;
        QTest::newRow("shortest") << 10 << 20 << 10 << 20;
        // The message has to come at least 10 after the first step: 60 lies before 90 and is shown
        // as 100.
        QTest::newRow("message too early") << 90 << 60 << 90 << 100;
        // 500 is cut to the upper end 120, and 5 is then raised to 120 + 10 = 130, so the second
        // lower limit depends on the first value.
        QTest::newRow("beyond the ranges") << 500 << 5 << 120 << 130;
    }
    void escalation_delays()
    {
        QFETCH(int, first);
        QFETCH(int, message);
        QFETCH(int, shown_first);
        QFETCH(int, shown_message);
        Rig r;
        r.settings->set("escalation_delay_s", first);
        r.settings->set("escalation_message_delay_s", message);
        SettingsDialog &d = r.open();
        QCOMPARE(r.child<QSpinBox>("escalation_delay_spin")->value(), shown_first);
        QCOMPARE(r.child<QSpinBox>("escalation_message_delay_spin")->value(), shown_message);
        // Saved without touching a spin box, so the corrected values that are shown must replace
        // the stored ones.
        r.click("delay_save_button");
        d.reject();
        QCOMPARE(r.settings->get("escalation_delay_s"), shown_first);
        QCOMPARE(r.settings->get("escalation_message_delay_s"), shown_message);
    }

    // The offline time-out in force is the one shown, and a save from any
    // tab keeps it: among the choices, or one set by hand outside them.
    void offline_time_out_kept_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("save_button");
        QTest::addColumn<QStringList>("choices");
        const QStringList listed{"1分钟", "2分钟", "3分钟", "5分钟", "10分钟", "20分钟", "30分钟", "60分钟"};
        QStringList with_7 = listed;
        // A value outside the list is inserted in order, here before the 10 at index 4, and not
        // replaced by a neighbour as other settings are. Rounding it would change the time-out in
        // force on a save made for another reason.
        with_7.insert(4, QStringLiteral("7分钟"));
        QTest::newRow("3, whole dialog") << 3 << "save_settings_button" << listed;
        QTest::newRow("3, delay tab") << 3 << "delay_save_button" << listed;
        QTest::newRow("1, whole dialog") << 1 << "save_settings_button" << listed;
        QTest::newRow("7 by hand, whole dialog") << 7 << "save_settings_button" << with_7;
        QTest::newRow("7 by hand, delay tab") << 7 << "delay_save_button" << with_7;
    }
    void offline_time_out_kept()
    {
        QFETCH(int, stored);
        QFETCH(QString, save_button);
        QFETCH(QStringList, choices);
        Rig r;
        r.settings->set("offline_timeout_minutes", stored);
        r.settings->set("grid_rows", 4);
        r.open();
        auto *combo = r.child<QComboBox>("offline_timeout_combo");
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        QCOMPARE(items, choices);
        QCOMPARE(combo->currentText(), QString::number(stored) + QStringLiteral("分钟"));
        r.choose("grid_rows_combo", QStringLiteral("5行")); // another tab's change
        BoxWatcher boxes;
        r.click(save_button.toLatin1().constData());
        QCOMPARE(r.settings->get("offline_timeout_minutes"), stored);
        // The restart reads the file again, which proves that the value was written and not only
        // held in memory.
        r.restart();
        QCOMPARE(r.settings->get("offline_timeout_minutes"), stored);
        QCOMPARE(r.settings->get("grid_rows"), save_button == u"save_settings_button" ? 5 : 4);
    }

    // --- connection tab ---

    void five_wrong_passwords_lock_ten_minutes()
    {
        FakeClock clock;
        Rig r;
        r.open();
        r.enter_connection_tab();
        QCOMPARE(r.text("attempts_label"), QStringLiteral("剩余尝试次数：5次"));
        QVERIFY(r.child<QGroupBox>("server_group")->isHidden());
        BoxWatcher boxes;
        // The first four failures count down in the label and empty the field. The fifth, after
        // the loop, opens a box and locks for 600 seconds.
        for (int left = 4; left >= 1; --left) {
            r.type_password(QStringLiteral("wrong"));
            QCOMPARE(r.text("attempts_label"), QStringLiteral("密码错误！剩余尝试次数：%1次").arg(left));
            QCOMPARE(r.child<QLineEdit>("connection_password_edit")->text(), QString());
        }
        r.type_password(QStringLiteral("wrong"));
        QCOMPARE(boxes.last(), QStringLiteral("密码输入已锁定|密码错误次数过多，已被锁定 10 分钟。\n重启软件也无法规避此限制。"));
        QCOMPARE(r.text("lockout_label"), QStringLiteral("🔒 已锁定！请在 10 分钟后重试"));
        QCOMPARE(r.text("attempts_label"), QString());
        QVERIFY(!r.child<QLineEdit>("connection_password_edit")->isEnabled());
        QVERIFY(!r.child<QPushButton>("verify_button")->isEnabled());
        // The counter is already back at 5 when the lock starts, so the stored end of the lock,
        // not the counter, keeps further entries out.
        QCOMPARE(r.settings->get("connection_password_attempts"), 5);
        QCOMPARE(r.settings->get("connection_password_lockout_duration"), 600);

        // The dialog's own one-second timer refreshes the countdown.
        clock.advance(1);
        // The timer runs on real time but the countdown reads the fake clock, which was moved by
        // one second: 600 - 1 gives 9:59 however often the timer fires during the wait.
        QVERIFY(QTest::qWaitFor([&] { return r.text("lockout_label") == u"🔒 已锁定！请在 9:59 后重试"; }, 5000));
        clock.advance(1);
        // Called directly to spare a further real second of waiting; 600 - 2 leaves 9:58.
        r.dialog->_update_lockout_display();
        QCOMPARE(r.text("lockout_label"), QStringLiteral("🔒 已锁定！请在 9:58 后重试"));

        // The correct password while locked is refused and changes nothing.
        const QByteArray stored = r.file();
        r.child<QLineEdit>("connection_password_edit")->setText(PASSWORD);
        // The button is disabled now and a click on it would do nothing, so the method is called
        // directly to reach the check behind it.
        r.dialog->verify_connection_password();
        QCOMPARE(boxes.last(), QStringLiteral("已锁定|密码输入已被锁定，请稍后重试"));
        QCOMPARE(r.file(), stored);
        QVERIFY(r.child<QGroupBox>("server_group")->isHidden());

        // At its end the countdown unlocks.
        clock.advance(598);
        // 1 + 1 + 598 seconds make the full 600. The end is also erased from the store, so a later
        // start finds no lock.
        r.dialog->_update_lockout_display();
        QCOMPARE(r.text("lockout_label"), QString());
        QCOMPARE(r.text("attempts_label"), QStringLiteral("剩余尝试次数：5次"));
        QVERIFY(r.child<QLineEdit>("connection_password_edit")->isEnabled());
        QCOMPARE(r.settings->get("connection_password_lockout_until"), "");
    }

    void restart_during_lockout_shows_the_rest()
    {
        FakeClock clock;
        Rig r;
        r.open();
        r.enter_connection_tab();
        {
            // Answers the box that the fifth entry opens; without a watcher the test would wait on
            // that box.
            BoxWatcher boxes;
            for (int i = 0; i < 5; ++i)
                r.type_password(QStringLiteral("nope"));
        }
        r.restart();
        // Three minutes pass with no dialog open. The end of the lock is stored as a point in
        // time, so 600 - 180 = 420 seconds are left, shown as 7:00.
        clock.advance(180);
        r.open();
        r.enter_connection_tab();
        QCOMPARE(r.text("lockout_label"), QStringLiteral("🔒 已锁定！请在 7:00 后重试"));
        QVERIFY(!r.child<QLineEdit>("connection_password_edit")->isEnabled());
        QCOMPARE(r.settings->get("connection_password_lockout_duration"), 600); // not a new lock
    }

    // Enter in the password field submits it; no button of the dialog (the
    // reset least of all) is pressed by it.
    void enter_in_password_submits_data()
    {
        QTest::addColumn<bool>("right");
        QTest::newRow("right password") << true;
        QTest::newRow("wrong password") << false;
    }
    void enter_in_password_submits()
    {
        QFETCH(bool, right);
        Rig r;
        r.settings->set("theme", "light");
        r.settings->set("connection_password_attempts", 5);
        SettingsDialog &d = r.open();
        // As the nurse does it: the dialog in front, a click into the field.
        QApplication::setActiveWindow(&d);
        // Focus behaves as it does for a user only in an active window, so the activation is
        // waited for before any key is sent.
        QVERIFY(QTest::qWaitForWindowActive(&d));
        r.enter_connection_tab();
        auto *edit = r.child<QLineEdit>("connection_password_edit");
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, right ? PASSWORD : QStringLiteral("not-it"));
        BoxWatcher boxes;
        QTest::keyClick(edit, Qt::Key_Return);
        if (right) { // once more, wherever the focus went: still no button pressed
            QWidget *focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : &d, Qt::Key_Return);
        }
        // An empty list is the proof that no such button was pressed: the reset and the save would
        // each have opened a box that the watcher records.
        QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.join(u'\n')));
        QCOMPARE(r.child<QGroupBox>("password_group")->isHidden(), right);
        QCOMPARE(r.child<QGroupBox>("server_group")->isHidden(), !right);
        if (!right)
            QCOMPARE(r.text("attempts_label"), QStringLiteral("密码错误！剩余尝试次数：4次"));
        QVERIFY(d.isVisible());
        QCOMPARE(r.settings->get("theme"), "light");
    }

    void correct_password_unlocks_until_the_tab_is_left()
    {
        FakeClock clock;
        Rig r;
        r.settings->set("server_url", "http://127.0.0.1:8001");
        r.settings->set("connection_password_attempts", 2);
        r.open();
        r.enter_connection_tab();
        // Blanks and a tab around the password are ignored.
        r.type_password(QStringLiteral("  %1 \t").arg(PASSWORD));
        QVERIFY(r.child<QGroupBox>("password_group")->isHidden());
        QVERIFY(!r.child<QGroupBox>("server_group")->isHidden());
        QVERIFY(!r.child<QPushButton>("test_connection_button")->isHidden());
        QVERIFY(!r.child<QPushButton>("test_connection_button")->isEnabled());
        QCOMPARE(r.child<QLineEdit>("server_url_edit")->text(), QStringLiteral("http://127.0.0.1:8001"));
        // A success restores the full number of attempts, from 2 back to 5.
        QCOMPARE(r.settings->get("connection_password_attempts"), 5);

        // Leaving the tab ends the access: on return the password is asked for again and its field
        // is empty.
        r.child<QTabWidget>("settings_tabs")->setCurrentIndex(0);
        r.enter_connection_tab();
        QVERIFY(r.child<QGroupBox>("server_group")->isHidden());
        QVERIFY(!r.child<QGroupBox>("password_group")->isHidden());
        QCOMPARE(r.child<QLineEdit>("connection_password_edit")->text(), QString());
    }

    void unreadable_lockout_end_fails_every_verification()
    {
        Rig r;
        // This end cannot be read as a time. The tab shows no lock, but the verification treats it
        // as an error and keeps the server group hidden even for the right password, instead of
        // taking it as no lock.
        r.settings->set("connection_password_lockout_until", "tomorrow");
        r.open();
        r.enter_connection_tab();
        QVERIFY(r.child<QLineEdit>("connection_password_edit")->isEnabled());
        BoxWatcher boxes;
        r.type_password(PASSWORD);
        QVERIFY(boxes.last().startsWith(QStringLiteral("验证失败|验证过程出错: ")));
        QVERIFY(r.child<QGroupBox>("server_group")->isHidden());
    }

    // --- about and version ---

    void current_user_line_data()
    {
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("line");
        QTest::newRow("centre") << R"({"center_name": "诺维中心", "work_unit": "单位", "branch_name": "一店"})"
                                << "当前用户：诺维中心";
        // The centre's name comes first, then the work unit, and only without both the branch,
        // which gets a fixed prefix. An empty name counts as absent.
        QTest::newRow("work unit") << R"({"center_name": "", "work_unit": "单位"})" << "当前用户：单位";
        QTest::newRow("branch only") << R"({"branch_name": "一店"})" << "当前用户：月子中心 - 一店";
        QTest::newRow("empty") << "{}" << "当前用户：未登录";
        QTest::newRow("not an object") << "[1]" << "当前用户：未登录";
        // A value that is no string is passed over like a missing one. With nothing else to show,
        // the line reads as not logged in.
        QTest::newRow("numbers") << R"({"center_name": 5})" << "当前用户：未登录";
        // The JSON escapes give a direction override, a bell and a line feed. The first two each
        // come out as U+FFFD and the trailing line feed is dropped, so a stored name cannot
        // reorder or break the line.
        QTest::newRow("control characters") << "{\"center_name\": \"诺维\\u202e中心\\u0007\\n\"}"
                                            << "当前用户：诺维\uFFFD中心\uFFFD";
    }
    void current_user_line()
    {
        QFETCH(QString, info);
        QFETCH(QString, line);
        Rig r;
        r.settings->set_user_info(Json::parse(info.toStdString()));
        r.open();
        QCOMPARE(r.text("about_user"), line);
    }

    void last_check_line_data()
    {
        QTest::addColumn<QString>("stored"); // JSON, or empty for absent
        QTest::addColumn<QString>("line");
        QTest::newRow("absent") << "" << "最后检查时间: 从未检查";
        QTest::newRow("empty") << "\"\"" << "最后检查时间: 从未检查";
        // Seconds and microseconds are cut off. Unreadable text in the next row gives 未知 and not
        // 从未检查, since something was stored there.
        QTest::newRow("with micros") << "\"2025-12-04T08:30:05.123456\"" << "最后检查时间: 2025-12-04 08:30";
        QTest::newRow("unreadable") << "\"soon\"" << "最后检查时间: 未知";
    }
    void last_check_line()
    {
        QFETCH(QString, stored);
        QFETCH(QString, line);
        Rig r;
        if (!stored.isEmpty())
            r.settings->set("last_update_check", Json::parse(stored.toStdString()));
        r.open();
        QCOMPARE(r.text("last_check_label"), line);
    }

    void manual_update_check()
    {
        SimulatorFixture sim;
        QVERIFY2(sim.start(), qPrintable(sim.error_string()));
        UpdateSite site(sim);
        FakeClock clock(QDateTime(QDate(2026, 3, 1), QTime(9, 15)).toSecsSinceEpoch());
        Rig r;
        SettingsDialog &d = r.open();
        d.set_update_check_url(site.manifest_url());
        const auto line = [&r] { return r.text("last_check_label"); };

        // None found: the status and the last-check line.
        QVERIFY(site.publish_manifest("0.0.1"));
        d.on_check_update_clicked();
        // Read straight after the call: the check runs in the background, and the button stays
        // disabled until its result arrives.
        QCOMPARE(r.child<QPushButton>("check_update_button")->text(), QStringLiteral("检查中..."));
        QVERIFY(!r.child<QPushButton>("check_update_button")->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return r.text("update_status_label") == u"当前已是最新版本"; }, WAIT_MS));
        QVERIFY(r.child<QPushButton>("check_update_button")->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return line() == u"最后检查时间: 2026-03-01 09:15"; }, WAIT_MS));

        // A failure leaves the last-check line alone.
        clock.advance(3600);
        d.set_update_check_url(sim.base_url() + QStringLiteral("/updates/missing.txt"));
        d.on_check_update_clicked();
        QVERIFY(QTest::qWaitFor([&] { return r.text("update_status_label").startsWith(u"检查更新失败: "); }, WAIT_MS));
        QCOMPARE(r.child<QPushButton>("check_update_button")->text(), QStringLiteral("检查更新"));
        // Gives a queued update of the line the chance to arrive, so that the comparison means
        // none was sent, not that none has arrived yet.
        QCoreApplication::processEvents();
        QCOMPARE(line(), QStringLiteral("最后检查时间: 2026-03-01 09:15"));

        // One found: the update dialog opens on this dialog, and the line moves on.
        d.set_update_check_url(site.manifest_url());
        QVERIFY(site.publish_manifest("99.0.0"));
        QString offered;
        QWidget *parent = nullptr;
        QString line_during_offer;
        // Set up before the check starts. The values are taken inside the callback because the
        // dialog is closed there. Reading the line at that moment shows that it was updated before
        // the offer: 09:15 plus 3600 seconds is 10:15.
        when_shown<UpdateDialog>([&](UpdateDialog *u) {
            offered = u->update_info().latest_version;
            parent = u->parentWidget();
            line_during_offer = line();
            u->reject();
        });
        d.on_check_update_clicked();
        QVERIFY(QTest::qWaitFor([&] { return !offered.isEmpty(); }, WAIT_MS));
        QCOMPARE(offered, QStringLiteral("99.0.0"));
        QCOMPARE(parent, &d);
        QCOMPARE(r.text("update_status_label"), QStringLiteral("发现新版本: 99.0.0"));
        QCOMPARE(line_during_offer, QStringLiteral("最后检查时间: 2026-03-01 10:15"));
    }

    void closing_during_a_check_drops_it()
    {
        SimulatorFixture sim;
        QVERIFY2(sim.start(), qPrintable(sim.error_string()));
        UpdateSite site(sim);
        QVERIFY(site.publish_manifest("99.0.0"));
        SimulatorFault slow;
        slow.path = QStringLiteral("/updates/PC_DASHBOARD_UPDATE.txt");
        // The manifest's answer is held back for 1.5 seconds, so that the check is still running
        // when the dialog is closed.
        slow.delay_ms = 1500;
        QVERIFY(sim.set_fault(slow));
        Rig r;
        SettingsDialog &d = r.open();
        d.set_update_check_url(site.manifest_url());
        d.on_check_update_clicked();
        QVERIFY(d.update_checker()->is_checking());
        d.reject();
        QVERIFY(!d.update_checker()->is_checking()); // waited for, not left running
        QCoreApplication::processEvents(); // anything it had queued arrives now
        // No result was delivered: the status still shows the waiting text and no check time was
        // stored, although the manifest offers a newer version.
        QCOMPARE(r.text("update_status_label"), QStringLiteral("正在检查更新，请稍候..."));
        QCOMPARE(r.settings->get("last_update_check", "absent"), "absent");
    }

    // --- sound ---

    // The test sound shares the alarm player's stream; after "停止播放" the
    // next alarm plays at its own volume, and an alarm takes over a test.
    void test_sound_leaves_alarms_playable()
    {
        Rig r;
        AlarmSoundPlayer player;
        SettingsDialog &d = r.open();
        d.set_sound_player(&player);
        // Silence is a valid test volume: at 0 the player still plays, and only music_volume()
        // tells. The alarm that follows must not inherit this 0.
        r.child<QSlider>("volume_slider")->setValue(0);
        BoxWatcher boxes;
        r.click("test_sound_button");
        QCOMPARE(boxes.last(), QStringLiteral("测试声音|正在播放测试声音"));
        QVERIFY(player.is_playing());
        QVERIFY(!player.is_alarm_playing());
        QCOMPARE(AlarmSoundPlayer::music_volume(), 0);
        QVERIFY(r.child<QPushButton>("stop_sound_button")->isEnabled());

        r.click("stop_sound_button");
        QVERIFY(!player.is_playing());
        QVERIFY(!r.child<QPushButton>("stop_sound_button")->isEnabled());

        // The next alarm reopens the output at the stored volume.
        QVERIFY(player.play(QStringLiteral("soft"), r.settings->get_double("alarm_volume", 0.8)));
        QVERIFY(player.is_alarm_playing());
        // music_volume() is on another scale than the setting: the stored 0.8 reads back as 102.
        QCOMPARE(AlarmSoundPlayer::music_volume(), 102);
        player.stop();

        // An alarm raised during a test takes the stream; "停止播放" leaves it sounding.
        r.child<QSlider>("volume_slider")->setValue(30);
        r.click("test_sound_button");
        QVERIFY(player.is_playing() && !player.is_alarm_playing());
        QVERIFY(player.play(QStringLiteral("strong"), 0.8));
        QVERIFY(player.is_alarm_playing());
        QCOMPARE(AlarmSoundPlayer::music_volume(), 102);
        r.click("stop_sound_button");
        QVERIFY(player.is_alarm_playing());
        player.close_output();
    }

    void test_sound_without_its_file()
    {
        Rig r;
        const QByteArray root = qgetenv("DASHBOARD_RESOURCE_ROOT");
        qputenv("DASHBOARD_RESOURCE_ROOT", r.env.path(QStringLiteral("nothing")).toUtf8());
        AlarmSoundPlayer player;
        SettingsDialog &d = r.open();
        d.set_sound_player(&player);
        r.choose("alarm_type_combo", QStringLiteral("强烈"));
        BoxWatcher boxes;
        r.click("test_sound_button");
        // Put back before the first check, because a failing QCOMPARE leaves the function and the
        // changed path would then reach the tests that follow.
        qputenv("DASHBOARD_RESOURCE_ROOT", root);
        QCOMPARE(boxes.last(), QStringLiteral("文件不存在|声音文件 Assets/alarm_strong.mp3 不存在"));
        QVERIFY(!r.child<QPushButton>("stop_sound_button")->isEnabled());
        player.close_output();
    }

    // --- data ---

    void cleanup_runs_the_store_cleanup()
    {
        Rig r;
        DataManager store(r.env.path(QStringLiteral("history.db")), 3);
        SettingsDialog &d = r.open();
        d.set_data_manager(&store);
        QSignalSpy done(&store, &DataManager::cleanup_completed);
        {
            // Confined to its own block: two watchers alive at once would both go for the next
            // question.
            BoxWatcher no(QMessageBox::No);
            r.click("cleanup_button");
            QCOMPARE(no.seen, QStringList({QStringLiteral("确认清理|确定要立即清理过期数据吗？\n此操作无法撤销。")}));
        }
        BoxWatcher yes;
        r.click("cleanup_button");
        QCOMPARE(yes.last(), QStringLiteral("清理完成|过期数据清理完成"));
        // It may end while the box is still open.
        QVERIFY(QTest::qWaitFor([&] { return done.count() == 1; }, WAIT_MS));
    }

    // The name the branch's other stations see: the host name until one is
    // given, typed text trimmed and bounded, emptied back to the host name; a
    // name with a control or direction character is refused with a message
    // before anything at all is stored.
    void station_name_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed"); // null: left as loaded
        QTest::addColumn<QString>("saved"); // the setting after the save; null: refused
        QTest::newRow("default, untouched") << "" << QString() << "";
        QTest::newRow("named, trimmed") << "" << " 护士站 " << "护士站";
        QTest::newRow("renamed") << "护士站" << "二号房" << "二号房";
        QTest::newRow("emptied: the host name") << "护士站" << "   " << "";
        // 40 characters are cut to 32, the same bound that the host name is held to below.
        QTest::newRow("overlong: bounded") << "" << QString(40, QLatin1Char('x')) << QString(32, QLatin1Char('x'));
        // Unlike the overlong name, this one and the next are not repaired but refused, so the
        // user learns why the name was not taken.
        QTest::newRow("a bell refused") << "护士站" << QString(QStringLiteral("护士") + QChar(0x0007) + QStringLiteral("站")) << QString();
        QTest::newRow("a direction override refused") << "护士站" << QString(QString(QChar(0x202e)) + QStringLiteral("站12")) << QString();
    }
    void station_name()
    {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        Rig r;
        if (!stored.isEmpty())
            r.settings->set("station_name", stored.toStdString());
        r.settings->set("theme", "light");
        r.open();
        auto *edit = r.child<QLineEdit>("station_name_edit");
        QCOMPARE(edit->text(), r.settings->station_name()); // the host name by default
        QVERIFY(edit->placeholderText().contains(QSysInfo::machineHostName().left(32)));
        if (!typed.isNull())
            edit->setText(typed);
        // A second change on another tab shows whether a refused name stops the whole save: the
        // theme must then still be light.
        r.choose("theme_combo", QStringLiteral("深色主题"));
        BoxWatcher boxes;
        r.click("save_settings_button");
        if (saved.isNull()) {
            QVERIFY2(boxes.last().startsWith(QStringLiteral("输入错误|站点名称不能包含")), qPrintable(boxes.last()));
            QVERIFY(r.dialog->isVisible());
            QCOMPARE(r.settings->get_string("station_name"), stored);
            QCOMPARE(r.settings->get_string("theme"), QStringLiteral("light")); // nothing stored
            return;
        }
        QCOMPARE(boxes.last(), QStringLiteral("保存成功|设置已保存，部分设置需要重启应用后生效。"));
        QCOMPARE(r.settings->get_string("station_name"), saved);
        // An emptied name is stored as empty, and station_name() supplies the host name, cut to 32
        // characters, when it is read.
        if (saved.isEmpty())
            QCOMPARE(r.settings->station_name(), QSysInfo::machineHostName().left(32));
        r.restart();
        QCOMPARE(r.settings->get_string("station_name"), saved);
    }
    void station_name_reset_is_the_host_name()
    {
        Rig r;
        r.settings->set("station_name", "护士站");
        r.open();
        BoxWatcher boxes;
        r.click("reset_defaults_button");
        // The reset empties the field and does not write the host name into it, so the save stores
        // an empty name and the station goes by its host name again.
        QCOMPARE(r.child<QLineEdit>("station_name_edit")->text(), QString());
        QCOMPARE(r.settings->get_string("station_name"), QStringLiteral("护士站")); // not before the save
        r.click("save_settings_button");
        QCOMPARE(r.settings->get_string("station_name"), QString());
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
