// The device list's results: the grid, the list's status and start-up stage 80.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/device_list_loader.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QLabel>
#include <QMessageBox>
#include <QStatusBar>

#include <exception>

void MainWindow::_on_devices_loaded(const Json &devices, const QString &notice)
{
    try {
        // Deferred: a card may be on the call stack (its alarm line opens a
        // modal dialog), and a card goes before its record.
        m_hub->clear_devices();
        for (const Json &record : devices)
            add_device_to_ui(record);
        if (m_data_manager)
            m_data_manager->save_known_devices(devices);
        m_grid->set_placeholder_text(QString());
        m_device_list_label->setText(notice);
        m_device_list_label->setVisible(!notice.isEmpty());
        if (!notice.isEmpty())
            statusBar()->showMessage(notice, 5000);
        update_device_grid_layout();
        update_device_counts();
        _device_list_settled();
    } catch (const std::exception &e) {
        const QString text = jsonutil::qs(e.what());
        QMessageBox::warning(this, QStringLiteral("加载设备失败"), QStringLiteral("无法加载设备数据: ") + text);
        emit startup_failed(QStringLiteral("加载设备失败: ") + text);
    }
}

void MainWindow::_on_devices_failed(const QString &message)
{
    try {
        // The ward on screen stays; with none yet, the last one the server gave.
        bool from_store = false;
        if (m_hub->device_count() == 0 && m_data_manager) {
            const Json known = m_data_manager->get_known_devices();
            for (const Json &record : known)
                add_device_to_ui(record);
            from_store = !known.empty();
        }
        const int seconds = DeviceListLoader::RETRY_SECONDS;
        m_grid->set_placeholder_text(
            QStringLiteral("设备列表获取失败\n\n%1\n\n每%2秒自动重试").arg(message.left(200)).arg(seconds));
        const QString shown = m_hub->device_count() > 0 ? QStringLiteral("显示上次的设备列表，")
                                                        : QString();
        const QString reason = message.startsWith(QStringLiteral("获取设备列表失败"))
                                   ? message
                                   : QStringLiteral("获取设备列表失败: ") + message;
        m_device_list_label->setText(QStringLiteral("%1（%2%3秒后重试）").arg(reason, shown).arg(seconds));
        m_device_list_label->setToolTip(message);
        m_device_list_label->show();
        if (from_store || m_hub->device_count() == 0)
            update_device_grid_layout();
        update_device_counts();
        _device_list_settled();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("处理设备列表失败: ") + jsonutil::qs(e.what()));
    }
}

void MainWindow::_device_list_settled()
{
    m_device_loaded = true;
    if (!m_startup_waiting)
        return;
    emit startup_progress(QStringLiteral("设备加载完成，等待MQTT..."), 80);
    if (m_mqtt_stage_deferred) {
        m_mqtt_stage_deferred = false;
        emit startup_progress(QStringLiteral("MQTT已连接，订阅完成。"), 90);
    }
    _check_startup_ready();
}
