#pragma once

#include "utils/json.h"

#include <QHash>
#include <QString>
#include <QWidget>

class DeviceData;
class QDateEdit;
class QLineEdit;
class QPushButton;
class QTextEdit;
class ToggleSwitch;

// The device-information tab: the MAC and the unit, the baby's editable
// information and the danger zone with the deletion. It shows and collects;
// the window saves and deletes (save_clicked, delete_clicked).
class DetailInfoTab final : public QWidget
{
    Q_OBJECT

public:
    DetailInfoTab(const DeviceData &record, const QString &unit_name, const QHash<QString, QString> &colors,
                  QWidget *parent = nullptr);
    ~DetailInfoTab() override;
    Q_DISABLE_COPY_MOVE(DetailInfoTab)

    // baby_name, baby_birthday (yyyy-MM-dd), room_number, is_special_care, remarks; texts trimmed.
    Json device_info() const;

    QLineEdit *baby_name_edit = nullptr;
    QDateEdit *birthday_edit = nullptr;
    QLineEdit *room_number_edit = nullptr;
    ToggleSwitch *special_care_checkbox = nullptr;
    QTextEdit *remarks_edit = nullptr;

signals:
    void save_clicked();
    void delete_clicked();
};
