// The device grid: loading, records and cards, room order, placement, card
// geometry and the header counts.
#include "main_window.h"

#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/mqtt_client.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "ui/device_card.h"
#include "ui/theme/theme_manager.h"
#include "utils/json.h"
#include "utils/logging.h"

#include "ui/widgets/card_shadow_container.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <exception>

using jsonutil::qs;

namespace {

// A bad stored grid size must not divide by zero.
int grid_dimension(int value, int fallback)
{
    // Zero and negative numbers give the fallback: a stored 0 for the columns becomes 9, while 1
    // is kept. Layout passes can therefore divide by max_cols.
    return value >= 1 ? value : fallback;
}

} // namespace

// Builds the scroll area, the card container with its grid, and the placeholder. It has to run
// before devices are loaded or added, because those steps put cards into the container and take
// items out of the layout.
QWidget *MainWindow::_build_device_area()
{
    max_rows = grid_dimension(_setting_int("grid_rows", 6), 6);
    max_cols = grid_dimension(_setting_int("grid_cols", 9), 9);

    m_scroll_area = new QScrollArea(this);
    m_scroll_area->setObjectName(QStringLiteral("device_scroll_area"));
    m_scroll_area->setFrameShape(QFrame::NoFrame);
    // The container grows with the viewport; the top-left alignment set below keeps the cards
    // together in the corner instead of spreading them over the free space.
    m_scroll_area->setWidgetResizable(true);
    m_scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll_area->viewport()->installEventFilter(this);
    // The page keys ignore alarms; the scroll area must not take them for scrolling.
    m_scroll_area->setFocusPolicy(Qt::NoFocus);
    m_scroll_area->installEventFilter(this);

    m_grid_container = new CardShadowContainer(m_scroll_area);
    m_grid_container->setObjectName(QStringLiteral("device_grid_container"));
    m_grid_layout = new QGridLayout(m_grid_container);
    m_grid_layout->setObjectName(QStringLiteral("device_grid_layout"));
    m_grid_layout->setHorizontalSpacing(GRID_SPACING);
    m_grid_layout->setVerticalSpacing(GRID_SPACING);
    m_grid_layout->setContentsMargins(GRID_MARGIN, GRID_MARGIN, GRID_MARGIN, GRID_MARGIN);
    m_grid_layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    m_placeholder = new QLabel(QStringLiteral("暂无设备\n\n点击右上角\"添加设备\"按钮添加第一个设备"), m_grid_container);
    m_placeholder->setObjectName(QStringLiteral("device_placeholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setStyleSheet(QStringLiteral("QLabel#device_placeholder { font-size: 16pt; color: %1;"
                                                " border: 2px dashed %2; padding: 50px; background: transparent;"
                                                " border-radius: 8px; }")
                                     .arg(THEME_COLORS.value(QStringLiteral("TEXT_SECONDARY")),
                                          THEME_COLORS.value(QStringLiteral("BORDER"))));
    // Covers 6 rows and 8 columns while there are no cards. update_device_grid_layout() takes it
    // out and puts it back with the same span.
    m_grid_layout->addWidget(m_placeholder, 0, 0, 6, 8);

    m_scroll_area->setWidget(m_grid_container);
    return m_scroll_area;
}

// ---------------------------------------------------------------- loading

void MainWindow::load_devices()
{
    try {
        const Json branch = m_api_client->get_branch_info();
        // The branch name is optional: a reply that is no object or carries "error" leaves the
        // label unchanged, and the devices are loaded all the same.
        if (branch.is_object() && !branch.contains("error"))
            m_branch_label->setText(jsonutil::get_string(branch, "center_name") + QStringLiteral(" - ")
                                    + jsonutil::get_string(branch, "branch_name"));

        _clear_devices();
        const Json list = m_api_client->get_devices();
        if (list.is_array()) {
            for (const Json &record : list)
                add_device_to_ui(record);
        }
        // One layout pass and one count serve the whole list, since add_device_to_ui() leaves each
        // new card hidden and unplaced.
        update_device_grid_layout();
        update_device_counts();

        // Reached only when nothing above threw. Otherwise the user gets a warning, startup_failed
        // is sent and the flag is not set.
        _device_loaded = true;
        emit startup_progress(QStringLiteral("设备加载完成，等待MQTT..."), 80);
        _check_startup_ready();
    } catch (const std::exception &e) {
        const QString text = qs(e.what());
        QMessageBox::warning(this, QStringLiteral("加载设备失败"), QStringLiteral("无法加载设备数据: ") + text);
        emit startup_failed(QStringLiteral("加载设备失败: ") + text);
    }
}

void MainWindow::_clear_devices()
{
    // Deferred: a card may be on the call stack (its alarm line opens a modal
    // dialog), and a card must go before its record.
    for (const QString &key : device_cards.keys()) {
        DeviceCard *card = device_cards.value(key);
        // The card lives on until the event loop deletes it, so it is taken out, hidden and cut
        // off now. Without that it could still be seen or send signals to the window.
        m_grid_layout->removeWidget(card);
        card->hide();
        card->disconnect(this);
        card->deleteLater();
    }
    // Emptied at once although the objects still exist, so no lookup by key finds a card that is
    // waiting for deletion.
    device_cards.clear();
    for (const QString &key : devices.keys()) {
        DeviceData *record = devices.value(key);
        record->disconnect(this);
        // Deferred deletions are handled in the order they were posted. The loop over the cards
        // ran first, so the cards go before the records they refer to.
        record->deleteLater();
    }
    devices.clear();
}

// Creates the record and the card of one device and enters both under the same key. Placement and
// counts are left to the caller. A bad entry is logged and skipped, so load_devices() goes on with
// the rest of the list.
void MainWindow::add_device_to_ui(const Json &device_info)
{
    try {
        if (!device_info.is_object()) {
            logging::diag(QStringLiteral("设备记录无效，已跳过"));
            return;
        }
        const QString key = jsonutil::get_string(device_info, "mac_address").toLower();
        if (key.trimmed().isEmpty()) {
            logging::diag(QStringLiteral("设备记录缺少 mac_address，已跳过"));
            return;
        }
        // A key listed twice replaces the earlier device rather than leaving
        // an orphaned card in the grid.
        if (devices.contains(key) || device_cards.contains(key)) {
            // take() frees the key for the new device at once, while the old objects wait for the
            // event loop. The card is queued before its record, as in _clear_devices().
            if (DeviceCard *old_card = device_cards.take(key)) {
                m_grid_layout->removeWidget(old_card);
                old_card->hide();
                old_card->disconnect(this);
                old_card->deleteLater();
            }
            if (DeviceData *old_record = devices.take(key)) {
                old_record->disconnect(this);
                old_record->deleteLater();
            }
        }

        auto *record = new DeviceData(key, device_info, &settings, this);
        record->alarm_blocked = alarm_blocked;
        if (m_data_manager) {
            const Json config = m_data_manager->get_device_config(key);
            // Stored alarm settings are applied only when they form an object with content; an
            // empty one leaves the record with the settings it was built with.
            if (config.is_object() && config.contains("alarm_settings")) {
                const Json &alarm_settings = config["alarm_settings"];
                if (alarm_settings.is_object() && !alarm_settings.empty())
                    record->update_alarm_settings(alarm_settings);
            }
        }
        // Connected after the setup above, so a signal sent while settings are applied does not
        // reach handlers that could not find the key yet.
        connect(record, &DeviceData::data_updated, this, &MainWindow::on_device_data_updated);
        connect(record, &DeviceData::status_updated, this, &MainWindow::on_device_status_updated);
        connect(record, &DeviceData::alarm_triggered, this, &MainWindow::on_device_alarm_triggered);

        DeviceCard *card = nullptr;
        try {
            card = new DeviceCard(*record, m_grid_container, &settings);
        } catch (...) {
            // The record is in no map yet and has the window as its parent, so it would stay until
            // the window goes. No card uses it, which allows deleting it directly; the error then
            // goes on to the outer handler.
            delete record;
            throw;
        }
        card->hide(); // shown by the next layout pass
        connect(card, &DeviceCard::card_clicked, this, &MainWindow::on_device_card_clicked);
        connect(card, &DeviceCard::alarm_silenced, this, &MainWindow::on_device_alarm_silenced);

        // From here on the handlers can find the device. It is entered before the subscription
        // below, so that its first message already has a record to go to.
        devices.insert(key, record);
        device_cards.insert(key, card);

        if (mqtt_connected && m_mqtt_client)
            m_mqtt_client->subscribe_device(key);

        connect(card, &DeviceCard::todo_clicked, this, &MainWindow::on_todo_clicked);
        connect(card, &DeviceCard::alarm_action_requested, this, &MainWindow::on_alarm_action_requested);
        if (m_data_manager) {
            // To-dos can be pending from before this card was made, so the stored count is read
            // instead of starting from zero.
            card->_pending_count = m_data_manager->get_pending_count(key);
            card->update_alarm_display();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("添加设备到界面失败: ") + qs(e.what()));
    }
}

// ---------------------------------------------------------------- order

bool operator<(const RoomSortKey &a, const RoomSortKey &b)
{
    // A device without a room sorts after those with one. Two empty keys give false in both
    // directions, so they count as equal, which the sort requires.
    if (a.empty || b.empty)
        return !a.empty && b.empty;
    // Parts are compared pair by pair until two differ. For A2 and A10 the text A is equal, then 2
    // comes before 10, so A2 is first, where plain text order would put A10 first.
    const std::size_t n = std::min(a.parts.size(), b.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const RoomSortKey::Part &x = a.parts[i];
        const RoomSortKey::Part &y = b.parts[i];
        if (x.is_text != y.is_text)
            return !x.is_text; // numbers before text
        if (x.is_text) {
            const int c = QString::compare(x.text, y.text, Qt::CaseSensitive);
            if (c != 0)
                return c < 0;
        } else {
            // Leading zeros are already gone, so the longer run is the larger number, and runs of
            // equal length compare like text. Nothing is converted to an integer, so a very long
            // number cannot overflow.
            if (x.digits.size() != y.digits.size())
                return x.digits.size() < y.digits.size();
            const int c = QString::compare(x.digits, y.digits, Qt::CaseSensitive);
            if (c != 0)
                return c < 0;
        }
    }
    return a.parts.size() < b.parts.size(); // a prefix sorts first
}

// Cuts a room number into alternating runs of text and digits: " a02b" becomes A, 2, B. Trimming
// and upper-casing make "a1" and "A1 " equal. A missing or blank room gives the empty key, which
// sorts last.
RoomSortKey MainWindow::_get_room_sort_key(const std::optional<QString> &room_number)
{
    RoomSortKey key;
    const QString text = room_number ? room_number->trimmed().toUpper() : QString();
    if (text.isEmpty()) {
        key.empty = true;
        return key;
    }
    qsizetype i = 0;
    while (i < text.size()) {
        RoomSortKey::Part part;
        part.is_text = !text.at(i).isDigit();
        QString run;
        // The kind of the part was set from the character at i, so this loop takes at least one
        // character. That is what lets the outer loop come to an end.
        while (i < text.size() && text.at(i).isDigit() == !part.is_text) {
            // Digits of any script, by their value.
            run.append(part.is_text ? text.at(i) : QChar(u'0' + text.at(i).digitValue()));
            ++i;
        }
        if (part.is_text) {
            part.text = run;
        } else {
            // Zeros in front are dropped, so 007 and 7 are equal. A run of zeros alone becomes an
            // empty string, which by its length sorts below every other number.
            qsizetype zeros = 0;
            while (zeros < run.size() && run.at(zeros) == u'0')
                ++zeros;
            part.digits = run.mid(zeros);
        }
        key.parts.push_back(std::move(part));
    }
    return key;
}

QStringList MainWindow::sorted_device_keys() const
{
    // Each room is cut into parts once here, not again in every comparison of the sort.
    std::vector<std::pair<RoomSortKey, QString>> keyed;
    keyed.reserve(static_cast<std::size_t>(device_cards.size()));
    for (const QString &key : device_cards.keys()) {
        const DeviceCard *card = device_cards.value(key);
        keyed.emplace_back(_get_room_sort_key(card->device_data.room_number), key);
    }
    // Stable, so rooms with equal keys, such as 7 and 007, keep the order in which device_cards
    // listed them.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList keys;
    keys.reserve(static_cast<qsizetype>(keyed.size()));
    for (const auto &entry : keyed)
        keys.append(entry.second);
    return keys;
}

// ---------------------------------------------------------------- layout

void MainWindow::update_device_grid_layout()
{
    // Each pass empties the grid and fills it again, so cards that came, went or changed their
    // place in the room order need no handling of their own.
    try {
        while (QLayoutItem *item = m_grid_layout->takeAt(0))
            delete item; // the widget stays; only its place goes
        m_placeholder->hide();

        const QStringList keys = sorted_device_keys();
        if (keys.isEmpty()) {
            m_grid_layout->addWidget(m_placeholder, 0, 0, 6, 8);
            m_placeholder->show();
            return;
        }
        for (qsizetype i = 0; i < keys.size(); ++i) {
            DeviceCard *card = device_cards.value(keys.at(i));
            // Cards fill the grid row by row. With 9 columns, i = 10 goes to row 1, column 1; with
            // 6 rows, i = 54 gives row 6, which is the first one past the end.
            const int row = static_cast<int>(i / max_cols);
            const int column = static_cast<int>(i % max_cols);
            if (row < max_rows) {
                m_grid_layout->addWidget(card, row, column);
                card->show();
                // remove() is true only if an update came while the card was hidden, so cards that
                // are up to date are not drawn again.
                if (m_stale_cards.remove(keys.at(i)))
                    card->update_display();
            } else {
                card->hide(); // beyond the capacity: counted and alarming, not shown
            }
        }
        update_card_geometry();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新设备网格失败: ") + qs(e.what()));
    }
}

// Derives the one size that all cards share, so that rows and columns fill the viewport. No size
// comes back for a grid without cells, a viewport below the usable minimum, or spacing that eats
// up all the space; the caller then leaves the cards as they are.
std::optional<QSize> MainWindow::compute_card_size(QSize viewport, int rows, int cols, int h_spacing, int v_spacing)
{
    if (rows < 1 || cols < 1)
        return std::nullopt;
    const int usable_w = std::max(0, viewport.width() - 2 * GRID_MARGIN);
    const int usable_h = std::max(0, viewport.height() - 2 * GRID_MARGIN);
    if (usable_w < MIN_USABLE_VIEWPORT || usable_h < MIN_USABLE_VIEWPORT)
        return std::nullopt;
    const int hs = h_spacing > 0 ? h_spacing : GRID_SPACING;
    const int vs = v_spacing > 0 ? v_spacing : GRID_SPACING;
    // Gaps lie only between cells, so 9 columns lose 8 gaps and 6 rows lose 5. The outer margins
    // were taken off above.
    const int available_w = usable_w - hs * (cols - 1);
    const int available_h = usable_h - vs * (rows - 1);
    if (available_w <= 0 || available_h <= 0)
        return std::nullopt;
    // Rounded down, so the cells never add up to more than the space there is: 1000 pixels over 9
    // columns give 111 each and leave 1 over.
    const int cell_w = available_w / cols;
    const int cell_h = available_h / rows;
    // With fewer pixels than columns the division gives 0, and a card needs at least one.
    const int card_w = std::max(1, cell_w);
    const int from_width = static_cast<int>(card_w * CARD_ASPECT);
    // A cell that is high enough sets the height, limited through CARD_ASPECT by the card's width.
    // In a lower cell the card takes MIN_CARD_HEIGHT anyway; the grid then becomes taller than the
    // viewport and scrolls.
    const int card_h = cell_h >= MIN_CARD_HEIGHT ? std::min(cell_h, from_width) : MIN_CARD_HEIGHT;
    return QSize(card_w, card_h);
}

void MainWindow::update_card_geometry()
{
    if (!m_scroll_area)
        return;
    // Resizing cards can resize the viewport (a scroll bar comes or goes);
    // that pass runs once this one is done.
    if (m_geometry_running) {
        // Runs from the event loop and reads the viewport again there, so it works with the size
        // that this pass leaves behind.
        QTimer::singleShot(0, this, [this] { update_card_geometry(); });
        return;
    }
    m_geometry_running = true;
    try {
        const std::optional<QSize> size = compute_card_size(m_scroll_area->viewport()->size(), max_rows, max_cols,
                                                            m_grid_layout->horizontalSpacing(),
                                                            m_grid_layout->verticalSpacing());
        if (!size) {
            logging::diag(QStringLiteral("视口过小，跳过卡片尺寸计算"));
        } else {
            for (const QString &key : device_cards.keys()) {
                DeviceCard *card = device_cards.value(key);
                try {
                    // A card already at this size and typography is left as it is.
                    const bool same = card->minimumSize() == *size && card->maximumSize() == *size
                                      && card->sizes().height == DeviceCardSizes::for_height(size->height()).height;
                    if (!same) {
                        // Sets the minimum and the maximum together; the test above compares both
                        // on the next pass.
                        card->setFixedSize(*size);
                        card->apply_scaled_typography(size->height());
                    }
                } catch (...) {
                    // a failing card is skipped
                }
            }
            // Places the cards now, while m_geometry_running is still set, so a geometry pass that
            // this sets off is deferred and does not nest.
            m_grid_layout->activate();
            m_grid_container->update();
            m_scroll_area->viewport()->update();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新卡片尺寸失败: ") + qs(e.what()));
    }
    // Also reached after a caught exception. If the flag stayed set, each later pass would only
    // put itself off again.
    m_geometry_running = false;
}

void MainWindow::update_device_counts()
{
    // Counted from the records, so devices whose cards do not fit the grid are included in both
    // numbers.
    int online = 0;
    for (const QString &key : devices.keys())
        if (devices.value(key)->status == DeviceStatus::ONLINE)
            ++online;
    m_total_badge->setText(QStringLiteral("总设备: %1").arg(devices.size()));
    m_online_badge->setText(QStringLiteral("在线: %1").arg(online));
}

bool MainWindow::_apply_grid_settings()
{
    const int rows = grid_dimension(_setting_int("grid_rows", 6), 6);
    const int cols = grid_dimension(_setting_int("grid_cols", 9), 9);
    // Compared after the fallback, so an unusable stored value does not cause a new layout when
    // the grid already has the default size. The result tells the caller whether the grid changed.
    if (rows == max_rows && cols == max_cols)
        return false;
    max_rows = rows;
    max_cols = cols;
    update_device_grid_layout();
    update_card_geometry();
    statusBar()->showMessage(
        QStringLiteral("布局已更新：%1行×%2列（最大容量：%3）").arg(rows).arg(cols).arg(rows * cols), 5000);
    return true;
}

void MainWindow::on_device_deleted(const QString &mac_address)
{
    try {
        const QString key = mac_address.toLower();
        // The subscription is ended first, before the record that its messages need is gone. A
        // failure there does not keep the card in the grid.
        if (m_mqtt_client) {
            try {
                m_mqtt_client->unsubscribe_device(key);
            } catch (...) {
            }
        }
        // Taken out of the map before the layout pass below, so sorted_device_keys() no longer
        // lists it.
        if (DeviceCard *card = device_cards.take(key)) {
            m_grid_layout->removeWidget(card);
            card->hide();
            card->disconnect(this);
            card->deleteLater();
        }
        if (DeviceData *record = devices.take(key)) {
            record->disconnect(this);
            record->deleteLater();
        }
        // The cards behind the gap move up by one, and one from beyond the capacity may now be
        // shown.
        update_device_grid_layout();
        update_device_counts();
        statusBar()->showMessage(QStringLiteral("设备已删除: ") + mac_address, 3000);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("删除设备失败: ") + qs(e.what()));
    }
}
