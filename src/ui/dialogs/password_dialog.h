#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class Settings;
class ThemeManager;

// The station's four-digit PIN in front of a device's detail window. The PIN
// and the wrong entries still allowed are read from the settings store at
// every confirmation (a PIN changed in the settings dialog applies at once)
// and the count is written back there, where the caller's lockout check
// reads it. Accepted only after the right PIN.
class PasswordDialog final : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MAX_ATTEMPTS = 5;
    static constexpr int PIN_LENGTH = 4;

    // theme_manager: null means one of the dialog's own.
    explicit PasswordDialog(Settings &settings, QWidget *parent = nullptr, ThemeManager *theme_manager = nullptr);
    ~PasswordDialog() override;
    Q_DISABLE_COPY_MOVE(PasswordDialog)

    bool is_password_correct() const { return password_correct; }
    // In front of one device's detail window: the dialog names the room and
    // the baby, so the nurse sees whose data the PIN opens.
    void set_subject(const QString &room, const QString &baby_name);
    // The same PIN in front of a bounded block or mute of the alarms: the
    // dialog names what it protects and offers how long (5 to 60 minutes,
    // 15 chosen).
    void ask_duration(const QString &title, const QString &hint);
    int minutes() const; // 0 without a duration choice
    void verify_password();
    void show_error(const QString &message);
    // The colours of the theme manager's current theme.
    void apply_theme_styles();

private:
    // Fixed, as a prompt does not resize, yet tall enough for every line shown.
    void _fit_height();

    Settings &m_settings;
    ThemeManager *m_theme_manager = nullptr;
    bool password_correct = false;
    QLabel *m_title = nullptr;
    QLabel *m_subject = nullptr;
    QLabel *m_hint = nullptr;
    QLineEdit *m_password_edit = nullptr;
    QLabel *m_error_label = nullptr;
    QComboBox *m_duration = nullptr;
    QPushButton *m_cancel_button = nullptr;
    QPushButton *m_confirm_button = nullptr;
};
