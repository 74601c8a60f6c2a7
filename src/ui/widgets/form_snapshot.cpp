#include "ui/widgets/form_snapshot.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextEdit>
#include <QWidget>

QStringList form_snapshot(const QWidget &root)
{
    QStringList values;
    for (const QWidget *w : root.findChildren<QWidget *>()) {
        const QString name = w->objectName() + QLatin1Char('=');
        // A spin box's own line edit is read through the spin box.
        if (qobject_cast<const QAbstractSpinBox *>(w->parentWidget())
            || qobject_cast<const QComboBox *>(w->parentWidget()))
            continue;
        if (const auto *edit = qobject_cast<const QLineEdit *>(w))
            values.append(name + edit->text());
        else if (const auto *text = qobject_cast<const QPlainTextEdit *>(w))
            values.append(name + text->toPlainText());
        else if (const auto *rich = qobject_cast<const QTextEdit *>(w); rich && !rich->isReadOnly())
            values.append(name + rich->toPlainText());
        else if (const auto *combo = qobject_cast<const QComboBox *>(w))
            values.append(name + QString::number(combo->currentIndex()) + combo->currentText());
        else if (const auto *button = qobject_cast<const QAbstractButton *>(w); button && button->isCheckable())
            values.append(name + (button->isChecked() ? QLatin1Char('1') : QLatin1Char('0')));
        else if (const auto *date = qobject_cast<const QDateTimeEdit *>(w))
            values.append(name + date->dateTime().toString(Qt::ISODateWithMs));
        else if (const auto *spin = qobject_cast<const QSpinBox *>(w))
            values.append(name + QString::number(spin->value()));
        else if (const auto *real = qobject_cast<const QDoubleSpinBox *>(w))
            values.append(name + QString::number(real->value()));
        else if (const auto *slider = qobject_cast<const QAbstractSlider *>(w);
                 slider && !qobject_cast<const QScrollBar *>(w)) // scrolling changes nothing
            values.append(name + QString::number(slider->value()));
    }
    return values;
}
