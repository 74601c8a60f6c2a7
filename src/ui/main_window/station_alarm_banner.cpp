/*
 * Shows the station's alarms as one line with a button to acknowledge them. The StationAlarms
 * object holds the state: its alarms_changed signal runs _refresh, which rebuilds the text and
 * decides whether the button and the banner are visible. A press only calls acknowledge, and the
 * banner changes when the signal comes back. restyle touches colours alone.
 */
#include "ui/main_window/station_alarm_banner.h"

#include "core/station_alarms.h"
#include "ui/card/eliding_label.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStringList>

namespace {

// Dark text on the amber warning colour reads in both themes.
constexpr const char *TEXT_ON_WARNING = "#1F2937";

} // namespace

StationAlarmBanner::StationAlarmBanner(StationAlarms &alarms, QWidget *parent)
    : QFrame(parent)
    , m_alarms(alarms)
{
    setObjectName(QStringLiteral("station_alarm_banner"));
    setFixedHeight(HEIGHT);
    // It takes the width it is given: the text gives way, not the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    // The margins leave 44 - 4 - 4 = 36 of height, enough for the button's minimum of 32.
    row->setContentsMargins(12, 4, 6, 4);
    row->setSpacing(10);
    m_text = new ElidingLabel(this);
    m_text->setObjectName(QStringLiteral("station_alarm_text"));
    // The text's own width is disregarded; the stretch of 1 gives it whatever the button leaves.
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_text->set_text_color(QColor(QLatin1String(TEXT_ON_WARNING)));
    row->addWidget(m_text, 1);
    m_ack = new QPushButton(QStringLiteral("确认"), this);
    m_ack->setObjectName(QStringLiteral("station_alarm_ack"));
    m_ack->setCursor(Qt::PointingHandCursor);
    m_ack->setMinimumSize(88, 32);
    row->addWidget(m_ack, 0, Qt::AlignVCenter);
    connect(m_ack, &QPushButton::clicked, this, [this] { m_alarms.acknowledge(); });
    connect(&m_alarms, &StationAlarms::alarms_changed, this, &StationAlarmBanner::_refresh);
    restyle(QStringLiteral("#F59E0B"));
    // Alarms may already stand when the banner is made, so it is filled once without waiting for a
    // signal. This has to follow the creation of m_text and m_ack, which _refresh uses.
    _refresh();
}

StationAlarmBanner::~StationAlarmBanner() = default;

void StationAlarmBanner::restyle(const QString &warning)
{
    setStyleSheet(QStringLiteral("QFrame#station_alarm_banner { background-color: %1; border-radius: 8px; }"
                                 "QLabel#station_alarm_text { color: %2; font-size: 14pt; font-weight: bold;"
                                 " background: transparent; }"
                                 "QPushButton#station_alarm_ack { color: %2; background-color: rgba(255,255,255,0.55);"
                                 " border: 1px solid %2; border-radius: 6px; font-size: 12pt; font-weight: bold;"
                                 " padding: 2px 14px; }"
                                 "QPushButton#station_alarm_ack:hover { background-color: rgba(255,255,255,0.8); }")
                      .arg(warning, QLatin1String(TEXT_ON_WARNING)));
}

QString StationAlarmBanner::text() const
{
    return m_lines;
}

void StationAlarmBanner::_refresh()
{
    const QList<StationAlarms::Alarm> alarms = m_alarms.alarms();
    QStringList lines;
    bool unacknowledged = false;
    for (const StationAlarms::Alarm &alarm : alarms) {
        lines.append(alarm.text);
        // An alarm that makes no sound needs no acknowledging: if it is the only one, the banner
        // shows without the button.
        unacknowledged = unacknowledged || (alarm.sounds && !alarm.acknowledged);
    }
    // Kept whole for text(), whatever the label has to cut.
    m_lines = lines.join(u'\n');
    m_text->set_full_text(lines.join(QStringLiteral("  ·  ")), m_lines);
    // Nothing left to acknowledge: the button would only be noise.
    m_ack->setVisible(unacknowledged);
    setVisible(!alarms.isEmpty());
}
