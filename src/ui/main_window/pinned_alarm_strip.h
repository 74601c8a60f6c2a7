#pragma once

#include "models/alarm_priority.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

class PinnedAlarmTile;

// The alarming babies whose cards are scrolled out of sight, pinned above the
// grid as compact tiles: room, name and alarm on the colour of the alarm's
// priority, flashing as their cards do, most urgent first. A press on a tile
// asks for that alarm to be handled, as a press on its card does; the tiles
// that find no room are a "+N" whose press brings the next of them into view.
// Its height is fixed: tiles coming and going move nothing around it.
class PinnedAlarmStrip final : public QWidget
{
    Q_OBJECT

public:
    struct Entry
    {
        QString mac_address;
        QString room;
        QString baby;
        QString alarm;    // as its card's alarm line reads
        AlarmCategory category = AlarmCategory::TECHNICAL; // what a press asks to handle
        AlarmPriority priority = AlarmPriority::LOW;

        friend bool operator==(const Entry &, const Entry &) = default;
    };

    static constexpr int TILE_HEIGHT = 44;
    static constexpr int TILE_SPACING = 8;
    static constexpr int MAX_TILE_WIDTH = 440;

    explicit PinnedAlarmStrip(QWidget *parent = nullptr);
    ~PinnedAlarmStrip() override;
    Q_DISABLE_COPY_MOVE(PinnedAlarmStrip)

    // Most urgent first; unchanged entries keep their tiles.
    void set_entries(const QList<Entry> &entries);
    const QList<Entry> &entries() const { return m_entries; }
    // Tiles with room to show (the rest are counted by "+N").
    QList<PinnedAlarmTile *> shown_tiles() const;
    int more_count() const { return m_more_count; }
    // The quiet line while nothing is pinned, in the theme's secondary colour.
    void restyle(const QColor &quiet_text);
    // The quiet line's width while nothing is pinned; tiles take what they are given.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void alarm_action_requested(const QString &mac_address, AlarmCategory category);
    // "+N" pressed: the first entry without a tile, to be scrolled to.
    void more_requested(const QString &mac_address);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _arrange();
    static QFont _quiet_font();

    QList<Entry> m_entries;
    QList<PinnedAlarmTile *> m_tiles;
    QAbstractButton *m_more = nullptr;
    int m_more_count = 0;
    QColor m_quiet_text{0x75, 0x75, 0x75};
};

// One pinned alarm: painted, so that its flash is a repaint and not a
// style-sheet repolish.
class PinnedAlarmTile final : public QAbstractButton
{
    Q_OBJECT

public:
    explicit PinnedAlarmTile(QWidget *parent = nullptr);
    ~PinnedAlarmTile() override = default;
    Q_DISABLE_COPY_MOVE(PinnedAlarmTile)

    void set_entry(const PinnedAlarmStrip::Entry &entry);
    const PinnedAlarmStrip::Entry &entry() const { return m_entry; }
    // The width the whole texts need, capped by MAX_TILE_WIDTH.
    int natural_width() const;
    QColor fill_color() const;
    QColor ink_color() const;
    // The fonts it draws room and alarm with, and the name with.
    static QFont strong_font();
    static QFont name_font();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PinnedAlarmStrip::Entry m_entry;
};
