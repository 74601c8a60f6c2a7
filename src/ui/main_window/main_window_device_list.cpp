// The device list's results: the grid and the list's status.
#include "core/data_manager.h"
#include "core/device_hub.h"
#include "core/device_list_loader.h"
#include "ui/main_window/device_grid.h"
#include "ui/main_window/main_window.h"
#include "ui/widgets/modal_box.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QLabel>
#include <QMessageBox>
#include <QStatusBar>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <memory>

void MainWindow::_on_devices_loaded(const Json &, const QString &notice)
{
    // The station has merged the list and the new cards are in.
    try {
        m_grid->set_placeholder_text(QString());
        m_device_list_label->setText(notice);
        m_device_list_label->setToolTip(QString());
        m_device_list_label->setVisible(!notice.isEmpty());
        if (!notice.isEmpty())
            statusBar()->showMessage(notice, 5000);
        update_device_grid_layout();
        update_device_counts();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("处理设备列表失败: ") + jsonutil::qs(e.what()));
    }
}

void MainWindow::_on_devices_failed(const QString &message)
{
    try {
        const int seconds = DeviceListLoader::RETRY_SECONDS;
        const auto show_failure = [this, message, seconds] {
            QString detail = message;
            if (detail.startsWith(QStringLiteral("获取设备列表失败: ")))
                detail.remove(0, 10); // the title already says so
            m_grid->set_placeholder_text(
                QStringLiteral("设备列表获取失败\n\n%1\n\n每%2秒自动重试").arg(detail.left(200)).arg(seconds));
            const QString shown = m_hub->device_count() > 0 ? QStringLiteral("显示上次的设备列表，") : QString();
            const QString reason = message.startsWith(QStringLiteral("获取设备列表失败"))
                                       ? message
                                       : QStringLiteral("获取设备列表失败: ") + message;
            // A refused token is not retried: the sign-in has to be renewed.
            const QString next = m_device_loader->retry_pending() ? QStringLiteral("%1秒后重试").arg(seconds)
                                                                  : QString();
            QString aside = shown + next;
            if (aside.endsWith(QStringLiteral("，")))
                aside.chop(1);
            m_device_list_label->setText(aside.isEmpty() ? reason.left(200)
                                                         : QStringLiteral("%1（%2）").arg(reason.left(200), aside));
            m_device_list_label->setToolTip(message.left(2000));
            m_device_list_label->show();
            update_device_grid_layout();
            update_device_counts();
        };
        // The station kept the ward on screen (or the known one).
        show_failure();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("处理设备列表失败: ") + jsonutil::qs(e.what()));
    }
}

void MainWindow::_add_devices_in_batches(const Json &devices, std::function<void()> done)
{
    auto list = std::make_shared<const Json>(devices.is_array() ? devices : Json::array());
    _add_device_batch(std::move(list), 0, ++m_device_batch_generation, std::move(done));
}

void MainWindow::_add_device_batch(std::shared_ptr<const Json> devices, std::size_t from, quint64 generation,
                                   std::function<void()> done)
{
    if (generation != m_device_batch_generation)
        return;
    // Bounded by time, not count: on a busy machine a card costs more.
    QElapsedTimer spent;
    spent.start();
    std::size_t end = from;
    while (end < devices->size() && (end == from || spent.elapsed() < DEVICE_BATCH_MS))
        add_device_to_ui((*devices)[end++]);
    // Sized as they come (cards already sized are passed over), so the
    // closing layout pass has nothing left to size.
    update_card_geometry();
    if (end < devices->size()) {
        // Moved on, not copied: the closing work may hold the whole list.
        QTimer::singleShot(0, this,
                           [this, devices = std::move(devices), end, generation, done = std::move(done)]() mutable {
                               _add_device_batch(std::move(devices), end, generation, std::move(done));
                           });
        return;
    }
    // The closing work gets a turn of its own, not the last batch's.
    QTimer::singleShot(0, this, [this, generation, done = std::move(done)] {
        if (generation != m_device_batch_generation)
            return;
        try {
            done();
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("处理设备列表失败: ") + jsonutil::qs(e.what()));
        }
    });
}
