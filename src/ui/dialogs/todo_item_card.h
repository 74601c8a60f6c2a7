#pragma once

#include "utils/json.h"

#include <QFrame>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;

// Colours of the to-do dialog and its cards, from the shared theme tables.
struct TodoPalette
{
    QString dialog_background;
    QString header_background; // header, footer, scroll-bar groove
    QString card_background;
    QString border; // borders, scroll-bar handle
    QString text_primary;
    QString text_secondary;
    QString accent; // count badge and "办理" button

    static TodoPalette for_theme(bool is_dark);
};

// One pending to-do of a device with its "办理" button. Once handled it stays
// in the list, disabled; there is no way back.
class TodoItemCard final : public QFrame
{
    Q_OBJECT

public:
    using ResolveAction = std::function<void(const QString &event_id)>;

    // record: event_id, timestamp, message, metric_type, metric_value_text.
    TodoItemCard(const Json &record, ResolveAction resolve_action, bool is_dark, QWidget *parent = nullptr);
    ~TodoItemCard() override;
    Q_DISABLE_COPY_MOVE(TodoItemCard)

    QString event_id() const { return m_event_id; }
    bool is_resolved() const { return m_resolved; }

    // Theme icon file for a message: temperature, rapid breathing, breathing,
    // posture, else the generic alarm icon.
    static QString icon_name_for_message(const QString &message);
    // "%Y-%m-%d %H:%M:%S" of a record time: epoch seconds or an ISO text.
    static QString format_time(const Json &timestamp);

signals:
    // "办理" was pressed and the card is now handled.
    void resolved(const QString &event_id);

private:
    void _on_resolve_clicked();
    void _apply_style();

    QString m_event_id;
    ResolveAction m_resolve_action;
    bool m_dark = false;
    bool m_resolved = false;
    QPushButton *m_button = nullptr;
};
