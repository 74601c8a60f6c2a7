#pragma once

#include "core/update_checker.h"

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QWidget;
class ThemeManager;
class UpdateDownloader;

// Offers a found update, downloads and starts its installer through its own
// downloader, and shows the progress. The forced variant offers only
// upgrading or quitting the application. While a download or installation
// is under way the dialog refuses to close (Escape and the close button too).
class UpdateDialog final : public QDialog
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 480;
    static constexpr int HEIGHT = 360;
    static constexpr int HEIGHT_DOWNLOADING = 420;
    static constexpr int INSTALL_DELAY_MS = 1000;
    static constexpr int CLOSE_DELAY_MS = 2000;

    // theme_manager: may be null; the dialog then makes its own.
    explicit UpdateDialog(const UpdateInfo &update_info, ThemeManager *theme_manager = nullptr,
                          QWidget *parent = nullptr);
    ~UpdateDialog() override;
    Q_DISABLE_COPY_MOVE(UpdateDialog)

    const UpdateInfo &update_info() const { return m_update_info; }
    UpdateDownloader *downloader() const { return m_downloader; }
    bool is_downloading() const { return m_is_downloading; }

    void on_cancel_clicked();
    void on_confirm_clicked();
    void apply_theme();
    // Escape, the close button and the left button of the offer state end here.
    void reject() override;

signals:
    void update_accepted();
    void update_cancelled();
    void app_exit_requested();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Escape on a forced update does nothing: closing it ends the program,
    // and the ward's monitoring must not end on a stray key ("退出应用" does).
    void keyPressEvent(QKeyEvent *event) override;

private:
    void on_download_started();
    void on_download_progress(int bytes_written, int total_bytes, int percent);
    void on_download_completed(const QString &file_path);
    void on_download_failed(const QString &message);
    void on_installation_started();
    void on_installation_completed();
    void on_installation_failed(const QString &message);
    void reset_ui_state();
    void show_error(const QString &message);
    QString confirm_text() const;
    void _build();

    UpdateInfo m_update_info;
    ThemeManager *m_theme_manager = nullptr;
    UpdateDownloader *m_downloader = nullptr;
    bool m_is_downloading = false;
    bool m_installer_started = false; // from then on the application's quit may close it
    QTimer *m_install_timer = nullptr;
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_version = nullptr;
    QLabel *m_notes_title = nullptr;
    QTextEdit *m_notes = nullptr;
    QLabel *m_warning = nullptr;
    QWidget *m_progress_area = nullptr;
    QLabel *m_progress_label = nullptr;
    QProgressBar *m_progress_bar = nullptr;
    QPushButton *m_cancel_button = nullptr;
    QPushButton *m_confirm_button = nullptr;
};
