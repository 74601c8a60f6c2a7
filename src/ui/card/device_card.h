#pragma once

#include "models/alarm_priority.h"
#include "models/device_enums.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QFrame>
#include <QMargins>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

class DeviceData;
class CardButton;
class ElidingLabel;
class QEnterEvent;
class QEvent;
class QHBoxLayout;
class QLabel;
class QMouseEvent;
class QPushButton;
class QResizeEvent;
class QTimer;
class QVBoxLayout;
class QWidget;
class Settings;

// Sizes of every part of a card, in pixels. The floor sizes (DeviceCardFloor)
// read from 2 m; a larger card scales every part up alike, so what fits at
// the floor fits at every larger size.
struct DeviceCardSizes
{
    int height = 140; // the card height these sizes were made for
    double scale = 1.0;
    QMargins margins;
    int row_spacing = 0;
    int tile_spacing = 0; // between a tile's icon and its value
    int metric_spacing = 0; // between the tiles
    QMargins tile_padding;
    int header_height = 0;
    int notification_height = 0; // two lines of the alarm reason
    int metric_height = 0;       // one tile
    int footer_height = 0;
    int room_px = 0;
    int name_px = 0;
    int alarm_px = 0;
    int value_px = 0;
    int footer_px = 0;
    int top_icon = 0;    // link icons in the footer
    int metric_icon = 0; // square
    int detail_height = 0;
    int button_padding = 0;

    static DeviceCardSizes for_height(int card_height);
    static DeviceCardSizes for_size(QSize card_size);

private:
    static DeviceCardSizes _measure(QSize card_size);
};

// The smallest card that still reads from 2 m: numerals, values and the
// alarm reason at 24 px, the room number at 28 px, every value and every
// alarm reason whole (the reason on up to two lines), at least the first
// characters of the name. Measured with the card's fonts, not chosen by eye;
// the grid never makes a card smaller.
struct DeviceCardFloor
{
    static constexpr int ROOM_PX = 28;
    static constexpr int TEXT_PX = 24; // values, alarm reason, name
    static constexpr int FOOTER_PX = 12;
    static constexpr int NAME_MIN_CHARS = 3; // Chinese characters always shown before "…"
    static constexpr int DETAIL_MIN = 32;    // the detail button, touch size

    // Widest real texts of each part.
    static const QStringList &room_texts();
    static const QStringList &value_texts();
    static const QStringList &numeral_texts();
    static const QStringList &alarm_texts();

    // The fonts the card draws with at a pixel size.
    static QFont room_font(int px);
    static QFont name_font(int px);
    static QFont alarm_font(int px);
    static QFont value_font(int px);   // words: posture, breathing status
    static QFont numeral_font(int px); // temperature, breathing rate
    static QFont footer_font(int px);

    // Width each part needs at these sizes.
    static int header_width(const DeviceCardSizes &s);
    static int metric_row_width(const DeviceCardSizes &s);
    static int alarm_row_width(const DeviceCardSizes &s);
    static int bottom_row_width(const DeviceCardSizes &s);
    // Lines the alarm reason takes in a row of that width.
    static int alarm_lines(const QString &text, const QFont &font, int width);

    // The floor size, measured once per process.
    static QSize size();
    // The floor's sizes (scale 1) for a card of that height.
    static DeviceCardSizes base_sizes();
};

// The grid tile of one device. Everything shown is read from the device's
// record; presses become signals for the main window. The whole surface takes
// the priority colour of the baby's most urgent alarm that still wants a
// nurse, flashing at that priority's rate from the shared CardTicker (so all
// alarming cards of one priority flash in phase); a press anywhere on such a
// card asks for that alarm to be handled. A handled alarm whose condition
// holds shows as a thick frame of its colour on a calm surface with the pause
// counting down. The detail button always opens the detail window.
class DeviceCard final : public QFrame
{
    Q_OBJECT

public:
    // settings: where the theme name is read at every refresh; null counts
    // as the light theme. The record outlives the card.
    explicit DeviceCard(DeviceData &device_data, QWidget *parent = nullptr, const Settings *settings = nullptr);
    ~DeviceCard() override;
    Q_DISABLE_COPY_MOVE(DeviceCard)

    // What the card shows, most urgent state first.
    enum class Mode { ALARM, PAUSED, OFFLINE, QUIET };

    // Fixed colours.
    static constexpr const char *ACTIVE_COLOR = "#10C8BF";
    static constexpr const char *INACTIVE_COLOR = "#AEAEAE";
    static constexpr const char *ALARM_COLOR = "#FF3B3E";  // high priority
    static constexpr const char *MEDIUM_COLOR = "#F2A900"; // medium priority: yellow
    static constexpr const char *LOW_COLOR = "#00A9C7";    // low priority: cyan
    static QColor priority_color(AlarmPriority priority);
    // The second look of a flashing surface: clearly another shade of the
    // same colour, never the calm surface.
    static QColor priority_shade(AlarmPriority priority);
    // Text on a surface of that priority's colour (white on red, near-black
    // on yellow and cyan).
    static QColor priority_ink(AlarmPriority priority);
    // The priority's colour as text on a calm surface of the theme: as dark
    // as needed to read on white, the full colour on the dark theme.
    static QColor calm_ink(AlarmPriority priority, const QString &theme);
    // The calm surface of a theme, and the grey of an offline card.
    static QColor quiet_surface(const QString &theme);
    static QColor offline_surface(const QString &theme);
    static constexpr const char *NEUTRAL_VALUE_LIGHT = "#7D9896";
    static constexpr const char *BABY_NAME_ONLINE = "#54D5CE";
    // Lighter than the dark page behind the grid, so cards stand apart.
    static constexpr const char *DARK_CARD_BACKGROUND = "#23272A";
    static constexpr qreal CORNER_RADIUS = 10.0;
    static constexpr qreal TILE_RADIUS = 8.0;
    static constexpr qreal PAUSED_FRAME = 5.0; // the handled alarm's frame width

    DeviceData &device_data;
    // Readings older than this are shown greyed with their time.
    static constexpr double STALE_AFTER_S = 30.0;

    bool is_alarm_active = false; // an alarm is shown (wanting a nurse or handled)
    // Open to-dos, from the store; the main window sets it.
    void set_pending_count(int count) { m_pending_count = count; }
    int pending_count() const { return m_pending_count; }
    bool blink_state = false;
    // Following the shared flash of its alarm's priority.
    bool is_blinking() const { return is_alarm_active && m_flashing; }
    std::optional<AlarmPriority> alarm_priority() const { return m_alarm_priority; }
    Mode mode() const { return m_mode; }
    // The alarm a press anywhere on the card handles: the most urgent shown
    // alarm whose sound is not paused (holding or ended unacknowledged).
    std::optional<AlarmType> attention_alarm() const;
    // The last reading is older than STALE_AFTER_S.
    bool is_stale() const;
    // "呼吸暂停 已静音 1:45" while a category is silenced (the one a nurse
    // handled first), else empty.
    QString silence_text() const;
    // A nurse handled this category's alarm and its condition still holds:
    // the values stay in the alarm colour, and once the silence is over the
    // alarm look is back before the record raises again.
    bool is_handled_ongoing(int category_index) const;

    static QString _truncate_baby_name(const QString &name);
    // Whether the record shows an alarm nobody has handled yet (what the
    // hidden-alarm notice points out).
    static bool alarm_shown(const DeviceData &record);
    // What a left press on the alarm line does, for a card the nurse cannot press.
    void press_alarm_line() { _on_notification_pressed(); }
    // "light" or "dark": the settings value, anything else counts as light.
    QString current_theme() const;
    // Card role (SUCCESS, WARNING, ERROR, TEXT_NORMAL, TEXT_SECONDARY) in a theme.
    static QString theme_color(const QString &role, const QString &theme);
    const DeviceCardSizes &sizes() const { return m_sizes; }
    // The owner refreshes the card on every data and status change of its
    // record (in the same signal, before the card's own slot): the card then
    // does not refresh a second time.
    void set_owner_refreshes(bool on) { m_owner_refreshes = on; }
    bool owner_refreshes() const { return m_owner_refreshes; }

    // A card the grid has fixed at its size asks nothing of its parts: the
    // grid's layout pass over a long ward does not measure every label.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Its height is the grid's to give (the alarm line wraps within it).
    bool hasHeightForWidth() const override { return false; }

    static void load_oswald_font();
    static QFont get_oswald_font(int point_size);
    static QString get_oswald_font_family();

public slots:
    void update_display();
    void update_alarm_display();
    void apply_scaled_typography(int card_height);
    void reload_theme_icons();
    void update_theme_colors();
    void on_alarm_triggered(const QString &mac_address, const QString &alarm_type, const QString &message);
    void update_breathing_pause_display();
    void toggle_alarm_blink();
    // The shared ticker's steps.
    void on_blink(AlarmPriority priority, bool strong);
    void on_second();

signals:
    void card_clicked(const QString &mac_address);
    void alarm_action_requested(const QString &mac_address, AlarmCategory category);
    void todo_clicked(const QString &mac_address);

protected:
    // A press anywhere: the labels and tiles leave presses to the card.
    void mousePressEvent(QMouseEvent *event) override;
    // The card and its tiles paint their own surfaces: a blink, a hover or a
    // theme switch is a repaint, not a style-sheet repolish of the card.
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    struct MetricTile
    {
        QFrame *frame = nullptr;
        QHBoxLayout *layout = nullptr;
        QLabel *icon = nullptr;
        QLabel *value = nullptr;
        const char *icon_file = "";
        bool alarm = false; // its metric's alarm is shown: the tile stands out
    };

    // What the alarm refresh decided.
    struct Look
    {
        Mode mode = Mode::QUIET;
        std::optional<AlarmType> type; // the alarm named on the line
        AlarmPriority priority = AlarmPriority::LOW;
        std::optional<AlarmPriority> frame; // a handled alarm more urgent than the one shown
        bool flashing = false;
        QString text;
        QString theme;
        bool operator==(const Look &) const = default;
    };

    void _build_ui();
    QWidget *_build_header();
    QWidget *_build_notification_row();
    QWidget *_build_metric_row();
    QWidget *_build_bottom_row();
    QWidget *_build_link_group(QWidget *parent);
    MetricTile _make_tile(const char *icon_file, const QString &value_name, QWidget *value_widget, QLabel *value);
    void _apply_sizes(const DeviceCardSizes &sizes);
    void _apply_theme_icons();
    void _apply_card_sheet(const QString &theme);
    void _set_icon(QLabel *label, const QString &file_name, const QString &color = QString());
    QString _icon_path(const QString &file_name) const;
    Look _compute_look(const QString &theme) const;

    // Colours of the current look.
    QColor _ink() const;       // room, values, the alarm line
    QColor _secondary() const; // divider, footer
    QColor _surface(bool strong) const;

    // Tiles and header parts of the full refresh.
    void _update_header_styles(const QString &theme);
    void _update_link_status(const QString &theme);
    void _update_sleep_icon();
    void _update_posture_tile(const QString &theme);
    void _update_temperature_tile(const QString &theme);
    void _update_breathing_status_tile(const QString &theme);
    void _update_breathing_rate_tile(const QString &theme);
    void _update_connection_group();
    bool _low_temperature_gate(MetricTile &tile, const QString &theme);
    void _show_placeholder(MetricTile &tile, const QString &theme);
    void _color_tile(MetricTile &tile, const QString &theme, std::optional<AlarmPriority> alarm, bool numeral);
    void _style_value(QLabel *label, const QColor &color, bool numeral);
    void _update_todo_button();
    void _update_detail_button();
    void _apply_alarm_line();
    void _repaint_changed_surfaces();

    void _on_notification_pressed();
    void _on_reading();
    void _update_stale_footer(const QString &theme);
    void _set_alarming(AlarmPriority priority, bool flashing);
    void _clear_alarming();

    // What each icon label shows, so an unchanged icon costs a comparison.
    struct IconState
    {
        QString file;
        QString color;
        QString theme;
        QSize target;
        qreal ratio = 0;
    };
    QHash<const QLabel *, IconState> m_icons;

    const Settings *m_settings;
    DeviceCardSizes m_sizes;
    QString m_sheet_theme; // the theme the card paints
    Look m_look;
    std::optional<Look> m_painted; // the look the card's surface was last painted for
    std::array<bool, 4> m_painted_tiles{};
    Mode m_mode = Mode::QUIET;
    // The fonts of the current sizes (shared by every card of that size).
    QFont m_value_font;
    QFont m_numeral_font;
    QFont m_alarm_font;
    QFont m_alarm_quiet_font;
    QFont m_footer_font;

    QVBoxLayout *m_layout = nullptr;
    QLabel *m_room_label = nullptr;
    QLabel *m_divider = nullptr;
    ElidingLabel *m_baby_name_label = nullptr;
    CardButton *m_detail_button = nullptr;
    QWidget *m_link_group = nullptr;
    QLabel *m_bluetooth_icon = nullptr;
    QLabel *m_signal_label = nullptr;
    QLabel *m_battery_icon = nullptr;
    QLabel *m_battery_label = nullptr;
    QFrame *m_notification_frame = nullptr;
    QLabel *m_notification_label = nullptr;
    CardButton *m_todo_button = nullptr;
    MetricTile m_posture;
    MetricTile m_status;
    MetricTile m_temp;
    MetricTile m_rr;
    QLabel *m_sleep_icon = nullptr;
    ElidingLabel *m_device_id_label = nullptr;
    QLabel *m_stale_label = nullptr;
    std::optional<double> m_last_reading_steady;
    std::optional<double> m_last_reading_wall;
    bool m_owner_refreshes = false;
    int m_shown_pending = -1; // the to-do button's "pending" property as last set
    qreal m_refresh_ratio = 0; // the card's pixel ratio while a refresh runs, else 0
    bool m_shown_stale = false;
    bool m_shown_silence = false;
    std::optional<AlarmPriority> m_alarm_priority; // of the alarm shown
    bool m_flashing = false;
    int m_pending_count = 0;
    QWidget *m_connection_group = nullptr;
    QLabel *m_offline_icon = nullptr;
    QLabel *m_connection_label = nullptr;

    static int _oswald_font_id; // -2 until first use, -1 when loading failed
    static QString _oswald_family;
};
