#pragma once

#include "utils/json.h"

#include <QDate>
#include <QDialog>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

class APIClient;
class DataManager;
class DetailAlarmTab;
class DetailChartsTab;
class DetailInfoTab;
class DetailRecordList;
class DeviceData;
class DeviceHistoryReader;
class QChart;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QSpacerItem;
class QTabWidget;
class Settings;
class ThemeManager;

// One device's detail window: the live header, the charts of a day, the
// alarm settings, the event and processing lists and the information with
// the deletion. Not modal; the dashboard stays usable. Edits reach the
// server first, on a thread of their own so a slow server never holds the
// ward; only an accepted edit changes the record and the local
// configuration. History is read off the GUI thread (DeviceHistoryReader).
// The record must outlive the window: the owner closes the window when the
// record goes.
class DeviceDetailDialog final : public QDialog
{
    Q_OBJECT

public:
    static constexpr int TOAST_MS = 1500;

    // theme_manager: the dashboard's, followed while the window is open; null
    // means "light". settings: where the signed-in user's unit is read when
    // the parent shows no branch name; may be null.
    DeviceDetailDialog(DeviceData &device_data, APIClient &api_client, DataManager &data_manager,
                       QWidget *parent = nullptr, ThemeManager *theme_manager = nullptr,
                       const Settings *settings = nullptr);
    ~DeviceDetailDialog() override;
    Q_DISABLE_COPY_MOVE(DeviceDetailDialog)

    QString device_key() const;
    QString current_theme() const { return m_current_theme; }
    const QHash<QString, QString> &colors() const { return m_colors; }
    QDate current_date() const;
    const QMap<QString, QChart *> &charts() const;
    QString header_value(const QString &key) const;

    DetailChartsTab *charts_tab() const { return m_charts_tab; }
    // Built on first use.
    DetailAlarmTab *alarm_tab();
    DetailInfoTab *info_tab();
    DetailRecordList *events_list() const { return m_events_list; }
    DetailRecordList *process_list() const { return m_process_list; }
    QTabWidget *tabs() const { return m_tabs; }
    QLabel *toast_label() const { return _toast_label; }
    // A server call or a history read is still out.
    bool is_busy() const;

    void save_device_info();
    void save_alarm_settings();
    void delete_device();
    void update_charts();
    void load_alarm_events();
    void on_refresh_clicked();

    // The record is about to go: nothing of it is read any more, answers
    // still out are dropped. The owner then deletes the window.
    void forget_record();

    void on_device_data_updated(const QString &mac_address, const Json &data);
    void on_theme_changed(const QString &theme);
    void _show_toast(const QString &message, int duration_ms = TOAST_MS);
    void setup_touch_scroll(QScrollArea *area);

signals:
    void device_deleted(const QString &mac_address);
    // Both lists were rebuilt from the store.
    void events_loaded();
    // A server call ended and its outcome is shown (tests wait for it).
    void server_call_finished();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // Escape closes the window at once unless an edit of the alarm settings
    // or of the information is not saved; then it asks first.
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *_build_header();
    // One row of eight fields where the header is wide enough, else two of four.
    void _arrange_header();
    int _header_row_width() const;
    bool _has_unsaved_edits() const;
    void _apply_window_style();
    void _style_header();
    void _style_close_button();
    void _refresh_header();
    QString _unit_name(const Settings *settings) const;
    void _report_token(bool expired);
    void _put_in_place(QWidget *&stand_in, QWidget *tab);

    DeviceData &device_data;
    APIClient &api_client;
    DataManager &data_manager;
    DeviceHistoryReader *m_reader = nullptr;
    QString m_current_theme = QStringLiteral("light");
    QHash<QString, QString> m_colors;
    QHash<QString, QLabel *> _header_labels;
    QHash<QString, QLabel *> m_header_titles;
    QFrame *m_header = nullptr;
    QGridLayout *m_header_grid = nullptr;
    int m_header_columns = 0;
    QSpacerItem *m_header_spacer = nullptr; // owned by the grid
    QTabWidget *m_tabs = nullptr;
    QPushButton *m_close_button = nullptr;
    DetailChartsTab *m_charts_tab = nullptr;
    DetailAlarmTab *m_alarm_tab = nullptr;
    DetailInfoTab *m_info_tab = nullptr;
    QWidget *m_alarm_page = nullptr; // stand-ins until the tabs are made
    QWidget *m_info_page = nullptr;
    QHash<QString, QString> m_open_colors;
    Json m_open_alarm_settings;
    QStringList m_alarm_saved_form; // the tabs' forms as last saved (or made)
    QStringList m_info_saved_form;
    QString m_unit_name;
    DetailRecordList *m_events_list = nullptr;
    DetailRecordList *m_process_list = nullptr;
    QLabel *_toast_label = nullptr;
    int m_events_serial = 0;
    int m_calls_out = 0;
    bool m_info_saving = false;
    bool m_alarm_saving = false;
    bool m_deleting = false;
    bool m_record_gone = false;
};
