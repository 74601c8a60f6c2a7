#pragma once

#include "core/shift_report.h"
#include "core/shift_report_document.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class ReportTableModel;
class QTextBrowser;
class QThread;
class QTimer;
class ShiftReportBuilder;

// "交班报告": the ward's hand-over for a chosen time window, built off the GUI
// thread, with PDF and CSV export and printing. What only the running
// dashboard knows (devices in room order, link state, silences, block and
// mute) is asked from live_state at every build; the window adds the range
// and "now".
class ShiftReportWindow final : public QWidget
{
    Q_OBJECT

public:
    using LiveState = std::function<ReportRequest()>;
    // A build still running after this long shows the progress bar.
    static constexpr int PROGRESS_DELAY_MS = 300;

    ShiftReportWindow(LiveState live_state, bool dark, QWidget *parent = nullptr);
    ~ShiftReportWindow() override;
    Q_DISABLE_COPY_MOVE(ShiftReportWindow)

    // Builds again for the chosen window.
    void refresh();
    const std::optional<ShiftReport> &report() const { return m_report; }
    bool is_building() const;
    void set_dark(bool dark);

    // The exports without their file dialogs. The outcome is the message line
    // (report_message, its `outcome` property "ok" or "error"); a failure
    // also gets a warning box. False when they fail.
    bool export_pdf_to(const QString &path);
    bool export_csv_to(const QString &directory);

signals:
    void report_ready();

private:
    std::optional<ReportTimeRange> _chosen_range(QString *problem) const;
    void _on_finished(const ShiftReport &report);
    void _on_range_choice();
    void _export_pdf();
    void _export_csv();
    void _print();
    // A finished report with its page and tables made off the GUI thread.
    struct Rendered
    {
        ShiftReport report;
        QString html;
        QList<shift_report_document::ReportTable> tables;
        QString error;
        bool dark = false; // the theme the page was made in
    };
    void _show_part(int serial, const std::shared_ptr<Rendered> &rendered, int part);
    void _start_render_thread(std::function<void()> work);
    // The shown report's page again, in the current theme.
    void _render_page();
    void _show_page(int serial, const QString &html, bool dark);
    void _fill_table(qsizetype i, const shift_report_document::ReportTable &table);
    void _set_busy(bool busy);
    void _apply_style();
    void _show_error(const QString &text);
    void _show_message(const QString &text, bool ok);
    QString _file_stamp() const;

    LiveState m_live_state;
    bool m_dark = false;
    ShiftReportBuilder *m_builder = nullptr;
    std::optional<ShiftReport> m_report;
    QTimer *m_progress_delay = nullptr;
    QComboBox *m_range_combo = nullptr;
    QDateTimeEdit *m_from = nullptr;
    QDateTimeEdit *m_to = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_pdf = nullptr;
    QPushButton *m_csv = nullptr;
    QPushButton *m_print = nullptr;
    QPushButton *m_close = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_message = nullptr;
    QProgressBar *m_progress = nullptr;
    QTabWidget *m_tabs = nullptr;
    QTextBrowser *m_view = nullptr;
    QList<QTableView *> m_tables; // to-dos, babies, nurse actions
    QList<ReportTableModel *> m_models;
    QList<QThread *> m_render_threads;
    int m_render_serial = 0; // builds handed to a render thread
    int m_shown_serial = 0;  // the last of them shown
};
