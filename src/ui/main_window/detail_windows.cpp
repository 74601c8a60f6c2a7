/*
 * Keeps a register of open detail windows by device key, and drops an entry when its window is
 * destroyed, its record is removed or all windows are closed.
 */
#include "ui/main_window/detail_windows.h"

#include "core/device_hub.h"
#include "ui/detail/device_detail_dialog.h"

DetailWindows::DetailWindows(DeviceHub &hub, QObject *parent) : QObject(parent)
{
    connect(&hub, &DeviceHub::device_removed, this, &DetailWindows::_on_record_removed);
}

DetailWindows::~DetailWindows() = default;

DeviceDetailDialog *DetailWindows::find(const QString &key) const
{
    return qobject_cast<DeviceDetailDialog *>(m_windows.value(key).data());
}

int DetailWindows::add(const QString &key, DeviceDetailDialog *window)
{
    m_windows.insert(key, window);
    // Used only as an address to compare, since the window is already being destroyed when the
    // handler runs.
    const QObject *const id = window;
    connect(window, &QObject::destroyed, this, [this, key, id] {
        // Only the entry of this window: a newer one of the device stays.
        const auto it = m_windows.constFind(key);
        if (it != m_windows.cend() && (it->isNull() || it->data() == id))
            m_windows.remove(key);
    });
    return count();
}

void DetailWindows::close_all()
{
    // The loop walks a copy and the register is already empty, so a closing window can change
    // m_windows without disturbing it.
    const auto windows = m_windows;
    m_windows.clear();
    for (const auto &window : windows)
        if (auto *dialog = qobject_cast<DeviceDetailDialog *>(window.data()))
            dialog->close();
}

void DetailWindows::_on_record_removed(const QString &key)
{
    DeviceDetailDialog *window = find(key);
    if (!window)
        return;
    // Dropped first, so find() no longer returns a window that is on its way out.
    m_windows.remove(key);
    // Later, not now: the window may be inside its own deletion answer.
    window->hide();
    window->forget_record();
    window->deleteLater();
}
