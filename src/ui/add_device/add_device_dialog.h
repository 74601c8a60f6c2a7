#pragma once

#include "utils/json.h"

#include <QDialog>

class APIClient;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTextEdit;
class Settings;
class ThemeManager;
struct ApiCallResult;

// Registers one new device of the branch on the centre's server. The MAC
// address is checked as it is typed, refused when the branch's list already
// holds it, and the device is created; on success the dialog is accepted and
// get_device_info() hands the new device back.
//
// Both server calls (the device list, the creation) run on threads of their
// own through run_api_call, so a slow server never freezes the ward; while
// they run the add button stays disabled. Answers that arrive after the
// dialog was closed are dropped: a closed dialog hands nothing back.
class AddDeviceDialog final : public QDialog
{
    Q_OBJECT

public:
    static constexpr int YEARS_SHOWN = 10;

    // api_client and settings must outlive the dialog. theme_manager: the
    // opener's, or null for one of the dialog's own.
    AddDeviceDialog(APIClient &api_client, Settings &settings, ThemeManager *theme_manager = nullptr,
                    QWidget *parent = nullptr);
    ~AddDeviceDialog() override;
    Q_DISABLE_COPY_MOVE(AddDeviceDialog)

    // The created device (the creation body overlaid by the answer's `data`),
    // or null while none was created.
    Json get_device_info() const { return m_device_info; }
    // The body create_device would be sent for the inputs as they stand.
    Json creation_body() const;
    bool is_adding() const { return m_adding; }
    ThemeManager *theme_manager() const { return m_theme_manager; }

    // Enables the add button when the inputs are complete; otherwise the
    // hint under it (add_hint) and its tooltip say what is missing.
    void validate_inputs();
    // "请填写：…" and the MAC format, or empty when nothing is missing.
    QString missing_inputs_text() const;
    void on_month_changed();
    void on_add_device();
    void apply_theme();

signals:
    // The server refused the token during one of the dialog's calls; the
    // opener decides about the sign-in once the dialog is gone.
    void token_expired();
    void network_error(const QString &message);
    // A press of the add button has run its course (refused, failed or done).
    void add_finished(bool created);

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void _build();
    QWidget *_build_title_row();
    QWidget *_build_device_group();
    QWidget *_build_baby_group();
    QWidget *_build_other_group();
    void _fill_birthday_lists();
    void _align_token();
    void _report_transport(const ApiCallResult &result);
    void _on_devices_read(const Json &body, const ApiCallResult &result);
    void _on_created(const Json &body, const ApiCallResult &result);
    void _finish(bool created);
    void _show_unexpected(const QString &what);

    APIClient &m_api_client;
    Settings &m_settings;
    ThemeManager *m_theme_manager = nullptr;
    Json m_device_info; // null until created
    bool m_adding = false;
    bool m_closed = false;

    QLineEdit *m_mac_edit = nullptr;
    QLineEdit *m_room_edit = nullptr;
    QLineEdit *m_baby_name_edit = nullptr;
    QComboBox *m_year_combo = nullptr;
    QComboBox *m_month_combo = nullptr;
    QComboBox *m_day_combo = nullptr;
    QButtonGroup *m_special_care_group = nullptr;
    QRadioButton *m_special_care_no = nullptr;
    QRadioButton *m_special_care_yes = nullptr;
    QTextEdit *m_remarks_edit = nullptr;
    QPushButton *m_add_btn = nullptr;
    QLabel *m_add_hint = nullptr;
};
