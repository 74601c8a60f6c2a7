#pragma once

#include "models/alarm_priority.h"

#include <QObject>
#include <QTimer>

#include <array>

// The one clock of all cards: alarming cards of one priority flash in phase
// with each other, at that priority's rate (high 2 Hz, medium 0.625 Hz, low
// steady), and the once-a-second work (the pause counter, pause countdowns,
// stale readings) runs from one timer instead of one timer per card.
class CardTicker final : public QObject
{
    Q_OBJECT

public:
    static constexpr int SECOND_MS = 1000;

    // The process's ticker, owned by the application object.
    static CardTicker &shared();

    explicit CardTicker(QObject *parent = nullptr);
    ~CardTicker() override = default;
    Q_DISABLE_COPY_MOVE(CardTicker)

    // True in the strong phase of the priority's alarm look (always for a
    // steady priority).
    bool blink_phase(AlarmPriority priority) const;
    // The once-a-second timer, and the flash timers (stopped by tests and
    // screenshots that step by hand).
    QTimer &timer() { return m_second; }
    void stop_all();
    // All of them running again, as at construction.
    void start_all();
    // One step of every flash phase and of the second, as the timers do it.
    void step();

signals:
    void blink(AlarmPriority priority, bool strong);
    void second();

private:
    void _flip(AlarmPriority priority);

    QTimer m_second;
    std::array<QTimer, ALARM_PRIORITY_COUNT> m_flash;
    std::array<bool, ALARM_PRIORITY_COUNT> m_phase{true, true, true};
};
