/*
 * Keeps modal dialogs above the window that opened them. keep_above() makes the dialog a child of
 * that window and attaches a KeepAbove event filter, which raises the dialog again when it shows
 * or its owner comes up; exec() and show() add running the dialog. bring_forward() and
 * raise_active_modal() serve code that raises windows itself.
 */
#include "ui/widgets/modal_box.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

void bring_up(QWidget *dialog)
{
    dialog->raise();
    dialog->activateWindow();
}

// Watches the dialog and its owner's window; deferred so the raise comes
// after whatever raised the owner.
class KeepAbove final : public QObject
{
public:
    // Found by name: without Q_OBJECT a typed findChild would match any child.
    static constexpr const char *NAME = "modal_box_keep_above";

    // Owned by the dialog, so the watcher goes away with it. Without an owner window it watches
    // the dialog alone.
    KeepAbove(QDialog &dialog, QWidget *owner_window)
        : QObject(&dialog)
        , m_dialog(&dialog)
        , m_owner(owner_window)
    {
        setObjectName(QLatin1String(NAME));
        dialog.installEventFilter(this);
        if (owner_window)
            owner_window->installEventFilter(this);
    }
    ~KeepAbove() override
    {
        // The owner may be destroyed first; the QPointer is then null.
        if (m_owner)
            m_owner->removeEventFilter(this);
    }
    Q_DISABLE_COPY_MOVE(KeepAbove)

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        // Compared as plain objects: events still arrive while a window is
        // half destroyed, when it is no longer a QDialog or a QMainWindow.
        const bool dialog_shown = watched == m_dialog.data() && type == QEvent::Show;
        const bool owner_up = watched == m_owner.data()
                              && (type == QEvent::WindowActivate || type == QEvent::Show
                                  || type == QEvent::ActivationChange || type == QEvent::WindowStateChange);
        auto *shown = qobject_cast<QDialog *>(m_dialog.data());
        if ((dialog_shown || owner_up) && shown && shown->isVisible()) {
            QPointer<QDialog> dialog = shown;
            // Runs once control is back in the event loop. The dialog may have been closed or
            // deleted by then, hence the second check.
            QTimer::singleShot(0, shown, [dialog] {
                if (dialog && dialog->isVisible())
                    bring_up(dialog);
            });
        }
        // The base returns false, so the watched windows still receive their events.
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QObject> m_dialog;
    QPointer<QObject> m_owner;
};

} // namespace

namespace modal_box {

// Call before the dialog is shown: setParent() hides a visible widget. The flags are passed along
// with Qt::Dialog because a plain setParent() would drop them and embed the dialog in its owner.
void keep_above(QDialog &dialog, QWidget *owner)
{
    QWidget *owner_window = owner ? owner->window() : nullptr;
    if (owner_window && dialog.parentWidget() != owner_window)
        dialog.setParent(owner_window, dialog.windowFlags() | Qt::Dialog);
    // One watcher per dialog, so calling keep_above() and then exec() adds no second one.
    if (!dialog.findChild<QObject *>(QLatin1String(KeepAbove::NAME), Qt::FindDirectChildrenOnly))
        new KeepAbove(dialog, owner_window);
}

int exec(QDialog &dialog, QWidget *owner)
{
    // Set up first, so that the filter already sees the dialog's Show event.
    keep_above(dialog, owner);
    return dialog.exec();
}

QMessageBox::StandardButton show(QWidget *owner, QMessageBox::Icon icon, const QString &title, const QString &text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
                                 const QString &object_name)
{
    // Created with the owner's window as parent, so keep_above() has no need to reparent it.
    QMessageBox box(icon, title, text, buttons, owner ? owner->window() : nullptr);
    if (!object_name.isEmpty())
        box.setObjectName(object_name);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(exec(box, owner));
}

void bring_forward(QWidget *window)
{
    if (!window)
        return;
    // The window goes up first and the modal dialog after it; the reverse order would cover the
    // dialog.
    window->raise();
    window->activateWindow();
    raise_active_modal();
}

void raise_active_modal()
{
    if (QWidget *modal = QApplication::activeModalWidget())
        bring_up(modal);
}

} // namespace modal_box
