// The last known device list, kept in device_config.device_info.
#include "core/data_manager.h"

#include "db/schema.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QThread>

#include <atomic>
#include <exception>
#include <string>

namespace {

// One save at a time, and a list older than the one stored is dropped: a
// save that was slow to start never overwrites a newer list.
QMutex g_save_order;
// Taken outside the mutex, hence atomic. Tickets start at 1, so the first save passes the check
// against g_saved 0.
std::atomic<quint64> g_issued{0};
quint64 g_saved = 0; // under g_save_order

// The row key for a device: " AA:01 " and "aa:01" give the same one. Empty means the entry names
// no usable address, and both the save and the read skip it.
QString device_key(const Json &info)
{
    if (!info.is_object())
        return {};
    const auto it = info.find("mac_address");
    if (it == info.end() || !it->is_string())
        return {};
    return jsonutil::qs(it->get<std::string>()).trimmed().toLower();
}

} // namespace

// The thread works on copies of the path and the list and calls a static method, so it needs
// nothing from this object once started.
void DataManager::save_known_devices_later(const Json &devices)
{
    if (!devices.is_array())
        return;
    const QString path = m_db_path;
    // Numbered on the calling thread, so order follows the calls and not thread start-up: if
    // ticket 2 gets the lock before ticket 1, g_saved is 2 and 1 is dropped.
    const quint64 ticket = ++g_issued;
    QThread *thread = QThread::create([path, devices, ticket] { save_known_devices_at(path, devices, ticket); });
    thread->setObjectName(QStringLiteral("known_devices_save"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void DataManager::save_known_devices(const Json &devices)
{
    save_known_devices_at(m_db_path, devices, ++g_issued);
}

// An empty array clears every stored device_info, while a value that is no array changes nothing.
void DataManager::save_known_devices_at(const QString &db_path, const Json &devices, quint64 ticket)
{
    if (!devices.is_array())
        return;
    QMutexLocker order(&g_save_order);
    if (ticket < g_saved)
        return;
    // Set before the write, so a save that then fails still shuts out older lists.
    g_saved = ticket;
    try {
        SQLite::Database db = db::open_database(db_path);
        // Takes the write lock up front, so the list and the removals land together. An exception
        // before commit rolls both back and the previous list stays.
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement upsert(db, "INSERT INTO device_config (mac_address, device_info) VALUES (?, ?) "
                                     "ON CONFLICT(mac_address) DO UPDATE SET device_info = excluded.device_info, "
                                     "updated_at = julianday('now')");
        QSet<QString> listed;
        for (const Json &info : devices) {
            const QString key = device_key(info);
            // When an address is listed twice, its first entry wins.
            if (key.isEmpty() || listed.contains(key))
                continue;
            listed.insert(key);
            upsert.bind(1, key.toStdString());
            upsert.bind(2, jsonutil::dumps(info));
            upsert.exec();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            upsert.reset();
        }
        // Alarm settings stay: only the server's record of the device goes.
        QStringList gone;
        // Keys are gathered first, so no row is updated while this query still walks the table.
        SQLite::Statement stored(db, "SELECT mac_address FROM device_config WHERE device_info IS NOT NULL");
        while (stored.executeStep()) {
            const QString key = jsonutil::qs(stored.getColumn(0).getString());
            if (!listed.contains(key))
                gone.append(key);
        }
        SQLite::Statement forget(db, "UPDATE device_config SET device_info = NULL WHERE mac_address = ?");
        for (const QString &key : std::as_const(gone)) {
            forget.bind(1, key.toStdString());
            forget.exec();
            forget.reset();
        }
        tx.commit();
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("保存设备列表失败: ") + jsonutil::qs(e.what());
    }
}

Json DataManager::get_known_devices()
{
    return read_known_devices(m_db_path);
}

Json DataManager::read_known_devices(const QString &db_path)
{
    Json devices = Json::array();
    try {
        SQLite::Database db = db::open_database(db_path);
        // An upsert keeps the rowid of an existing row, so refreshing a device does not move it in
        // the list.
        SQLite::Statement query(db, "SELECT device_info FROM device_config WHERE device_info IS NOT NULL "
                                    "ORDER BY rowid");
        while (query.executeStep()) {
            Json info = jsonutil::parse(query.getColumn(0).getString());
            if (!device_key(info).isEmpty())
                devices.push_back(std::move(info));
        }
    } catch (const std::exception &e) {
        qCCritical(lcData).noquote() << QStringLiteral("读取已知设备失败: ") + jsonutil::qs(e.what());
        // A failure midway drops the devices already read: callers get the whole list or none.
        return Json::array();
    }
    return devices;
}
