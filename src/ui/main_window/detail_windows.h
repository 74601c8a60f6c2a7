#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class DeviceDetailDialog;
class DeviceHub;

// The open detail windows of the dashboard, at most one per device. A window
// leaves the register when it is destroyed, and is closed when the ward
// drops its record (deletion, a new device list), so no window outlives the
// record it shows.
class DetailWindows final : public QObject
{
    Q_OBJECT

public:
    DetailWindows(DeviceHub &hub, QObject *parent = nullptr);
    ~DetailWindows() override;
    Q_DISABLE_COPY_MOVE(DetailWindows)

    DeviceDetailDialog *find(const QString &key) const;
    // Registers the device's window; the number of registered windows.
    int add(const QString &key, DeviceDetailDialog *window);
    int count() const { return static_cast<int>(m_windows.size()); }
    void close_all();

private:
    void _on_record_removed(const QString &key);

    // Held as plain objects: a window being destroyed is no longer a DeviceDetailDialog.
    QHash<QString, QPointer<QObject>> m_windows;
};
