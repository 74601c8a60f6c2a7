#pragma once

#include "core/settings_keys.h"

#include <QFrame>
#include <QHash>
#include <QImage>
#include <QString>

class ElidingLabel;
class QLabel;
class QPushButton;
class Settings;

// The main window's top bar: branch name, server badge, device counts and the
// eight icon buttons (add, alarm block, sound, theme, full screen, shift
// report, settings, logout). It shows what it is told and reports presses as signals; the theme
// is read from the settings at every restyle, so icons looked up while the
// theme changes already see the new one.
class HeaderBar final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int HEIGHT = 56;            // the row of badges and buttons
    static constexpr int NOTICE_ROW_HEIGHT = 34; // the notices' row, kept while empty

    // settings: outlives the bar; only the theme is read.
    explicit HeaderBar(const Settings &settings, QWidget *parent = nullptr);
    ~HeaderBar() override;
    Q_DISABLE_COPY_MOVE(HeaderBar)

    void set_branch_name(const QString &text);
    void set_counts(qsizetype total, int online);
    void set_server_connected(bool connected);
    void set_alarm_blocked(bool blocked);
    void set_sound_enabled(bool enabled);
    void set_fullscreen(bool fullscreen);
    // A persistent notice "警报声音不可用" while alarms cannot sound; the reason
    // is its tooltip.
    void set_sound_available(bool ok, const QString &reason = {});
    // "未显示: {n}": devices scrolled out of view.
    void set_not_shown_count(int count);
    // The notice naming the first alarming device the nurse cannot see, with
    // "+{more}" for the others; a press emits unseen_alarm_clicked.
    void set_unseen_alarm(const QString &room, const QString &baby, const QString &alarm, int more);
    void clear_unseen_alarm();
    // Seconds until the block and the mute end (-1: not in force), shown beside them.
    void set_pause_left(int block_left_s, int mute_left_s);
    // The shown alarms of the ward by priority: "高 {n}", "中 {n}", "低 {n}",
    // each hidden at 0.
    void set_alarm_counts(int high, int medium, int low);
    // A one-line tip in the notices' row (cut with "…" where room is short);
    // an empty text hides it.
    void set_tip(const QString &text);

    // Icons and style sheets for the stored theme; unchanged ones are kept.
    void restyle();
    // "dark" or "light", from the settings.
    Theme header_theme() const;
    // The SVG with currentColor replaced; a null image when it cannot be read.
    static QImage _load_svg_with_color(const QString &svg_path, const QString &color);

signals:
    void add_device_clicked();
    void alarm_toggle_clicked();
    void sound_toggle_clicked();
    void theme_toggle_clicked();
    void fullscreen_clicked();
    void report_clicked();
    void settings_clicked();
    void logout_clicked();
    void unseen_alarm_clicked();

private:
    QPushButton *_make_icon_button(const char *object_name, const QString &tooltip);
    void _set_button_icon(QPushButton *button, const QString &icon_name);
    void _set_sheet(QWidget *widget, const QString &sheet);
    void update_icons_for_theme();
    void apply_header_styles_for_theme();
    void update_server_status_icon(const QString &color);
    void update_alarm_icon();
    void update_sound_icon();
    void update_fullscreen_icon();
    // The banner "警报已屏蔽" / "警报声音已关闭" and the notice strip's height.
    void _update_notice_row();

    const Settings &m_settings;
    bool m_server_connected = false;
    bool m_alarm_blocked = false;
    bool m_sound_enabled = true;
    bool m_fullscreen = false;
    int m_not_shown_count = 0;
    int m_block_left_s = -1;
    int m_mute_left_s = -1;

    ElidingLabel *m_branch_label = nullptr;
    QLabel *m_sound_notice = nullptr;
    QLabel *m_alarm_count_high = nullptr;
    QLabel *m_alarm_count_medium = nullptr;
    QLabel *m_alarm_count_low = nullptr;
    ElidingLabel *m_tip_label = nullptr;
    QFrame *m_status_badge = nullptr;
    QLabel *m_status_icon = nullptr;
    QLabel *m_status_label = nullptr;
    QLabel *m_total_badge = nullptr;
    QLabel *m_online_badge = nullptr;
    QLabel *m_not_shown_badge = nullptr;
    QWidget *m_notice_row = nullptr;
    QLabel *m_alarm_state_banner = nullptr;
    QPushButton *m_unseen_alarm_notice = nullptr;
    QPushButton *m_add_button = nullptr;
    QPushButton *m_alarm_button = nullptr;
    QPushButton *m_sound_button = nullptr;
    QPushButton *m_theme_button = nullptr;
    QPushButton *m_fullscreen_button = nullptr;
    QPushButton *m_report_button = nullptr;
    QPushButton *m_settings_button = nullptr;
    QPushButton *m_logout_button = nullptr;
    QHash<QWidget *, QString> m_sheets; // last style sheet set by a restyle
};
