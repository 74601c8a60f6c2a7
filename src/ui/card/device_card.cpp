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
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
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
#include <cmath>
#include <exception>

namespace {

// The result is a CardLabel behind a QLabel pointer, so setting its text colour needs a cast. The
// object name is what style sheets select it by.
QLabel *make_label(const QString &name, QWidget *parent, const QString &text = QString())
{
    auto *label = new CardLabel(text, parent);
    label->setObjectName(name);
    return label;
}

// The place of a tile's value in its row. The label is sized to the place
// and fixed there: a new value of the same width then repaints the label
// without invalidating the card's layout (a fixed-size widget's geometry
// change stops at itself). The tile shares the row as an ignored-width
// widget would.
class ValueSlot final : public QLayoutItem
{
public:
    explicit ValueSlot(QLabel *label)
        : m_label(label)
    {
    }
    QSize sizeHint() const override { return {0, 0}; }
    QSize minimumSize() const override { return {0, 0}; }
    QSize maximumSize() const override { return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX}; }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }
    bool isEmpty() const override { return m_label->isHidden(); }
    QRect geometry() const override { return m_rect; }
    void setGeometry(const QRect &rect) override
    {
        m_rect = rect;
        if (m_label->size() != rect.size())
            m_label->setFixedSize(rect.size());
        if (m_label->pos() != rect.topLeft())
            m_label->move(rect.topLeft());
    }
    QWidget *widget() const override { return nullptr; }

private:
    QLabel *m_label;
    QRect m_rect;
};

} // namespace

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
    setMinimumSize(DeviceCardFloor::size());
    setCursor(Qt::PointingHandCursor);
    setGraphicsEffect(ThemeManager::create_drop_shadow_effect(6, 0, 2, QColor(0, 0, 0, 13)));
    load_oswald_font();
    // One sheet for the whole card, the same in both themes and every alarm
    // phase, set before anything is polished: the surfaces are painted by
    // paintEvent and the texts by their labels, so nothing here ever needs
    // a sheet of its own or a repolish.
    setStyleSheet(QStringLiteral(
        "QFrame#device_card, QFrame#device_card_alarm, QFrame#metric_card, QFrame#notification_frame"
        " { background: transparent; border: none; }"
        "QWidget#header_row, QWidget#metric_row, QWidget#bottom_row, QWidget#posture_value_row,"
        " QWidget#link_status_group, QWidget#connection_group { background: transparent; border: none; }"));

    _build_ui();
    _apply_theme_icons();

    // A card whose owner refreshes it on the record's changes (the ward's
    // grid, on the same signals, before this slot runs) only takes the
    // reading's time here, refreshing again when that refresh showed the
    // reading as stale. The grid leaves a card it has not placed yet: such a
    // card keeps itself current, so it is laid out with its texts.
    connect(&device_data, &DeviceData::data_updated, this, [this] {
        const bool shown_stale = m_shown_stale;
        _on_reading();
        if (!m_owner_refreshes || shown_stale || isHidden())
            update_display();
    });
    connect(&device_data, &DeviceData::status_updated, this, [this] {
        if (!m_owner_refreshes || isHidden())
            update_display();
    });
    connect(&device_data, &DeviceData::alarm_triggered, this, &DeviceCard::on_alarm_triggered);

    CardTicker &ticker = CardTicker::shared();
    connect(&ticker, &CardTicker::blink, this, &DeviceCard::on_blink);
    connect(&ticker, &CardTicker::second, this, &DeviceCard::on_second);

    apply_scaled_typography(std::max(height(), minimumHeight()));
}

DeviceCard::~DeviceCard() = default;

QSize DeviceCard::sizeHint() const
{
    return minimumSize() == maximumSize() ? minimumSize() : QFrame::sizeHint();
}

QSize DeviceCard::minimumSizeHint() const
{
    return minimumSize() == maximumSize() ? minimumSize() : QFrame::minimumSizeHint();
}

void DeviceCard::_build_ui()
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(8, 8, 8, 8);
    m_layout->setSpacing(4);
    m_layout->addWidget(_build_header());
    m_layout->addWidget(_build_notification_row());
    m_layout->addWidget(_build_metric_row());
    m_layout->addStretch(1);
    m_layout->addWidget(_build_bottom_row());
}

QWidget *DeviceCard::_build_header()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header_row"));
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
    // The way to the detail window while a press on the card handles its alarm.
    m_detail_button = new CardButton(QStringLiteral("详情"), header);
    m_detail_button->setObjectName(QStringLiteral("detail_button"));
    m_detail_button->setToolTip(QStringLiteral("查看设备详情"));
    m_detail_button->setCursor(Qt::PointingHandCursor);
    connect(m_detail_button, &QPushButton::clicked, this, [this] { emit card_clicked(device_data.mac_address); });
    row->addWidget(m_room_label);
    row->addWidget(m_divider);
    row->addWidget(m_baby_name_label, 1);
    row->addWidget(m_detail_button, 0, Qt::AlignRight | Qt::AlignVCenter);
    return header;
}

QWidget *DeviceCard::_build_link_group(QWidget *parent)
{
    // In the footer, where the offline marker stands while there is no link:
    // the header's width goes to the name.
    m_link_group = new QWidget(parent);
    m_link_group->setObjectName(QStringLiteral("link_status_group"));
    auto *link = new QHBoxLayout(m_link_group);
    link->setContentsMargins(0, 0, 0, 0);
    link->setSpacing(4);
    m_bluetooth_icon = make_label(QStringLiteral("bluetooth_icon"), m_link_group);
    m_signal_label = make_label(QStringLiteral("signal_label"), m_link_group);
    m_battery_icon = make_label(QStringLiteral("battery_icon"), m_link_group);
    m_battery_label = make_label(QStringLiteral("battery_label"), m_link_group);
    // Whole or not at all: the device key is what gives way in the footer.
    m_link_group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    for (QLabel *label : {m_bluetooth_icon, m_signal_label, m_battery_icon, m_battery_label}) {
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        link->addWidget(label);
    }
    return m_link_group;
}

QWidget *DeviceCard::_build_notification_row()
{
    m_notification_frame = new QFrame(this);
    m_notification_frame->setObjectName(QStringLiteral("notification_frame"));
    m_notification_frame->setFrameShape(QFrame::NoFrame);
    auto *row = new QHBoxLayout(m_notification_frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The alarm reason, as large as the values, on up to two lines.
    m_notification_label = make_label(QStringLiteral("notification_label"), m_notification_frame);
    m_notification_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_notification_label->setWordWrap(true);
    m_notification_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    row->addWidget(m_notification_label, 1);
    return m_notification_frame;
}

DeviceCard::MetricTile DeviceCard::_make_tile(const char *icon_file, const QString &value_name,
                                              QWidget *value_widget, QLabel *value)
{
    MetricTile tile;
    tile.icon_file = icon_file;
    tile.frame = qobject_cast<QFrame *>(value_widget->parentWidget());
    tile.layout = new QHBoxLayout(tile.frame);
    tile.layout->setSpacing(6);
    tile.icon = make_label(value_name + QStringLiteral("_icon"), tile.frame);
    tile.icon->setAlignment(Qt::AlignCenter);
    tile.layout->addWidget(tile.icon, 0, Qt::AlignVCenter);
    // The value takes the rest of the tile whatever it shows, so the tiles
    // share the block equally.
    value_widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    if (value_widget == value) {
        tile.layout->addItem(new ValueSlot(value));
        tile.layout->setStretch(tile.layout->count() - 1, 1);
    } else {
        tile.layout->addWidget(value_widget, 1);
    }
    tile.value = value;
    value->setAlignment(Qt::AlignCenter);
    return tile;
}

QWidget *DeviceCard::_build_metric_row()
{
    auto *metrics = new QWidget(this);
    metrics->setObjectName(QStringLiteral("metric_row"));
    auto *grid = new QGridLayout(metrics);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);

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

    // Two by two: posture and breathing above, temperature and rate below.
    grid->addWidget(m_posture.frame, 0, 0);
    grid->addWidget(m_status.frame, 0, 1);
    grid->addWidget(m_temp.frame, 1, 0);
    grid->addWidget(m_rr.frame, 1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    return metrics;
}

QWidget *DeviceCard::_build_bottom_row()
{
    auto *bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("bottom_row"));
    auto *row = new QHBoxLayout(bottom);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_todo_button = new CardButton(QStringLiteral("待办"), bottom);
    m_todo_button->setObjectName(QStringLiteral("todo_button"));
    m_todo_button->setToolTip(QStringLiteral("查看待办理清单"));
    m_todo_button->setCursor(Qt::PointingHandCursor);
    connect(m_todo_button, &QPushButton::clicked, this, [this] { emit todo_clicked(device_data.mac_address); });
    row->addWidget(m_todo_button, 0, Qt::AlignLeft | Qt::AlignVCenter);
    m_device_id_label = new ElidingLabel(bottom);
    m_device_id_label->setObjectName(QStringLiteral("device_id_label"));
    m_device_id_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_device_id_label->set_full_text(QStringLiteral("设备ID  ") + device_data.mac_address);
    row->addWidget(m_device_id_label, 1);
    m_stale_label = make_label(QStringLiteral("stale_reading_label"), bottom);
    m_stale_label->hide();
    m_stale_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_todo_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(m_stale_label, 0, Qt::AlignRight);

    m_connection_group = new QWidget(bottom);
    m_connection_group->setObjectName(QStringLiteral("connection_group"));
    auto *group = new QHBoxLayout(m_connection_group);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(4);
    m_offline_icon = make_label(QStringLiteral("offline_icon"), m_connection_group);
    m_offline_icon->setFixedSize(12, 12);
    m_connection_label = make_label(QStringLiteral("device_connection_label"), m_connection_group);
    group->addWidget(m_offline_icon);
    group->addWidget(m_connection_label);
    m_connection_group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(m_connection_group, 0, Qt::AlignRight);
    row->addWidget(_build_link_group(bottom), 0, Qt::AlignRight);
    return bottom;
}

void DeviceCard::apply_scaled_typography(int card_height)
{
    const DeviceCardSizes sizes = DeviceCardSizes::for_size(QSize(std::max(width(), minimumWidth()), card_height));
    try {
        _apply_sizes(sizes);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("[DeviceCard] apply_scaled_typography error: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    try {
        _apply_theme_icons();
        update_display();
    } catch (const std::exception &) {
        // The icons keep their previous images.
    }
}

namespace {

// The card's fonts: the family the application gives its widgets, at the
// card's sizes. One instance of each, shared by every card of the ward.
QFont shared_font(const QFont &base, int px, QFont::Weight weight, const QString &family = QString())
{
    static QHash<QString, QFont> fonts;
    const QString key = base.families().join(QLatin1Char(',')) + QLatin1Char('|') + base.family()
                        + QLatin1Char('|') + QString::number(px) + QLatin1Char('|')
                        + QString::number(static_cast<int>(weight)) + QLatin1Char('|') + family;
    const auto it = fonts.constFind(key);
    if (it != fonts.constEnd())
        return *it;
    QFont font = base;
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPixelSize(std::max(1, px));
    font.setWeight(weight);
    if (fonts.size() >= 256)
        fonts.clear();
    fonts.insert(key, font);
    return font;
}

CardLabel *card_label(QLabel *label)
{
    return static_cast<CardLabel *>(label);
}

} // namespace

void DeviceCard::_apply_sizes(const DeviceCardSizes &sizes)
{
    m_sizes = sizes;
    m_layout->setContentsMargins(sizes.margins);
    m_layout->setSpacing(sizes.row_spacing);

    // The family is the one the application's sheet gives the card.
    ensurePolished();
    const QFont base = font();
    const QString numeral = get_oswald_font_family();
    m_value_font = shared_font(base, sizes.value_px, QFont::Bold);
    m_numeral_font = shared_font(base, sizes.value_px, QFont::Bold, numeral);
    m_alarm_font = shared_font(base, sizes.alarm_px, QFont::Bold);
    m_alarm_quiet_font = shared_font(base, sizes.alarm_px, QFont::Medium);
    m_footer_font = shared_font(base, sizes.footer_px, QFont::Medium);

    const int room_px = sizes.room_px > 0 ? sizes.room_px : DeviceCardFloor::ROOM_PX;
    const int name_px = sizes.name_px > 0 ? sizes.name_px : DeviceCardFloor::TEXT_PX;
    card_label(m_room_label)->set_text_font(shared_font(base, room_px, QFont::Bold, numeral));
    m_baby_name_label->set_text_font(shared_font(base, name_px, QFont::Bold));
    card_label(m_divider)->set_text_font(shared_font(base, name_px, QFont::Normal));
    _update_header_styles(current_theme());
    if (QWidget *header = m_room_label->parentWidget())
        header->setFixedHeight(sizes.header_height);

    card_label(m_notification_label)->set_text_font(m_mode == Mode::QUIET ? m_alarm_quiet_font : m_alarm_font);
    m_notification_frame->setFixedHeight(sizes.notification_height);

    card_label(m_posture.value)->set_text_font(m_value_font);
    card_label(m_status.value)->set_text_font(m_value_font);
    card_label(m_temp.value)->set_text_font(m_numeral_font);
    card_label(m_rr.value)->set_text_font(m_numeral_font);

    for (QLabel *label : {static_cast<QLabel *>(m_device_id_label), m_connection_label, m_stale_label, m_signal_label,
                          m_battery_label})
        card_label(label)->set_text_font(m_footer_font);
    // Room for the widest figure from the start: a level that grows to
    // "100%" must not wait for a layout pass to be whole.
    const int widest_level = QFontMetrics(m_footer_font).horizontalAdvance(QStringLiteral("100%")) + 2;
    if (m_battery_label->minimumWidth() != widest_level) {
        m_battery_label->setMinimumWidth(widest_level);
        m_signal_label->setMinimumWidth(widest_level);
    }
    m_todo_button->set_text_font(shared_font(base, sizes.footer_px, QFont::Bold));
    m_todo_button->set_padding(sizes.button_padding);
    m_todo_button->set_fixed_height(sizes.footer_height);
    m_detail_button->set_text_font(shared_font(base, static_cast<int>(15 * sizes.scale), QFont::Bold));
    m_detail_button->set_padding(sizes.button_padding);
    m_detail_button->set_fixed_height(sizes.detail_height);
    m_detail_button->setMinimumWidth(sizes.detail_height);
    if (QWidget *footer = m_todo_button->parentWidget())
        footer->setFixedHeight(sizes.footer_height);

    if (auto *grid = qobject_cast<QGridLayout *>(m_posture.frame->parentWidget()->layout()))
        grid->setSpacing(sizes.metric_spacing);
    for (const MetricTile *tile : {&m_posture, &m_status, &m_temp, &m_rr}) {
        tile->frame->setFixedHeight(sizes.metric_height);
        tile->layout->setContentsMargins(sizes.tile_padding);
        tile->layout->setSpacing(sizes.tile_spacing);
        tile->icon->setFixedSize(sizes.metric_icon, sizes.metric_icon);
    }
    for (QLabel *icon : {m_bluetooth_icon, m_battery_icon})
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
    // Outside the try block, so the colours follow the new theme even when loading the icons
    // throws.
    update_display();
}

void DeviceCard::update_theme_colors()
{
    update_display();
}

// The arguments are ignored: the display is drawn from the record, which may hold other alarms
// besides the one announced.
void DeviceCard::on_alarm_triggered(const QString &, const QString &, const QString &)
{
    update_alarm_display();
}

QString DeviceCard::current_theme() const
{
    if (!m_settings)
        return QStringLiteral("light");
    return theme_names::name_of(m_settings->theme());
}

// Any theme name other than "dark" reads the light table. There SUCCESS is shown in the PRIMARY
// colour, so a caller asking for SUCCESS gets different roles in the two themes.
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
    if (!first)
        update();
}

namespace {

// a with a share of b, opaque: a translucent rounded fill costs the raster
// engine several times an opaque one.
QColor mix(const QColor &a, const QColor &b, double share)
{
    const auto channel = [share](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * share)); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

} // namespace

QColor DeviceCard::_surface(bool strong) const
{
    const QString &theme = m_sheet_theme;
    switch (m_mode) {
    case Mode::ALARM:
        return strong || !m_flashing ? priority_color(m_look.priority) : priority_shade(m_look.priority);
    case Mode::OFFLINE:
        return offline_surface(theme);
    case Mode::PAUSED:
    case Mode::QUIET:
        break;
    }
    return quiet_surface(theme);
}

void DeviceCard::paintEvent(QPaintEvent *event)
{
    const bool dark = m_sheet_theme == QLatin1String("dark");
    const bool strong = objectName() == QLatin1String("device_card_alarm");
    const QColor background = _surface(strong);
    QColor border(Qt::transparent);
    qreal border_width = 1.0;
    if (m_mode == Mode::PAUSED) {
        border = priority_color(m_look.priority);
        border_width = PAUSED_FRAME;
    } else if (m_mode == Mode::ALARM && m_look.frame) {
        // A handled alarm more urgent than the one that wants a nurse.
        border = priority_color(*m_look.frame);
        border_width = PAUSED_FRAME;
    } else if (m_mode != Mode::ALARM && underMouse()) {
        border = QColor(QString::fromLatin1(ACTIVE_COLOR));
    }
    QPainter painter(this);
    const QRectF outer = QRectF(rect()).adjusted(border_width / 2, border_width / 2, -border_width / 2,
                                                 -border_width / 2);
    // A label's repaint asks for a small rect well inside the rounded edge:
    // a plain fill there, not the whole antialiased outline clipped to it.
    const int edge = static_cast<int>(std::ceil(std::max(CORNER_RADIUS, border_width))) + 1;
    if (m_mode != Mode::OFFLINE && rect().adjusted(edge, edge, -edge, -edge).contains(event->rect())) {
        painter.fillRect(event->rect(), background);
    } else {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(border.alpha() == 0 ? QPen(Qt::NoPen) : QPen(border, border_width));
        painter.setBrush(background);
        painter.drawRoundedRect(outer, CORNER_RADIUS - border_width / 2, CORNER_RADIUS - border_width / 2);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_mode == Mode::OFFLINE) {
        // Out of service: hatched, so it is never read as a calm card.
        painter.save();
        painter.setClipRect(outer.adjusted(2, 2, -2, -2));
        painter.setPen(QPen(dark ? QColor("#3A3E42") : QColor("#D3D6D8"), 6));
        const int h = height();
        for (int x = -h; x < width(); x += 22)
            painter.drawLine(QPointF(x, h), QPointF(x + h, 0));
        painter.restore();
    }

    // The tiles: on an alarm surface a shade of it; the tile of a metric in
    // alarm stands out inverted.
    QColor tile_colour;
    QColor alarm_tile;
    switch (m_mode) {
    case Mode::ALARM:
        tile_colour = mix(background, _ink(), 0.16);
        alarm_tile = _ink();
        break;
    case Mode::OFFLINE:
        tile_colour = dark ? QColor("#2A2D30") : QColor("#E1E4E6");
        alarm_tile = tile_colour;
        break;
    case Mode::PAUSED:
    case Mode::QUIET:
        tile_colour = QColor(dark ? "#2D3134" : "#F4F8F8");
        alarm_tile = mix(tile_colour, priority_color(m_look.priority), dark ? 0.22 : 0.18);
        break;
    }
    painter.setPen(Qt::NoPen);
    for (const MetricTile *tile : {&m_posture, &m_status, &m_temp, &m_rr}) {
        if (!tile->frame || tile->frame->isHidden())
            continue;
        const QRect area(tile->frame->mapTo(this, QPoint(0, 0)), tile->frame->size());
        if (!area.intersects(event->rect()))
            continue;
        painter.setBrush(tile->alarm ? alarm_tile : tile_colour);
        painter.drawRoundedRect(QRectF(area), TILE_RADIUS, TILE_RADIUS);
    }
}

void DeviceCard::enterEvent(QEnterEvent *event)
{
    QFrame::enterEvent(event);
    // The hover look exists only in paintEvent(), through underMouse(), so the pointer's arrival
    // has to ask for a repaint.
    update();
}

void DeviceCard::leaveEvent(QEvent *event)
{
    QFrame::leaveEvent(event);
    // Without this the hover fill and border would stay until something else repainted the card.
    update();
}

void DeviceCard::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    event->accept();
    // An alarm that wants a nurse: a press anywhere handles it.
    if (const std::optional<AlarmType> attention = attention_alarm()) {
        emit alarm_action_requested(device_data.mac_address, category_of(*attention));
        return;
    }
    // A handled one still shown: its line takes it up again (a to-do).
    const QPoint at = event->position().toPoint();
    if (device_data.top_alarm() && m_notification_frame->geometry().contains(at)) {
        _on_notification_pressed();
        return;
    }
    emit card_clicked(device_data.mac_address);
}

std::optional<AlarmType> DeviceCard::attention_alarm() const
{
    for (AlarmType type : device_data.shown_alarms()) {
        if (!device_data.is_alarm_paused(type))
            return type;
    }
    return std::nullopt;
}

void DeviceCard::_on_notification_pressed()
{
    std::optional<AlarmType> type = attention_alarm();
    if (!type)
        type = device_data.top_alarm();
    if (!type)
        return;
    // The window handles it (the action pane, then the pause); the card only asks.
    emit alarm_action_requested(device_data.mac_address, category_of(*type));
}

void DeviceCard::update_breathing_pause_display()
{
    if (!device_data.has_received_data(QStringLiteral("breathing_wave")) || device_data.breathing_wave > 0.1 ||
        !device_data.is_breathing_pause_timing())
        return;
    // The counter only: the rule itself runs on the ward's timer.
    _update_breathing_status_tile(current_theme());
}

// Shows the frame blink_state asks for and then flips it: false gives the alarm frame and leaves
// true, true gives the normal frame and leaves false. Renaming needs no repolish, since the sheet
// treats both names alike.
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
    // The pause countdown ticks on the line. A card with no alarm shown has
    // none to count: it does not format its alarm line each second for nothing.
    if (m_shown_silence || (!device_data.shown_alarms().empty() && !silence_text().isEmpty()))
        update_alarm_display();
}

void DeviceCard::_on_reading()
{
    // Two clocks for one moment: the steady one measures the reading's age in is_stale(), the wall
    // one gives its time of day.
    m_last_reading_steady = clock_source::steady();
    m_last_reading_wall = clock_source::now();
}

bool DeviceCard::is_stale() const
{
    // Before the first reading there is no stamp, so the card is not stale. An age of exactly
    // STALE_AFTER_S still counts as fresh.
    return m_last_reading_steady && clock_source::steady() - *m_last_reading_steady > STALE_AFTER_S;
}
