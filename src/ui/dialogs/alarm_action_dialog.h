#pragma once

#include "utils/json.h"

#include <QDialog>
#include <QHash>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

// One alarm of one device, large enough to read and touch from across the
// room: "忽略" or "加入待办". The choice reaches the caller only through the two
// actions; the dialog ends accepted after either, rejected when closed.
class AlarmActionDialog final : public QDialog
{
    Q_OBJECT

public:
    using Action = std::function<void()>;

    // device_info keys: room, baby_name, mac, alarm_value; the information
    // card is shown only when the object is not empty. theme: the caller's
    // "light" or "dark"; any other name is taken as "light".
    AlarmActionDialog(const QString &title, const QString &detail_text, Action ignore_action = {},
                      Action todo_action = {}, QWidget *parent = nullptr, const QString &header_text = QString(),
                      const Json &device_info = Json::object(), const QString &theme = QStringLiteral("light"));
    ~AlarmActionDialog() override;
    Q_DISABLE_COPY_MOVE(AlarmActionDialog)

    // Colour columns "light" and "dark".
    static const QHash<QString, QHash<QString, QString>> MODERN_COLORS;
    static constexpr const char *DEFAULT_TITLE = "设备/脱落警告";

    // Minimum size for a screen of the given size; 850 x 700 without one.
    static QSize minimum_size_for_screen(std::optional<QSize> screen_size);

    // Sizes the dialog for a screen: large enough for its content where the
    // screen allows, never beyond the available area, so the buttons stay on
    // the screen and the content scrolls instead. The constructor applies it
    // for the parent's screen (the primary one without a parent).
    void fit_to_screen(std::optional<QSize> screen_size, const QRect &available);

    // Name of the icon drawn in the warning badge.
    static constexpr const char *WARNING_ICON = "alarm1.svg";

    QString theme() const { return m_theme; }

private:
    QWidget *_build_title_bar(const QString &title);
    QWidget *_build_content(const QString &header_text, const QString &detail_text, const Json &device_info);
    QWidget *_build_device_info_card(const Json &device_info);
    QWidget *_build_buttons();
    void _draw_warning_badge(QLabel *badge) const;
    void _apply_style();
    void _run_and_accept(const Action &action, const char *which);
    QString c(const char *key) const;

    QWidget *m_title_bar = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    QWidget *m_buttons = nullptr;
    QString m_caption;
    Action m_ignore_action;
    Action m_todo_action;
    QString m_theme;
};
