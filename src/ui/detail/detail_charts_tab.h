#pragma once

#include <QDate>
#include <QHash>
#include <QMap>
#include <QString>
#include <QWidget>

class DeviceData;
class DeviceDayExporter;
class DeviceHistoryReader;
class QCategoryAxis;
class QChart;
class QLabel;
class QPushButton;
class QStackedLayout;
struct DayExportResult;
struct DayHistory;

// The charts tab of the detail window: one local day of posture,
// temperature and breathing rate, and the navigation over the last seven
// days. The day's readings come from the history reader (off the GUI
// thread); a day older than the history is kept shows the retention hint in
// place of empty axes. Reads only.
class DetailChartsTab final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int DAYS_OFFERED = 7;
    static constexpr int CHART_HEIGHT = 260;

    // retention_days: how long the store keeps readings (data_retention_days).
    DetailChartsTab(DeviceData &record, DeviceHistoryReader &reader, int retention_days,
                    const QHash<QString, QString> &colors, const QString &theme, QWidget *parent = nullptr);
    ~DetailChartsTab() override;
    Q_DISABLE_COPY_MOVE(DetailChartsTab)

    QDate current_date() const { return m_current_date; }
    const QMap<QString, QChart *> &charts() const { return m_charts; }
    // True from a redraw request until its readings are drawn, and until
    // the chart views are made.
    bool is_loading() const { return m_waiting_serial != 0 || !m_views_attached; }
    // Whether the shown day lies wholly before what the store keeps.
    bool beyond_retention() const;

    void update_charts();
    void on_prev_date_clicked();
    void on_next_date_clicked();
    void on_date_label_clicked();
    void update_date_buttons_state();
    void apply_chart_theme(const QString &theme);
    // Writes the shown day's readings and events into directory, off the
    // GUI thread; the nurse is told the outcome in a message box. False
    // when an export is still running.
    bool export_day_to(const QString &directory);
    bool is_exporting() const;

signals:
    void refresh_clicked();
    // The shown day's charts are drawn (or show the retention hint).
    void charts_drawn();
    // An export ended; message is what the nurse was told.
    void export_finished(bool ok, const QString &message);

private:
    QWidget *_build_chart_block(const QString &name, const QString &title);
    void _draw(int serial, const DayHistory &history);
    void _set_day(const QDate &day);
    void _apply_axes_range();
    // The hour labels of a chart's time axis, every step hours.
    static void _label_hours(QCategoryAxis *hours, int step);
    void _attach_views();
    void _choose_export_directory();
    void _export_done(const DayExportResult &result);
    static QDate _today();

    DeviceData &m_record;
    DeviceHistoryReader &m_reader;
    int m_retention_days;
    QHash<QString, QString> m_colors;
    QString m_theme;
    QDate m_current_date;
    QMap<QString, QChart *> m_charts;
    QHash<QString, QStackedLayout *> m_stacks;
    QHash<QString, QLabel *> m_hints;
    QHash<QString, QWidget *> m_view_holders;
    bool m_views_attached = false;
    QPushButton *m_prev_button = nullptr;
    QPushButton *m_next_button = nullptr;
    QPushButton *m_date_label = nullptr;
    QPushButton *m_export_button = nullptr;
    DeviceDayExporter *m_exporter = nullptr;
    int m_waiting_serial = 0;
};
