// The connection tab behind its password, the version tab's manual update
// check, the about tab, and the dialog's style sheet.
#include "settings_dialog.h"

#include "core/settings.h"
#include "core/update_checker.h"
#include "deployment.h"
#include "ui/theme/theme_manager.h"
#include "ui/update/update_dialog.h"
#include "utils/app_info.h"
#include "utils/display_text.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace {

// The same colour is written out as #FF5C50 in the QLabel#lockout_label rule of
// apply_theme_styles(), so a change here needs a matching one there.
constexpr const char *WARN_COLOR = "#FF5C50";
// These four texts hold Chinese characters as UTF-8 bytes, so create_about_tab() has to read them
// with fromUtf8(); fromLatin1() would garble them. It is fine for the ASCII object names and
// colour codes.
constexpr const char *ORG_SLOGAN = "用心守护每一次安眠";
constexpr const char *ORG_RIGHTS = "© 诺维电子有限公司 保留所有权利";
constexpr const char *ORG_CONTACT = "客服电话：400-000-0000";
constexpr const char *ORG_WEBSITE = "官方网站：www.nuvea.example";

// The object name is what the QLabel#... rules in apply_theme_styles() select on, so renaming a
// label means changing the sheet too. The label is created without a parent; the widget whose
// layout it is added to takes ownership.
QLabel *named_label(const QString &text, const char *name)
{
    auto *label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Starts from the widget's current font, so the family stays and size, weight and slant are set. A
// style sheet rule for the same property outranks setFont(), and that is why the sizes passed here
// are repeated per label in apply_theme_styles(), where the plain QLabel rule would otherwise
// force 11pt.
void set_point_size(QWidget *w, int points, bool bold = false, bool italic = false)
{
    QFont f = w->font();
    f.setPointSize(points);
    f.setBold(bold);
    f.setItalic(italic);
    w->setFont(f);
}

} // namespace

// --- connection tab ---

QWidget *SettingsDialog::create_connection_tab()
{
    // Two stages share this page: the password group is visible first, while the server group and
    // the test button start hidden. _on_password_verified() swaps them and
    // _reset_connection_password_ui() swaps them back. The page has no parent yet; the caller has
    // to place it in the dialog.
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);

    m_password_group = new QGroupBox(QStringLiteral("🔒 安全验证"));
    m_password_group->setObjectName(QStringLiteral("password_group"));
    auto *password_layout = new QVBoxLayout(m_password_group);
    auto *row = new QHBoxLayout();
    m_password_edit = new QLineEdit();
    m_password_edit->setObjectName(QStringLiteral("connection_password_edit"));
    m_password_edit->setPlaceholderText(QStringLiteral("请输入密码"));
    m_password_edit->setEchoMode(QLineEdit::Password);
    m_password_edit->setMinimumHeight(45);
    m_verify_button = new QPushButton(QStringLiteral("验证"));
    m_verify_button->setObjectName(QStringLiteral("verify_button"));
    m_verify_button->setMinimumSize(100, 45);
    row->addWidget(m_password_edit, 1);
    row->addWidget(m_verify_button);
    password_layout->addLayout(row);
    password_layout->addWidget(named_label(QStringLiteral("💡 提示：需要密码才能修改连接设置"), "password_hint"));
    // Both labels start empty. _check_lockout_status() fills one and clears the other: remaining
    // attempts while input is open, the countdown while it is locked.
    m_attempts_label = named_label(QString(), "attempts_label");
    m_lockout_label = named_label(QString(), "lockout_label");
    m_lockout_label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(QLatin1String(WARN_COLOR)));
    password_layout->addWidget(m_attempts_label);
    password_layout->addWidget(m_lockout_label);
    layout->addWidget(m_password_group);

    m_server_group = new QGroupBox(QStringLiteral("✓ 服务器设置"));
    m_server_group->setObjectName(QStringLiteral("server_group"));
    auto *form = new QFormLayout(m_server_group);
    m_server_url_edit = new QLineEdit();
    m_server_url_edit->setObjectName(QStringLiteral("server_url_edit"));
    // Only a placeholder: it shows the deployment's address while the field is empty and is not
    // returned by text().
    m_server_url_edit->setPlaceholderText(QString::fromUtf8(deployment::SERVER_URL));
    m_timeout_spin = new QSpinBox();
    m_timeout_spin->setObjectName(QStringLiteral("api_timeout_spin"));
    // setValue() clamps to this range, so a stored timeout of 300 would appear as 120 and one of 3
    // as 5. The step buttons below stop at the same ends, because stepUp() and stepDown() respect
    // the range too.
    m_timeout_spin->setRange(5, 120);
    m_timeout_spin->setSuffix(QStringLiteral(" 秒"));
    form->addRow(QStringLiteral("服务器地址:"), m_server_url_edit);
    // Steps as buttons big enough for a finger; the spin box's own arrows are not.
    m_timeout_spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    auto *timeout_row = new QHBoxLayout();
    auto *down = new QPushButton(QStringLiteral("−"));
    down->setObjectName(QStringLiteral("api_timeout_down"));
    auto *up = new QPushButton(QStringLiteral("+"));
    up->setObjectName(QStringLiteral("api_timeout_up"));
    timeout_row->addWidget(m_timeout_spin, 1);
    timeout_row->addWidget(down);
    timeout_row->addWidget(up);
    // The spin box is the context object, so both connections end with it and the lambdas cannot
    // run on a destroyed spin box.
    connect(down, &QPushButton::clicked, m_timeout_spin, [this] { m_timeout_spin->stepDown(); });
    connect(up, &QPushButton::clicked, m_timeout_spin, [this] { m_timeout_spin->stepUp(); });
    form->addRow(QStringLiteral("API超时时间:"), timeout_row);
    m_server_group->hide();
    layout->addWidget(m_server_group);

    m_test_connection_button = new QPushButton(QStringLiteral("测试连接"));
    m_test_connection_button->setObjectName(QStringLiteral("test_connection_button"));
    m_test_connection_button->setMinimumSize(120, 50);
    m_test_connection_button->setEnabled(false);
    m_test_connection_button->hide();
    layout->addWidget(m_test_connection_button, 0, Qt::AlignLeft);
    layout->addStretch();

    // Created idle. It runs only during a lockout, started by _check_lockout_status() or
    // _lock_password_input(), and each tick redraws the countdown. The lock itself is kept by
    // m_lock, so stopping this timer does not shorten a lockout.
    m_lockout_timer = new QTimer(this);
    m_lockout_timer->setInterval(1000);
    connect(m_lockout_timer, &QTimer::timeout, this, [this] { _update_lockout_display(); });
    connect(m_verify_button, &QPushButton::clicked, this, [this] { verify_connection_password(); });
    // Enter in the field takes the same path as the button, so both entries are counted by the
    // lock in the same way.
    connect(m_password_edit, &QLineEdit::returnPressed, this, [this] { verify_connection_password(); });
    return tab;
}

void SettingsDialog::_on_tab_changed(int index)
{
    // The tab is recognised by its visible label, so this text must equal the one given when the
    // tab is added. If only one of them is renamed, the reset is skipped and the server group
    // stays open across tab changes.
    if (m_tabs->tabText(index) == u"连接")
        _reset_connection_password_ui(); // an unlock lasts until the tab is left
}

// Sets the style again each time because _on_password_failed() makes the same label bold; without
// this the neutral count would keep the look of an error.
void SettingsDialog::_show_attempts(const QString &text)
{
    m_attempts_label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(WARN_COLOR)));
    m_attempts_label->setText(text);
}

// Puts the page back to its first stage. The input is enabled before the lock is consulted, so
// _check_lockout_status() must come last: it disables the field and button again if a lockout is
// still running.
void SettingsDialog::_reset_connection_password_ui()
{
    m_server_group->hide();
    m_test_connection_button->hide();
    m_password_group->show();
    m_password_edit->clear();
    m_password_edit->setEnabled(true);
    m_verify_button->setEnabled(true);
    _check_lockout_status();
}

// Brings the widgets in line with m_lock. It does not enable the input itself when the lock is
// open; _reset_connection_password_ui() has done that before calling. An exception is logged and
// leaves the widgets as they were at that point.
void SettingsDialog::_check_lockout_status()
{
    try {
        const ConnectionLock::State state = m_lock.state();
        if (!state.locked) {
            m_lockout_timer->stop();
            _show_attempts(QStringLiteral("剩余尝试次数：%1次").arg(state.attempts));
            m_lockout_label->clear();
            return;
        }
        m_password_edit->setEnabled(false);
        m_verify_button->setEnabled(false);
        m_attempts_label->clear();
        m_lockout_timer->start();
        // Draws the remaining time at once, since the first tick comes a full second after
        // start().
        _update_lockout_display();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("读取连接设置锁定状态失败: ") + QString::fromUtf8(e.what()));
    }
}

// Ends a lockout while the page is open, reached from the countdown once the lock reports itself
// open. The 5 is fixed text, whereas _check_lockout_status() prints the count from the lock, so it
// has to be kept in step with the number of attempts the lock grants.
void SettingsDialog::_unlock_password_input()
{
    m_lock.unlock();
    m_password_edit->setEnabled(true);
    m_verify_button->setEnabled(true);
    _show_attempts(QStringLiteral("剩余尝试次数：5次"));
    m_lockout_label->clear();
    m_lockout_timer->stop();
}

// Runs on each timer tick and once directly from _check_lockout_status(). The remaining time is
// read anew from m_lock instead of being counted down here, so late or missed ticks cannot make
// the display drift.
void SettingsDialog::_update_lockout_display()
{
    try {
        const ConnectionLock::State state = m_lock.state();
        // The input is reopened only if the timer was running, meaning a lockout was on display,
        // and the state was read without error. After a read error the timer just stops and the
        // field stays disabled until _reset_connection_password_ui() runs.
        if (!state.locked) {
            // state() has already ended a lockout whose time came.
            if (m_lockout_timer->isActive() && state.error.isEmpty())
                _unlock_password_input();
            m_lockout_timer->stop();
            return;
        }
        m_lockout_label->setText(QStringLiteral("🔒 已锁定！请在 %1 后重试")
                                     .arg(ConnectionLock::format_remaining(state.remaining_ms)));
    } catch (const std::exception &) {
        // A failing read would most likely fail again every second, so the ticking ends here.
        // Catching also matters because an exception must not leave a slot and pass through Qt's
        // event loop.
        m_lockout_timer->stop();
    }
}

// Hands the typed text unchanged to m_lock, which does the comparing and counting, and turns its
// verdict into the next state of the page. Nothing is unlocked on any path but Verified.
void SettingsDialog::verify_connection_password()
{
    try {
        const ConnectionLock::Result result = m_lock.verify(m_password_edit->text());
        // Checked before the verdict, so a verification that could not be carried out is reported
        // as an error and not as a wrong password.
        if (!result.error.isEmpty()) {
            _message(QMessageBox::Critical, QStringLiteral("验证失败"), QStringLiteral("验证过程出错: ") + result.error);
            return;
        }
        // There is no default case, so compilers that warn about unhandled enumerators will point
        // here when a verdict is added. _secret_accepted() has a second switch over the same
        // verdicts.
        switch (result.verdict) {
        case ConnectionLock::Verdict::AlreadyLocked:
            _message(QMessageBox::Warning, QStringLiteral("已锁定"), QStringLiteral("密码输入已被锁定，请稍后重试"));
            return;
        case ConnectionLock::Verdict::Verified:
            _on_password_verified();
            return;
        case ConnectionLock::Verdict::Wrong:
            _on_password_failed(result.attempts_left);
            return;
        case ConnectionLock::Verdict::LockedNow:
            _lock_password_input(result.lock_seconds);
            return;
        }
    } catch (const std::exception &e) {
        _message(QMessageBox::Critical, QStringLiteral("验证失败"),
                 QStringLiteral("验证过程出错: ") + QString::fromUtf8(e.what()));
    }
}

void SettingsDialog::_on_password_verified()
{
    m_password_group->hide();
    m_server_group->show();
    m_test_connection_button->show();
    m_server_url_edit->setFocus(); // not on to the next button of the dialog
}

// Uses bold, unlike _show_attempts(), to set a fresh failure apart from the plain count. The field
// is emptied and focused so the next try can be typed straight away.
void SettingsDialog::_on_password_failed(int attempts_left)
{
    m_attempts_label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(QLatin1String(WARN_COLOR)));
    m_attempts_label->setText(QStringLiteral("密码错误！剩余尝试次数：%1次").arg(attempts_left));
    m_password_edit->clear();
    m_password_edit->setFocus();
}

// Mirrors on the page a lockout that m_lock has already begun; it does not create one.
void SettingsDialog::_lock_password_input(int lock_seconds)
{
    // Whole minutes, rounded down: 300 seconds give 5, and 330 would give 5 as well. The label
    // shows this value only until the first tick replaces it with the exact remaining time.
    const int minutes = lock_seconds / 60;
    m_password_edit->setEnabled(false);
    m_password_edit->clear();
    m_verify_button->setEnabled(false);
    m_attempts_label->clear();
    m_lockout_label->setText(QStringLiteral("🔒 已锁定！请在 %1 分钟后重试").arg(minutes));
    // Started before the message, which waits for the user, so the countdown is already moving
    // behind the open box.
    m_lockout_timer->start();
    _message(QMessageBox::Warning, QStringLiteral("密码输入已锁定"),
             QStringLiteral("密码错误次数过多，已被锁定 %1 分钟。\n重启软件也无法规避此限制。").arg(minutes));
}

// Only collects the text; judging it is left to _secret_accepted(). On cancel it returns false and
// leaves *typed untouched, so the caller can tell a cancelled prompt from an empty entry, which is
// accepted here and refused there. typed must not be null.
bool SettingsDialog::_ask_connection_password(const QString &purpose, QString *typed)
{
    QInputDialog prompt(this);
    prompt.setObjectName(QStringLiteral("settings_password_prompt"));
    prompt.setWindowTitle(QStringLiteral("验证连接密码"));
    prompt.setLabelText(purpose + QStringLiteral("，请输入连接密码："));
    prompt.setTextEchoMode(QLineEdit::Password);
    prompt.setOkButtonText(QStringLiteral("确定"));
    prompt.setCancelButtonText(QStringLiteral("取消"));
    if (prompt.exec() != QDialog::Accepted)
        return false;
    *typed = prompt.textValue();
    return true;
}

// Returns true when the entry is the connection password or, with pin_too, the device detail PIN.
// On each false return *refusal holds a text for the user, so it must not be null. The order of
// the steps matters: empty input, then lock state, then PIN, and verify() last, because that call
// can use up an attempt.
bool SettingsDialog::_secret_accepted(const QString &typed, bool pin_too, QString *refusal)
{
    try {
        // Blank input is turned away before the lock is touched, so pressing OK on an empty prompt
        // costs no attempt. Trimming serves this test and the PIN comparison; verify() gets the
        // text as typed, spaces included.
        if (typed.trimmed().isEmpty()) {
            *refusal = QStringLiteral("未输入密码");
            return false;
        }
        // Nothing is compared during a lockout, the PIN neither: each wrong
        // entry here is a guess the lock has to count.
        const ConnectionLock::State state = m_lock.state();
        // If the lock state cannot be read, nothing is compared and the entry is refused, since it
        // is unknown whether a lockout is running.
        if (!state.error.isEmpty()) {
            *refusal = QStringLiteral("验证过程出错: ") + state.error;
            return false;
        }
        if (state.locked) {
            *refusal = QStringLiteral("密码输入已被锁定，请在 %1 后重试")
                           .arg(ConnectionLock::format_remaining(state.remaining_ms));
            return false;
        }
        // A PIN locked by wrong entries at a card is not taken here either.
        const bool pin_locked = m_settings.value(setting::device_detail_password_attempts) <= 0;
        // A matching PIN returns before verify(), which would count it as a wrong connection
        // password. A wrong PIN falls through and is counted there, while the PIN's own attempt
        // counter is only read in this method. With that counter at 0, even the right PIN goes on
        // to verify().
        if (pin_too && !pin_locked && typed.trimmed() == m_settings.value(setting::device_detail_password))
            return true;
        const ConnectionLock::Result result = m_lock.verify(typed);
        if (!result.error.isEmpty()) {
            *refusal = QStringLiteral("验证过程出错: ") + result.error;
            return false;
        }
        switch (result.verdict) {
        case ConnectionLock::Verdict::Verified:
            return true;
        case ConnectionLock::Verdict::Wrong:
            *refusal = QStringLiteral("密码错误！剩余尝试次数：%1次").arg(result.attempts_left);
            // Explains why a correct PIN may have been refused. Without this line the user would
            // see only a wrong password and might spend the remaining attempts on the same PIN.
            if (pin_too && pin_locked)
                *refusal += QStringLiteral("\n设备详情访问密码错误次数过多，请使用连接密码");
            return false;
        // This entry was the one that triggered the lockout, so the full length is given in whole
        // minutes: 300 seconds read as 5. AlreadyLocked covers a lock that was set between the
        // state() call above and verify().
        case ConnectionLock::Verdict::LockedNow:
            *refusal = QStringLiteral("密码错误次数过多，已被锁定 %1 分钟。").arg(result.lock_seconds / 60);
            return false;
        case ConnectionLock::Verdict::AlreadyLocked:
            *refusal = QStringLiteral("密码输入已被锁定，请稍后重试");
            return false;
        }
    } catch (const std::exception &e) {
        *refusal = QStringLiteral("验证过程出错: ") + QString::fromUtf8(e.what());
    }
    // Reached after an exception, with the refusal already set, so a failure in the settings or
    // the lock counts as not accepted.
    return false;
}

// --- version tab ---

QWidget *SettingsDialog::create_version_tab()
{
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(20, 20, 20, 20);

    auto *info = new QGroupBox(QStringLiteral("应用信息"));
    auto *form = new QFormLayout(info);
    auto *name = named_label(QStringLiteral("诺维婴宁安眠台"), "version_app_name");
    set_point_size(name, 14, true);
    form->addRow(QStringLiteral("应用名称:"), name);
    // The 1.0.0 fallback is for display only; on_check_update_clicked() passes the value of
    // get_version() to the checker as it is, even if empty.
    QString version = app_info::get_version();
    form->addRow(QStringLiteral("当前版本:"),
                 named_label(version.isEmpty() ? QStringLiteral("1.0.0") : version, "version_current"));
    const QString build_date = app_info::get_build_date();
    form->addRow(QStringLiteral("构建日期:"),
                 named_label(build_date.isEmpty() ? QStringLiteral("未知") : build_date, "version_build_date"));
    form->addRow(QStringLiteral("开发商:"), new QLabel(QStringLiteral("诺维电子有限公司")));
    layout->addWidget(info);

    auto *update = new QGroupBox(QStringLiteral("软件更新"));
    auto *update_layout = new QVBoxLayout(update);
    m_update_status_label = named_label(QStringLiteral("点击检查更新按钮获取最新版本"), "update_status_label");
    m_update_status_label->setWordWrap(true);
    m_check_update_button = new QPushButton(QStringLiteral("检查更新"));
    m_check_update_button->setObjectName(QStringLiteral("check_update_button"));
    m_check_update_button->setFixedHeight(40);
    m_check_update_button->setMinimumWidth(120);
    update_layout->addWidget(m_update_status_label);
    update_layout->addWidget(m_check_update_button, 0, Qt::AlignLeft);
    layout->addWidget(update);

    // Filled from the settings while the page is built; afterwards _update_last_check_time() is
    // what refreshes it.
    m_last_check_label = named_label(QStringLiteral("最后检查时间: ") + _get_last_check_time(), "last_check_label");
    layout->addWidget(m_last_check_label);
    layout->addStretch();

    connect(m_check_update_button, &QPushButton::clicked, this, [this] { on_check_update_clicked(); });
    return tab;
}

// Separates three cases: a null or empty value means no check was ever recorded, a value of
// another type or one that cannot be parsed is shown as unknown, and the rest is formatted to the
// minute, so 14:07:30 shows as 14:07.
QString SettingsDialog::_get_last_check_time() const
{
    try {
        const Json stored = m_settings.raw(setting::last_update_check);
        // The type is tested before get<std::string>(), which throws on a value that is not a
        // string.
        if (stored.is_null() || (stored.is_string() && stored.get<std::string>().empty()))
            return QStringLiteral("从未检查");
        if (!stored.is_string())
            return QStringLiteral("未知");
        const std::optional<QDateTime> at = ConnectionLock::parse_instant(QString::fromStdString(stored.get<std::string>()));
        return at ? at->toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("未知");
    } catch (const std::exception &) {
        return QStringLiteral("未知");
    }
}

// Called when a check ends with an answer, not when it fails, so a failed check leaves the
// displayed time alone. The dialog is the context of the queued call, which is dropped if the
// dialog is destroyed first.
void SettingsDialog::_update_last_check_time()
{
    // The checker stores the time right after its signal: read it once that is done.
    QMetaObject::invokeMethod(
        this, [this] { m_last_check_label->setText(QStringLiteral("最后检查时间: ") + _get_last_check_time()); },
        Qt::QueuedConnection);
}

// Undoes the disabled "checking" state set by on_check_update_clicked(). All three result handlers
// and the catch block there call it; an ending that skipped it would leave the button unusable.
void SettingsDialog::_reset_update_button()
{
    m_check_update_button->setEnabled(true);
    m_check_update_button->setText(QStringLiteral("检查更新"));
}

// Does nothing when no check was ever started. Disconnecting comes first, so a result delivered
// while the worker is being stopped no longer reaches this dialog. The checker object itself
// stays; on_check_update_clicked() is where a replaced one is deleted.
void SettingsDialog::_stop_update_check()
{
    if (!m_update_checker)
        return;
    // The result of a check still running is dropped; its worker is waited for.
    disconnect(m_update_checker, nullptr, this, nullptr);
    m_update_checker->stop_automatic_checks();
}

// Each click builds a new checker and drops the previous one. The button stays disabled until a
// result handler or the catch block resets it, which keeps a second click from cutting off the
// running check.
void SettingsDialog::on_check_update_clicked()
{
    m_check_update_button->setEnabled(false);
    m_check_update_button->setText(QStringLiteral("检查中..."));
    m_update_status_label->setText(QStringLiteral("正在检查更新，请稍候..."));
    try {
        if (m_update_checker) {
            _stop_update_check();
            // Deletion is deferred to the event loop, so events still pending for the old checker
            // do not meet a destroyed object, and the pointer can be reassigned right away.
            m_update_checker->deleteLater();
        }
        m_update_checker = new UpdateChecker(app_info::get_version(), &m_settings, this);
        // An empty URL means no override, and the checker keeps the address it was built with.
        if (!m_update_check_url.isEmpty())
            m_update_checker->set_check_url(m_update_check_url);
        // All three signals are connected before the check starts, so even a result emitted during
        // the call below is handled.
        connect(m_update_checker, &UpdateChecker::update_available, this,
                [this](const UpdateInfo &info) { _on_update_available(info); });
        connect(m_update_checker, &UpdateChecker::no_update_available, this, [this] { _on_no_update(); });
        connect(m_update_checker, &UpdateChecker::update_check_failed, this,
                [this](const QString &message) { _on_update_check_failed(message); });
        m_update_checker->check_for_updates_manually();
    } catch (const std::exception &e) {
        _reset_update_button();
        m_update_status_label->setText(QStringLiteral("检查更新失败: ") + QString::fromUtf8(e.what()));
    }
}

// Two calls are queued from here, first the refresh of the check time and then the offer. Qt
// delivers them in that order, so the label is updated before the offer opens. The offer captures
// info by value because the reference may no longer be valid once this slot has returned.
void SettingsDialog::_on_update_available(const UpdateInfo &info)
{
    _reset_update_button();
    _update_last_check_time();
    m_update_status_label->setText(QStringLiteral("发现新版本: ") + info.latest_version);
    // Opened once the checker's slot has returned, so its stored check time
    // is already on the line while the offer is shown.
    QMetaObject::invokeMethod(this, [this, info] { _offer_update(info); }, Qt::QueuedConnection);
}

// Runs modally, so it returns after the user has decided. If UpdateDialog throws, the offer is
// still made as a plain question box, and a yes opens the download address in the browser.
void SettingsDialog::_offer_update(const UpdateInfo &info)
{
    try {
        UpdateDialog dialog(info, m_theme_manager, this);
        dialog.exec();
    } catch (const std::exception &) {
        // Both values go into one arg() call, which replaces the markers in a single pass. With
        // chained calls, a "%2" inside the version text would be taken for the second marker.
        const int answer = _message(
            QMessageBox::Question, QStringLiteral("发现新版本"),
            QStringLiteral("发现新版本 %1\n\n%2\n\n是否现在更新？").arg(info.latest_version, info.description),
            QMessageBox::Yes | QMessageBox::No);
        // With an empty address a yes has no effect, as there is nothing to open.
        const QString url = info.get_download_url();
        if (answer == QMessageBox::Yes && !url.isEmpty())
            QDesktopServices::openUrl(QUrl(url));
    }
}

void SettingsDialog::_on_no_update()
{
    _reset_update_button();
    _update_last_check_time();
    m_update_status_label->setText(QStringLiteral("当前已是最新版本"));
}

// Leaves the last check time as it is, in contrast to the two handlers for a completed check.
void SettingsDialog::_on_update_check_failed(const QString &message)
{
    _reset_update_button();
    m_update_status_label->setText(QStringLiteral("检查更新失败: ") + message);
}

// --- about tab ---

QString SettingsDialog::_get_user_center_name(const Json &user_info)
{
    // Takes the first name that is not blank: center_name, then work_unit, then branch_name behind
    // a fixed prefix. With center_name " " and work_unit "A" the result is "当前用户：A". If none
    // remains, or user_info is not an object, the text says that nobody is logged in.
    try {
        // Reduces a missing key, a null and a value that is not a string to an empty string, so
        // the fallbacks need to test only isEmpty() and get() is not reached with the wrong type.
        const auto text = [&user_info](const char *key) {
            const auto it = user_info.is_object() ? user_info.find(key) : user_info.end();
            // The centre's server named it.
            return it != user_info.end() && it->is_string()
                       ? display_text::cleaned(QString::fromStdString(it->get<std::string>())).trimmed()
                       : QString();
        };
        if (!user_info.is_object())
            return QStringLiteral("当前用户：未登录");
        QString name = text("center_name");
        if (name.isEmpty())
            name = text("work_unit");
        if (name.isEmpty() && !text("branch_name").isEmpty())
            name = QStringLiteral("月子中心 - ") + text("branch_name");
        return name.isEmpty() ? QStringLiteral("当前用户：未登录") : QStringLiteral("当前用户：") + name;
    } catch (const std::exception &) {
        return QStringLiteral("当前用户：未登录");
    }
}

// Builds the page from values read once. The user line reflects the user info at this moment, and
// nothing in this method refreshes it after a later login or logout.
QWidget *SettingsDialog::create_about_tab()
{
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(30, 30, 30, 30);

    auto *top = new QHBoxLayout();
    auto *logo = named_label(QString(), "about_logo");
    logo->setFixedSize(80, 80);
    logo->setAlignment(Qt::AlignCenter);
    const QPixmap pixmap(paths::get_logo_path());
    // QPixmap is null when the logo cannot be loaded, and a dashed placeholder then keeps the 80
    // by 80 space. Otherwise the logo is fitted without distortion: one of 400 by 200 becomes 80
    // by 40, centred in the label.
    if (!pixmap.isNull()) {
        logo->setPixmap(pixmap.scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        logo->setText(QStringLiteral("LOGO"));
        logo->setStyleSheet(QStringLiteral("border: 2px dashed #CCCCCC; background: #F5F5F5;"));
    }
    top->addWidget(logo);
    auto *titles = new QVBoxLayout();
    auto *name = named_label(QStringLiteral("诺维婴宁安眠台"), "about_app_name");
    set_point_size(name, 18, true);
    auto *slogan = named_label(QString::fromUtf8(ORG_SLOGAN), "about_slogan");
    set_point_size(slogan, 12, false, true);
    titles->addWidget(name);
    titles->addWidget(slogan);
    top->addLayout(titles, 1);
    layout->addLayout(top);

    auto *line = new QFrame();
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    QString version = app_info::get_version();
    auto *version_label = named_label(QStringLiteral("当前版本：") + (version.isEmpty() ? QStringLiteral("1.0.0") : version),
                                      "about_version");
    set_point_size(version_label, 11);
    auto *user = named_label(_get_user_center_name(m_settings.get_user_info()), "about_user");
    set_point_size(user, 11);
    layout->addWidget(version_label);
    layout->addWidget(user);
    // Pairs each text with its object name; the sheet lists these three names in its 10pt rule, so
    // a line added here needs its name there as well.
    const std::pair<const char *, const char *> org_lines[] = {
        {ORG_RIGHTS, "about_rights"}, {ORG_CONTACT, "about_contact"}, {ORG_WEBSITE, "about_website"}};
    for (const auto &[text, object_name] : org_lines) {
        auto *label = named_label(QString::fromUtf8(text), object_name);
        set_point_size(label, 10);
        layout->addWidget(label);
    }
    layout->addStretch();
    return tab;
}

// --- style ---

void SettingsDialog::apply_theme_styles()
{
    // Builds the whole sheet from the template on each call and replaces the previous one, so it
    // can be called again after a theme change without old colours lingering.
    try {
        const ColorTable &c = m_theme_manager->get_current_colors();
        const auto col = [&c](const char *key) { return c.value(QString::fromLatin1(key)); };
        // Markers %1 to %9 stand for colours and may repeat. Selectors with #name depend on the
        // object names set in the dialog. An id selector outranks a plain type selector wherever
        // it stands, which is why the timeout buttons keep their zero padding although the general
        // QPushButton rule follows them.
        QString sheet = QStringLiteral(R"(
QDialog#settings_dialog { background: %1; color: %2; border-radius: 8px; }
QTabWidget::pane { border: 1px solid %3; border-radius: 8px; background: %4; }
QTabBar::tab { min-width: 90px; min-height: 50px; font-size: 12pt; background: %4; color: %5; padding: 0 12px; }
QTabBar::tab:selected { background: %6; color: %7; font-weight: bold; }
QComboBox, QLineEdit, QSpinBox { min-height: 45px; font-size: 11pt; border: 2px solid %3; border-radius: 6px;
    background: %4; color: %2; padding: 0 8px; }
QComboBox:hover, QLineEdit:hover, QSpinBox:hover, QComboBox:focus, QLineEdit:focus, QSpinBox:focus { border-color: %6; }
QComboBox QAbstractItemView { background: %4; color: %2; selection-background-color: %6; selection-color: %7; }
QComboBox QAbstractItemView::item { min-height: 40px; }
QGroupBox { font-size: 13pt; font-weight: bold; background: %4; border: 1px solid %3; border-radius: 8px;
    margin-top: 24px; padding: 16px 12px 12px 12px; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; color: %6; font-size: 14pt; }
QLabel { color: %2; font-size: 11pt; background: transparent; }
QLabel[secondary="true"] { color: %5; }
QLabel#settings_heading { font-size: 16pt; font-weight: bold; }
QLabel#version_app_name { font-size: 14pt; font-weight: bold; }
QLabel#about_app_name { font-size: 18pt; font-weight: bold; }
QLabel#about_slogan { font-size: 12pt; font-style: italic; color: %5; }
QLabel#about_rights, QLabel#about_contact, QLabel#about_website { font-size: 10pt; }
QLabel#lockout_label { color: #FF5C50; font-weight: bold; }
QLineEdit:disabled { color: %5; border-style: dashed; }
QSlider { min-height: 36px; }
QPushButton#api_timeout_down, QPushButton#api_timeout_up { min-width: 50px; padding: 0; }
QPushButton { min-height: 50px; font-size: 13pt; font-weight: bold; border-radius: 8px; padding: 0 18px;
    border: 1px solid %3; background: %4; color: %2; }
QPushButton#save_settings_button, QPushButton#delay_save_button, QPushButton#update_pin_button,
QPushButton#test_sound_button, QPushButton#check_update_button, QPushButton#verify_button,
QPushButton#reset_defaults_button, QPushButton#cancel_button, QPushButton#stop_sound_button,
QPushButton#reset_pin_attempts_button, QPushButton#cleanup_button { border: none; }
QPushButton#save_settings_button, QPushButton#delay_save_button, QPushButton#update_pin_button,
QPushButton#test_sound_button, QPushButton#check_update_button, QPushButton#verify_button { background: %6; color: %7; }
QPushButton#save_settings_button:hover, QPushButton#delay_save_button:hover, QPushButton#update_pin_button:hover,
QPushButton#test_sound_button:hover, QPushButton#check_update_button:hover, QPushButton#verify_button:hover { background: %8; }
QPushButton#reset_defaults_button, QPushButton#cancel_button, QPushButton#stop_sound_button { background: %5; color: white; }
QPushButton#reset_defaults_button:hover, QPushButton#cancel_button:hover, QPushButton#stop_sound_button:hover { background: #5A6268; }
QPushButton#reset_pin_attempts_button { background: %9; color: white; }
QPushButton#reset_pin_attempts_button:hover { background: #FF6C50; }
QPushButton#cleanup_button { background: #FFC107; color: #212529; }
QPushButton#cleanup_button:hover { background: #E0A800; }
QPushButton:disabled { background: %3; color: %5; }
QCheckBox { color: %2; font-size: 11pt; }
QCheckBox::indicator { width: 24px; height: 24px; }
QSlider::groove:horizontal { height: 8px; border-radius: 4px; background: %3; }
QSlider::handle:horizontal { width: 28px; height: 28px; margin: -10px 0; border-radius: 14px; background: %6; }
)");
        // The position decides the marker: background is %1, primary is %6, error is %9. Inserting
        // a colour in the middle shifts all later ones. Passing them in one call replaces the
        // markers in a single pass, and nine is the limit for this form of arg(), so a tenth
        // colour needs another approach.
        sheet = sheet.arg(col("background"), col("text_primary"), col("border"),
                          col("surface"), col("text_secondary"), col("primary"), col("text_on_primary"),
                          col("primary_hover"), col("error"));
        setStyleSheet(sheet);
    } catch (const std::exception &e) {
        // The dialog keeps the application's sheet.
        logging::diag(QStringLiteral("设置窗口样式失败: ") + QString::fromUtf8(e.what()));
    }
}
