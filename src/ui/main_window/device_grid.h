#pragma once

#include "core/insertion_ordered_map.h"
#include "models/device_enums.h"

#include <QScrollArea>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class DeviceCard;
class DeviceData;
class QGridLayout;
class QLabel;
class Settings;

// Natural, case-insensitive order of room numbers: digit runs by value before
// text runs at the same position, empty and absent rooms last.
struct RoomSortKey
{
    struct Part
    {
        bool is_text = false;
        QString digits; // digit run without leading zeros (compared by length, then text)
        QString text;   // other run, upper case
    };
    bool empty = false; // absent or blank: after every other key
    std::vector<Part> parts;

    friend bool operator<(const RoomSortKey &a, const RoomSortKey &b);
    friend bool operator==(const RoomSortKey &a, const RoomSortKey &b) { return !(a < b) && !(b < a); }
};

// The scrolling grid of device cards: one card per record, every one of them
// placed in room order, as many columns as the width holds cards at their
// readability floor (the grid_cols setting is an upper bound, never a
// capacity) and as many rows in view as the height holds (at most
// grid_rows). It scrolls only vertically: the width of the scroll bar is
// kept free whether the bar shows or not, so the bar coming or going never
// changes the columns. The placeholder stands in for an empty grid. Card
// presses come out as the grid's signals, and a page key pressed anywhere in
// the grid (a card's focused button included) is handed on instead of
// scrolling.
class DeviceGrid final : public QScrollArea
{
    Q_OBJECT

public:
    static constexpr double CARD_ASPECT = 0.78;
    static constexpr int MIN_CARD_HEIGHT = 140;
    static constexpr int MIN_USABLE_VIEWPORT = 200;
    static constexpr int GRID_SPACING = 15;
    // Gaps and margins where they make room for one more column.
    static constexpr int TIGHT_SPACING = 8;
    static constexpr int TIGHT_MARGIN = 12;
    static constexpr int GRID_MARGIN = 20;

    // card_settings: handed to every card for its theme; it outlives the grid.
    DeviceGrid(const Settings *card_settings, int rows, int cols, QWidget *parent = nullptr);
    ~DeviceGrid() override;
    Q_DISABLE_COPY_MOVE(DeviceGrid)

    // --- cards ---
    // A card for the record, hidden until the next layout pass places it; a
    // card of the same key goes first. The record outlives the card.
    DeviceCard *add_card(DeviceData &record);
    bool remove_card(const QString &key); // deferred: the card may be on the call stack
    void delete_cards();                  // at once, before the records go
    DeviceCard *card(const QString &key) const { return m_cards.value(key); }
    const QStringList &keys() const { return m_cards.keys(); }
    qsizetype card_count() const { return m_cards.size(); }
    // What stands in for an empty grid; empty text restores the empty-ward text.
    void set_placeholder_text(const QString &text);
    QString placeholder_text() const;
    // Keys in the order the grid places them (room order, stable).
    QStringList sorted_device_keys() const;

    // --- redraws ---
    void refresh_card(const QString &key);     // now when shown, else at the next layout pass
    void refresh_card_now(const QString &key); // shown or not
    void restyle_cards(bool reload_icons);

    // --- layout ---
    // The settings' upper bounds.
    int max_rows() const { return m_max_rows; }
    int max_cols() const { return m_max_cols; }
    // Columns of the last placement.
    int columns() const { return m_columns; }
    // Lays the grid out again when the size changed. True when it did.
    bool set_grid_size(int rows, int cols);
    void update_device_grid_layout();
    void update_card_geometry();
    // Hides the laid-out cards (they keep their cells) and shows them again a
    // few per turn of the event loop: the first show of a whole ward at once
    // is one long pause of the GUI thread. For a window about to show.
    void reveal_cards_in_steps();
    // What the grid applies for a width and height it lays cards out in.
    struct Geometry
    {
        QSize card;
        int columns = 1;
        int spacing = GRID_SPACING;
        int margin = GRID_MARGIN;
    };
    // Columns: as many cards of at least the floor width as the width holds,
    // at most cols (tighter gaps when they hold one more); the cards share
    // the width. Height: as many whole rows as the height holds cards at the
    // floor height, at most rows, share it, but no taller than the width
    // gives (CARD_ASPECT). Never below the floor, except a card narrower than
    // one floor width where not even one fits: the grid never goes sideways.
    // nullopt when the area is too small to lay anything out.
    static std::optional<Geometry> fit_grid(QSize area, int rows, int cols, QSize floor);
    static std::optional<Geometry> fit_grid(QSize area, int rows, int cols);
    // The area the cards are laid out in: the viewport's height and its width
    // less the vertical scroll bar's, shown or not.
    QSize layout_area() const;
    static RoomSortKey _get_room_sort_key(const std::optional<QString> &room_number);

    // --- what the nurse cannot see ---
    // Not placed: added since the last layout pass, or unknown.
    bool is_hidden(const QString &key) const;
    // Placed and at least half of it inside the viewport.
    bool is_in_view(const QString &key) const;
    // Devices not placed or scrolled out of view.
    int not_shown_count() const;
    // Alarming devices (an alarm shown on the card, or that would be) not in
    // view, in room order.
    QStringList unseen_alarming_keys() const;
    // Scrolls a placed card into view; false for an unplaced or unknown one.
    bool scroll_to_card(const QString &key);

signals:
    void card_clicked(const QString &mac_address);
    void alarm_action_requested(const QString &mac_address, AlarmCategory category);
    void todo_clicked(const QString &mac_address);
    void page_key_pressed();
    // A layout pass, a resize or a scroll changed which cards are in view.
    void view_changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _release_card(DeviceCard *card);
    // Puts the cards of the last layout pass into their cells for m_columns.
    void _place_cards();

    const Settings *m_card_settings;
    int m_max_rows;
    int m_max_cols;
    QWidget *m_container = nullptr;
    QGridLayout *m_layout = nullptr;
    QLabel *m_placeholder = nullptr;
    InsertionOrderedMap<DeviceCard> m_cards;
    int m_columns = 1;
    QStringList m_order;         // room order at the last layout pass
    // The cards in the layout: asked of every card once a second, so not a
    // search of the layout each time.
    QSet<const DeviceCard *> m_placed;
    QSet<QString> m_stale_cards; // hidden cards whose record changed since their last refresh
    static constexpr int REVEAL_STEP_MS = 15;
    // A ward of up to this many cards is shown and sized within the call
    // (in view first); a longer list's other cards follow a step of at most
    // REVEAL_STEP_MS per turn of the event loop, so it never holds the ward.
    static constexpr int SYNC_CARDS = 100;
    quint64 m_reveal_generation = 0;
    quint64 m_size_generation = 0;
    void _reveal_step(std::shared_ptr<QList<QPointer<DeviceCard>>> waiting, quint64 generation);
    void _size_step(std::shared_ptr<QList<QPointer<DeviceCard>>> waiting, QSize size, quint64 generation,
                    int at_least);
    bool m_geometry_running = false;
    bool m_resize_pass_queued = false;
};
