/*
 * Each timer step flips the blink phase; every second step also emits second().
 */
#include "ui/card/card_ticker.h"

#include <QCoreApplication>
#include <QPointer>

CardTicker &CardTicker::shared()
{
    // Turns null when the application object deletes the ticker, so the next call creates another.
    static QPointer<CardTicker> instance;
    if (!instance)
        instance = new CardTicker(QCoreApplication::instance());
    return *instance;
}

CardTicker::CardTicker(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(BLINK_MS);
    connect(&m_timer, &QTimer::timeout, this, &CardTicker::step);
    m_timer.start();
}

void CardTicker::step()
{
    m_phase = !m_phase;
    emit blink(m_phase);
    m_half = !m_half;
    if (!m_half)
        emit second();
}
