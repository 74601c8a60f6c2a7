#pragma once

#include <QFrame>

class QLabel;
class QPushButton;
class StationAlarms;

// The strip across the top of the main window that shows the station's
// technical alarms, one line each with its start time, in the theme's
// warning colour. "确认" acknowledges them (the sound ends, the lines stay
// until their cause ends). Hidden while there is nothing to show.
class StationAlarmBanner final : public QFrame
{
    Q_OBJECT

public:
    // alarms: outlives the banner.
    explicit StationAlarmBanner(StationAlarms &alarms, QWidget *parent = nullptr);
    ~StationAlarmBanner() override;
    Q_DISABLE_COPY_MOVE(StationAlarmBanner)

    // warning: the theme's warning colour.
    void restyle(const QString &warning);
    QString text() const;

private:
    void _refresh();

    StationAlarms &m_alarms;
    QLabel *m_text = nullptr;
    QPushButton *m_ack = nullptr;
};
