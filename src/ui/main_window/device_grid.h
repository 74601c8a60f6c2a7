#pragma once

#include "core/insertion_ordered_map.h"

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

// The scrolling grid of device cards: one card per record, placed in room
// order, rows x columns of them shown and the rest hidden (still counted and
// alarming). Every card has the size the viewport gives a cell, but never less
// than the card's readability floor: below it the grid scrolls. A hidden card
// is not redrawn when its record changes; it catches up when a layout pass
// shows it. The placeholder stands in for an empty grid. Card presses come out
// as the grid's signals, and a page key pressed anywhere in the grid (a card's
// focused button included) is handed on instead of scrolling.
class DeviceGrid final : public QScrollArea
{
    Q_OBJECT

public:
    static constexpr double CARD_ASPECT = 0.78;
    static constexpr int MIN_CARD_HEIGHT = 140;
    static constexpr int MIN_USABLE_VIEWPORT = 200;
    static constexpr int GRID_SPACING = 15;
    // Gaps and margins when cards at the usual ones would go below their floor.
    static constexpr int TIGHT_SPACING = 8;
    static constexpr int TIGHT_MARGIN = 12;
    static constexpr int GRID_MARGIN = 20;

    // card_settings: handed to every card for its theme; it outlives the grid.
    DeviceGrid(const Settings *card_settings, int rows, int cols, QWidget *parent = nullptr);
    ~DeviceGrid() override;
    Q_DISABLE_COPY_MOVE(DeviceGrid)

    // --- cards ---
    // A card for the record, hidden until the next layout pass; a card of the
    // same key goes first. The record outlives the card.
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
    int max_rows() const { return m_max_rows; }
    int max_cols() const { return m_max_cols; }
    // Lays the grid out again when the size changed. True when it did.
    bool set_grid_size(int rows, int cols);
    void update_device_grid_layout();
    void update_card_geometry();
    // Hides the laid-out cards (they keep their cells) and shows them again a
    // few per turn of the event loop: the first show of a whole ward at once
    // is one long pause of the GUI thread. For a window about to show.
    void reveal_cards_in_steps();
    // Card size for a viewport and grid, or nullopt when nothing is resized.
    static std::optional<QSize> compute_card_size(QSize viewport, int rows, int cols, int h_spacing = GRID_SPACING,
                                                  int v_spacing = GRID_SPACING, int margin = GRID_MARGIN);
    // What the grid applies: the card size above, but tighter gaps and then
    // scrolling where that size would go below the cards' floor.
    struct Geometry
    {
        QSize card;
        int spacing = GRID_SPACING;
        int margin = GRID_MARGIN;
    };
    static std::optional<Geometry> fit_grid(QSize viewport, int rows, int cols);
    static RoomSortKey _get_room_sort_key(const std::optional<QString> &room_number);

    // --- what the nurse cannot see ---
    // Beyond rows x columns: not placed at all.
    bool is_hidden(const QString &key) const { return m_hidden.contains(key); }
    // Placed and at least half of it inside the viewport.
    bool is_in_view(const QString &key) const;
    // Devices hidden or scrolled out of view.
    int not_shown_count() const;
    // Alarming devices (an alarm shown on the card, or that would be) not in
    // view, in room order.
    QStringList unseen_alarming_keys() const;
    // Scrolls a placed card into view; false for a hidden or unknown one.
    bool scroll_to_card(const QString &key);

signals:
    void card_clicked(const QString &mac_address);
    void alarm_action_requested(const QString &mac_address, const QString &category);
    void todo_clicked(const QString &mac_address);
    void page_key_pressed();
    // A layout pass, a resize or a scroll changed which cards are in view.
    void view_changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _release_card(DeviceCard *card);

    const Settings *m_card_settings;
    int m_max_rows;
    int m_max_cols;
    QWidget *m_container = nullptr;
    QGridLayout *m_layout = nullptr;
    QLabel *m_placeholder = nullptr;
    InsertionOrderedMap<DeviceCard> m_cards;
    QSet<QString> m_hidden;      // beyond the capacity at the last layout pass
    QSet<QString> m_stale_cards; // hidden cards whose record changed since their last refresh
    static constexpr int REVEAL_STEP_MS = 15;
    quint64 m_reveal_generation = 0;
    void _reveal_step(std::shared_ptr<QList<QPointer<DeviceCard>>> waiting, quint64 generation);
    bool m_geometry_running = false;
    bool m_resize_pass_queued = false;
};
