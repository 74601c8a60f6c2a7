#pragma once

#include "utils/json.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QSlider;
class ToggleSwitch;

// The alarm-settings tab: a switch per alarm and a slider per threshold,
// filled from the record's settings with values outside a slider's range
// pulled to its nearer end. It only shows and collects: saving is the
// window's (save_clicked).
class DetailAlarmTab final : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char *SAVE_TEXT = "💾 保存报警设置";
    static constexpr const char *BUSY_TEXT = "⏳ 保存中…";

    DetailAlarmTab(const Json &alarm_settings, const QHash<QString, QString> &colors, QWidget *parent = nullptr);
    ~DetailAlarmTab() override;
    Q_DISABLE_COPY_MOVE(DetailAlarmTab)

    // The seventeen keys as the controls show them; the two unavailable alarms false.
    Json alarm_settings() const;
    QPushButton *save_button() const { return m_save_button; }
    void set_busy(bool busy);

    ToggleSwitch *toggle(const QString &key) const { return m_switches.value(key); }
    QSlider *slider(const QString &key) const { return m_sliders.value(key); }

signals:
    void save_clicked();

private:
    QWidget *_switch_row(const QString &key, const QString &text, bool checked, QWidget *parent);
    QWidget *_slider_block(const QString &key, int minimum, int maximum, int value, const QString &low,
                           const QString &high, std::function<QString(int)> format, QWidget *parent);

    QHash<QString, QString> m_colors;
    QHash<QString, ToggleSwitch *> m_switches;
    QHash<QString, QSlider *> m_sliders;
    QPushButton *m_save_button = nullptr;
};
