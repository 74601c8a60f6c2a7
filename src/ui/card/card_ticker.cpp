/*
 * Drives the cards' flashing and their once-a-second work from shared timers, sent out as signals.
 * Each priority has its own phase, indexed by its enum value, and both the timers and step()
 * change it through _flip().
 */
#include "ui/card/card_ticker.h"

#include <QCoreApplication>
#include <QPointer>

CardTicker &CardTicker::shared()
{
    static QPointer<CardTicker> instance;
    // The QPointer turns null when the application object deletes the ticker, so a later call
    // makes a new one.
    if (!instance)
        instance = new CardTicker(QCoreApplication::instance());
    return *instance;
}

CardTicker::CardTicker(QObject *parent)
    : QObject(parent)
{
    m_second.setInterval(SECOND_MS);
    connect(&m_second, &QTimer::timeout, this, &CardTicker::second);
    m_second.start();
    for (const AlarmPriorityInfo &info : ALARM_PRIORITIES) {
        if (info.flash_half_period_ms <= 0)
            continue; // steady
        QTimer &timer = m_flash[static_cast<std::size_t>(info.member)];
        // Precise: a coarse timer may stretch a half period by 5 %, and the
        // rate is what tells a high alarm from a medium one.
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(info.flash_half_period_ms);
        const AlarmPriority priority = info.member;
        connect(&timer, &QTimer::timeout, this, [this, priority] { _flip(priority); });
        timer.start();
    }
}

bool CardTicker::blink_phase(AlarmPriority priority) const
{
    return m_phase[static_cast<std::size_t>(priority)];
}

void CardTicker::_flip(AlarmPriority priority)
{
    bool &phase = m_phase[static_cast<std::size_t>(priority)];
    // Flipped before the signal, so a slot that asks blink_phase() gets the value it was just
    // sent.
    phase = !phase;
    emit blink(priority, phase);
}

void CardTicker::stop_all()
{
    m_second.stop();
    for (QTimer &timer : m_flash)
        timer.stop();
}

void CardTicker::start_all()
{
    // The phases are not reset: flashing goes on from where it stopped.
    m_second.start();
    for (const AlarmPriorityInfo &info : ALARM_PRIORITIES) {
        if (info.flash_half_period_ms > 0)
            m_flash[static_cast<std::size_t>(info.member)].start();
    }
}

void CardTicker::step()
{
    for (const AlarmPriorityInfo &info : ALARM_PRIORITIES) {
        if (info.flash_half_period_ms > 0)
            _flip(info.member);
    }
    emit second();
}
