/*
 * Shows the hand-over report and carries each one from request to screen. A refresh picks the
 * range, asks the live state for the rest of the request and starts the builder; a finished report
 * goes to a render thread for its HTML and table texts, which come back by a queued call and enter
 * the views one part per event-loop pass. m_render_serial numbers the newest work and
 * m_shown_serial the last one settled, so late results are dropped. Exports and printing use
 * m_report, replaced only once the last part is in. Widgets and counters belong to the GUI thread;
 * render threads work on copies.
 */
#include "ui/report/shift_report_window.h"
#include "ui/widgets/screen_fit.h"

#include "core/shift_report_builder.h"
#include "core/shift_report_document.h"
#include "ui/report/export_folder.h"
#include "ui/report/report_table_model.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QHeaderView>
#include <QTabWidget>
#include <QTableView>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {

// The values are the positions of the items in m_range_combo, because currentIndex() is compared
// with them directly: index 3, "自定义", is CUSTOM. An entry added or moved in one list has to be
// added or moved in the other.
enum RangeChoice { LAST_12_HOURS, SINCE_08, SINCE_20, CUSTOM };

// The object name is how _apply_style tells buttons apart (close_report_btn has rules of its own),
// so a name changed at the call has to change in the sheet too.
QPushButton *make_button(const QString &text, const char *name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// Creates the widgets in layout order, connects their signals after them, and leaves the first
// build to the event loop. The builder's connections are made before m_progress exists; that works
// because the lambdas read the member only when a signal arrives, and no build starts before
// refresh.
ShiftReportWindow::ShiftReportWindow(LiveState live_state, bool dark, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_live_state(std::move(live_state))
    , m_dark(dark)
{
    setObjectName(QStringLiteral("shift_report_window"));
    setWindowTitle(QStringLiteral("交班报告"));
    resize(1100, 800);
    fit_to_screen(*this);
    screen_fit::keep_on_screen(*this);

    m_builder = new ShiftReportBuilder(this);
    connect(m_builder, &ShiftReportBuilder::finished, this, &ShiftReportWindow::_on_finished);
    connect(m_builder, &ShiftReportBuilder::progress, this, [this](int done, int total) {
        // _set_busy leaves the bar at 0 to 0, which Qt draws as a moving bar without a percentage.
        // The first total above 0 turns it into a real one: 3 done of 12 reads 25%.
        m_progress->setMaximum(total);
        m_progress->setValue(done);
    });
    // Started by _set_busy(true) and stopped by _set_busy(false), so a build that is over within
    // PROGRESS_DELAY_MS never flashes the bar.
    m_progress_delay = new QTimer(this);
    m_progress_delay->setSingleShot(true);
    m_progress_delay->setInterval(PROGRESS_DELAY_MS);
    connect(m_progress_delay, &QTimer::timeout, this, [this] {
        // If the builder has already ended when the timer fires, the bar stays hidden for the
        // rest, even though is_building() can still be true while the page is being made.
        if (m_builder->is_running())
            m_progress->show();
    });

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(12);

    auto *top = new QHBoxLayout;
    top->setSpacing(10);
    m_title = new QLabel(QStringLiteral("交班报告"), this);
    m_title->setObjectName(QStringLiteral("report_title"));
    top->addWidget(m_title);
    top->addStretch(1);
    m_pdf = make_button(QStringLiteral("导出PDF"), "export_pdf_btn", this);
    m_csv = make_button(QStringLiteral("导出CSV"), "export_csv_btn", this);
    m_print = make_button(QStringLiteral("打印"), "print_btn", this);
    // Its own close button: a station without a window manager draws no
    // title bar to close the window with.
    m_close = make_button(QStringLiteral("✕ 关闭"), "close_report_btn", this);
    m_close->setToolTip(QStringLiteral("关闭交班报告 (Esc)"));
    for (QPushButton *button : {m_pdf, m_csv, m_print, m_close})
        top->addWidget(button);
    column->addLayout(top);

    auto *range_row = new QHBoxLayout;
    range_row->setSpacing(10);
    auto *range_label = new QLabel(QStringLiteral("时间范围:"), this);
    range_label->setObjectName(QStringLiteral("range_label"));
    range_row->addWidget(range_label);
    m_range_combo = new QComboBox(this);
    m_range_combo->setObjectName(QStringLiteral("range_combo"));
    m_range_combo->addItems({QStringLiteral("最近12小时"), QStringLiteral("自08:00起"), QStringLiteral("自20:00起"),
                             QStringLiteral("自定义")});
    range_row->addWidget(m_range_combo);
    // One clock reading serves both edits, so the custom range starts out exactly 12 hours wide:
    // 12 * 3600 = 43200 seconds back from now.
    const QDateTime now = clock_source::now_datetime();
    m_from = new QDateTimeEdit(now.addSecs(-12 * 3600), this);
    m_from->setObjectName(QStringLiteral("range_from"));
    m_to = new QDateTimeEdit(now, this);
    m_to->setObjectName(QStringLiteral("range_to"));
    for (QDateTimeEdit *edit : {m_from, m_to}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
        edit->setCalendarPopup(true);
    }
    auto *to_label = new QLabel(QStringLiteral("至"), this);
    to_label->setObjectName(QStringLiteral("range_to_label"));
    range_row->addWidget(m_from);
    range_row->addWidget(to_label);
    range_row->addWidget(m_to);
    m_refresh = make_button(QStringLiteral("刷新"), "refresh_btn", this);
    range_row->addWidget(m_refresh);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("report_progress"));
    m_progress->setFormat(QStringLiteral("正在生成报告... %p%"));
    m_progress->setMinimumWidth(220);
    m_progress->hide();
    range_row->addWidget(m_progress);
    range_row->addStretch(1);
    column->addLayout(range_row);
    // The custom edits only while "自定义" is chosen.
    auto show_custom = [this, to_label](bool on) {
        m_from->setVisible(on);
        m_to->setVisible(on);
        to_label->setVisible(on);
    };
    // The combo already stands at index 0 and its signal is not connected yet, so the edits have
    // to be hidden by hand once.
    show_custom(false);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("report_message"));
    m_message->setWordWrap(true);
    m_message->hide();
    column->addWidget(m_message);

    // The summary as text; the long tables in item views, which lay out only
    // the rows in sight: a rich-text table of thousands of rows stalls the
    // GUI thread for half a second.
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("report_tabs"));
    m_view = new QTextBrowser(m_tabs);
    m_view->setObjectName(QStringLiteral("report_view"));
    // A click on a link would otherwise make the browser load the target in place of the report.
    m_view->setOpenLinks(false);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // the tables take the view's width
    m_tabs->addTab(m_view, QStringLiteral("概况"));
    // The order fixes each table's index: entry i of detail_tables goes into m_tables[i] through
    // m_models[i], under tab i + 1, since tab 0 is the page. Both lists must therefore grow
    // together. _fill_table also compares the name babies_table to choose how columns are sized.
    for (const char *name : {"todos_table", "babies_table", "actions_table"}) {
        auto *table = new QTableView(m_tabs);
        table->setObjectName(QLatin1String(name));
        auto *model = new ReportTableModel(table);
        table->setModel(model);
        m_models.append(model);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setWordWrap(false);
        table->setAlternatingRowColors(true);
        table->verticalHeader()->hide();
        // With every row 30 pixels high and no word wrap, the view can work out which rows are in
        // sight without measuring any text.
        table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table->verticalHeader()->setDefaultSectionSize(30);
        m_tables.append(table);
        // The title stays empty until _fill_table sets it from the first report's table.
        m_tabs->addTab(table, QString());
    }
    column->addWidget(m_tabs, 1);

    connect(m_range_combo, &QComboBox::currentIndexChanged, this, [this, show_custom](int index) {
        show_custom(index == CUSTOM);
        _on_range_choice();
    });
    connect(m_refresh, &QPushButton::clicked, this, &ShiftReportWindow::refresh);
    connect(m_pdf, &QPushButton::clicked, this, &ShiftReportWindow::_export_pdf);
    connect(m_csv, &QPushButton::clicked, this, &ShiftReportWindow::_export_csv);
    connect(m_print, &QPushButton::clicked, this, &ShiftReportWindow::_print);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    // The report holds nothing unsaved: Escape and Ctrl+W close it.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        // Window context lets the keys work whichever child has the focus, the page and the tables
        // included.
        auto *shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }

    _apply_style();
    // With m_report still empty this turns the exports and printing off, while refresh stays
    // available.
    _set_busy(false);
    // Runs only once the event loop turns, so the caller can connect to report_ready and show the
    // window before live_state is asked for the first time.
    QTimer::singleShot(0, this, &ShiftReportWindow::refresh);
}

// The threads are children of the window, and destroying a QThread that still runs ends the
// program, so each is waited for before the base class deletes its children. Calls they have
// queued name this window as context and are dropped with it. The wait holds up the GUI thread
// until the rendering in hand is done.
ShiftReportWindow::~ShiftReportWindow()
{
    // A page still being made posts to this window: it ends first.
    for (QThread *thread : std::as_const(m_render_threads))
        thread->wait();
}

// Covers both stages, the builder's run and the page on its way to the views. When _on_finished
// raises m_render_serial from 4 to 5, the answer stays true until m_shown_serial is 5 as well. A
// page made again for a new theme counts too.
bool ShiftReportWindow::is_building() const
{
    return m_builder->is_running() || m_render_serial != m_shown_serial;
}

// Turns the combo's choice into a range measured from the current time. Only a refused custom
// range writes to problem, and the pointer may be null.
std::optional<ReportTimeRange> ShiftReportWindow::_chosen_range(QString *problem) const
{
    const double now = clock_source::now();
    switch (m_range_combo->currentIndex()) {
    case SINCE_08:
        return shift_report::since_local_hour(now, 8);
    case SINCE_20:
        return shift_report::since_local_hour(now, 20);
    case CUSTOM: {
        // Milliseconds since the epoch become seconds with a fraction, so 1500 ms is 1.5.
        const double start = static_cast<double>(m_from->dateTime().toMSecsSinceEpoch()) / 1000.0;
        const double end = static_cast<double>(m_to->dateTime().toMSecsSinceEpoch()) / 1000.0;
        auto range = shift_report::custom_range(start, end);
        // The reason is worked out after the refusal: an end after the start is put down to the
        // length, anything else to the order, equal times included. A further ground for refusal
        // in custom_range would need a text of its own here.
        if (!range && problem)
            *problem = end > start ? QStringLiteral("自定义时间范围不能超过7天") : QStringLiteral("结束时间必须晚于开始时间");
        return range;
    }
    default:
        return shift_report::last_hours(now);
    }
}

// A preset builds at once. The custom choice waits for the refresh button, so that both ends can
// be set before anything is built.
void ShiftReportWindow::_on_range_choice()
{
    if (m_range_combo->currentIndex() != CUSTOM)
        refresh();
}

// A refused range only shows its message: the views, m_report and a build already under way are
// left as they are.
void ShiftReportWindow::refresh()
{
    try {
        QString problem;
        const std::optional<ReportTimeRange> range = _chosen_range(&problem);
        if (!range) {
            _show_error(problem);
            return;
        }
        // The live state fills the request first, and range and generated_at are written over it,
        // so whatever it put there does not count. Without a callback the request starts from its
        // defaults.
        ReportRequest request = m_live_state ? m_live_state() : ReportRequest{};
        request.range = *range;
        request.generated_at = clock_source::now();
        m_message->hide();
        m_builder->start(request);
        // Parts still queued under an older serial now return early. Making both counters equal
        // leaves is_building() to the builder alone during this stage: 5 made and 4 shown become 6
        // and 6. It comes after start(), so an exception there does not cancel a page still on its
        // way.
        m_shown_serial = ++m_render_serial; // a page still being shown gives way to this build
        _set_busy(true);
    } catch (const std::exception &e) {
        _show_error(QStringLiteral("生成报告失败: ") + QString::fromUtf8(e.what()));
    }
}

void ShiftReportWindow::_on_finished(const ShiftReport &report)
{
    // A failed build leaves m_report and the views alone, so the exports come back on for the
    // earlier report if there was one.
    if (!report.ok) {
        m_shown_serial = m_render_serial;
        _set_busy(false);
        _show_error(QStringLiteral("生成报告失败: ") + report.error);
        return;
    }
    // The page's HTML and the long tables' texts are made off the GUI
    // thread; only handing them to the views is left for it (see _show_part).
    const int serial = ++m_render_serial;
    // Copied here because the thread must not read m_dark, which set_dark may change meanwhile.
    // _show_part compares the copy with the current theme at the end.
    const bool dark = m_dark;
    _start_render_thread([this, serial, report, dark] {
        // Shared, so that the passes of _show_part hand one result along instead of copying the
        // report and its table texts into each queued call.
        auto rendered = std::make_shared<Rendered>();
        rendered->report = report;
        rendered->dark = dark;
        try {
            rendered->html = shift_report_document::to_html(report, dark, true);
            rendered->tables = shift_report_document::detail_tables(report);
        } catch (const std::exception &e) {
            // An exception leaving the thread's function would end the program, so it travels as
            // text and _show_part reports it on the GUI thread.
            rendered->error = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            this, [this, serial, rendered] { _show_part(serial, rendered, 0); }, Qt::QueuedConnection);
    });
}

// Keeps the thread in m_render_threads until it has finished, which is the list the destructor
// waits on. Two can run at once when a preset is chosen while a page is being made; the serials
// decide whose result is shown. Call it on the GUI thread, since the list has no lock.
void ShiftReportWindow::_start_render_thread(std::function<void()> work)
{
    QThread *thread = QThread::create(std::move(work));
    thread->setParent(this);
    m_render_threads.append(thread);
    // finished is emitted in the ending thread; naming this window as context moves the lambda to
    // the GUI thread, where the list may be changed.
    connect(thread, &QThread::finished, this, [this, thread] {
        m_render_threads.removeOne(thread);
        thread->deleteLater();
    });
    thread->start();
}

// One view per event-loop pass: the page, then each table, so the ward's
// timers and the cards never wait for the whole report at once.
void ShiftReportWindow::_show_part(int serial, const std::shared_ptr<Rendered> &rendered, int part)
{
    // Tested on every pass, not just the first, because a refresh can run between two parts.
    if (serial != m_render_serial)
        return; // a newer build replaces this one
    try {
        if (!rendered->error.isEmpty()) {
            // The failure paths settle the serial too, or is_building() would stay true after the
            // error.
            m_shown_serial = serial;
            _set_busy(false);
            _show_error(QStringLiteral("生成报告失败: ") + rendered->error);
            return;
        }
        // Part 0 is the page and part n fills table n - 1. With three tables the passes are 0, 1,
        // 2 and 3, and pass 3 goes on to publish the report.
        if (part == 0) {
            m_title->setText(shift_report_document::title(rendered->report));
            // Read before setHtml, which takes the view back to the top.
            const int scroll = m_view->verticalScrollBar()->value();
            m_view->setHtml(rendered->html);
            m_view->verticalScrollBar()->setValue(scroll); // a refresh keeps the nurse's place
        } else if (part <= m_tables.size() && part <= rendered->tables.size()) {
            _fill_table(part - 1, rendered->tables.at(part - 1));
        }
        // The smaller of the two counts ends the chain, so neither list is read past its end. If
        // only two tables came, the third view would keep what it had.
        if (part < m_tables.size() && part < rendered->tables.size()) {
            QTimer::singleShot(0, this, [this, serial, rendered, part] { _show_part(serial, rendered, part + 1); });
            return;
        }
        // Set before _set_busy(false), which looks at m_report to decide whether the exports come
        // on.
        m_report = rendered->report;
        m_shown_serial = serial;
        _set_busy(false);
        emit report_ready();
        // set_dark starts no render while a build is open, so a switch made in the meantime is
        // caught up with here, after m_report is in place for _render_page to copy.
        if (rendered->dark != m_dark)
            _render_page(); // the theme changed while this page was made
    } catch (const std::exception &e) {
        m_shown_serial = serial;
        _set_busy(false);
        _show_error(QStringLiteral("生成报告失败: ") + QString::fromUtf8(e.what()));
    }
}

void ShiftReportWindow::_fill_table(qsizetype i, const shift_report_document::ReportTable &table)
{
    QTableView *view = m_tables.at(i);
    m_tabs->setTabText(static_cast<int>(i + 1), table.title);
    m_models.at(i)->set_table(table);
    // Sizing columns to their text reads every row: only for the one row a baby.
    view->horizontalHeader()->setSectionResizeMode(view->objectName() == u"babies_table"
                                                        ? QHeaderView::ResizeToContents
                                                        : QHeaderView::Stretch);
    view->horizontalHeader()->setStretchLastSection(true);
}

// Keeps the buttons and the progress bar in step. When a new report has arrived, m_report must be
// set before this is called with false.
void ShiftReportWindow::_set_busy(bool busy)
{
    if (busy) {
        m_progress->setRange(0, 0);
        m_progress_delay->start();
    } else {
        m_progress_delay->stop();
        m_progress->hide();
    }
    // The range combo stays usable, so choosing a preset can still replace a build under way.
    m_refresh->setEnabled(!busy);
    const bool have = m_report.has_value() && !busy;
    m_pdf->setEnabled(have);
    m_csv->setEnabled(have);
    m_print->setEnabled(have);
}

void ShiftReportWindow::_show_error(const QString &text)
{
    _show_message(text, false);
}

void ShiftReportWindow::_show_message(const QString &text, bool ok)
{
    m_message->setText(text);
    // The sheet colours the line by this property: a done export is no failure.
    m_message->setProperty("outcome", ok ? QStringLiteral("ok") : QStringLiteral("error"));
    // Qt matches property selectors when a widget is polished, so without this pair the line would
    // keep the colour of the previous outcome.
    m_message->style()->unpolish(m_message);
    m_message->style()->polish(m_message);
    m_message->show();
}

// Precise to the minute: an export at 08:07 ends in _0807, and a second one within that minute
// gets the same name.
QString ShiftReportWindow::_file_stamp() const
{
    return clock_source::now_datetime().toString(QStringLiteral("yyyyMMdd_HHmm"));
}

// Writes m_report, the last report shown in full. With none yet it returns false without any
// message; a failed write shows both the line and the box.
bool ShiftReportWindow::export_pdf_to(const QString &path)
{
    if (!m_report)
        return false;
    QString error;
    if (!shift_report_document::write_pdf(*m_report, path, clock_source::now(), &error)) {
        _show_error(QStringLiteral("导出失败: ") + error);
        QMessageBox::warning(this, QStringLiteral("导出失败"), error);
        return false;
    }
    _show_message(QStringLiteral("已导出: ") + QDir::toNativeSeparators(path), true);
    return true;
}

bool ShiftReportWindow::export_csv_to(const QString &directory)
{
    if (!m_report)
        return false;
    const QDir dir(directory);
    // Read once for both files, so a minute passing between them cannot give the pair different
    // stamps.
    const QString stamp = _file_stamp();
    QString error;
    if (!shift_report_document::write_csv_files(*m_report, dir.filePath(QStringLiteral("交班报告_报警事件_%1.csv").arg(stamp)),
                                                dir.filePath(QStringLiteral("交班报告_宝宝汇总_%1.csv").arg(stamp)),
                                                &error)) {
        _show_error(QStringLiteral("导出失败: 无法写入CSV文件: ") + error);
        QMessageBox::warning(this, QStringLiteral("导出失败"), QStringLiteral("无法写入CSV文件: ") + error);
        return false;
    }
    _show_message(QStringLiteral("已导出到: ") + QDir::toNativeSeparators(directory), true);
    return true;
}

void ShiftReportWindow::_export_pdf()
{
    // The dialog only picks the path. export_pdf_to reads m_report after it closes, so a report
    // that arrived meanwhile would be the one written. An empty path means the dialog was
    // cancelled.
    const QString start = QDir(export_folder::start_directory()).filePath(QStringLiteral("交班报告_%1.pdf").arg(_file_stamp()));
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("导出PDF"), start, QStringLiteral("PDF (*.pdf)"));
    if (!path.isEmpty())
        export_pdf_to(path);
}

void ShiftReportWindow::_export_csv()
{
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("导出CSV"), export_folder::start_directory());
    if (!dir.isEmpty())
        export_csv_to(dir);
}

void ShiftReportWindow::_print()
{
    if (!m_report)
        return;
    try {
        QPrinter printer(QPrinter::HighResolution);
        // Set before the dialog opens, so A4 is what it starts from and the user can still choose
        // another size.
        printer.setPageSize(QPageSize(QPageSize::A4));
        printer.setDocName(shift_report_document::title(*m_report));
        QPrintDialog dialog(&printer, this);
        dialog.setWindowTitle(QStringLiteral("打印交班报告"));
        if (dialog.exec() != QDialog::Accepted)
            return;
        if (!shift_report_document::render(*m_report, printer, clock_source::now()))
            QMessageBox::warning(this, QStringLiteral("打印失败"), QStringLiteral("无法打印交班报告"));
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("打印失败: ") + QString::fromUtf8(e.what()));
    }
}

// The window's own sheet changes at once, while the page follows from a render thread.
void ShiftReportWindow::set_dark(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    _apply_style();
    // The page carries the theme's colours. Making it again takes longer than
    // a frame: off the GUI thread, unless a page under way follows the theme itself.
    if (m_report && !is_building())
        _render_page();
}

// Needs a value in m_report. Only the page is made again; the title and tables carry no theme
// colours in their content. The new serial makes is_building() true, but the buttons stay on
// because _set_busy is not called.
void ShiftReportWindow::_render_page()
{
    const int serial = ++m_render_serial;
    const bool dark = m_dark;
    _start_render_thread([this, serial, report = *m_report, dark] {
        QString html;
        try {
            html = shift_report_document::to_html(report, dark, true);
        } catch (const std::exception &e) {
            // html stays empty after a failure, which tells _show_page to keep the page it has.
            logging::diag(QStringLiteral("交班报告页面生成失败: ") + QString::fromUtf8(e.what()));
        }
        QMetaObject::invokeMethod(
            this, [this, serial, html, dark] { _show_page(serial, html, dark); }, Qt::QueuedConnection);
    });
}

void ShiftReportWindow::_show_page(int serial, const QString &html, bool dark)
{
    if (serial != m_render_serial)
        return; // a newer build or theme replaces this one
    try {
        // Settled even without new HTML, because the render is over either way.
        m_shown_serial = serial;
        if (!html.isEmpty()) { // else the page stays in the old colours
            const int scroll = m_view->verticalScrollBar()->value();
            m_view->setHtml(html);
            m_view->verticalScrollBar()->setValue(scroll);
        }
        // Compares only the end state: dark to light and back during one render needs no further
        // one, a single switch needs one more.
        if (dark != m_dark)
            _render_page();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("交班报告页面显示失败: ") + QString::fromUtf8(e.what()));
    }
}

// A sheet set on the window reaches its children, so one call restyles everything except the page,
// whose colours to_html writes into the HTML.
void ShiftReportWindow::_apply_style()
{
    const QString bg = m_dark ? QStringLiteral("#1E1E1E") : QStringLiteral("#FFFFFF");
    const QString panel = m_dark ? QStringLiteral("#2A2A2A") : QStringLiteral("#F7F9F9");
    const QString text = m_dark ? QStringLiteral("#FFFFFF") : QStringLiteral("#333333");
    const QString border = m_dark ? QStringLiteral("#4A4A4A") : QStringLiteral("#D0D0D0");
    // Text colours readable on the window: a darker teal and red on white.
    const QString done = m_dark ? QStringLiteral("#10C8BF") : QStringLiteral("#08706B");
    const QString failed = m_dark ? QStringLiteral("#FF5C50") : QStringLiteral("#C5221F");
    const QString picked = m_dark ? QStringLiteral("#1F5F5B") : QStringLiteral("#B2EBF2");
    // The order of the arg() values fixes the numbers: %1 window, %2 panel, %3 text, %4 border, %5
    // alternate rows, %6 done, %7 failed, %8 selection. A colour added in the middle would shift
    // the ones after it.
    setStyleSheet(QStringLiteral(
                      "QWidget#shift_report_window { background: %1; }"
                      "QLabel { color: %3; background: transparent; font-size: 11pt; }"
                      "QLabel#report_title { font-size: 18pt; font-weight: bold; }"
                      "QLabel#report_message { color: %7; }"
                      "QLabel#report_message[outcome=\"ok\"] { color: %6; }"
                      "QTextBrowser#report_view { background: %2; color: %3; border: none; padding: 8px;"
                      " font-size: 11pt; }"
                      "QPushButton { background: #10C8BF; color: #FFFFFF; border: none; border-radius: 8px;"
                      " padding: 6px 16px; font-size: 11pt; min-height: 24px; }"
                      "QPushButton:hover { background: #0EB4AC; }"
                      "QPushButton:pressed { background: #0C9F98; }"
                      "QPushButton:disabled { background: #CCCCCC; color: #666666; }"
                      // Closing is no export: the neutral face beside the teal actions.
                      "QPushButton#close_report_btn { background: %2; color: %3; border: 1px solid %4; }"
                      "QPushButton#close_report_btn:hover { border-color: %3; }"
                      "QComboBox, QDateTimeEdit { background: %2; color: %3; border: 1px solid %4; border-radius: 6px;"
                      " padding: 4px 8px; font-size: 11pt; min-height: 24px; }"
                      // The open list: its rows in the window's colours, not the light sheet's.
                      "QComboBox QAbstractItemView { background: %2; color: %3; border: 1px solid %4; outline: none;"
                      " selection-background-color: %8; selection-color: %3; }"
                      "QTabWidget::pane { border: 1px solid %4; border-radius: 8px; background: %2; }"
                      "QTabBar::tab { background: %1; color: %3; padding: 8px 18px; font-size: 11pt;"
                      " border: 1px solid %4; border-bottom: none; border-top-left-radius: 6px;"
                      " border-top-right-radius: 6px; margin-right: 2px; }"
                      "QTabBar::tab:selected { background: %2; color: #10C8BF; font-weight: bold; }"
                      "QTableView { background: %2; alternate-background-color: %5; color: %3; border: none;"
                      " gridline-color: %4; font-size: 11pt; }"
                      "QHeaderView::section { background: %1; color: %3; border: none; border-bottom: 1px solid %4;"
                      " padding: 4px 8px; font-size: 11pt; font-weight: bold; }"
                      "QScrollBar:vertical { background: %2; width: 10px; border-radius: 5px; margin: 0px; }"
                      "QScrollBar::handle:vertical { background: %4; border-radius: 5px; min-height: 30px; }"
                      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; }"
                      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"
                      "QProgressBar { border: 1px solid %4; border-radius: 6px; background: %2; color: %3;"
                      " text-align: center; min-height: 22px; }"
                      "QProgressBar::chunk { background: #10C8BF; border-radius: 5px; }")
                      .arg(bg, panel, text, border, m_dark ? QStringLiteral("#262626") : QStringLiteral("#EEF8F7"), done,
                           failed, picked));
}
