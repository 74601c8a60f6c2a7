/*
 * Shows the first of the escalated alarms as one clickable line over a band widget, and hides
 * while there are none. AlarmEscalation::changed drives _refresh, which copies the entries; the
 * painted text, the accessible name and the click handler all work from that copy. No layout
 * places the strip: its geometry is copied from the band, at each refresh with entries and
 * whenever the band is resized.
 */
#include "ui/main_window/escalation_strip.h"

#include "models/device_enums.h"
#include "utils/display_text.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>

namespace {

const QColor FILL(0xC6, 0x28, 0x28);
const QColor INK(0xFF, 0xFF, 0xFF);

// The three values go in with a single arg() call, so a "%1" inside a room or name stays as it is.
QString describe(const AlarmEscalation::Escalated &e)
{
    const QString baby = e.baby.trimmed().isEmpty() ? QStringLiteral("未登记姓名") : e.baby.trimmed();
    return QStringLiteral("房间 %1  %2  %3").arg(e.room.trimmed(), baby, alarm_message_of(e.type));
}

// Who says nobody answered: this station, or the one that announced it.
QString call_of(const AlarmEscalation::Escalated &e)
{
    if (e.reported_by.isEmpty())
        return QStringLiteral("无人处理，请立即查看");
    // A station name is text from the broker: painted as plain text, and
    // cleaned of anything that could break or turn the line.
    const QString station = display_text::cleaned(e.reported_by).trimmed();
    // With station A and 3 reporters this reads "无人处理（A 等 3 个工作站通报）".
    if (e.reporters > 1)
        return QStringLiteral("无人处理（%1 等 %2 个工作站通报）").arg(station).arg(e.reporters);
    return QStringLiteral("无人处理（%1 通报）").arg(station);
}

} // namespace

EscalationStrip::EscalationStrip(AlarmEscalation &escalation, QWidget *band)
    : QAbstractButton(band)
    , m_escalation(&escalation)
{
    setObjectName(QStringLiteral("escalation_strip"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    hide();
    band->installEventFilter(this);
    setGeometry(band->rect());
    connect(&escalation, &AlarmEscalation::changed, this, &EscalationStrip::_refresh);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!m_entries.isEmpty())
            emit alarm_action_requested(m_entries.first().key, category_of(m_entries.first().type));
    });
    // Picks up alarms that escalated before this strip existed; the signal tells only of later
    // changes.
    _refresh();
}

QString EscalationStrip::text_line() const
{
    if (m_entries.isEmpty())
        return {};
    QString line = QStringLiteral("⚠ ") + describe(m_entries.first()) + QStringLiteral("  ") + call_of(m_entries.first());
    // Three entries give the first one in full and "另有 2 个".
    if (m_entries.size() > 1)
        line += QStringLiteral("   另有 %1 个").arg(m_entries.size() - 1);
    return line;
}

void EscalationStrip::_refresh()
{
    // The pointer turns null when the escalation object is destroyed; the list is then empty and
    // the strip hides.
    m_entries = m_escalation ? m_escalation->strip_entries() : QList<AlarmEscalation::Escalated>();
    setAccessibleName(text_line());
    if (m_entries.isEmpty()) {
        hide();
        return;
    }
    if (QWidget *band = parentWidget())
        setGeometry(band->rect());
    raise();
    show();
    update();
}

bool EscalationStrip::eventFilter(QObject *watched, QEvent *event)
{
    // The band already has its new size when this event arrives, so its rect can be copied at
    // once.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QAbstractButton::eventFilter(watched, event);
}

QFont EscalationStrip::strip_font()
{
    // Its own font: the window's style sheet must not shrink it.
    QFont font;
    font.setPixelSize(26);
    font.setBold(true);
    return font;
}

void EscalationStrip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), FILL);
    p.setPen(INK);
    const QFont font = strip_font();
    p.setFont(font);
    const QRect area = rect().adjusted(16, 0, -16, 0);
    // Measured with the font the painter uses; a 1000 px strip leaves 968 px for text.
    const QString line = QFontMetrics(font).elidedText(text_line(), Qt::ElideRight, area.width());
    p.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, line);
}
