#pragma once

#include <QStringList>

class QWidget;

// What the nurse can change in a form, as text: the entries, choices, boxes,
// spin boxes, sliders and date edits under root, in child order. Two equal
// snapshots of one form mean nothing was changed between them; Escape
// closes a window only then, without asking.
QStringList form_snapshot(const QWidget &root);
