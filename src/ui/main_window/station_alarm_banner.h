#pragma once

#include <QFrame>

class ElidingLabel;
class QPushButton;
class StationAlarms;

// The station's technical alarms, each with its start time, on one line in
// the theme's warning colour (cut with "…" where room is short; every alarm
// on its own line in the tooltip). "确认" acknowledges them (the sound ends,
// the lines stay until their cause ends). Hidden while there is nothing to
// show. Its height is fixed, and the main window keeps a slot of that height
// for it, so it coming and going moves nothing.
class StationAlarmBanner final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int HEIGHT = 44;

    // alarms: outlives the banner.
    explicit StationAlarmBanner(StationAlarms &alarms, QWidget *parent = nullptr);
    ~StationAlarmBanner() override;
    Q_DISABLE_COPY_MOVE(StationAlarmBanner)

    // warning: the theme's warning colour.
    void restyle(const QString &warning);
    // Every alarm's line, one per line.
    QString text() const;

private:
    void _refresh();

    StationAlarms &m_alarms;
    ElidingLabel *m_text = nullptr;
    QString m_lines;
    QPushButton *m_ack = nullptr;
};
