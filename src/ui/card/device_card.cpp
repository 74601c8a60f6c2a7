#include "ui/card/device_card.h"

#include "ui/card/card_ticker.h"
#include "ui/card/card_label.h"
#include "ui/card/eliding_label.h"

#include "core/settings.h"
#include "models/device_data.h"
#include "ui/theme/theme_manager.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace {

int clamp_int(double value, int lo, int hi)
{
    return std::max(lo, std::min(hi, static_cast<int>(value)));
}

QLabel *make_label(const QString &name, QWidget *parent, const QString &text = QString())
{
    auto *label = new CardLabel(text, parent);
    label->setObjectName(name);
    return label;
}

} // namespace

DeviceCardSizes DeviceCardSizes::for_height(int card_height)
{
    DeviceCardSizes s;
    const int h = std::max(140, card_height);
    const bool small = h < 180;
    s.height = h;
    s.margins = small ? QMargins(4, 5, 4, 5) : QMargins(8, 8, 8, 8);
    s.row_spacing = small ? 2 : 4;
    s.tile_spacing = small ? 4 : 6;
    s.tile_padding = small ? QMargins(6, 2, 6, 2) : QMargins(8, 4, 8, 4);
    s.notification_height = clamp_int(h * 0.13, 18, 26);
    s.metric_height = clamp_int(h * 0.37, 50, 80);
    s.header_pt = clamp_int(h * 0.15, 14, 28);
    s.notification_pt = clamp_int(s.notification_height * 0.38, 8, 11);
    s.metric_value_pt = clamp_int(s.metric_height * 0.19, 10, 16);
    s.bottom_pt = clamp_int(h * 0.045, 7, 10);
    s.top_icon = clamp_int(h * 0.085, 12, 18);
    s.metric_icon_height = clamp_int(s.metric_height * 0.43, 24, 36);
    s.metric_icon_width = static_cast<int>(s.metric_icon_height * 0.9375);
    return s;
}

DeviceCard::DeviceCard(DeviceData &record, QWidget *parent, const Settings *settings)
    : QFrame(parent)
    , device_data(record)
    , m_settings(settings)
{
    setFrameShape(QFrame::NoFrame);
    setObjectName(QStringLiteral("device_card"));
    // The card recolours itself on a theme switch (its labels and surfaces
    // paint their own colours): the window's repolish passes it by.
    setProperty(ThemeManager::OWN_THEME_LOOK, true);
    setMinimumSize(200, 156);
    setGraphicsEffect(ThemeManager::create_drop_shadow_effect(6, 0, 2, QColor(0, 0, 0, 13)));
    load_oswald_font();

    _build_ui();
    _apply_theme_icons();

    connect(&device_data, &DeviceData::data_updated, this, [this] {
        _on_reading();
        update_display();
    });
    connect(&device_data, &DeviceData::status_updated, this, [this] { update_display(); });
    connect(&device_data, &DeviceData::alarm_triggered, this, &DeviceCard::on_alarm_triggered);

    CardTicker &ticker = CardTicker::shared();
    connect(&ticker, &CardTicker::blink, this, &DeviceCard::on_blink);
    connect(&ticker, &CardTicker::second, this, &DeviceCard::on_second);

    update_display();
    apply_scaled_typography(height());
}

DeviceCard::~DeviceCard() = default;

void DeviceCard::_build_ui()
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(8, 8, 8, 8);
    m_layout->setSpacing(4);
    m_layout->addWidget(_build_header());
    m_layout->addWidget(_build_notification_row());
    m_layout->addWidget(_build_metric_row());
    m_layout->addWidget(_build_bottom_row());

    for (QWidget *w : {static_cast<QWidget *>(m_room_label), static_cast<QWidget *>(m_baby_name_label),
                       static_cast<QWidget *>(m_notification_label), static_cast<QWidget *>(m_posture.frame),
                       static_cast<QWidget *>(m_status.frame), static_cast<QWidget *>(m_temp.frame),
                       static_cast<QWidget *>(m_rr.frame)}) {
        w->setCursor(Qt::PointingHandCursor);
        w->installEventFilter(this);
    }
    m_todo_button->setCursor(Qt::PointingHandCursor);
}

QWidget *DeviceCard::_build_header()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header_row"));
    // The large header font has generous leading; when a small card runs out
    // of height the header gives way, never the metric tiles.
    header->setMinimumHeight(1);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_room_label = make_label(QStringLiteral("room_label"), header);
    m_divider = make_label(QStringLiteral("header_divider"), header, QStringLiteral("|"));
    m_baby_name_label = new ElidingLabel(header);
    m_baby_name_label->setObjectName(QStringLiteral("baby_name_label"));
    // The room number is how nurses find a baby: on a narrow card the name
    // gives way, never the room.
    m_room_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_divider->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_baby_name_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_room_label);
    row->addWidget(m_divider);
    row->addWidget(m_baby_name_label, 1);
    return header;
}

QWidget *DeviceCard::_build_link_group(QWidget *parent)
{
    // In the footer, where the offline marker stands while there is no link:
    // the header's width goes to the name.
    m_link_group = new QWidget(parent);
    m_link_group->setObjectName(QStringLiteral("link_status_group"));
    m_link_group->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *link = new QHBoxLayout(m_link_group);
    link->setContentsMargins(0, 0, 0, 0);
    link->setSpacing(4);
    m_bluetooth_icon = make_label(QStringLiteral("bluetooth_icon"), m_link_group);
    m_signal_label = make_label(QStringLiteral("signal_label"), m_link_group);
    m_battery_icon = make_label(QStringLiteral("battery_icon"), m_link_group);
    m_battery_label = make_label(QStringLiteral("battery_label"), m_link_group);
    for (QLabel *label : {m_bluetooth_icon, m_signal_label, m_battery_icon, m_battery_label})
        link->addWidget(label);
    return m_link_group;
}

QWidget *DeviceCard::_build_notification_row()
{
    m_notification_frame = new QFrame(this);
    m_notification_frame->setObjectName(QStringLiteral("notification_frame"));
    m_notification_frame->setFrameShape(QFrame::NoFrame);
    auto *row = new QHBoxLayout(m_notification_frame);
    row->setContentsMargins(0, 2, 6, 2);
    row->setSpacing(6);
    row->setAlignment(Qt::AlignVCenter);
    m_alarm_icon = make_label(QStringLiteral("alarm_icon"), m_notification_frame);
    row->addWidget(m_alarm_icon, 0, Qt::AlignLeft | Qt::AlignVCenter);
    m_notification_label = make_label(QStringLiteral("notification_label"), m_notification_frame);
    m_notification_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(m_notification_label, 1, Qt::AlignLeft | Qt::AlignVCenter);
    m_todo_button = new QPushButton(QStringLiteral("待办"), m_notification_frame);
    m_todo_button->setObjectName(QStringLiteral("todo_button"));
    m_todo_button->setFixedHeight(22);
    m_todo_button->setToolTip(QStringLiteral("查看待办理清单"));
    m_todo_button->setFocusPolicy(Qt::NoFocus);
    row->addWidget(m_todo_button, 0, Qt::AlignRight | Qt::AlignVCenter);
    connect(m_todo_button, &QPushButton::clicked, this, [this] { emit todo_clicked(device_data.mac_address); });
    return m_notification_frame;
}

DeviceCard::MetricTile DeviceCard::_make_tile(const char *icon_file, const QString &value_name,
                                              QWidget *value_widget, QLabel *value)
{
    MetricTile tile;
    tile.icon_file = icon_file;
    tile.frame = qobject_cast<QFrame *>(value_widget->parentWidget());
    tile.layout = new QVBoxLayout(tile.frame);
    tile.layout->setSpacing(6);
    tile.icon = make_label(value_name + QStringLiteral("_icon"), tile.frame);
    tile.icon->setAlignment(Qt::AlignCenter);
    tile.layout->addWidget(tile.icon, 0, Qt::AlignHCenter);
    tile.layout->addItem(new QSpacerItem(0, 4, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // The value spans the tile and ignores its text width, so the four tiles
    // share the row equally whatever they show; the font fits the text in.
    value_widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    tile.layout->addWidget(value_widget);
    tile.value = value;
    value->setAlignment(Qt::AlignCenter);
    return tile;
}

QWidget *DeviceCard::_build_metric_row()
{
    auto *metrics = new QWidget(this);
    metrics->setObjectName(QStringLiteral("metric_row"));
    auto *row = new QHBoxLayout(metrics);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(METRIC_ROW_SPACING);

    const auto new_frame = [metrics] {
        auto *frame = new QFrame(metrics);
        frame->setObjectName(QStringLiteral("metric_card"));
        return frame;
    };

    // Posture: the text with the sleep-state icon beside it.
    QFrame *posture_frame = new_frame();
    auto *posture_value = new QWidget(posture_frame);
    posture_value->setObjectName(QStringLiteral("posture_value_row"));
    auto *posture_row = new QHBoxLayout(posture_value);
    posture_row->setContentsMargins(0, 0, 0, 0);
    posture_row->setSpacing(2);
    auto *posture_text = make_label(QStringLiteral("metric_posture_text"), posture_value);
    m_sleep_icon = make_label(QStringLiteral("sleep_icon"), posture_value);
    m_sleep_icon->setFixedSize(12, 12);
    m_sleep_icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    m_sleep_icon->hide();
    posture_row->addStretch();
    posture_row->addWidget(posture_text);
    posture_row->addWidget(m_sleep_icon);
    posture_row->addStretch();
    m_posture = _make_tile("pos.svg", QStringLiteral("metric_posture"), posture_value, posture_text);

    const auto simple_tile = [&](const char *icon, const QString &name) {
        QFrame *frame = new_frame();
        QLabel *value = make_label(name + QStringLiteral("_text"), frame);
        return _make_tile(icon, name, value, value);
    };
    m_status = simple_tile("wave.svg", QStringLiteral("metric_status"));
    m_temp = simple_tile("temp.svg", QStringLiteral("metric_temp"));
    m_rr = simple_tile("rr.svg", QStringLiteral("metric_rr"));

    for (const MetricTile *tile : {&m_posture, &m_status, &m_temp, &m_rr})
        row->addWidget(tile->frame, 1);
    return metrics;
}

QWidget *DeviceCard::_build_bottom_row()
{
    auto *bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("bottom_row"));
    auto *row = new QHBoxLayout(bottom);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_device_id_label = new ElidingLabel(bottom);
    m_device_id_label->setObjectName(QStringLiteral("device_id_label"));
    m_device_id_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_device_id_label->set_full_text(QStringLiteral("设备ID  ") + device_data.mac_address);
    row->addWidget(m_device_id_label, 1);
    m_stale_label = make_label(QStringLiteral("stale_reading_label"), bottom);
    m_stale_label->hide();
    row->addWidget(m_stale_label, 0, Qt::AlignRight);

    m_connection_group = new QWidget(bottom);
    m_connection_group->setObjectName(QStringLiteral("connection_group"));
    m_connection_group->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *group = new QHBoxLayout(m_connection_group);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(4);
    m_offline_icon = make_label(QStringLiteral("offline_icon"), m_connection_group);
    m_offline_icon->setFixedSize(12, 12);
    m_connection_label = make_label(QStringLiteral("device_connection_label"), m_connection_group);
    group->addWidget(m_offline_icon);
    group->addWidget(m_connection_label);
    row->addWidget(m_connection_group, 0, Qt::AlignRight);
    row->addWidget(_build_link_group(bottom), 0, Qt::AlignRight);
    return bottom;
}

void DeviceCard::apply_scaled_typography(int card_height)
{
    const DeviceCardSizes sizes = DeviceCardSizes::for_size(QSize(width(), card_height));
    try {
        _apply_sizes(sizes);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("[DeviceCard] apply_scaled_typography error: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    try {
        _apply_theme_icons();
        // The text sheets carry the point sizes and the icons their state
        // colours, so both are restyled at the new sizes right away.
        update_display();
    } catch (const std::exception &) {
        // The icons keep their previous images.
    }
}

void DeviceCard::_apply_sizes(const DeviceCardSizes &sizes)
{
    m_sizes = sizes;
    m_layout->setContentsMargins(sizes.margins);
    m_layout->setSpacing(sizes.row_spacing);

    m_room_label->setFont(get_oswald_font(sizes.header_pt));
    QFont name_font = m_baby_name_label->font();
    name_font.setPointSize(sizes.header_pt);
    name_font.setBold(true);
    m_baby_name_label->setFont(name_font);
    const QString theme = current_theme();
    _update_header_styles(theme);

    QFont notification_font = m_notification_label->font();
    notification_font.setPointSize(sizes.notification_pt);
    m_notification_label->setFont(notification_font);

    QFont value_font;
    value_font.setPointSize(sizes.metric_value_pt);
    value_font.setBold(true);
    m_posture.value->setFont(value_font);
    m_status.value->setFont(value_font);
    m_temp.value->setFont(get_oswald_font(sizes.metric_value_pt));
    m_rr.value->setFont(get_oswald_font(sizes.metric_value_pt));

    for (QLabel *label : {static_cast<QLabel *>(m_device_id_label), m_connection_label, m_stale_label}) {
        QFont font = label->font();
        font.setPointSize(sizes.bottom_pt);
        label->setFont(font);
    }

    m_notification_frame->setFixedHeight(sizes.notification_height);
    if (auto *alarm_row = qobject_cast<QHBoxLayout *>(m_notification_frame->layout())) {
        alarm_row->setSpacing(sizes.alarm_spacing);
        alarm_row->setContentsMargins(0, 2, sizes.alarm_right, 2);
    }
    if (auto *metric_row = m_posture.frame->parentWidget()->layout())
        metric_row->setSpacing(sizes.metric_spacing);
    for (const MetricTile *tile : {&m_posture, &m_status, &m_temp, &m_rr}) {
        tile->frame->setFixedHeight(sizes.metric_height);
        tile->layout->setContentsMargins(sizes.tile_padding);
        tile->layout->setSpacing(sizes.tile_spacing);
        tile->icon->setFixedSize(sizes.metric_icon_width, sizes.metric_icon_height);
    }
    for (QLabel *icon : {m_bluetooth_icon, m_battery_icon, m_alarm_icon})
        icon->setFixedSize(sizes.top_icon, sizes.top_icon);
}

void DeviceCard::reload_theme_icons()
{
    // The sizes stay: only the theme folder's icons and the colours change.
    try {
        _apply_theme_icons();
    } catch (const std::exception &) {
        // The icons keep their previous images.
    }
    update_display();
}

void DeviceCard::update_theme_colors()
{
    update_display();
}

void DeviceCard::on_alarm_triggered(const QString &, const QString &, const QString &)
{
    update_alarm_display();
}

QString DeviceCard::current_theme() const
{
    if (!m_settings)
        return QStringLiteral("light");
    return m_settings->get_theme();
}

QString DeviceCard::theme_color(const QString &role, const QString &theme)
{
    if (theme == QLatin1String("dark"))
        return DARK_THEME_COLORS.value(role);
    if (role == QLatin1String("SUCCESS"))
        return LIGHT_THEME_COLORS.value(QStringLiteral("PRIMARY"));
    return LIGHT_THEME_COLORS.value(role);
}

void DeviceCard::_apply_card_sheet(const QString &theme)
{
    if (m_sheet_theme == theme)
        return;
    const bool first = m_sheet_theme.isEmpty();
    m_sheet_theme = theme;
    if (!first) {
        update();
        return;
    }
    // One sheet, the same in both themes and every alarm phase: the surfaces
    // are painted by paintEvent, so nothing here ever needs a repolish.
    setStyleSheet(QStringLiteral(
        "QFrame#device_card, QFrame#device_card_alarm, QFrame#metric_card, QFrame#notification_frame"
        " { background: transparent; border: none; }"
        "QWidget#header_row, QWidget#metric_row, QWidget#bottom_row, QWidget#posture_value_row"
        " { background: transparent; border: none; }"));
}

void DeviceCard::paintEvent(QPaintEvent *event)
{
    static const QColor light_surface = CardLabel::parse_color(LIGHT_THEME_COLORS.value(QStringLiteral("BG_OVERLAY")));
    static const QColor light_hover = CardLabel::parse_color(LIGHT_THEME_COLORS.value(QStringLiteral("HOVER_OVERLAY")));
    const bool dark = m_sheet_theme == QLatin1String("dark");
    const bool strong = objectName() == QLatin1String("device_card_alarm");
    const bool hovered = underMouse();
    QColor background;
    QColor border(Qt::transparent);
    qreal border_width = 1.0;
    const AlarmPriority priority = m_alarm_priority.value_or(AlarmPriority::HIGH);
    if (strong) {
        switch (priority) {
        case AlarmPriority::HIGH:
            background = QColor(dark ? "#3A1D1C" : "#FEF2F2");
            break;
        case AlarmPriority::MEDIUM:
            background = QColor(dark ? "#3A3119" : "#FFF6DE");
            break;
        case AlarmPriority::LOW:
            background = QColor(dark ? "#16353A" : "#E4F7FA");
            break;
        }
    } else if (hovered) {
        background = dark ? QColor("#2A2E30") : light_hover;
        border = QColor(QString::fromLatin1(ACTIVE_COLOR));
    } else {
        background = dark ? QColor(QString::fromLatin1(DARK_CARD_BACKGROUND)) : light_surface;
    }
    // The weak phase keeps the priority's frame: an alarming card never looks normal.
    if (strong || is_alarm_active) {
        border = priority_color(priority);
        border_width = 2.0;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect()).adjusted(border_width / 2, border_width / 2, -border_width / 2,
                                                 -border_width / 2);
    painter.setPen(border.alpha() == 0 ? QPen(Qt::NoPen) : QPen(border, border_width));
    painter.setBrush(background);
    painter.drawRoundedRect(outer, CORNER_RADIUS - border_width / 2, CORNER_RADIUS - border_width / 2);

    // The tiles: opaque in both themes (a translucent rounded fill costs the
    // raster engine several times an opaque one); the dark one is the card's
    // surface with 5 % white mixed in.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(dark ? "#2D3134" : "#F4F8F8"));
    for (const MetricTile *tile : {&m_posture, &m_status, &m_temp, &m_rr}) {
        if (!tile->frame || tile->frame->isHidden())
            continue;
        const QRect area(tile->frame->mapTo(this, QPoint(0, 0)), tile->frame->size());
        if (area.intersects(event->rect()))
            painter.drawRoundedRect(QRectF(area), TILE_RADIUS, TILE_RADIUS);
    }
}

void DeviceCard::enterEvent(QEnterEvent *event)
{
    QFrame::enterEvent(event);
    update();
}

void DeviceCard::leaveEvent(QEvent *event)
{
    QFrame::leaveEvent(event);
    update();
}

bool DeviceCard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::MouseButtonPress)
        return QFrame::eventFilter(watched, event);
    if (static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
        return QFrame::eventFilter(watched, event);
    if (watched == m_notification_label) {
        _on_notification_pressed();
        return true;
    }
    if (watched == m_room_label || watched == m_baby_name_label || watched == m_posture.frame ||
        watched == m_status.frame || watched == m_temp.frame || watched == m_rr.frame) {
        emit card_clicked(device_data.mac_address);
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void DeviceCard::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    // The value fonts fit the tile width.
    if (m_layout && event->oldSize().width() != event->size().width())
        update_display();
}

void DeviceCard::_on_notification_pressed()
{
    const std::optional<AlarmType> top = device_data.top_alarm();
    if (!top)
        return;
    // The window handles it (a dialog, then the pause); the card only asks.
    emit alarm_action_requested(device_data.mac_address, value_of(category_of(*top)));
}

void DeviceCard::update_breathing_pause_display()
{
    if (!device_data.has_received_data(QStringLiteral("breathing_wave")) || device_data.breathing_wave > 0.1 ||
        !device_data.is_breathing_pause_timing)
        return;
    // The counter only: the rule itself runs on the ward's timer.
    _update_breathing_status_tile(current_theme());
}

void DeviceCard::toggle_alarm_blink()
{
    setObjectName(blink_state ? QStringLiteral("device_card") : QStringLiteral("device_card_alarm"));
    update();
    blink_state = !blink_state;
}

void DeviceCard::on_blink(AlarmPriority priority, bool strong)
{
    if (!m_flashing || !m_alarm_priority || *m_alarm_priority != priority)
        return;
    // The shared phase of its priority, not a phase of its own.
    blink_state = !strong;
    toggle_alarm_blink();
}

void DeviceCard::_set_alarming(AlarmPriority priority, bool flashing)
{
    if (is_alarm_active && m_alarm_priority == priority && m_flashing == flashing)
        return;
    is_alarm_active = true;
    m_alarm_priority = priority;
    m_flashing = flashing;
    setProperty("alarming", true);
    // Into the current phase at once; a steady alarm keeps its strong look.
    blink_state = flashing ? !CardTicker::shared().blink_phase(priority) : false;
    toggle_alarm_blink();
}

void DeviceCard::_clear_alarming()
{
    if (!is_alarm_active)
        return;
    is_alarm_active = false;
    m_alarm_priority.reset();
    m_flashing = false;
    setProperty("alarming", false);
    blink_state = true;
    toggle_alarm_blink();
}

void DeviceCard::on_second()
{
    update_breathing_pause_display();
    const bool stale = is_stale();
    if (stale != m_shown_stale) {
        update_display();
        return;
    }
    // The pause countdown ticks on the line.
    if (m_shown_silence || silence_text().isEmpty() == m_shown_silence)
        update_alarm_display();
}

void DeviceCard::_on_reading()
{
    m_last_reading_steady = clock_source::steady();
    m_last_reading_wall = clock_source::now();
}

bool DeviceCard::is_stale() const
{
    return m_last_reading_steady && clock_source::steady() - *m_last_reading_steady > STALE_AFTER_S;
}
