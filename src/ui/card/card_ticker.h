#pragma once

#include <QObject>
#include <QTimer>

// The one clock of all cards: alarming cards blink in phase with each other,
// and the once-a-second work (the pause counter, silence countdowns, stale
// readings) runs from the same timer instead of one timer per card.
class CardTicker final : public QObject
{
    Q_OBJECT

public:
    static constexpr int BLINK_MS = 500;

    // The process's ticker, owned by the application object.
    static CardTicker &shared();

    explicit CardTicker(QObject *parent = nullptr);
    ~CardTicker() override = default;
    Q_DISABLE_COPY_MOVE(CardTicker)

    // True in the strong phase of the alarm look.
    bool blink_phase() const { return m_phase; }
    QTimer &timer() { return m_timer; }
    // One step by hand, as the timer does it (tests, screenshots).
    void step();

signals:
    void blink(bool strong);
    void second();

private:
    QTimer m_timer;
    bool m_phase = false;
    bool m_half = false;
};
