/*
 * Fits one line of text into its label: set_full_text stores the text, and refit, run again on
 * resize, show and font change, draws as much as the contents width holds. Setters are skipped
 * when nothing changed.
 */
#include "ui/card/eliding_label.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

ElidingLabel::ElidingLabel(QWidget *parent)
    : CardLabel(parent)
{
}

void ElidingLabel::set_full_text(const QString &text, const QString &tooltip)
{
    if (text == m_full && tooltip == m_tooltip)
        return;
    m_full = text;
    m_tooltip = tooltip;
    refit();
}

void ElidingLabel::refit()
{
    QString shown = m_full;
    if (isVisible()) {
        const int room = contentsRect().width();
        shown = text_metrics().elidedText(m_full, Qt::ElideRight, std::max(0, room));
    }
    const bool cut = shown != m_full;
    // A tooltip given by the caller wins; without one, the full text appears only while the label
    // is cut.
    const QString tip = cut ? (m_tooltip.isEmpty() ? m_full : m_tooltip) : m_tooltip;
    if (toolTip() != tip)
        setToolTip(tip);
    if (text() != shown)
        setText(shown);
}

void ElidingLabel::resizeEvent(QResizeEvent *event)
{
    CardLabel::resizeEvent(event);
    refit();
}

void ElidingLabel::showEvent(QShowEvent *event)
{
    CardLabel::showEvent(event);
    refit();
}

void ElidingLabel::changeEvent(QEvent *event)
{
    CardLabel::changeEvent(event);
    // A style sheet carries the point size: the font arrives after the text.
    if (event->type() == QEvent::FontChange)
        refit();
}
