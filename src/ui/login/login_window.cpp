#include "login_window.h"

#include "core/api_client.h"
#include "core/login_thread.h"
#include "core/remembered_credentials.h"
#include "core/settings.h"
#include "ui/login/login_window_style.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/screen_fit.h"
#include "ui/widgets/toggle_switch.h"
#include "utils/app_info.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace {

// The brand title's family, loaded once per process; empty when the font
// file is missing or does not load.
QString brand_font_family()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(paths::get_font_path(QStringLiteral("oswald_bold.otf")));
        if (id < 0)
            return QString();
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

QLabel *make_label(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

QProgressBar *make_busy_bar(const char *name, QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setObjectName(QLatin1String(name));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    // Keeps its place while hidden, so the form does not jump when it shows.
    QSizePolicy policy = bar->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    bar->setSizePolicy(policy);
    bar->hide();
    return bar;
}

} // namespace

LoginWindow::LoginWindow(Settings &settings, QWidget *parent)
    : QDialog(parent)
    , m_settings(settings)
    , m_credentials(std::make_unique<RememberedCredentials>(settings))
    , m_theme_manager(new ThemeManager(this))
    , m_api_client(new APIClient(settings, this))
    , m_login_timer(new QTimer(this))
    , m_token_timer(new QTimer(this))
{
    jsonutil::register_metatype();
    setObjectName(QStringLiteral("login_window"));

    m_login_timer->setSingleShot(true);
    m_login_timer->setInterval(LOGIN_TIMEOUT_MS);
    connect(m_login_timer, &QTimer::timeout, this, &LoginWindow::_on_login_timeout);
    m_token_timer->setSingleShot(true);
    m_token_timer->setInterval(TOKEN_TIMEOUT_MS);
    connect(m_token_timer, &QTimer::timeout, this, &LoginWindow::_on_token_timeout);
    m_token_retry_timer = new QTimer(this);
    m_token_retry_timer->setObjectName(QStringLiteral("token_retry_timer"));
    m_token_retry_timer->setSingleShot(true);
    m_token_retry_timer->setInterval(TOKEN_RETRY_MS);
    connect(m_token_retry_timer, &QTimer::timeout, this, &LoginWindow::_retry_token_login);

    m_brand_family = brand_font_family();
    _build_ui();

    connect(m_login_button, &QPushButton::clicked, this, &LoginWindow::_start_login);
    connect(m_username_edit, &QLineEdit::returnPressed, this, &LoginWindow::_start_login);
    connect(m_password_edit, &QLineEdit::returnPressed, this, &LoginWindow::_start_login);
    connect(m_clear_button, &QPushButton::clicked, this, &LoginWindow::_clear_app_data);
    // clicked, not toggled: restoring the switch at load is no user change.
    connect(m_remember_switch, &QCheckBox::clicked, this, &LoginWindow::_handle_remember_password_change);

    load_saved_credentials();
    _apply_theme();
    screen_fit::keep_on_screen(*this);
    QTimer::singleShot(TOKEN_LOGIN_DELAY_MS, this, &LoginWindow::_try_token_login);
}

LoginWindow::~LoginWindow()
{
    // Results of workers still running are no longer wanted; they delete
    // themselves once finished.
    for (const QPointer<SignInThread> &worker : std::as_const(m_workers))
        if (worker)
            _abandon(worker);
}

void LoginWindow::_build_ui()
{
    setWindowTitle(QStringLiteral("诺维婴宁安眠台 - 登录"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    const QSize size = size_for_screen(screen_fit::available_area(*this).size());
    setFixedSize(size);
    setModal(false);
    // Less air on a screen smaller than the window's full size: every
    // field and "记住密码" stay on it.
    const bool compact = size != FULL_SIZE;

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *root = new QWidget(this);
    root->setObjectName(QStringLiteral("login_root"));
    root->setAttribute(Qt::WA_StyledBackground, true);
    // No drop-shadow effect on the root: it would fall outside the decorated
    // window, and blurring the whole 1200 x 800 surface on every repaint of
    // the busy bars costs about 20 ms a frame on the GUI thread.
    outer->addWidget(root);

    auto *halves = new QHBoxLayout(root);
    halves->setContentsMargins(0, 0, 0, 0);
    halves->setSpacing(0);

    // Brand panel.
    auto *brand = new QWidget(root);
    brand->setObjectName(QStringLiteral("brand_panel"));
    brand->setAttribute(Qt::WA_StyledBackground, true);
    auto *brand_layout = new QVBoxLayout(brand);
    brand_layout->setContentsMargins(compact ? QMargins(40, 40, 40, 40) : QMargins(80, 80, 80, 80));
    brand_layout->setSpacing(compact ? 20 : 30);
    brand_layout->addStretch(1);
    brand_layout->addWidget(make_label(QStringLiteral("诺维婴宁安眠台"), "brand_title", brand));
    brand_layout->addWidget(make_label(QStringLiteral("分店管理员登录系统"), "brand_subtitle", brand));
    brand_layout->addStretch(1);
    const int year = clock_source::now_datetime().date().year();
    brand_layout->addWidget(make_label(
        QStringLiteral("© %1 %2 版权所有").arg(year).arg(app_info::get_organization()), "legal_notice", brand));

    // Login card.
    auto *card = new QWidget(root);
    card->setObjectName(QStringLiteral("login_card"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    auto *form = new QVBoxLayout(card);
    // 60 above and below: with 30 between the groups, 80 would push the
    // buttons over each other once the busy bars show.
    form->setContentsMargins(compact ? QMargins(48, 56, 48, 24) : QMargins(80, 60, 80, 60));
    form->setSpacing(compact ? 18 : 30);

    auto group = [card](int spacing) {
        auto *box = new QVBoxLayout;
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(spacing);
        return box;
    };

    auto *header = group(8);
    header->addWidget(make_label(QStringLiteral("欢迎登录"), "welcome_title", card));
    header->addWidget(make_label(QStringLiteral("请输入您的账号和密码"), "welcome_subtitle", card));
    form->addLayout(header);

    auto make_edit = [card](const char *name, const QString &placeholder) {
        auto *edit = new QLineEdit(card);
        edit->setObjectName(QLatin1String(name));
        edit->setPlaceholderText(placeholder);
        edit->setFixedHeight(64);
        return edit;
    };
    auto *user_group = group(8);
    user_group->addWidget(make_label(QStringLiteral("用户名"), "username_label", card));
    m_username_edit = make_edit("username_edit", QStringLiteral("请输入用户名"));
    user_group->addWidget(m_username_edit);
    form->addLayout(user_group);

    auto *password_group = group(8);
    password_group->addWidget(make_label(QStringLiteral("密码"), "password_label", card));
    m_password_edit = make_edit("password_edit", QStringLiteral("请输入密码"));
    m_password_edit->setEchoMode(QLineEdit::Password);
    password_group->addWidget(m_password_edit);
    form->addLayout(password_group);

    auto *remember_group = group(6);
    auto *remember_row = new QHBoxLayout;
    remember_row->setContentsMargins(0, 0, 0, 0);
    remember_row->addWidget(make_label(QStringLiteral("记住密码（三个月）"), "remember_label", card));
    remember_row->addStretch(1);
    m_remember_switch = new ToggleSwitch(card);
    m_remember_switch->setObjectName(QStringLiteral("remember_switch"));
    m_remember_switch->set_colors(THEME_COLORS.value(QStringLiteral("PRIMARY")),
                                  THEME_COLORS.value(QStringLiteral("BORDER")));
    remember_row->addWidget(m_remember_switch);
    remember_group->addLayout(remember_row);
    m_hint_label = make_label(QString(), "credential_hint", card);
    remember_group->addWidget(m_hint_label);
    form->addLayout(remember_group);

    auto *action_group = group(12);
    m_login_progress = make_busy_bar("login_progress", card);
    action_group->addWidget(m_login_progress);
    m_login_button = new QPushButton(QStringLiteral("登录"), card);
    m_login_button->setObjectName(QStringLiteral("login_button"));
    m_login_button->setFixedHeight(64);
    m_login_button->setAutoDefault(false);
    action_group->addWidget(m_login_button);
    m_clear_button = new QPushButton(QStringLiteral("清除应用数据"), card);
    m_clear_button->setObjectName(QStringLiteral("clear_data_button"));
    m_clear_button->setFixedHeight(36);
    m_clear_button->setCursor(Qt::PointingHandCursor);
    m_clear_button->setAutoDefault(false);
    action_group->addWidget(m_clear_button);
    form->addLayout(action_group);

    auto *stage_group = group(8);
    m_stage_label = make_label(QString(), "stage_label", card);
    m_stage_label->setAlignment(Qt::AlignCenter);
    stage_group->addWidget(m_stage_label);
    m_stage_progress = make_busy_bar("stage_progress", card);
    stage_group->addWidget(m_stage_progress);
    form->addLayout(stage_group);
    form->addStretch(1);

    // Equal halves by stretch alone: neither half's content may widen it.
    for (QWidget *half : {brand, card}) {
        QSizePolicy policy = half->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        half->setSizePolicy(policy);
    }
    halves->addWidget(brand, 1);
    halves->addWidget(card, 1);

    // Its own close button over the card's top right corner, out of the
    // form's flow: a station without a window manager draws no title bar.
    m_close_button = new QPushButton(QStringLiteral("✕ 关闭"), card);
    m_close_button->setObjectName(QStringLiteral("login_close_button"));
    m_close_button->setCursor(Qt::PointingHandCursor);
    m_close_button->setAutoDefault(false);
    m_close_button->setFocusPolicy(Qt::NoFocus);
    connect(m_close_button, &QPushButton::clicked, this, &QWidget::close);
    card->installEventFilter(this);
}

QSize LoginWindow::size_for_screen(const QSize &available)
{
    return available.isEmpty() ? FULL_SIZE : FULL_SIZE.boundedTo(available);
}

bool LoginWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The card is laid out after the window: the button follows the card's own size.
    if (m_close_button && watched == m_close_button->parentWidget() && event->type() == QEvent::Resize) {
        const auto *card = m_close_button->parentWidget();
        m_close_button->adjustSize();
        m_close_button->move(card->width() - m_close_button->width() - 12, 12);
        m_close_button->raise();
    }
    return QDialog::eventFilter(watched, event);
}

void LoginWindow::_apply_theme()
{
    setStyleSheet(login_window_stylesheet(m_settings.theme(), m_brand_family));

    // At 96 dpi the 48-point title is wider than the half less both margins;
    // the right margin, empty gradient, gives way so the title is not cut.
    auto *brand = findChild<QWidget *>(QStringLiteral("brand_panel"));
    auto *title = findChild<QLabel *>(QStringLiteral("brand_title"));
    if (brand && title && brand->layout()) {
        title->ensurePolished();
        const QMargins margins = brand->layout()->contentsMargins();
        const int room = width() / 2 - margins.left() - title->sizeHint().width();
        brand->layout()->setContentsMargins(margins.left(), margins.top(), std::clamp(room, 0, margins.left()),
                                            margins.bottom());
    }
}

void LoginWindow::set_login_timeout_ms(int ms)
{
    m_login_timer->setInterval(ms);
}

int LoginWindow::login_timeout_ms() const
{
    return m_login_timer->interval();
}

void LoginWindow::set_token_timeout_ms(int ms)
{
    m_token_timer->setInterval(ms);
}

int LoginWindow::token_timeout_ms() const
{
    return m_token_timer->interval();
}

void LoginWindow::set_token_retry_ms(int ms)
{
    m_token_retry_timer->setInterval(ms);
}

int LoginWindow::token_retry_ms() const
{
    return m_token_retry_timer->interval();
}

void LoginWindow::_set_form_enabled(bool enabled)
{
    m_username_edit->setEnabled(enabled);
    m_password_edit->setEnabled(enabled);
    m_login_button->setEnabled(enabled);
    m_remember_switch->setEnabled(enabled);
}

void LoginWindow::_after(int ms, const char *name, const std::function<void()> &action)
{
    auto *timer = new QTimer(this);
    timer->setObjectName(QLatin1String(name));
    timer->setSingleShot(true);
    timer->setInterval(ms);
    connect(timer, &QTimer::timeout, this, [timer, action] {
        timer->deleteLater();
        action();
    });
    timer->start();
}

void LoginWindow::_show_hint(const QString &text, int clear_after_ms)
{
    m_hint_label->setText(text);
    if (clear_after_ms > 0)
        _after(clear_after_ms, HINT_CLEAR_TIMER, [this] { m_hint_label->clear(); });
}

void LoginWindow::_show_stage(const QString &text, int clear_after_ms)
{
    m_stage_label->setText(text);
    if (clear_after_ms > 0) {
        // Only this text goes: a later stage is not wiped by an old timer.
        _after(clear_after_ms, STAGE_CLEAR_TIMER, [this, text] {
            if (m_stage_label->text() == text)
                m_stage_label->clear();
        });
    }
}

QPointer<QWidget> LoginWindow::_show_box(int icon, const QString &title, const QString &text)
{
    // Opened without a nested event loop: results of workers keep flowing
    // while the box is up.
    auto *box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

void LoginWindow::_track_worker(SignInThread *worker)
{
    m_workers.removeAll(QPointer<SignInThread>());
    m_workers.append(worker);
}

void LoginWindow::_abandon(SignInThread *worker)
{
    // The worker keeps running and deletes itself when done; its results
    // no longer reach this window.
    disconnect(worker, nullptr, this, nullptr);
    if (worker == m_login_thread)
        m_login_thread.clear();
    if (worker == m_token_login_thread)
        m_token_login_thread.clear();
}

bool LoginWindow::wait_for_workers(int timeout_ms)
{
    const QDeadlineTimer deadline = timeout_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                   : QDeadlineTimer(timeout_ms);
    bool all_done = true;
    for (const QPointer<SignInThread> &worker : std::as_const(m_workers))
        if (worker && !worker->wait(deadline))
            all_done = false;
    return all_done;
}

void LoginWindow::load_saved_credentials()
{
    try {
        const RememberedCredentials::Loaded loaded = m_credentials->load();
        if (!loaded.username.isEmpty())
            m_username_edit->setText(loaded.username);
        if (loaded.expired)
            _show_hint(QStringLiteral("保存的密码已过期，请重新输入"), 5000);
        // setChecked emits no clicked: a restoration, not a user change.
        m_remember_switch->setChecked(loaded.remember);
        if (loaded.remember && !loaded.password.isEmpty()) {
            m_password_edit->setText(loaded.password);
            _update_password_expiry_hint();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("加载保存的登录信息失败: ") + QString::fromUtf8(e.what()));
    }
}

bool LoginWindow::_save_password_protected(const QString &password)
{
    return m_credentials->save_password_protected(password);
}

void LoginWindow::_handle_remember_password_change(bool checked)
{
    if (checked) {
        try {
            switch (m_credentials->switch_on(m_password_edit->text().trimmed())) {
            case RememberedCredentials::SwitchOn::NeedsPassword:
                _show_hint(QStringLiteral("请先输入密码"), 3000);
                return;
            case RememberedCredentials::SwitchOn::Saved:
                _show_hint(QStringLiteral("已保存密码，有效期至 %1 天后").arg(90));
                break;
            case RememberedCredentials::SwitchOn::SaveFailed:
                _show_hint(QStringLiteral("密码保存失败，使用临时存储"));
                break;
            }
            _after(3000, HINT_EXPIRY_TIMER, [this] { _update_password_expiry_hint(); });
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("保存密码失败: ") + QString::fromUtf8(e.what()));
            _show_hint(QStringLiteral("密码保存失败"), 3000);
        }
        return;
    }
    try {
        m_credentials->switch_off();
        _show_hint(QStringLiteral("已清除已保存的密码"), 3000);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("清除密码失败: ") + QString::fromUtf8(e.what()));
        _show_hint(QStringLiteral("清除密码失败"), 3000);
    }
}

void LoginWindow::_update_password_expiry_hint()
{
    m_hint_label->setText(m_credentials->expiry_hint());
}

void LoginWindow::keyPressEvent(QKeyEvent *event)
{
    // Enter in an edit starts the sign-in; QDialog would also look for a
    // default button among all children and so "press" the OK of the box
    // that the sign-in has just opened.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Escape would close the window and, before a main window exists, end
    // the program: a stray key must not. The close button closes it.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void LoginWindow::done(int result)
{
    m_closing = true;
    m_login_timer->stop();
    m_token_timer->stop();
    m_token_retry_timer->stop();
    // Wait for the sign-in under way; its answer comes too late for a
    // closed window and is not acted on. Attempts abandoned after a time-out
    // may hang on for the client's whole time-out: they are waited for only
    // when the application ends with this window, never while a main window
    // runs on this thread; they delete themselves once done.
    const QPointer<SignInThread> current = m_login_thread;
    for (const QPointer<SignInThread> &worker : std::as_const(m_workers))
        if (worker)
            _abandon(worker);
    if (!m_main_window)
        wait_for_workers();
    else if (current)
        current->wait();
    // A window the user closed reports nothing more of the main window's
    // start-up (no orphaned boxes); completion closes it as accepted.
    if (result != QDialog::Accepted)
        _detach_startup_signals();
    QDialog::done(result);
    if (!m_main_window) {
        emit closed_without_main_window();
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    }
}
