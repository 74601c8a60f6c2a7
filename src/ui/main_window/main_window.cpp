/*
 * Builds the ward's dashboard window and joins it to the services held by a Station. Device data
 * flows from the station's hub by signals to the grid, the header, the alarm band and the alarm
 * pane, and the nurse's presses go back to the hub, which keeps the records and the block and mute
 * state. The constructor works in a fixed order: services, hub, interface, connections, status
 * tick, theme, then the deferred start-up. The header is fed both by signals and by the tick, with
 * m_header_shown remembering what the tick and the view notices last sent. Closing the window or
 * destroying it ends in one shutdown that runs a single time.
 */
#include "ui/main_window/main_window.h"

#include "core/alarm_audio.h"
#include "core/alarm_sound_player.h"
#include "core/api_call.h"
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/device_list_loader.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "core/station_alarms.h"
#include "core/shift_report_live.h"
#include "core/station.h"
#include "core/ward_sync.h"
#include "ui/main_window/alarm_pane_model.h"
#include "core/update_checker.h"
#include "models/alarm_format.h"
#include "models/alarm_priority.h"
#include "models/device_data.h"
#include "models/json_value.h"
#include "ui/add_device/add_device_dialog.h"
#include "ui/card/card_label.h"
#include "ui/card/device_card.h"
#include "ui/detail/device_detail_dialog.h"
#include "ui/dialogs/password_dialog.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/main_window/alarm_pane.h"
#include "ui/main_window/detail_windows.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/escalation_strip.h"
#include "ui/main_window/header_bar.h"
#include "ui/main_window/mqtt_status_text.h"
#include "ui/main_window/pinned_alarm_strip.h"
#include "ui/settings/settings_dialog.h"
#include "ui/startup.h"
#include "ui/main_window/station_alarm_banner.h"
#include "ui/report/shift_report_window.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/modal_box.h"
#include "ui/update/update_dialog.h"
#include "utils/app_info.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

using jsonutil::qs;

namespace {

// The ward's shown alarms, counted by priority (highest first).
std::array<int, ALARM_PRIORITY_COUNT> shown_alarm_counts(const DeviceHub &hub)
{
    // The braces zero every counter. Each counter is indexed by the priority's enum value, so
    // those values must run from 0 to ALARM_PRIORITY_COUNT - 1. Alarms are counted, not babies: a
    // record showing two high alarms and one low adds 2 and 1.
    std::array<int, ALARM_PRIORITY_COUNT> counts{};
    for (const QString &key : hub.keys()) {
        if (const DeviceData *record = hub.record(key)) {
            for (AlarmType type : record->shown_alarms())
                ++counts[static_cast<std::size_t>(priority_of(type))];
        }
    }
    return counts;
}

} // namespace

// Passes a null station on, which makes the other constructor create its own.
MainWindow::MainWindow(Settings &settings_store, QWidget *parent)
    : MainWindow(settings_store, nullptr, parent)
{
}

// Either way the station ends up as a child of this window, so Qt deletes it with the window. An
// exception after the services are fetched is logged and not passed on: the object then exists
// with only some of its parts, which is why the destructor and the shutdown test their pointers.
MainWindow::MainWindow(Settings &settings_store, Station *station, QWidget *parent)
    : QMainWindow(parent)
    , m_settings(settings_store)
    , m_station(station)
    , m_sound_player(std::make_unique<AlarmSoundPlayer>())
{
    setObjectName(QStringLiteral("main_window"));
    // 1. Theme manager (a direct child, so dialogs find it).
    m_theme_manager = new ThemeManager(this);
    connect(m_theme_manager, &ThemeManager::theme_changed, this, &MainWindow::on_theme_changed);
    // 2. The signed-in services: handed over by the sign-in, or made here.
    if (!m_station)
        m_station = new Station(m_settings, this);
    else
        m_station->setParent(this);
    // These four pointers are borrowed from the station and must not be deleted here. The broker
    // client and the data manager are tested for null wherever the later code depends on them.
    m_api_client = m_station->api_client();
    m_device_loader = m_station->device_list_loader();
    m_mqtt_client = m_station->mqtt_client();
    m_data_manager = m_station->data_manager();

    try {
        // 3. Initial state: the ward reads the block and sound switches.
        m_hub = m_station->device_hub();
        m_detail_windows = new DetailWindows(*m_hub, this);
        m_station_alarms = m_station->station_alarms();
        m_audio = new AlarmAudio(m_settings, *m_sound_player, this);

        // 4. Update checker; without it the dashboard simply offers no updates.
        try {
            m_update_checker = new UpdateChecker(app_info::get_version(), &m_settings, this);
            connect(m_update_checker, &UpdateChecker::update_available, this, &MainWindow::on_update_available);
            connect(m_update_checker, &UpdateChecker::update_check_failed, this,
                    &MainWindow::on_update_check_failed);
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("创建更新检查器失败: ") + qs(e.what()));
            m_update_checker = nullptr;
        }

        // 5. Window.
        setWindowTitle(QStringLiteral("数据面板监控中心"));
        // Sized before the interface is built, because _build_ui takes the alarm dock's first
        // width from the window's width. Without a primary screen the default size stays until the
        // first resize event.
        if (QScreen *screen = QGuiApplication::primaryScreen())
            resize(screen->size());
        setWindowIcon(QIcon(paths::get_logo_path()));

        // 6.-7. Interface and connections.
        _build_ui();
        // Must follow _build_ui: it connects the header, grid, strip, pane and status bar labels
        // made there.
        _make_connections();
        // With a sign-in to finish, the window shows once its grid is loaded
        // (the login window's progress stays up until then).
        // Otherwise the native window is made now, while it has few widgets:
        // made at the first show, it would visit every card's.
        if (m_settings.get_user_token().isEmpty())
            showMaximized();
        else
            create();

        // 8. Status tick.
        m_update_timer = new QTimer(this);
        m_update_timer->setObjectName(QStringLiteral("update_timer"));
        m_update_timer->setInterval(STATUS_TICK_MS);
        connect(m_update_timer, &QTimer::timeout, this, &MainWindow::update_status);
        // Timeouts are delivered by the event loop, so the first tick cannot run until this
        // constructor has returned and the theme below is in place.
        m_update_timer->start();

        // 9. Theme.
        apply_current_theme();

        // 10. Start-up after the caller has connected the start-up signals.
        if (!m_settings.get_user_token().isEmpty())
            QTimer::singleShot(0, this, [this] { init_user_data(); });
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("主窗口初始化失败: ") + qs(e.what()));
    }
}

MainWindow::~MainWindow()
{
    // Cards hold references to their records: cards go first.
    if (m_grid)
        m_grid->delete_cards();
    // Does nothing when closeEvent has already stopped the services; it matters for a window
    // destroyed without having been closed.
    _shutdown_services();
}

int MainWindow::_grid_setting(SettingKey<int> key) const
{
    // A bad stored grid size must not divide by zero.
    const int value = m_settings.value(key);
    // Only values below 1 are replaced, by the default stored under the same key name. There is no
    // upper limit here, and the bad value stays in the settings.
    return value >= 1 ? value : Settings::defaults().at(key.name).get<int>();
}

bool MainWindow::is_alarm_sound_playing() const
{
    return m_sound_player && m_sound_player->is_playing();
}

// ---------------------------------------------------------------- parts

void MainWindow::_build_ui()
{
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("central_widget"));
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new HeaderBar(m_settings, central);
    // The hub's switches are read once here so that the header starts right; later changes arrive
    // through the hub's signals connected in _make_connections.
    m_header->set_alarm_blocked(m_hub->alarm_blocked());
    m_header->set_sound_enabled(m_hub->alarm_sound_enabled());
    column->addWidget(m_header);

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    // The stretch of 1 gives the body all the height the header leaves. Inside it the ward column
    // has the same stretch, so it takes the width left by the fixed-width dock.
    column->addLayout(body, 1);
    auto *ward = new QVBoxLayout;
    ward->setContentsMargins(0, 0, 0, 0);
    ward->setSpacing(0);
    body->addLayout(ward, 1);

    // A slot of fixed height, kept while empty: a banner or a pinned tile
    // that appears must not push the cards down under the nurse's hand.
    m_alarm_band = new QWidget(central);
    m_alarm_band->setObjectName(QStringLiteral("alarm_band"));
    m_alarm_band->setFixedHeight(ALARM_BAND_HEIGHT);
    auto *band = new QHBoxLayout(m_alarm_band);
    // Half of the spare height goes above the tiles and half below. With a band of 60 and tiles of
    // 48 that would be 6 each; an odd difference loses a pixel to the integer division, so 13 also
    // gives 6 and 6.
    band->setContentsMargins(DeviceGrid::TIGHT_MARGIN, (ALARM_BAND_HEIGHT - PinnedAlarmStrip::TILE_HEIGHT) / 2,
                             DeviceGrid::TIGHT_MARGIN, (ALARM_BAND_HEIGHT - PinnedAlarmStrip::TILE_HEIGHT) / 2);
    band->setSpacing(PinnedAlarmStrip::TILE_SPACING);
    m_station_banner = new StationAlarmBanner(*m_station_alarms, m_alarm_band);
    // The banner has stretch 1 and the strip 0 to begin with. _update_view_notices raises the
    // strip to 1 while it holds tiles, so that the two then share the band.
    band->addWidget(m_station_banner, 1, Qt::AlignVCenter);
    m_pinned_strip = new PinnedAlarmStrip(m_alarm_band);
    band->addWidget(m_pinned_strip, 0, Qt::AlignVCenter);
    // An alarm nobody answers covers the band, never the cards.
    auto *escalation_strip = new EscalationStrip(m_hub->escalation(), m_alarm_band);
    // The escalation strip is a child of the band but is not added to its layout, so it can lie
    // over the banner and the tiles without taking width from them.
    connect(escalation_strip, &EscalationStrip::alarm_action_requested, this, &MainWindow::on_alarm_action_requested);
    ward->addWidget(m_alarm_band);

    m_grid = new DeviceGrid(&m_settings, _grid_setting(setting::grid_rows), _grid_setting(setting::grid_cols), central);
    ward->addWidget(m_grid, 1);

    m_alarm_dock = new QWidget(central);
    m_alarm_dock->setObjectName(QStringLiteral("alarm_dock"));
    // The dock is a plain widget whose left border comes from the style sheet set in
    // _restyle_station_banner; the attribute has its background drawn by the style.
    m_alarm_dock->setAttribute(Qt::WA_StyledBackground, true);
    auto *dock = new QVBoxLayout(m_alarm_dock);
    dock->setContentsMargins(0, 0, 0, 0);
    dock->setSpacing(0);
    body->addWidget(m_alarm_dock);
    _fit_alarm_dock();
    // The ward's alarm list, where alarms are handled.
    m_alarm_pane = new AlarmPane(*m_hub, m_theme_manager, m_alarm_dock);
    // A station without a ward sync leaves the pane's model with no lookup for who handled an
    // event. The lambda keeps the plain pointer, so the sync must live for as long as the model
    // can call it.
    if (WardSync *shared = m_station->ward_sync())
        m_alarm_pane->model()->set_handled_by([shared](const QString &event_id) { return shared->handled_by(event_id); });
    dock->addWidget(m_alarm_pane, 1);
    setCentralWidget(central);
    _build_status_bar();

    // A pinned tile handles its alarm as its card's alarm line does.
    connect(m_pinned_strip, &PinnedAlarmStrip::alarm_action_requested, this, &MainWindow::on_alarm_action_requested);
    connect(m_pinned_strip, &PinnedAlarmStrip::more_requested, this, [this](const QString &key) {
        // Scrolling changes which babies are out of sight, so the tiles and the header's notice
        // are worked out again at once and do not wait for the next tick.
        m_grid->scroll_to_card(key);
        _update_view_notices();
    });
}

// Takes 18 percent of the window and holds it between the two limits. Multiplying before dividing
// keeps the precision: 1920 gives 34560 / 100 = 345 before the limits apply, where dividing first
// would give 19 * 18 = 342. The minimum must not exceed the maximum, as std::clamp requires.
int MainWindow::alarm_dock_width(int window_width)
{
    // Room for room, name, alarm and its state on a line at any station size.
    return std::clamp(window_width * 18 / 100, ALARM_DOCK_MIN_WIDTH, ALARM_DOCK_MAX_WIDTH);
}

// Called when the dock is made and at every resize. The test is needed because the dock is null
// until _build_ui creates it. The width is fixed, so any other change in the window's width falls
// on the ward column.
void MainWindow::_fit_alarm_dock()
{
    if (m_alarm_dock)
        m_alarm_dock->setFixedWidth(alarm_dock_width(width()));
}

void MainWindow::_build_status_bar()
{
    QStatusBar *bar = statusBar();
    bar->setObjectName(QStringLiteral("status_bar"));
    // The year and version of this build and day, as the login window shows them.
    auto *notice = new QLabel(QStringLiteral("© %1 诺维电子有限公司 版权所有 · 诺维婴宁安眠台 版本 %2")
                                  .arg(clock_source::now_datetime().date().year())
                                  .arg(app_info::get_version()),
                              bar);
    notice->setObjectName(QStringLiteral("legal_notice"));
    notice->setStyleSheet(QStringLiteral("font-size: 10pt; color: %1;").arg(THEME_COLORS.value(QStringLiteral("TEXT_SECONDARY"))));
    bar->addWidget(notice);
    // An empty label that takes the free width and so holds the legal notice at the left edge.
    auto *stretch = new QLabel(bar);
    bar->addWidget(stretch, 1);
    // Stays while the broker link is down after the quick attempts: a
    // five-second message would leave a silent ward looking connected.
    m_mqtt_retry_label = new QLabel(bar);
    m_mqtt_retry_label->setObjectName(QStringLiteral("mqtt_retry_status"));
    m_mqtt_retry_label->setStyleSheet(
        QStringLiteral("font-size: 10pt; color: %1;").arg(THEME_COLORS.value(QStringLiteral("WARNING"))));
    m_mqtt_retry_label->hide();
    // Added as a permanent widget because a temporary message from showMessage hides the ordinary
    // widgets, such as the legal notice, while permanent ones stay in view. The two labels below
    // are added the same way.
    bar->addPermanentWidget(m_mqtt_retry_label);
    // Stays while the device list fails or was cut: the ward on screen may
    // not be the server's.
    m_device_list_label = new QLabel(bar);
    m_device_list_label->setObjectName(QStringLiteral("device_list_status"));
    m_device_list_label->setStyleSheet(
        QStringLiteral("font-size: 10pt; color: %1;").arg(THEME_COLORS.value(QStringLiteral("WARNING"))));
    m_device_list_label->hide();
    bar->addPermanentWidget(m_device_list_label);
    m_database_label = new QLabel(bar);
    m_database_label->setObjectName(QStringLiteral("database_status"));
    bar->addPermanentWidget(m_database_label);
    // Gives the label its text and colour before the data manager has reported anything;
    // write_state_changed replaces them later.
    on_database_write_state_changed(true, QString());
}

// The label says only that writing fails and is retried; the cause goes to the tooltip. The
// tooltip is emptied on success, so an old reason does not stay on a working database.
void MainWindow::on_database_write_state_changed(bool ok, const QString &reason)
{
    const QString color = THEME_COLORS.value(ok ? QStringLiteral("SUCCESS") : QStringLiteral("WARNING"));
    m_database_label->setText(ok ? QStringLiteral("数据库: 正常") : QStringLiteral("数据库: 写入失败，正在重试"));
    m_database_label->setToolTip(ok ? QString() : reason);
    m_database_label->setStyleSheet(QStringLiteral("font-size: 10pt; color: %1;").arg(color));
}

// Runs once, from the constructor. The lambdas are connected with this window as their context, so
// Qt drops those connections when the window is destroyed.
void MainWindow::_make_connections()
{
    connect(m_header, &HeaderBar::add_device_clicked, this, &MainWindow::on_add_device);
    connect(m_header, &HeaderBar::alarm_toggle_clicked, this, &MainWindow::on_alarm_toggle);
    connect(m_header, &HeaderBar::sound_toggle_clicked, this, &MainWindow::on_sound_toggle);
    connect(m_header, &HeaderBar::theme_toggle_clicked, this, &MainWindow::on_theme_toggle);
    connect(m_header, &HeaderBar::fullscreen_clicked, this, &MainWindow::toggle_fullscreen);
    connect(m_header, &HeaderBar::report_clicked, this, &MainWindow::on_report);
    connect(m_header, &HeaderBar::settings_clicked, this, &MainWindow::on_settings);
    connect(m_header, &HeaderBar::logout_clicked, this, [this] {
        logging::diag(QStringLiteral("点击退出登录"));
        on_logout();
    });

    connect(m_grid, &DeviceGrid::card_clicked, this, &MainWindow::on_device_card_clicked);
    connect(m_grid, &DeviceGrid::todo_clicked, this, &MainWindow::on_todo_clicked);
    connect(m_grid, &DeviceGrid::alarm_action_requested, this, &MainWindow::on_alarm_action_requested);
    connect(m_grid, &DeviceGrid::page_key_pressed, this, &MainWindow::_handle_page_key);
    connect(m_grid, &DeviceGrid::view_changed, this, &MainWindow::_update_view_notices);
    connect(m_header, &HeaderBar::unseen_alarm_clicked, this, &MainWindow::_on_unseen_alarm_clicked);
    // Readings change records dozens of times a second: the notices follow
    // at most ten times a second, not once per reading.
    m_view_notice_timer = new QTimer(this);
    m_view_notice_timer->setSingleShot(true);
    m_view_notice_timer->setInterval(VIEW_NOTICE_DELAY_MS);
    connect(m_view_notice_timer, &QTimer::timeout, this, &MainWindow::_update_view_notices);
    connect(m_hub, &DeviceHub::record_changed, this, [this](const QString &key) {
        // A running timer is left alone, not started again. If changes came every 20 ms and each
        // restarted a 100 ms timer, it would never fire and the notices would stand still just
        // when the ward is busiest.
        if (m_view_notice_timer->isActive())
            return;
        // Only a baby with an alarm shown, or one the notices name, can
        // change them; the status tick catches up on anything else.
        const DeviceData *record = m_hub->record(key);
        // A baby whose alarm has just ended no longer shows one, yet its tile is still on the
        // strip. Looking for the key among the pinned entries catches this case, so the tile goes
        // without waiting for the tick. The comparison ignores case because entries carry the
        // record's own address.
        bool named = false;
        for (const PinnedAlarmStrip::Entry &entry : m_pinned_strip->entries())
            named = named || entry.mac_address.compare(key, Qt::CaseInsensitive) == 0;
        if (named || (record && DeviceCard::alarm_shown(*record)))
            m_view_notice_timer->start();
    });
    // A handled alarm skips the delay above, so its tile and notice change at the press.
    connect(m_hub, &DeviceHub::alarms_handled, this, &MainWindow::_update_view_notices);
    connect(m_alarm_pane, &AlarmPane::alarm_handled, this,
            [this](const QString &key, AlarmCategory, DeviceHub::AlarmChoice choice) {
                // Only the to-do choice makes the card count its pending entries again; for the
                // other choices this slot does nothing.
                if (choice == DeviceHub::AlarmChoice::TODO)
                    _update_pending_count(key);
            });

    connect(m_hub, &DeviceHub::device_removed, this, &MainWindow::_on_device_removed);
    connect(m_hub, &DeviceHub::record_changed, m_grid, &DeviceGrid::refresh_card);
    connect(m_hub, &DeviceHub::alarms_handled, m_grid, &DeviceGrid::refresh_card_now);
    // These two signals reach the header directly and do not touch m_header_shown. The next tick
    // therefore sends the new value once more and is quiet from then on.
    connect(m_hub, &DeviceHub::alarm_block_changed, m_header, &HeaderBar::set_alarm_blocked);
    connect(m_hub, &DeviceHub::sound_enabled_changed, m_header, &HeaderBar::set_sound_enabled);
    connect(m_hub, &DeviceHub::service_message, statusBar(), &QStatusBar::showMessage);
    connect(m_sound_player.get(), &AlarmSoundPlayer::availability_changed, m_header, &HeaderBar::set_sound_available);
    m_audio->watch(m_hub, m_station_alarms);

    // The station runs the start-up and the services; the window shows them.
    connect(m_station, &Station::startup_progress, this, &MainWindow::startup_progress);
    connect(m_station, &Station::startup_failed, this, &MainWindow::startup_failed);
    connect(m_station, &Station::startup_completed, this, &MainWindow::_check_startup_ready);
    connect(m_station, &Station::branch_name_changed, m_header, &HeaderBar::set_branch_name);
    connect(m_station, &Station::sign_in_expired, this, &MainWindow::on_token_expired);
    connect(m_station, &Station::network_error, this, &MainWindow::on_network_error);
    connect(m_station, &Station::devices_loaded, this, &MainWindow::_on_devices_loaded);
    connect(m_station, &Station::devices_failed, this, &MainWindow::_on_devices_failed);
    connect(m_device_loader, &DeviceListLoader::rest_reachability_changed, this,
            &MainWindow::rest_reachability_changed);
    // The station calls this to have devices put on the grid. The done function it supplies is
    // moved on to the batches, so adding a long list need not finish within this call.
    m_station->set_device_adder([this](const Json &devices, std::function<void()> done) {
        _add_devices_in_batches(devices, std::move(done));
    });
    if (m_mqtt_client) {
        connect(m_mqtt_client, &MQTTClient::connected, this, &MainWindow::on_mqtt_connected);
        connect(m_mqtt_client, &MQTTClient::disconnected, this, &MainWindow::on_mqtt_disconnected);
        connect(m_mqtt_client, &MQTTClient::connection_error, this, &MainWindow::on_mqtt_error);
    }
    if (m_data_manager) {
        connect(m_data_manager, &DataManager::cleanup_completed, this, &MainWindow::on_data_cleanup_completed);
        connect(m_data_manager, &DataManager::write_state_changed, this, &MainWindow::on_database_write_state_changed);
        // A history file found to be none while running is set aside: the
        // nurse is told as when one is found at start.
        connect(m_data_manager, &DataManager::database_reopened, this, [this](const QString &, const QString &notice) {
            if (!notice.isEmpty())
                startup::show_notices(this, {notice});
        });
        // A to-do that waited for the writer shows on its card once stored.
        connect(m_data_manager, &DataManager::status_changes_stored, this, [this] {
            // The slot learns nothing about which devices were stored, so every card is counted
            // again.
            for (const QString &key : m_hub->keys())
                _update_pending_count(key);
        });
    }
}

// ---------------------------------------------------------------- window events

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Show events also come when the window is shown again later, for example after being hidden;
    // the flag lets only the first one schedule the one-time work.
    if (m_first_show_done)
        return;
    m_first_show_done = true;
    // The delay gives the event loop time to handle the resize and layout events of the first
    // show, so the cards are measured against real sizes.
    QTimer::singleShot(100, this, [this] { _on_first_show(); });
}

void MainWindow::_on_first_show()
{
    update_card_geometry();
    if (m_settings.value(setting::device_detail_password_show_tip))
        _show_pin_tip();
}

void MainWindow::_show_pin_tip()
{
    // Not a box over the grid, and never the PIN itself: the screen is seen
    // by whoever passes the station.
    const QString tip = QStringLiteral("查看设备详情需要输入密码，可在【设置 → 通用】中修改");
    constexpr int STATUS_MS = 15000;
    constexpr int HEADER_MS = 10 * 60 * 1000; // the status bar's 15 s may pass unseen
    statusBar()->showMessage(QStringLiteral("💡 ") + tip, STATUS_MS);
    if (m_header) {
        m_header->set_tip(QStringLiteral("💡 ") + tip);
        // The header is the timer's context object, so the callback is dropped if the header goes
        // first. After ten minutes (600000 ms) it empties the tip row, whatever tip is in it by
        // then.
        QTimer::singleShot(HEADER_MS, m_header, [header = m_header] { header->set_tip(QString()); });
    }
    // Switched off as soon as the tip is on screen, so later starts skip it unless the setting is
    // turned on again.
    m_settings.set(setting::device_detail_password_show_tip, false);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Both page keys mean the same here and do not scroll; the hub decides what they do. The grid
    // reports its own page keys through page_key_pressed, so the result does not depend on which
    // widget has the focus.
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
        _handle_page_key();
        event->accept();
        return;
    }
    // Escape is taken only in full screen. Otherwise it goes on to the base class like any other
    // key.
    if (key == Qt::Key_Escape && m_fullscreen) {
        toggle_fullscreen();
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // The dock comes first: its width decides how much is left for the grid that is measured next.
    _fit_alarm_dock();
    update_card_geometry();
}

// m_fullscreen, not the window state, decides the direction, so full screen must be entered and
// left through this method for the flag and the header's icon to stay right. Leaving it gives a
// maximized window, whatever the state was before.
void MainWindow::toggle_fullscreen()
{
    if (m_fullscreen) {
        showMaximized();
        m_fullscreen = false;
    } else {
        showFullScreen();
        m_fullscreen = true;
    }
    m_header->set_fullscreen(m_fullscreen);
}

// ---------------------------------------------------------------- close and logout

void MainWindow::_shutdown_services()
{
    if (m_services_stopped)
        return;
    // Set before anything is stopped, so that a second call, from the destructor or from inside
    // one of the stops, returns at once.
    m_services_stopped = true;
    // The tick goes first so that it does not read the hub while the services are going down.
    if (m_update_timer)
        m_update_timer->stop();
    if (m_update_checker)
        m_update_checker->stop_automatic_checks();
    // No more calls, no broker link, the history written.
    if (m_station)
        m_station->stop();
    // A looping alarm must not outlive the dashboard that can stop it.
    if (m_audio)
        m_audio->stop();
    if (m_sound_player)
        m_sound_player->stop();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Read before the shutdown, which sets the flag. A second close event then finds it set and
    // does not ask for the application's exit again.
    const bool first = !m_services_stopped;
    _shutdown_services();
    event->accept();
    QMainWindow::closeEvent(event);
    if (first && !m_closing_without_exit)
        emit application_exit_requested();
}

void MainWindow::close_without_exit()
{
    // Must be set before close(), because closeEvent runs inside that call and reads it. Nothing
    // in this code resets it: the window is closing for good.
    m_closing_without_exit = true;
    close();
}

void MainWindow::on_logout()
{
    try {
        int alarming = 0;
        if (m_hub) {
            // Adds up the three priorities, so a baby with two alarms counts twice in the
            // question.
            for (int count : shown_alarm_counts(*m_hub))
                alarming += count;
        }
        // Alarms still shown are named first: after the logout nobody hears them here.
        const QString text =
            alarming > 0
                ? QStringLiteral("当前有 %1 个警报未处理，退出后本机将停止监护。\n\n确定要退出登录吗？").arg(alarming)
                : QStringLiteral("确定要退出登录吗？\n\n退出后需要重新输入用户名和密码登录。");
        QMessageBox box(alarming > 0 ? QMessageBox::Warning : QMessageBox::Question, QStringLiteral("确认退出"), text,
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName(QStringLiteral("logout_question"));
        // Enter or a hasty key press keeps the ward watched; leaving takes a deliberate Yes.
        box.setDefaultButton(QMessageBox::No);
        if (modal_box::exec(box, this) != QMessageBox::Yes)
            return;
        // Nothing has been changed up to here, so a No leaves everything running. From here on the
        // broker link and the tick end before the stored sign-in is cleared.
        if (m_mqtt_client)
            m_mqtt_client->disconnect_from_broker();
        if (m_update_timer)
            m_update_timer->stop();
        m_settings.clear_user_data();
        if (m_detail_windows)
            m_detail_windows->close_all();
        // closeEvent stops the remaining services inside this call and, because of the flag, does
        // not request the application's exit.
        close_without_exit();
        // Emitted last: whoever shows the login next finds the services stopped and the user data
        // cleared.
        emit logged_out();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("退出登录失败: ") + qs(e.what()));
    }
}

// ---------------------------------------------------------------- service messages

void MainWindow::on_token_expired()
{
    // The ward goes on being watched: the station's banner asks for a new
    // sign-in until a nurse logs out and signs in, no box stands over the grid.
    if (m_station_alarms)
        m_station_alarms->set_sign_in_expired(true);
    statusBar()->showMessage(QStringLiteral("登录已失效，请重新登录"), 10000);
}

void MainWindow::on_network_error(const QString &error_message)
{
    statusBar()->showMessage(QStringLiteral("网络错误: ") + error_message, 5000);
}

void MainWindow::on_update_available(const UpdateInfo &info)
{
    try {
        UpdateDialog dialog(info, m_theme_manager, this);
        dialog.setObjectName(QStringLiteral("update_dialog"));
        // Closing the window the normal way runs the shutdown and then emits
        // application_exit_requested, so an update also leaves with the services stopped.
        connect(&dialog, &UpdateDialog::app_exit_requested, this, [this] { close(); });
        modal_box::exec(dialog, this);
        return;
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("显示更新对话框失败: ") + qs(e.what()));
    }
    // Reached only when the update dialog threw; otherwise the return above has ended the method.
    // This plain box then offers the download page in its place.
    QMessageBox box(QMessageBox::Question, QStringLiteral("发现新版本"),
                    QStringLiteral("发现新版本 %1\n\n%2\n\n是否访问下载页面？")
                        .arg(info.latest_version, info.description),
                    QMessageBox::Yes | QMessageBox::No, this);
    // A Yes without a download address does nothing, as there is no page to open.
    if (modal_box::exec(box, this) == QMessageBox::Yes && !info.get_download_url().isEmpty())
        QDesktopServices::openUrl(QUrl(info.get_download_url()));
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
    try {
        SettingsDialog dialog(m_settings, m_theme_manager, this);
        // The dialog borrows the sound player and the data manager for as long as it is open. The
        // data manager may be null here, unlike in on_report, which refuses to go on without it.
        dialog.set_sound_player(m_sound_player.get());
        dialog.set_data_manager(m_data_manager);
        // Leaving the dialog any other way skips the grid update.
        if (modal_box::exec(dialog, this) == QDialog::Accepted)
            _apply_grid_settings();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("打开设置失败: ") + qs(e.what()));
    }
}

void MainWindow::on_report()
{
    if (!m_data_manager) {
        modal_box::show(this, QMessageBox::Warning, QStringLiteral("交班报告"), QStringLiteral("历史数据库不可用，无法生成交班报告。"));
        return;
    }
    const bool dark = m_settings.theme() == Theme::Dark;
    if (!m_report_window) {
        // The report window keeps the lambda and can call it at any later refresh. The QPointer
        // turns null if this window has gone by then, and the lambda answers with an empty request
        // instead of reading a dead object.
        QPointer<MainWindow> self(this);
        auto live = [self]() -> ReportRequest {
            if (!self || !self->m_data_manager)
                return {};
            return live_report_request(*self->m_hub, self->m_grid->sorted_device_keys(),
                                       self->m_settings.get_user_info(), self->m_data_manager->db_path());
        };
        m_report_window = new ShiftReportWindow(live, dark, this);
        // The window deletes itself when closed, and the test above relies on m_report_window
        // reading null afterwards. An open window is recoloured and refreshed in place, so there
        // is one report at a time.
        m_report_window->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        m_report_window->set_dark(dark);
        m_report_window->refresh();
    }
    m_report_window->show();
    m_report_window->raise();
    m_report_window->activateWindow();
}

void MainWindow::on_add_device()
{
    try {
        AddDeviceDialog dialog(*m_api_client, m_settings, m_theme_manager, this);
        connect(&dialog, &AddDeviceDialog::network_error, this, &MainWindow::on_network_error);
        // The sign-in is dealt with once the dialog is gone, not underneath it.
        bool token_refused = false;
        // Capturing the local flag by reference holds because the dialog is a local too, and its
        // signals come while this method is still running.
        connect(&dialog, &AddDeviceDialog::token_expired, this, [&token_refused] { token_refused = true; });
        const bool accepted = modal_box::exec(dialog, this) == QDialog::Accepted;
        const Json info = dialog.get_device_info();
        // An accepted dialog with no device details adds nothing. It then falls to the refused
        // sign-in, if there was one.
        if (accepted && info.is_object() && !info.empty()) {
            // Puts the card up at once, since the list loaded on the next line arrives later,
            // through the loader's signals.
            add_device_to_ui(info);
            load_devices(); // the grid ends with exactly the server's list
        } else if (token_refused) {
            on_token_expired();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("添加设备失败: ") + qs(e.what()));
    }
}

void MainWindow::on_device_card_clicked(const QString &mac_address)
{
    try {
        // Records and detail windows are looked up by the lower-case address, so every entry point
        // converts it first.
        const QString key = mac_address.toLower();
        DeviceData *record = m_hub ? m_hub->record(key) : nullptr;
        if (!record || !m_detail_windows)
            return;
        if (!m_data_manager || !m_api_client) {
            modal_box::show(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("数据管理器未初始化，无法打开设备详情"));
            return;
        }
        if (DeviceDetailDialog *open = m_detail_windows->find(key); open && open->isVisible()) {
            // Clears only the minimized bit, so a window that was maximized before comes back
            // maximized. A detail window already open is brought forward without asking for the
            // PIN again.
            open->setWindowState(open->windowState() & ~Qt::WindowMinimized);
            open->raise();
            open->activateWindow();
            return;
        }
        // At 0 or below the PIN box is not offered at all; the attempts must be restored in the
        // settings first.
        if (m_settings.value(setting::device_detail_password_attempts) <= 0) {
            modal_box::show(this, QMessageBox::Warning, QStringLiteral("访问受限"),
                            QStringLiteral("密码错误次数过多！\n请在【设置 → 通用】中重置密码后重试。"));
            return;
        }
        {
            // The inner block destroys the PIN dialog before the detail window is made.
            PasswordDialog pin(m_settings, this, m_theme_manager);
            pin.set_subject(record->room_number, record->baby_name);
            // Both conditions are required: an accepted dialog alone does not open the details
            // unless it also confirms the password.
            if (modal_box::exec(pin, this) != QDialog::Accepted || !pin.is_password_correct())
                return;
        }
        // The PIN dialog's loop may have seen the record go.
        record = m_hub->record(key);
        if (!record)
            return;
        auto *dialog = new DeviceDetailDialog(*record, *m_api_client, *m_data_manager, this, m_theme_manager,
                                              &m_settings);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &DeviceDetailDialog::device_deleted, this, &MainWindow::on_device_deleted);
        const int n = m_detail_windows->add(key, dialog);
        const QRect frame = frameGeometry();
        // Each further window is set 24 pixels right and down so that it does not hide the one
        // before. With the frame at (0, 0), n = 1 gives (40, 80) and n = 3 gives (88, 128). The
        // lower limit of 0 matters when the frame has negative coordinates, as on a screen left of
        // the main one.
        dialog->move(std::max(0, frame.left() + 40 + 24 * (n - 1)), std::max(0, frame.top() + 80 + 24 * (n - 1)));
        dialog->show();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("打开设备详情失败: ") + qs(e.what()));
    }
}

// ---------------------------------------------------------------- start-up

void MainWindow::init_user_data()
{
    m_station->start();
}

void MainWindow::init_mqtt_connection()
{
    m_station->init_mqtt_connection();
}

// The flag also decides whether add_device_to_ui subscribes a new device straight away, and the
// tick compares it with what the header shows. The lasting retry label is taken down here and
// nowhere else after the start.
void MainWindow::on_mqtt_connected()
{
    // The station has subscribed the ward and reported the stage.
    m_mqtt_connected = true;
    m_header->set_server_connected(true);
    m_mqtt_retry_label->hide();
}

void MainWindow::on_mqtt_disconnected()
{
    // Remembered before the flag is cleared, so the message about a lost link appears only on the
    // change from up to down. Failed retries, which also arrive here through on_mqtt_error, do not
    // repeat it.
    const bool was_up = m_mqtt_connected;
    m_mqtt_connected = false;
    m_header->set_server_connected(false);
    if (was_up && m_mqtt_client && m_mqtt_client->is_reconnect_timer_active())
        statusBar()->showMessage(mqtt_status_text::lost(), 5000);
}

void MainWindow::on_mqtt_error(const QString &error_message)
{
    // An error counts as a disconnection. The text shown below replaces any message this call has
    // just put up, as the status bar holds one temporary message at a time.
    on_mqtt_disconnected();
    // The client logs the technical detail; the nurse reads what happened.
    const QString text = mqtt_status_text::for_error(
        error_message, m_mqtt_client ? m_mqtt_client->slow_retry_notice() : QString());
    statusBar()->showMessage(text, 5000);
    // Only the client's slow-retry notice raises the lasting label. Any other error is shown for
    // five seconds and leaves the label as it is.
    if (m_mqtt_client && error_message == m_mqtt_client->slow_retry_notice()) {
        m_mqtt_retry_label->setText(text);
        m_mqtt_retry_label->show();
    }
    // No start-up failure: the ward opens without the broker, the banner
    // tells of it, and the client keeps trying.
}

void MainWindow::_check_startup_ready()
{
    // Reached once, when the station's start-up has completed.
    if (!m_station->is_startup_done())
        return;
    // A window started with a sign-in is still hidden here, so the cards are laid out first and
    // the maximized window opens with its grid in place. A window already on screen skips this.
    if (!isVisible()) {
        update_device_grid_layout();
        m_grid->reveal_cards_in_steps();
        showMaximized();
    }
    // Comes after the window is shown, so a login window that closes on this signal does not leave
    // an empty screen.
    emit startup_completed();
    // Measures the cards again half a second later, when the resize that follows maximizing has
    // been handled.
    QTimer::singleShot(500, this, [this] { update_card_geometry(); });
    try {
        // The checker is null when its creation failed in the constructor; the dashboard then runs
        // without update checks.
        if (m_update_checker)
            m_update_checker->start_automatic_checks();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("启动自动更新检查失败: ") + qs(e.what()));
    }
}

// ---------------------------------------------------------------- status tick

void MainWindow::update_status()
{
    try {
        update_device_counts();
        // Once a second, usually with nothing changed: the header's setters
        // restyle, so only a changed value (or theme) goes to them.
        const Theme theme = m_settings.theme();
        if (theme != m_header_shown.theme) {
            // A fresh HeaderShown forgets everything sent so far, so each value below counts as
            // changed and is sent again under the new theme. This works only while its initial
            // values differ from any real state.
            m_header_shown = HeaderShown();
            m_header_shown.theme = theme;
        }
        // The remembered value is an int, so besides 0 and 1 it can hold a third value meaning
        // nothing sent yet. From a start of -1, a true is stored as 1 and sent; on the next tick 1
        // equals 1 and the header is left alone.
        const auto changed = [](int &shown, bool now) {
            if (shown == static_cast<int>(now))
                return false;
            shown = static_cast<int>(now);
            return true;
        };
        if (changed(m_header_shown.connected, m_mqtt_connected))
            m_header->set_server_connected(m_mqtt_connected);
        if (changed(m_header_shown.blocked, m_hub->alarm_blocked()))
            m_header->set_alarm_blocked(m_hub->alarm_blocked());
        if (changed(m_header_shown.sound, m_hub->alarm_sound_enabled()))
            m_header->set_sound_enabled(m_hub->alarm_sound_enabled());
        const auto left = [](const std::optional<double> &until) {
            // Rounded up so that the display does not reach 0 early: 12.3 seconds left shows 13.
            // An end time already past gives 0, not a negative number, because -1 is kept for no
            // pause in force.
            return until ? std::max(0, static_cast<int>(std::ceil(*until - clock_source::now()))) : -1;
        };
        // The remaining seconds and the alarm counts are handed over at every tick without being
        // compared with m_header_shown.
        m_header->set_pause_left(left(m_hub->block_until()), left(m_hub->mute_until()));
        const auto counts = shown_alarm_counts(*m_hub);
        m_header->set_alarm_counts(counts[static_cast<std::size_t>(AlarmPriority::HIGH)],
                                   counts[static_cast<std::size_t>(AlarmPriority::MEDIUM)],
                                   counts[static_cast<std::size_t>(AlarmPriority::LOW)]);
        _update_view_notices();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("状态更新失败: ") + qs(e.what()));
    }
}

void MainWindow::_update_view_notices()
{
    if (!m_header || !m_grid)
        return;
    // This method also runs between ticks, so it may be the first to see a new theme. Whichever of
    // the two does the reset, the other still finds its own fields blank and sends them again.
    if (m_settings.theme() != m_header_shown.theme) {
        m_header_shown = HeaderShown();
        m_header_shown.theme = m_settings.theme();
    }
    if (const int not_shown = m_grid->not_shown_count(); not_shown != m_header_shown.not_shown) {
        m_header_shown.not_shown = not_shown;
        m_header->set_not_shown_count(not_shown);
    }
    const QStringList unseen = m_grid->unseen_alarming_keys();
    QList<PinnedAlarmStrip::Entry> pinned;
    for (const QString &key : unseen) {
        // The record may be gone, or its alarm over, by the time the grid's list is walked; such
        // keys are left out, so every tile stands for an alarm shown now.
        const DeviceData *record = m_hub->record(key);
        const std::optional<AlarmType> top = record ? record->top_alarm() : std::nullopt;
        if (!top)
            continue;
        const AlarmLine line = alarm_line_of(*record);
        pinned.append({record->mac_address, record->room_number, record->baby_name, line.text,
                       category_of(*top), line.priority});
    }
    // The most urgent alarm out of sight first, named as its card names it;
    // room order within a priority.
    std::stable_sort(pinned.begin(), pinned.end(), [](const PinnedAlarmStrip::Entry &a, const PinnedAlarmStrip::Entry &b) {
        // The stable sort keeps the grid's order among equals: room 3 low, room 5 high and room 7
        // high become 5, 7, 3.
        return more_urgent(a.priority, b.priority);
    });
    // The strip's entries are also the shared list of what is pinned: the record_changed slot and
    // _on_unseen_alarm_clicked read them back.
    m_pinned_strip->set_entries(pinned);
    // The station's banner has the band to itself while nothing is pinned.
    // Setting a stretch re-runs the band's layout even when it is the same.
    if (auto *band = qobject_cast<QHBoxLayout *>(m_alarm_band->layout())) {
        // With tiles present the strip gets the same stretch as the banner, so both grow alike;
        // with none it gets no extra width.
        const int stretch = pinned.isEmpty() ? 0 : 1;
        if (const int at = band->indexOf(m_pinned_strip); at < 0 || band->stretch(at) != stretch)
            band->setStretchFactor(m_pinned_strip, stretch);
    }
    // This string is only compared, never shown. The count is part of it, so a second baby
    // alarming out of sight updates the notice even though the first name stays. The line breaks
    // keep the fields apart: room 1 with baby 23 must not equal room 12 with baby 3.
    const QString notice = pinned.isEmpty() ? QString()
                                            : QStringList{pinned.first().room, pinned.first().baby,
                                                          pinned.first().alarm, QString::number(pinned.size())}
                                                  .join(QLatin1Char('\n'));
    // The extra flag separates nothing sent yet from an empty notice sent. Without it a fresh
    // state with nothing pinned would look unchanged, and the header would not be told to clear
    // its notice.
    if (m_header_shown.unseen_set && notice == m_header_shown.unseen)
        return;
    m_header_shown.unseen = notice;
    m_header_shown.unseen_set = true;
    if (pinned.isEmpty()) {
        m_header->clear_unseen_alarm();
        return;
    }
    const PinnedAlarmStrip::Entry &top = pinned.first();
    // The header names the first entry and counts the others: with three pinned it is given 2 for
    // its "+" figure.
    m_header->set_unseen_alarm(top.room, top.baby, top.alarm, static_cast<int>(pinned.size() - 1));
}

void MainWindow::_on_unseen_alarm_clicked()
{
    // The timer may have a change waiting, so the list is brought up to date before the first
    // entry is taken from it.
    _update_view_notices();
    // Only a reference to the strip's list. The address is copied out below because scrolling can
    // emit view_changed, which rebuilds the list.
    const QList<PinnedAlarmStrip::Entry> &unseen = m_pinned_strip->entries();
    if (unseen.isEmpty())
        return;
    // The one the notice names.
    const QString key = unseen.first().mac_address;
    if (!m_grid->scroll_to_card(key)) {
        if (DeviceCard *card = m_grid->card(key))
            card->press_alarm_line(); // opens its alarm in the alarm pane
    }
    _update_view_notices();
}

void MainWindow::check_device_offline_timeout()
{
    m_hub->check_device_offline_timeout();
}

// ---------------------------------------------------------------- grid

void MainWindow::load_devices()
{
    // Off the GUI thread; the results come back as the loader's signals.
    m_device_loader->load();
}

// The card refers to its record, so it must not stay on the grid once the hub has let the device
// go.
void MainWindow::_on_device_removed(const QString &key)
{
    m_grid->remove_card(key);
}

void MainWindow::add_device_to_ui(const Json &device_info)
{
    try {
        DeviceData *record = m_hub->add_device(device_info);
        // A null record means the hub took no device from this JSON, and no card is made.
        if (!record)
            return;
        const QString key = record->mac_address;
        DeviceCard *card = nullptr;
        try {
            card = m_grid->add_card(*record);
            // The hub's record_changed reaches the grid's refresh first.
            card->set_owner_refreshes(true);
            // Styled here, within the caller's time budget, not by the polish
            // request each new widget posts for a later turn of the loop.
            card->ensurePolished();
        } catch (const std::exception &) {
            // The record is taken back when its card could not be made, so that the hub does not
            // watch a baby that has no place on the grid. The exception goes on to the outer
            // handler, which logs it.
            m_hub->remove_device(key);
            throw;
        }
        // Without a broker link nothing is subscribed here; the station subscribes the whole ward
        // when the link comes up. The hub is told of the subscription only after it has been
        // requested.
        if (m_mqtt_connected && m_mqtt_client) {
            m_mqtt_client->subscribe_device(key);
            m_hub->device_subscribed(key);
        }
        // No value means the count is not known, which differs from zero: the card then keeps the
        // number it has.
        if (const std::optional<int> pending = m_hub->pending_count(key)) {
            card->set_pending_count(*pending);
            card->update_alarm_display();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("添加设备到界面失败: ") + qs(e.what()));
    }
}

void MainWindow::update_device_grid_layout()
{
    m_grid->update_device_grid_layout();
}

void MainWindow::update_card_geometry()
{
    if (m_grid)
        m_grid->update_card_geometry();
}

void MainWindow::update_device_counts()
{
    m_header->set_counts(m_hub->device_count(), m_hub->online_count());
}

QStringList MainWindow::sorted_device_keys() const
{
    return m_grid->sorted_device_keys();
}

// Both sizes pass through _grid_setting, so the grid is not given a value below 1. When
// set_grid_size returns false no message appears, and the caller ignores the result.
bool MainWindow::_apply_grid_settings()
{
    const int rows = _grid_setting(setting::grid_rows);
    const int cols = _grid_setting(setting::grid_cols);
    if (!m_grid->set_grid_size(rows, cols))
        return false;
    // Not a capacity: every baby stays on the grid, the rest a scroll away.
    statusBar()->showMessage(QStringLiteral("布局已更新：每屏最多%1行×%2列，其余设备上下滚动查看").arg(rows).arg(cols), 5000);
    return true;
}

void MainWindow::on_device_deleted(const QString &mac_address)
{
    try {
        const QString key = mac_address.toLower();
        if (m_mqtt_client)
            m_mqtt_client->unsubscribe_device(key); // a failure is logged there
        // For a device the hub knows, its device_removed signal takes the card off. When there is
        // no record left to remove, the card is taken off directly.
        if (!m_hub->remove_device(key))
            m_grid->remove_card(key);
        // The gap is closed and the header's figures corrected now, not at the next tick.
        update_device_grid_layout();
        update_device_counts();
        statusBar()->showMessage(QStringLiteral("设备已删除: ") + mac_address, 3000);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("删除设备失败: ") + qs(e.what()));
    }
}

// ---------------------------------------------------------------- theme

void MainWindow::apply_current_theme()
{
    // The constructor calls this once all parts exist. The header and the band are restyled
    // explicitly below, so their first look does not depend on the theme manager announcing a
    // change.
    m_theme_manager->apply_theme_to_window(m_header->header_theme(), this);
    m_header->restyle();
    _restyle_station_banner();
    // Put off to the next turn of the event loop, so the cards are measured with the new style
    // sheets in effect.
    QTimer::singleShot(0, this, [this] { update_card_geometry(); });
}

void MainWindow::_restyle_station_banner()
{
    const ColorTable &colors = m_theme_manager->get_current_colors();
    m_station_banner->restyle(colors.value(QStringLiteral("warning")));
    m_pinned_strip->restyle(CardLabel::parse_color(colors.value(QStringLiteral("text_secondary"))));
    // The selector names the dock by its object name; a bare border rule would be inherited by
    // every widget inside it and frame each one.
    m_alarm_dock->setStyleSheet(QStringLiteral("QWidget#alarm_dock { border-left: 1px solid %1; }")
                                    .arg(colors.value(QStringLiteral("border"))));
}

void MainWindow::on_theme_toggle()
{
    // Stored first: every icon looked up during the change sees the new theme.
    const Theme to = m_settings.theme() == Theme::Light ? Theme::Dark : Theme::Light;
    m_settings.set(setting::theme, to);
    // One repaint at the end, not one per restyled part; the theme manager's
    // announcement restyles the header and the cards (once each).
    setUpdatesEnabled(false);
    m_theme_manager->apply_theme_to_window(to, this);
    setUpdatesEnabled(true);
}

// The announced name is ignored: each part reads the theme from the settings. The new theme must
// therefore be stored before the manager announces it, as on_theme_toggle does.
void MainWindow::on_theme_changed(const QString &)
{
    // The theme manager may announce a change before the parts exist.
    if (m_header)
        m_header->restyle();
    if (m_station_banner)
        _restyle_station_banner();
    if (m_grid)
        m_grid->restyle_cards(true);
    if (m_report_window)
        m_report_window->set_dark(m_settings.theme() == Theme::Dark);
}

// ---------------------------------------------------------------- live data and alarms

void MainWindow::on_device_data_received(const QString &mac_address, const Json &payload)
{
    m_hub->on_device_data_received(mac_address, payload);
}

void MainWindow::on_device_status_received(const QString &mac_address, const Json &payload)
{
    m_hub->on_device_status_received(mac_address, payload);
}

void MainWindow::on_device_alarm_triggered(const QString &mac_address, const QString &alarm_type,
                                           const QString &message)
{
    m_hub->on_device_alarm_triggered(mac_address, alarm_type, message);
}

void MainWindow::on_alarm_toggle()
{
    // Ending a block makes alarms heard again: no PIN for that.
    if (m_hub->alarm_blocked()) {
        // Zero minutes ends the block. The header is not touched here; it follows the hub's
        // alarm_block_changed.
        m_hub->set_alarm_block(0);
        return;
    }
    PasswordDialog dialog(m_settings, this, m_theme_manager);
    dialog.ask_duration(QStringLiteral("屏蔽警报"),
                        QStringLiteral("屏蔽期间警报照常记录和显示，但不闪烁、不发声；到时自动结束。请输入四位数字密码"));
    if (modal_box::exec(dialog, this) == QDialog::Accepted && dialog.is_password_correct())
        m_hub->set_alarm_block(dialog.minutes());
}

// Works like on_alarm_toggle but for the sound alone: ending a mute needs no PIN, while starting
// one needs the right PIN and a length of time. A cancelled dialog changes nothing.
void MainWindow::on_sound_toggle()
{
    if (m_hub->sound_muted()) {
        m_hub->set_sound_mute(0);
        return;
    }
    PasswordDialog dialog(m_settings, this, m_theme_manager);
    dialog.ask_duration(QStringLiteral("警报静音"),
                        QStringLiteral("静音期间警报照常记录、显示和闪烁，但不发声；到时自动结束。请输入四位数字密码"));
    if (modal_box::exec(dialog, this) == QDialog::Accepted && dialog.is_password_correct())
        m_hub->set_sound_mute(dialog.minutes());
}

void MainWindow::ignore_all_alarms()
{
    m_hub->ignore_all_alarms();
}

void MainWindow::_handle_page_key()
{
    m_hub->page_key_pressed();
}

void MainWindow::_update_pending_count(const QString &key)
{
    DeviceCard *card = m_grid->card(key);
    if (!card)
        return;
    try {
        // An unknown count leaves the number on the card as it was, but the alarm display is
        // refreshed either way.
        if (const std::optional<int> pending = m_hub->pending_count(key))
            card->set_pending_count(*pending);
        card->update_alarm_display();
    } catch (const std::exception &) {
        // If reading the count or refreshing the alarm line throws, the card is redrawn as a
        // whole, so one failure does not leave it stale.
        card->update_display();
    }
}

void MainWindow::on_todo_clicked(const QString &mac_address)
{
    if (!m_data_manager)
        return;
    const QString key = mac_address.toLower();
    const QList<TodoItem> todos = m_hub->pending_todos(key);
    DeviceData *record = m_hub->record(key);
    // The record may be gone while its to-dos remain; the dialog then opens with dashes for the
    // room and the name.
    const QString room = record ? record->room_number : QStringLiteral("-");
    const QString baby = record ? record->baby_name : QStringLiteral("-");
    const int window_height = height();
    // Takes 80 percent of the window's height but at least 480: a height of 1000 gives 800, while
    // 500 would give 400 and is raised to 480. A window with no height yet gets 600.
    const int dialog_height = window_height > 0 ? std::max(480, static_cast<int>(window_height * 0.8)) : 600;

    QPointer<MainWindow> self(this);
    // The dialog calls this for each to-do it settles. The event is resolved first and the card
    // counted afterwards, or the card would still include the settled one. The key is captured by
    // value and the window through a QPointer, so a call after the window has gone does nothing.
    auto resolve = [self, key](const QString &event_id) {
        if (!self || !self->m_data_manager)
            return;
        self->m_hub->resolve_event(event_id);
        self->_update_pending_count(key);
    };
    TodoDialog dialog(room, baby, todos, resolve, this, dialog_height, &m_settings);
    bool report_wanted = false;
    connect(&dialog, &TodoDialog::report_requested, this, [&report_wanted] { report_wanted = true; });
    modal_box::exec(dialog, this);
    // Opened only after the modal dialog has ended; a report raised while it was still running
    // would be blocked by it.
    if (report_wanted)
        on_report();
}

// Shared by the cards, the pinned tiles and the escalation strip, so an alarm opens the same way
// from each. The address is put in lower case because the pane works with the hub's keys.
void MainWindow::on_alarm_action_requested(const QString &mac_address, AlarmCategory category)
{
    // Handled in the alarm pane beside the grid, not in a box over it: every
    // other alarm stays in view and new ones show while a nurse deals with this one.
    if (m_alarm_pane)
        m_alarm_pane->open_alarm(mac_address.toLower(), category);
}
