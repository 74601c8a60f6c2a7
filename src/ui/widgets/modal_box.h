#pragma once

#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

// Modal dialogs and message boxes that stay above the window that opened
// them, with or without a window manager. A kiosk station runs without one:
// nothing there keeps a transient window above its owner, so a modal box
// that ends up behind its owner blocks all input unseen.
namespace modal_box {

// Parents the dialog to the owner's top-level window, and raises it and
// gives it the keyboard when it shows and whenever that window is raised or
// activated again while the dialog is open.
void keep_above(QDialog &dialog, QWidget *owner);

// exec() of a dialog kept above its owner.
int exec(QDialog &dialog, QWidget *owner);

// A message box kept above its owner; the answer as QMessageBox gives it.
QMessageBox::StandardButton show(QWidget *owner, QMessageBox::Icon icon, const QString &title, const QString &text,
                                 QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                 QMessageBox::StandardButton default_button = QMessageBox::NoButton,
                                 const QString &object_name = QString());

// Raises and activates a window, keeping an open modal dialog above it: the
// way to bring a window forward, as raising it alone would bury the dialog.
void bring_forward(QWidget *window);

// Brings the application's open modal dialog, if any, back above the other
// windows: for code that has just raised a window.
void raise_active_modal();

} // namespace modal_box
