#pragma once

#include "core/data_manager.h"
#include "ui/dialogs/todo_item_card.h"
#include "utils/json.h"

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class Settings;

// The pending to-dos of one device, newest first, each with its "办理" button.
// The badge and the footer count the cards not yet handled: a press of
// "办理" lowers them at once.
class TodoDialog final : public QDialog
{
    Q_OBJECT

public:
    // todos: a JSON array of to-do records as the data store lists them.
    // settings: read for the theme; null counts as the light theme.
    TodoDialog(const QString &room, const QString &baby_name, const Json &todos,
               TodoItemCard::ResolveAction resolve_action, QWidget *parent = nullptr, int approx_height = 720,
               const Settings *settings = nullptr);
    // The same with the data store's to-do list.
    TodoDialog(const QString &room, const QString &baby_name, const QList<TodoItem> &todos,
               TodoItemCard::ResolveAction resolve_action, QWidget *parent = nullptr, int approx_height = 720,
               const Settings *settings = nullptr);
    ~TodoDialog() override;
    Q_DISABLE_COPY_MOVE(TodoDialog)

    bool is_dark() const { return m_dark; }
    QList<TodoItemCard *> item_cards() const { return m_cards; }

    static bool theme_is_dark(const Settings *settings);
    // To-do records as the item cards read them; times as epoch seconds.
    static Json records_from(const QList<TodoItem> &todos);

signals:
    // "交班报告" was pressed; the dialog then closes.
    void report_requested();

private:
    QWidget *_build_header(const QString &room, const QString &baby_name, int count);
    QWidget *_build_content(const Json &todos, const TodoItemCard::ResolveAction &resolve_action);
    QWidget *_build_footer(int count);
    void _show_count(int count);
    void _apply_style();

    bool m_dark = false;
    QList<TodoItemCard *> m_cards;
    QLabel *m_badge = nullptr;
    QLabel *m_footer_label = nullptr;
};
