#pragma once

#include "core/alarm_escalation.h"

#include <QAbstractButton>
#include <QFont>
#include <QList>
#include <QPointer>

// A high alarm nobody answers, across the whole alarm band: room, baby and
// alarm in white on red, with "+N" for further ones. This station's own
// escalations come first, then those another station announced, named with
// that station. It lies over the band's
// own content (the band keeps its fixed height, so no card moves) and is
// hidden while nothing is escalated. A press asks for the oldest one to be
// handled, as a press on its card does.
class EscalationStrip final : public QAbstractButton
{
    Q_OBJECT

public:
    // band: the widget it covers (its parent). escalation: the ward's.
    EscalationStrip(AlarmEscalation &escalation, QWidget *band);
    ~EscalationStrip() override = default;
    Q_DISABLE_COPY_MOVE(EscalationStrip)

    const QList<AlarmEscalation::Escalated> &entries() const { return m_entries; }
    // The line it shows; empty while hidden.
    QString text_line() const;
    // What the line is painted in.
    static QFont strip_font();

signals:
    void alarm_action_requested(const QString &mac_address, AlarmCategory category);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _refresh();

    QPointer<AlarmEscalation> m_escalation;
    QList<AlarmEscalation::Escalated> m_entries;
};
