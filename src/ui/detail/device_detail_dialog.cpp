/*
 * Shows one device in a window that does not block the others: a header with its present values,
 * and tabs for charts, alarm settings, records and device information. The record is held by
 * reference and its update signal refreshes the header; the history comes from the reader, under a
 * serial number that marks the newest request. Saves and the deletion go out through
 * run_api_call(), and the record and the local store change only after the server has accepted.
 * Once forget_record() has run, late answers return without touching the record.
 */
#include "ui/detail/device_detail_dialog.h"

#include "core/api_call.h"
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/device_history_reader.h"
#include "core/settings.h"
#include "models/device_data.h"
#include "models/device_enums.h"
#include "ui/detail/detail_alarm_tab.h"
#include "ui/detail/detail_charts_tab.h"
#include "ui/detail/detail_format.h"
#include "ui/detail/detail_info_tab.h"
#include "ui/detail/detail_record_list.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/form_snapshot.h"
#include "ui/widgets/screen_fit.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScroller>
#include <QScrollerProperties>
#include <QSpacerItem>
#include <QSizeGrip>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

using jsonutil::qs;

// A string is shown as it is, without the quotation marks dump() would add; any other value is
// shown as its JSON text.
QString error_text(const Json &error)
{
    return error.is_string() ? qs(error.get<std::string>()) : qs(error.dump());
}

// The mere presence of an error key counts, whatever its value, and so does an answer that is not
// an object, such as a string or null. The callers then show the error entry of an object, or else
// the whole answer.
bool refused(const Json &answer)
{
    return !answer.is_object() || answer.contains("error");
}

// Draws its text cut with an ellipsis at its width; text() stays whole and
// the whole text is its tool tip.
class ElidedLabel final : public QLabel
{
public:
    explicit ElidedLabel(QWidget *parent) : QLabel(parent) {}

    // Lets the layout shrink the label to about one character and the ellipsis, where a plain
    // QLabel would insist on its text. sizeHint() is left alone, so with room enough the name
    // still gets its full width.
    QSize minimumSizeHint() const override
    {
        return QSize(fontMetrics().horizontalAdvance(QStringLiteral("宝…")), QLabel::minimumSizeHint().height());
    }

protected:
    // Replaces QLabel's own painting and cuts the text afresh at each paint, so a label that has
    // grown shows more of the name.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.setFont(font());
        const QRect area = contentsRect();
        painter.drawText(area, static_cast<int>(alignment()),
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

// The order here is the order in the header. Each key also names the value label's object (room
// gives header_room) and finds it in _header_labels. _refresh_header() uses these keys without a
// null check, so a key renamed or removed here must change there too.
const std::pair<const char *, const char *> HEADER_FIELDS[] = {
    {"room", "房间"}, {"name", "宝宝"}, {"birthday", "生日"}, {"mac", "MAC地址"},
    {"posture", "姿态"}, {"temp", "体温"}, {"status", "状态"}, {"rr", "呼吸率"}};

} // namespace

// The order of the steps matters: the colours come before what is styled with them, the reader
// before the charts tab that uses it, and the connections before the first history requests at the
// end. The record, the client and the store are kept by reference, so they must outlive their use
// here; for the record, forget_record() ends that use.
DeviceDetailDialog::DeviceDetailDialog(DeviceData &record, APIClient &api, DataManager &store, QWidget *parent,
                                       ThemeManager *theme_manager, const Settings *settings)
    : QDialog(parent), device_data(record), api_client(api), data_manager(store)
{
    setObjectName(QStringLiteral("device_detail_dialog"));
    setWindowTitle(QStringLiteral("设备详情 - ") + record.baby_name);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowTitleHint);
    setModal(false);

    // Wide enough for the header in one row where the screen has room; on a
    // small screen (1024 x 768) the whole available area, never beyond it.
    if (const QRect area = screen_fit::available_area(*this); !area.isEmpty()) {
        // Three fifths of the available width but at least 1080, cut to what there is, and nine
        // tenths of the height. An area of 1920 x 1040 gives 1152 x 936; one of 1024 x 768 gives
        // 1024 x 691.
        const int width = std::min(area.width(), std::max(1080, area.width() * 3 / 5));
        const int height = std::max(1, area.height() * 9 / 10);
        // The minimum is cut to the size just chosen, so on a very small screen it does not force
        // the window past the available area.
        setMinimumSize(std::min(width, 760), std::min(600, height));
        resize(width, height);
    } else {
        setMinimumSize(1080, 700);
    }
    setSizeGripEnabled(true);
    screen_fit::keep_on_screen(*this);

    if (theme_manager) {
        m_current_theme = theme_manager->current_theme();
        connect(theme_manager, &ThemeManager::theme_changed, this, &DeviceDetailDialog::on_theme_changed);
    }
    m_colors = detail_format::modern_colors(m_current_theme);
    m_reader = new DeviceHistoryReader(store.db_path(), this);
    // The sheet before the children: each is polished once, not again when it lands.
    _apply_window_style();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(20);
    outer->addWidget(_build_header());

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("detail_tabs"));
    m_charts_tab = new DetailChartsTab(record, *m_reader, store.retention_days(), m_colors, m_current_theme, m_tabs);
    m_events_list = new DetailRecordList(DetailRecordList::Kind::Events, m_colors, m_tabs);
    m_process_list = new DetailRecordList(DetailRecordList::Kind::ProcessLogs, m_colors, m_tabs);
    if (settings)
        m_process_list->set_own_station(settings->station_name());
    // The alarm and information tabs are most of the window's widgets and
    // are seldom looked at: built on first show (or first use), from what
    // the window was opened with.
    m_open_colors = m_colors;
    // Taken at opening and kept: the alarm tab starts from these values even if the record has
    // changed by the time the tab is first shown.
    m_open_alarm_settings = record.alarm_settings();
    m_unit_name = _unit_name(settings);
    // Empty pages that hold the tabs' places until _put_in_place() swaps the real ones in.
    m_alarm_page = new QWidget(m_tabs);
    m_info_page = new QWidget(m_tabs);
    m_tabs->addTab(m_charts_tab, QStringLiteral("数据图表"));
    m_tabs->addTab(m_alarm_page, QStringLiteral("报警设置"));
    m_tabs->addTab(m_events_list, QStringLiteral("事件记录"));
    m_tabs->addTab(m_process_list, QStringLiteral("处理记录"));
    m_tabs->addTab(m_info_page, QStringLiteral("设备信息"));
    m_tabs->setCurrentIndex(0);
    outer->addWidget(m_tabs, 1);
    // Connected after the tabs have been added, so filling the tab widget builds nothing. Once a
    // tab is in place its page pointer is null; the test for page keeps a null widget, as for
    // index -1, from matching it.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        QWidget *page = m_tabs->widget(index);
        if (page && page == m_alarm_page)
            alarm_tab();
        else if (page && page == m_info_page)
            info_tab();
    });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_close_button = new QPushButton(QStringLiteral("✕ 关闭"), this);
    m_close_button->setObjectName(QStringLiteral("close_detail_btn"));
    m_close_button->setMinimumSize(140, 52);
    // As an auto-default button it could be pressed by Enter in one of the dialog's fields, which
    // would close the window.
    m_close_button->setAutoDefault(false);
    _style_close_button();
    buttons->addWidget(m_close_button);
    outer->addLayout(buttons);

    connect(m_close_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(&record, &DeviceData::data_updated, this, &DeviceDetailDialog::on_device_data_updated);
    connect(m_charts_tab, &DetailChartsTab::refresh_clicked, this, &DeviceDetailDialog::on_refresh_clicked);
    // Just the answer to the newest request counts; one from before a refresh is dropped by its
    // serial. Setting the serial to 0 says that nothing is awaited, which is_busy() reads. One
    // answer fills both lists.
    connect(m_reader, &DeviceHistoryReader::events_ready, this, [this](int serial, const EventLists &lists) {
        if (serial != m_events_serial)
            return;
        m_events_serial = 0;
        m_events_list->rebuild(lists);
        m_process_list->rebuild(lists);
        emit events_loaded();
    });

    update_charts();
    load_alarm_events();
}

DeviceDetailDialog::~DeviceDetailDialog() = default;

// Builds the tab on the first call and returns the same one afterwards, whereas m_alarm_tab may
// still be null. The member is set before the page swap, so a call that comes in during the swap
// does not build a second tab.
DetailAlarmTab *DeviceDetailDialog::alarm_tab()
{
    if (!m_alarm_tab) {
        m_alarm_tab = new DetailAlarmTab(m_open_alarm_settings, m_open_colors, m_tabs);
        connect(m_alarm_tab, &DetailAlarmTab::save_clicked, this, &DeviceDetailDialog::save_alarm_settings);
        setup_touch_scroll(m_alarm_tab->findChild<QScrollArea *>(QStringLiteral("alarm_scroll")));
        _put_in_place(m_alarm_page, m_alarm_tab);
        // The untouched form is the baseline for _has_unsaved_edits(), so it is taken once the tab
        // is filled and in place.
        m_alarm_saved_form = form_snapshot(*m_alarm_tab);
    }
    return m_alarm_tab;
}

// Works like alarm_tab(), but the form is filled from the record as it stands at the first call,
// not from values kept since opening.
DetailInfoTab *DeviceDetailDialog::info_tab()
{
    if (!m_info_tab) {
        m_info_tab = new DetailInfoTab(device_data, m_unit_name, m_open_colors, m_tabs);
        connect(m_info_tab, &DetailInfoTab::save_clicked, this, &DeviceDetailDialog::save_device_info);
        connect(m_info_tab, &DetailInfoTab::delete_clicked, this, &DeviceDetailDialog::delete_device);
        setup_touch_scroll(m_info_tab->findChild<QScrollArea *>(QStringLiteral("info_scroll")));
        _put_in_place(m_info_page, m_info_tab);
        m_info_saved_form = form_snapshot(*m_info_tab);
    }
    return m_info_tab;
}

// The tab itself becomes the page (the tab pane's look reaches it as it
// would have from the start); the stand-in goes.
void DeviceDetailDialog::_put_in_place(QWidget *&stand_in, QWidget *tab)
{
    const int index = m_tabs->indexOf(stand_in);
    const QString text = m_tabs->tabText(index);
    // Read before the removal, since removeTab() makes a neighbour current when the current page
    // is taken out.
    const bool current = m_tabs->currentIndex() == index;
    QWidget *old = stand_in;
    // The argument is a reference to m_alarm_page or m_info_page, so this clears the member
    // itself. The currentChanged handler, which can run again during the swap, then no longer
    // compares with a page about to be deleted.
    stand_in = nullptr;
    m_tabs->removeTab(index);
    m_tabs->insertTab(index, tab, text);
    if (current)
        m_tabs->setCurrentIndex(index);
    // Left to the event loop, because this can run inside the tab widget's currentChanged signal,
    // with the old page still in use further up the call stack.
    old->deleteLater();
}

QString DeviceDetailDialog::device_key() const
{
    return device_data.mac_address;
}

QDate DeviceDetailDialog::current_date() const
{
    return m_charts_tab->current_date();
}

const QMap<QString, QChart *> &DeviceDetailDialog::charts() const
{
    return m_charts_tab->charts();
}

// An unknown key gives an empty string. The name comes back whole even while it is painted with an
// ellipsis.
QString DeviceDetailDialog::header_value(const QString &key) const
{
    const QLabel *label = _header_labels.value(key);
    return label ? label->text() : QString();
}

// Server calls, the events request and the chart loading finish independently, so all three have
// to be asked.
bool DeviceDetailDialog::is_busy() const
{
    return m_calls_out > 0 || m_events_serial != 0 || m_charts_tab->is_loading();
}

// The first non-empty text wins: the parent's branch_name_label, then branch_name, work_unit and
// center_name from the user information, and at last a dash. With no such label and an empty
// branch_name, a filled work_unit is returned.
QString DeviceDetailDialog::_unit_name(const Settings *settings) const
{
    if (parentWidget()) {
        if (auto *label = parentWidget()->findChild<QLabel *>(QStringLiteral("branch_name_label"));
            label && !label->text().isEmpty())
            return label->text();
    }
    if (settings) {
        const Json info = settings->get_user_info();
        for (const char *key : {"branch_name", "work_unit", "center_name"}) {
            const QString text = jsonutil::get_string(info, key);
            if (!text.isEmpty())
                return text;
        }
    }
    return QStringLiteral("-");
}

// ---------------------------------------------------------------- header

QWidget *DeviceDetailDialog::_build_header()
{
    m_header = new QFrame(this);
    m_header->setObjectName(QStringLiteral("detail_top_info"));
    m_header_grid = new QGridLayout(m_header);
    m_header_grid->setContentsMargins(20, 14, 20, 14);
    m_header_grid->setHorizontalSpacing(24);
    m_header_grid->setVerticalSpacing(4);
    for (const auto &[key, title] : HEADER_FIELDS) {
        auto *title_label = new QLabel(QString::fromUtf8(title), m_header);
        // The name alone gives way, and by an ellipsis; every other value
        // (the room's digits above all) is shown whole.
        QLabel *value_label = qstrcmp(key, "name") == 0 ? new ElidedLabel(m_header) : new QLabel(m_header);
        value_label->setObjectName(QStringLiteral("header_") + QLatin1String(key));
        m_header_titles.insert(QLatin1String(key), title_label);
        _header_labels.insert(QLatin1String(key), value_label);
    }
    // Style and texts come before the arranging, because _header_row_width() measures the labels
    // as they then are.
    _style_header();
    _refresh_header();
    _arrange_header();
    return m_header;
}

// The width one row needs: for each field the wider of title and value, plus gaps and margins.
// With eight fields the fixed part is 7 * 24 + 20 + 20 = 208 pixels. The name is measured by a
// sample, since its sizeHint() would ask for the whole text.
int DeviceDetailDialog::_header_row_width() const
{
    // The name counts with four characters of its own: below that it is
    // better read on the next row than cut.
    int width = 0;
    for (const auto &[key, title] : HEADER_FIELDS) {
        const QLabel *value = _header_labels.value(QLatin1String(key));
        const QLabel *heading = m_header_titles.value(QLatin1String(key));
        const int value_width = qstrcmp(key, "name") == 0
                                    ? value->fontMetrics().horizontalAdvance(QStringLiteral("宝宝宝宝…"))
                                    : value->sizeHint().width();
        width += std::max(value_width, heading->sizeHint().width());
    }
    const QMargins margins = m_header_grid->contentsMargins();
    const int gaps = static_cast<int>(std::size(HEADER_FIELDS)) - 1;
    return width + gaps * m_header_grid->horizontalSpacing() + margins.left() + margins.right();
}

// Puts the fields side by side if they fit, and otherwise in two lines of (8 + 1) / 2 = 4. It runs
// on resizes and after text changes, so it returns early when the column count is unchanged and
// spares the grid a rebuild. Before the header exists it does nothing.
void DeviceDetailDialog::_arrange_header()
{
    if (!m_header_grid)
        return;
    const int fields = static_cast<int>(std::size(HEADER_FIELDS));
    const QMargins outer = layout() ? layout()->contentsMargins() : QMargins(24, 24, 24, 24);
    const int room = width() - outer.left() - outer.right();
    const int columns = room >= _header_row_width() ? fields : (fields + 1) / 2;
    if (columns == m_header_columns)
        return;
    m_header_columns = columns;
    for (const auto &[key, title] : HEADER_FIELDS) {
        m_header_grid->removeWidget(m_header_titles.value(QLatin1String(key)));
        m_header_grid->removeWidget(_header_labels.value(QLatin1String(key)));
    }
    // removeItem() hands the spacer back without deleting it, so the same one is put in again at
    // the end; while it is in the grid, the layout owns it.
    if (m_header_spacer)
        m_header_grid->removeItem(m_header_spacer);
    else
        m_header_spacer = new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    int i = 0;
    for (const auto &[key, title] : HEADER_FIELDS) {
        // Each field takes two grid rows, the title over the value. With four columns, temp (i =
        // 5) has its title in row (5 / 4) * 2 = 2, column 1, and its value in row 3.
        const int row = (i / columns) * 2;
        const int column = i % columns;
        m_header_grid->addWidget(m_header_titles.value(QLatin1String(key)), row, column);
        m_header_grid->addWidget(_header_labels.value(QLatin1String(key)), row + 1, column);
        ++i;
    }
    // What is left over goes after the last field; short of room, the name
    // gives way first (its label asks for little).
    m_header_grid->addItem(m_header_spacer, 0, columns);
}

void DeviceDetailDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    _arrange_header();
}

// QLabel is a QFrame too, so without the object name in the selector the card's border would fall
// on each label. The colours come from m_colors, which has to be up to date before the call.
void DeviceDetailDialog::_style_header()
{
    m_header->setStyleSheet(QStringLiteral("QFrame#detail_top_info { background: %1; border-radius: 12px;"
                                           " border: 1px solid %2; }")
                                .arg(m_colors[QStringLiteral("bg_card")], m_colors[QStringLiteral("border")]));
    for (QLabel *title : std::as_const(m_header_titles))
        title->setStyleSheet(QStringLiteral("font-size: 12pt; color: %1; background: transparent; border: none;")
                                 .arg(m_colors[QStringLiteral("text_hint")]));
    for (QLabel *value : std::as_const(_header_labels))
        value->setStyleSheet(QStringLiteral("font-size: 15pt; font-weight: bold; color: %1; background: transparent;"
                                            " border: none;")
                                 .arg(m_colors[QStringLiteral("text_primary")]));
}

// Rewrites the values from the record, with a dash for an empty birthday and one decimal for the
// temperature, so 36.64 shows as 36.6°C. The labels must exist, so it can run only after
// _build_header() has made them.
void DeviceDetailDialog::_refresh_header()
{
    const DeviceData &r = device_data;
    _header_labels[QStringLiteral("room")]->setText(r.room_number);
    _header_labels[QStringLiteral("name")]->setText(r.baby_name);
    _header_labels[QStringLiteral("name")]->setToolTip(r.baby_name);
    _header_labels[QStringLiteral("birthday")]->setText(r.baby_birthday.isEmpty() ? QStringLiteral("-")
                                                                                   : r.baby_birthday);
    _header_labels[QStringLiteral("mac")]->setText(r.mac_address);
    _header_labels[QStringLiteral("posture")]->setText(detail_format::posture_name(value_of(r.current_posture)));
    _header_labels[QStringLiteral("temp")]->setText(QString::number(r.temperature, 'f', 1) + QStringLiteral("°C"));
    _header_labels[QStringLiteral("status")]->setText(r.get_connection_status_text());
    _header_labels[QStringLiteral("rr")]->setText(QString::number(r.breathing_rate) + QStringLiteral("次/分"));
    _arrange_header(); // a longer text may no longer fit one row
}

// To be called while the record still exists, as it disconnects from it. It also cuts the reader's
// signals to all receivers, so no late history arrives. Server calls already out are not
// cancelled; their answers check m_record_gone instead.
void DeviceDetailDialog::forget_record()
{
    m_record_gone = true;
    disconnect(&device_data, nullptr, this, nullptr);
    disconnect(m_reader, nullptr, nullptr, nullptr);
}

// The arguments are not needed, as the whole header is read from the record again. An exception is
// caught and logged here, since it must not escape from a slot into Qt's signal delivery.
void DeviceDetailDialog::on_device_data_updated(const QString &, const Json &)
{
    try {
        _refresh_header();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新设备详情头部失败: ") + qs(e.what()));
    }
}

// ---------------------------------------------------------------- look

void DeviceDetailDialog::_apply_window_style()
{
    const auto &c = m_colors;
    // The six colours go into one arg() call, which fills the markers in a single pass, so their
    // order counts: %1 window background, %2 text, %3 borders, %4 cards and panes, %5 titles and
    // the selected tab, %6 the other tabs.
    setStyleSheet(
        QStringLiteral("QDialog#device_detail_dialog { background: %1; color: %2; }"
                       "QDialog#device_detail_dialog QLabel { color: %2; }"
                       "QGroupBox { border: 1px solid %3; border-radius: 10px; margin-top: 12px; padding-top: 24px;"
                       " background: %4; font-size: 15px; font-weight: 600; }"
                       "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 16px;"
                       " padding: 0 8px; background: %4; color: %5; }"
                       "QTabWidget::pane { border: 1px solid %3; border-radius: 8px; background: %4; }"
                       "QTabBar::tab { background: %1; color: %6; padding: 14px 24px; margin-right: 4px;"
                       " border-top-left-radius: 8px; border-top-right-radius: 8px; font-size: 14px;"
                       " font-weight: 500; min-width: 120px; }"
                       "QTabBar::tab:selected { background: %4; color: %5; font-weight: 600; }"
                       "QTabBar::tab:hover { background: %4; color: %5; }")
            .arg(c[QStringLiteral("bg_secondary")], c[QStringLiteral("text_primary")], c[QStringLiteral("border")],
                 c[QStringLiteral("bg_card")], c[QStringLiteral("primary")], c[QStringLiteral("text_secondary")]));
}

void DeviceDetailDialog::_style_close_button()
{
    m_close_button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; font-size: 14pt;"
                                                 " font-weight: bold; border: none; border-radius: 10px; }"
                                                 "QPushButton:hover { background: %3; }"
                                                 "QPushButton:pressed { background: %4; }")
                                      .arg(m_colors[QStringLiteral("neutral")], m_colors[QStringLiteral("text_on_neutral")],
                                           m_colors[QStringLiteral("neutral_hover")],
                                           m_colors[QStringLiteral("neutral_pressed")]));
}

// Any name other than dark counts as light. The colour table is replaced first, because the style
// methods after it read m_colors; the charts tab is given the theme's name instead.
void DeviceDetailDialog::on_theme_changed(const QString &theme)
{
    try {
        m_current_theme = theme == QLatin1String("dark") ? QStringLiteral("dark") : QStringLiteral("light");
        m_colors = detail_format::modern_colors(m_current_theme);
        _apply_window_style();
        _style_header();
        _style_close_button();
        m_charts_tab->apply_chart_theme(m_current_theme);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("切换设备详情主题失败: ") + qs(e.what()));
    }
}

// One label is made on first use and then reused. It lies outside the layout, so it is sized and
// placed by hand: in a window 1152 wide, a 120-pixel label goes to x = 1152 - 120 - 20 = 1012, and
// x is at least 10.
void DeviceDetailDialog::_show_toast(const QString &message, int duration_ms)
{
    if (!_toast_label) {
        _toast_label = new QLabel(this);
        _toast_label->setObjectName(QStringLiteral("detail_toast"));
        _toast_label->setStyleSheet(QStringLiteral("QLabel#detail_toast { color: #FFFFFF; background: rgba(0,0,0,0.65);"
                                                   " padding: 8px 12px; border-radius: 6px; }"));
    }
    _toast_label->setText(message);
    _toast_label->adjustSize();
    _toast_label->move(std::max(10, width() - _toast_label->width() - 20), 12);
    _toast_label->raise();
    _toast_label->show();
    // The label is the timer's context object, so if it is destroyed before the time is up, the
    // lambda does not run.
    QTimer::singleShot(duration_ms, _toast_label, [label = _toast_label] { label->hide(); });
}

// A null area, from a findChild() that found nothing, is ignored. TouchGesture makes the scroller
// react to touch and not to mouse drags.
void DeviceDetailDialog::setup_touch_scroll(QScrollArea *area)
{
    if (!area)
        return;
    QScroller::grabGesture(area->viewport(), QScroller::TouchGesture);
    QScroller *scroller = QScroller::scroller(area->viewport());
    QScrollerProperties properties = scroller->scrollerProperties();
    // The distance is in metres, so a drag starts after 1 mm. These calls change a copy of the
    // properties, which counts only once it is set back on the scroller.
    properties.setScrollMetric(QScrollerProperties::DragStartDistance, 0.001);
    properties.setScrollMetric(QScrollerProperties::DragVelocitySmoothingFactor, 0.6);
    scroller->setScrollerProperties(properties);
}

// Accepts at once, without the question about unsaved edits that keyPressEvent() asks on Escape.
void DeviceDetailDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
}

// A tab that was never built has no form and so no edits; a built one is compared with the
// snapshot taken when it was built or last saved.
bool DeviceDetailDialog::_has_unsaved_edits() const
{
    return (m_alarm_tab && form_snapshot(*m_alarm_tab) != m_alarm_saved_form)
           || (m_info_tab && form_snapshot(*m_info_tab) != m_info_saved_form);
}

// QDialog would close at once on Escape; here plain Escape asks first if there are unsaved edits.
// Other keys, and Escape with a modifier, go on to QDialog. No is the default button, so a hasty
// Enter keeps the window open.
void DeviceDetailDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    event->accept();
    if (_has_unsaved_edits()) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("放弃修改"),
                        QStringLiteral("有未保存的修改，确定放弃修改并关闭吗？"), QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName(QStringLiteral("detail_discard_question"));
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    reject();
}

// ---------------------------------------------------------------- history

void DeviceDetailDialog::update_charts()
{
    m_charts_tab->update_charts();
}

// Overwrites the serial, so the answer to an earlier request still under way will be ignored. 168
// is 7 * 24, the seven days in the lists' titles.
void DeviceDetailDialog::load_alarm_events()
{
    m_events_serial = m_reader->request_events(device_data.mac_address, clock_source::now(), 168);
}

void DeviceDetailDialog::on_refresh_clicked()
{
    update_charts();
    load_alarm_events();
}

// ---------------------------------------------------------------- server

void DeviceDetailDialog::_report_token(bool expired)
{
    // The dashboard's client owns the reaction (sign-in again); told after
    // this window has finished with the answer.
    if (expired)
        QMetaObject::invokeMethod(&api_client, [api = &api_client] { emit api->token_expired(); }, Qt::QueuedConnection);
}

// Checks the form, sends it, and on acceptance carries it over to the record and then to the
// store. The answer's lambda holds its own copy of body, so what is stored is what was sent.
void DeviceDetailDialog::save_device_info()
{
    if (m_info_saving)
        return; // the first press is still with the server
    try {
        const Json body = info_tab()->device_info();
        // device_info() delivers trimmed texts, so a name of blanks alone is caught too. The check
        // comes before the busy flag is set, so the form can be corrected and sent again.
        if (qs(body["baby_name"].get<std::string>()).isEmpty() || qs(body["room_number"].get<std::string>()).isEmpty()) {
            QMessageBox::warning(this, QStringLiteral("输入错误"), QStringLiteral("宝宝姓名和房间号不能为空"));
            return;
        }
        m_info_saving = true;
        ++m_calls_out;
        // The request's lambda works on copies of the id and the body and on the client it is
        // handed, so it needs neither the record nor this window.
        const Json id = device_data.device_id;
        run_api_call(
            endpoint_of(api_client), this, [id, body](APIClient &client) { return client.update_device(id, body); },
            [this, body](const ApiCallResult &result) {
                // The flag and the count are cleared before the test for a lost record, so
                // is_busy() does not stay true on account of this call.
                m_info_saving = false;
                --m_calls_out;
                if (m_record_gone)
                    return;
                try {
                    if (refused(result.value)) {
                        QMessageBox::critical(this, QStringLiteral("保存失败"),
                                              error_text(result.value.is_object() ? result.value["error"] : result.value));
                    } else {
                        device_data.update_device_info(body);
                        data_manager.save_device_config(device_data.mac_address, body);
                        if (m_info_tab)
                            m_info_saved_form = form_snapshot(*m_info_tab);
                        QMessageBox::information(this, QStringLiteral("保存成功"), QStringLiteral("设备信息已保存"));
                    }
                } catch (const std::exception &e) {
                    QMessageBox::critical(this, QStringLiteral("保存失败"),
                                          QStringLiteral("保存设备信息时发生错误: ") + qs(e.what()));
                }
                _report_token(result.token_expired);
                emit server_call_finished();
            });
    } catch (const std::exception &e) {
        QMessageBox::critical(this, QStringLiteral("保存失败"), QStringLiteral("保存设备信息时发生错误: ") + qs(e.what()));
    }
}

// Takes the same course as save_device_info(), but sets the tab busy before reading it and reports
// success by a toast, which needs no click.
void DeviceDetailDialog::save_alarm_settings()
{
    if (m_alarm_saving)
        return;
    alarm_tab()->set_busy(true);
    try {
        const Json settings = alarm_tab()->alarm_settings();
        m_alarm_saving = true;
        ++m_calls_out;
        const Json id = device_data.device_id;
        run_api_call(
            endpoint_of(api_client), this,
            [id, settings](APIClient &client) { return client.update_device_alarm_settings(id, settings); },
            [this, settings](const ApiCallResult &result) {
                m_alarm_saving = false;
                --m_calls_out;
                if (m_record_gone)
                    return;
                try {
                    if (refused(result.value)) {
                        QMessageBox::critical(this, QStringLiteral("保存失败"),
                                              error_text(result.value.is_object() ? result.value["error"] : result.value));
                    } else {
                        device_data.update_alarm_settings(settings);
                        // The empty Json takes the place where save_device_info() passes its body;
                        // the settings follow as the third argument.
                        data_manager.save_device_config(device_data.mac_address, Json(), settings);
                        if (m_alarm_tab)
                            m_alarm_saved_form = form_snapshot(*m_alarm_tab);
                        _show_toast(QStringLiteral("保存成功"));
                    }
                } catch (const std::exception &e) {
                    QMessageBox::critical(this, QStringLiteral("保存失败"),
                                          QStringLiteral("保存报警设置时发生错误: ") + qs(e.what()));
                }
                m_alarm_tab->set_busy(false);
                _report_token(result.token_expired);
                emit server_call_finished();
            });
    } catch (const std::exception &e) {
        // When sending itself fails, no answer comes to clear the flag, and the next press would
        // be turned away.
        m_alarm_saving = false;
        QMessageBox::critical(this, QStringLiteral("保存失败"), QStringLiteral("保存报警设置时发生错误: ") + qs(e.what()));
        m_alarm_tab->set_busy(false);
    }
}

// Asks first, with No as the default, then deletes on the server and afterwards in the local
// store, so a refusal by the server leaves the local data alone.
void DeviceDetailDialog::delete_device()
{
    if (m_deleting)
        return;
    try {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("确认删除"),
            QStringLiteral("确定要删除设备 %1 吗？\n\n此操作将删除所有相关数据，无法恢复！").arg(device_data.baby_name),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
        m_deleting = true;
        ++m_calls_out;
        const Json id = device_data.device_id;
        run_api_call(
            endpoint_of(api_client), this, [id](APIClient &client) { return client.delete_device(id); },
            [this](const ApiCallResult &result) {
                m_deleting = false;
                --m_calls_out;
                if (m_record_gone)
                    return;
                try {
                    if (refused(result.value)) {
                        QMessageBox::critical(this, QStringLiteral("删除失败"),
                                              error_text(result.value.is_object() ? result.value["error"] : result.value));
                    } else {
                        // Copied out of the record, because the key is still needed for the signal
                        // with which the record goes.
                        const QString key = device_data.mac_address;
                        data_manager.delete_device_data(key);
                        QMessageBox::information(this, QStringLiteral("删除成功"), QStringLiteral("设备已删除"));
                        emit server_call_finished();
                        // The record goes with this signal; nothing of it is read after.
                        emit device_deleted(key);
                        accept();
                        // Leaves before the common ending below, as server_call_finished() has
                        // already been emitted for this call and would otherwise be sent twice.
                        return;
                    }
                } catch (const std::exception &e) {
                    QMessageBox::critical(this, QStringLiteral("删除失败"),
                                          QStringLiteral("删除设备时发生错误: ") + qs(e.what()));
                }
                _report_token(result.token_expired);
                emit server_call_finished();
            });
    } catch (const std::exception &e) {
        QMessageBox::critical(this, QStringLiteral("删除失败"), QStringLiteral("删除设备时发生错误: ") + qs(e.what()));
    }
}
