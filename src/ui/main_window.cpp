/*
 * Builds the dashboard window around its services and takes both down in a fixed order. The
 * constructor creates the services, then the widgets, then the connections between them, and posts
 * the user start-up to the event loop. Closing, logging out and destruction all lead to
 * _shutdown_services(), which does its work once; a second flag tells a logout's close from one
 * that should end the program. Service messages mostly end as short texts in the status bar.
 */
#include "main_window.h"

#include "core/alarm_sound_player.h"
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "deployment.h"
#include "models/device_data.h"
#include "models/json_value.h"
#include "ui/device_card.h"
#include "ui/theme/theme_manager.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

using jsonutil::qs;

// The two guarded stages fail differently. If the broker client or the history store cannot be
// created, both stay null and the window is still built without them. If a later step throws, the
// error is logged and the steps after it are skipped, while what was already built remains.
MainWindow::MainWindow(Settings &settings_store, QWidget *parent)
    : QMainWindow(parent)
    , settings(settings_store)
    , m_sound_player(std::make_unique<AlarmSoundPlayer>())
{
    setObjectName(QStringLiteral("main_window"));
    // 1. Theme manager (a direct child, so dialogs find it) and REST client.
    m_theme_manager = new ThemeManager(this);
    // Stored as a plain QObject pointer, so a reader of the property has to cast it back to the
    // theme manager.
    setProperty("theme_manager", QVariant::fromValue<QObject *>(m_theme_manager));
    try {
        connect(m_theme_manager, &ThemeManager::theme_changed, this, &MainWindow::on_theme_changed);
    } catch (...) {
    }
    m_api_client = new APIClient(settings, this);

    // 2. Live data and history come together or not at all.
    try {
        m_mqtt_client = new MQTTClient(this);
        m_data_manager = new DataManager(QString(), _setting_int("data_retention_days", 3), this);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("创建MQTT客户端或数据管理器失败: ") + qs(e.what()));
        // Only one of the two may exist at this point, and deleting a null pointer does nothing.
        // Setting both to null is what lets the later null tests skip them.
        delete m_mqtt_client;
        delete m_data_manager;
        m_mqtt_client = nullptr;
        m_data_manager = nullptr;
    }

    try {
        // 3. Initial state.
        alarm_sound_enabled = _setting_bool("sound_enabled", true);
        alarm_blocked = _setting_bool("alarm_blocked", false);

        // 4. The update checker arrives with the update feature.

        // 5. Window.
        setWindowTitle(QStringLiteral("数据面板监控中心"));
        if (QScreen *screen = QGuiApplication::primaryScreen())
            resize(screen->size());
        setWindowIcon(QIcon(paths::get_logo_path()));

        // 6.-7. Interface and connections.
        _build_ui();
        // Must follow _build_ui(): connecting needs the header buttons to exist.
        _make_connections();
        showMaximized();

        // 8. Status tick.
        update_timer = new QTimer(this);
        update_timer->setObjectName(QStringLiteral("update_timer"));
        update_timer->setInterval(STATUS_TICK_MS);
        connect(update_timer, &QTimer::timeout, this, &MainWindow::update_status);
        update_timer->start();

        // 9. Theme.
        apply_current_theme();

        // 10. Start-up after the caller has connected the start-up signals.
        if (!settings.get_user_token().isEmpty())
            QTimer::singleShot(0, this, [this] { init_user_data(); });
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("主窗口初始化失败: ") + qs(e.what()));
    }
}

// The loop does not change the map, so the list returned by keys() stays valid while cards are
// deleted; clear() then drops the dangling pointers. After a normal close the services are already
// stopped and the last call returns at once.
MainWindow::~MainWindow()
{
    // Cards hold references to their records: cards go first.
    for (const QString &key : device_cards.keys())
        delete device_cards.value(key);
    device_cards.clear();
    _shutdown_services();
}

// An exception while reading or converting gives the fallback, so one bad stored value cannot
// abort the construction of the window.
bool MainWindow::_setting_bool(const char *key, bool fallback) const
{
    try {
        return json_value::truthy(settings.get(key, fallback));
    } catch (...) {
        return fallback;
    }
}

// The fallback covers three cases: the key is absent, the value does not convert to an integer, or
// the read throws.
int MainWindow::_setting_int(const char *key, int fallback) const
{
    try {
        return json_value::to_int(settings.get(key, fallback)).value_or(fallback);
    } catch (...) {
        return fallback;
    }
}

bool MainWindow::is_alarm_sound_playing() const
{
    return m_sound_player && m_sound_player->is_playing();
}

void MainWindow::_build_ui()
{
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("central_widget"));
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_header());
    // The stretch factor of 1 gives all spare height to the device area; the header keeps its own
    // height.
    column->addWidget(_build_device_area(), 1);
    setCentralWidget(central);
    _build_status_bar();
}

void MainWindow::_build_status_bar()
{
    QStatusBar *bar = statusBar();
    bar->setObjectName(QStringLiteral("status_bar"));
    auto *notice = new QLabel(QStringLiteral("© 2025 诺维电子有限公司 版权所有 · 诺维婴宁安眠台 版本 1.0.0"), bar);
    notice->setObjectName(QStringLiteral("legal_notice"));
    notice->setStyleSheet(QStringLiteral("font-size: 10pt; color: %1;").arg(THEME_COLORS.value(QStringLiteral("TEXT_SECONDARY"))));
    bar->addWidget(notice);
    auto *stretch = new QLabel(bar);
    bar->addWidget(stretch, 1);
    auto *database = new QLabel(QStringLiteral("数据库: 正常"), bar);
    database->setObjectName(QStringLiteral("database_status"));
    database->setStyleSheet(QStringLiteral("font-size: 10pt; color: %1;").arg(THEME_COLORS.value(QStringLiteral("SUCCESS"))));
    // Permanent items stay visible while a temporary message is shown; the items added with
    // addWidget() may be covered by it.
    bar->addPermanentWidget(database);
}

void MainWindow::_make_connections()
{
    connect(m_add_button, &QPushButton::clicked, this, &MainWindow::on_add_device);
    connect(m_alarm_button, &QPushButton::clicked, this, &MainWindow::on_alarm_toggle);
    connect(m_sound_button, &QPushButton::clicked, this, &MainWindow::on_sound_toggle);
    connect(m_theme_button, &QPushButton::clicked, this, &MainWindow::on_theme_toggle);
    connect(m_fullscreen_button, &QPushButton::clicked, this, &MainWindow::toggle_fullscreen);
    connect(m_settings_button, &QPushButton::clicked, this, &MainWindow::on_settings);
    connect(m_logout_button, &QPushButton::clicked, this, [this] {
        logging::diag(QStringLiteral("点击退出登录"));
        on_logout();
    });
    connect(m_api_client, &APIClient::token_expired, this, &MainWindow::on_token_expired);
    connect(m_api_client, &APIClient::network_error, this, &MainWindow::on_network_error);
    // The broker client and the history store can each be null here, unlike the REST client, which
    // is created outside the guarded block.
    if (m_mqtt_client) {
        connect(m_mqtt_client, &MQTTClient::connected, this, &MainWindow::on_mqtt_connected);
        connect(m_mqtt_client, &MQTTClient::disconnected, this, &MainWindow::on_mqtt_disconnected);
        connect(m_mqtt_client, &MQTTClient::connection_error, this, &MainWindow::on_mqtt_error);
        connect(m_mqtt_client, &MQTTClient::device_data_received, this, &MainWindow::on_device_data_received);
        connect(m_mqtt_client, &MQTTClient::device_status_received, this, &MainWindow::on_device_status_received);
    }
    if (m_data_manager)
        connect(m_data_manager, &DataManager::cleanup_completed, this, &MainWindow::on_data_cleanup_completed);
}

// ---------------------------------------------------------------- window events

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Show events come again whenever the window is hidden and shown, so the flag limits the
    // first-show work to one run.
    if (m_first_show_done)
        return;
    m_first_show_done = true;
    // Running later keeps the tip's modal loop out of showEvent(), which would otherwise not
    // return until the tip is dismissed.
    QTimer::singleShot(100, this, [this] { _on_first_show(); });
}

void MainWindow::_on_first_show()
{
    update_card_geometry();
    if (_setting_bool("device_detail_password_show_tip", true))
        _show_pin_tip();
}

void MainWindow::_show_pin_tip()
{
    QMessageBox::information(this, QStringLiteral("💡 隐私保护提示"),
                             QStringLiteral("为保护设备详情信息的隐私安全，查看设备详情需要输入密码。\n\n默认密码：")
                                 + QString::fromUtf8(deployment::DEFAULT_DETAIL_PIN)
                                 + QStringLiteral("\n\n您可以在【设置 → 通用 → 隐私设置】中修改密码。\n\n"
                                                  "强烈建议您修改默认密码以提高安全性！"));
    // Written after the user has dismissed the tip, so a program that ends while it is open shows
    // it again at the next start.
    settings.set("device_detail_password_show_tip", false);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
        _handle_page_key();
        event->accept();
        return;
    }
    // Escape is consumed only in full screen; otherwise it goes on to the base class like any
    // other key.
    if (key == Qt::Key_Escape && is_fullscreen) {
        toggle_fullscreen();
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    update_card_geometry();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The resize is not consumed: it falls through to the base class and still reaches the
    // viewport. The null test covers events that arrive before the scroll area has been built.
    if (m_scroll_area && watched == m_scroll_area->viewport() && event->type() == QEvent::Resize)
        update_card_geometry();
    // A page key pressed while a card's button has the focus travels up to
    // the scroll area, which would scroll with it.
    if (m_scroll_area && watched == m_scroll_area && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
            _handle_page_key();
            event->accept();
            // Returning true keeps the key from the scroll area; accepting it alone would not,
            // since a filter stops delivery by its return value.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::toggle_fullscreen()
{
    // The flag, not the window state, decides the direction. Leaving full screen goes to the
    // maximised window, the state the constructor starts in.
    if (is_fullscreen) {
        showMaximized();
        is_fullscreen = false;
        m_fullscreen_button->setToolTip(QStringLiteral("全屏显示 (ESC退出)"));
    } else {
        showFullScreen();
        is_fullscreen = true;
        m_fullscreen_button->setToolTip(QStringLiteral("退出全屏 (ESC)"));
    }
    update_fullscreen_icon();
}

// ---------------------------------------------------------------- close and logout

void MainWindow::_shutdown_services()
{
    // Reached from the close event and again from the destructor. The flag is set before the work,
    // so a call made during the shutdown returns too.
    if (m_services_stopped)
        return;
    m_services_stopped = true;
    if (update_timer)
        update_timer->stop();
    // The automatic update checks stop here once they exist.
    try {
        // Each service is stopped in a try block of its own, so an exception from the broker
        // client does not keep the history store or the alarm sound running. The objects stay
        // allocated; only their activity ends here.
        if (m_mqtt_client)
            m_mqtt_client->disconnect_from_broker();
    } catch (...) {
    }
    try {
        if (m_data_manager)
            m_data_manager->stop();
    } catch (...) {
    }
    // A looping alarm must not outlive the dashboard that can stop it.
    if (m_sound_player)
        m_sound_player->stop();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Read before the shutdown, which sets the flag it tests. On the first ordinary close it is
    // true and the exit signal goes out; a second close event finds the services stopped and emits
    // nothing.
    const bool first = !m_services_stopped;
    _shutdown_services();
    event->accept();
    QMainWindow::closeEvent(event);
    if (first && !m_closing_without_exit)
        emit application_exit_requested();
}

void MainWindow::close_without_exit()
{
    // close() delivers the close event before it returns, so the flag has to be set first or a
    // logout would also ask for program exit.
    m_closing_without_exit = true;
    close();
}

void MainWindow::on_logout()
{
    try {
        QMessageBox box(QMessageBox::Question, QStringLiteral("确认退出"),
                        QStringLiteral("确定要退出登录吗？\n\n退出后需要重新输入用户名和密码登录。"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName(QStringLiteral("logout_question"));
        box.setDefaultButton(QMessageBox::No);
        // exec() runs its own event loop until the box is answered. Any answer but Yes leaves the
        // connection, the timer and the user data as they were.
        if (box.exec() != QMessageBox::Yes)
            return;
        // The connection and the status tick stop before the user data is cleared, so neither goes
        // on working for a user who is already signed out.
        if (m_mqtt_client)
            m_mqtt_client->disconnect_from_broker();
        if (update_timer)
            update_timer->stop();
        settings.clear_user_data();
        // Detail windows close here once they exist.
        close_without_exit();
        // Emitted after the window has closed, so the owner can open a login window without the
        // dashboard still on screen.
        emit logged_out();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("退出登录失败: ") + qs(e.what()));
    }
}

// ---------------------------------------------------------------- service messages

void MainWindow::on_token_expired()
{
    QMessageBox::warning(this, QStringLiteral("登录过期"), QStringLiteral("登录已过期，请重新登录"));
    on_logout();
}

void MainWindow::on_network_error(const QString &error_message)
{
    // The text is temporary: it disappears after 5000 ms, or sooner when another message replaces
    // it.
    statusBar()->showMessage(QStringLiteral("网络错误: ") + error_message, 5000);
}

void MainWindow::on_update_check_failed(const QString &error_message)
{
    statusBar()->showMessage(QStringLiteral("更新检查失败: ") + error_message, 3000);
}

void MainWindow::on_data_cleanup_completed(int deleted_count)
{
    statusBar()->showMessage(QStringLiteral("数据清理完成，删除了 %1 条记录").arg(deleted_count), 3000);
}

void MainWindow::on_settings()
{
    // The settings dialog comes with the preferences feature; once accepted it
    // ends in _apply_grid_settings().
}

void MainWindow::on_add_device()
{
    // The add-device dialog comes with device management; until then the
    // button only emits.
}

void MainWindow::on_device_card_clicked(const QString &)
{
    // The PIN check and the detail window come with device management.
}
