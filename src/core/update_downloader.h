#pragma once

#include "core/update_folder.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>

// One download on its own thread: HEAD for the size, then the body streamed
// in chunks of at most 8 KiB straight into the file, then the detached
// signature from the address with ".sig" put after its path (saved beside the
// file; missing is not a download failure: the installer check refuses it).
// The file is one made fresh in the private update folder and handed over
// open; the signature is made there through the folder's descriptor. Shares
// only the cancellation flag with the GUI thread. A cancelled download ends
// without any signal and leaves its partial file.
class DownloadWorker final : public QThread
{
    Q_OBJECT

public:
    static constexpr int CHUNK_SIZE = 8192;
    static constexpr int HEAD_TIMEOUT_S = 10;
    static constexpr int READ_TIMEOUT_S = 30;
    static constexpr const char *USER_AGENT = "NuveaDashBoard/1.0.0 (Updater)";

    static constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;

    // file: save_path opened for writing; folder: the folder it is in.
    DownloadWorker(const QString &url, const QString &save_path, update_folder::Fd file, update_folder::Fd folder,
                   QObject *parent = nullptr);
    ~DownloadWorker() override;
    Q_DISABLE_COPY_MOVE(DownloadWorker)

    void cancel() { m_cancelled = true; }
    bool is_cancelled() const { return m_cancelled; }
    QString url() const { return m_url; }
    QString save_path() const { return m_save_path; }

    static QString signature_url(const QString &url);

signals:
    void progress_updated(int bytes_written, int total_bytes, int percent);
    void download_completed(const QString &file_path);
    void download_failed(const QString &message);

protected:
    void run() override;

private:
    void _fetch_signature();

    const QString m_url;
    const QString m_save_path;
    update_folder::Fd m_file;
    const update_folder::Fd m_folder;
    std::atomic_bool m_cancelled{false};
};

// The update dialog's download and installer start. GUI thread only; at most
// one download at a time. Downloads go to the private update folder (see
// update_folder.h), made or replaced at each start; an address that is not
// https (loopback aside, unless the deployment allows plain http) is refused
// before anything is sent. After a successful installer start the
// application quits two seconds later.
class UpdateDownloader final : public QObject
{
    Q_OBJECT

public:
    static constexpr int CANCEL_WAIT_MS = 5000;
    static constexpr int QUIT_DELAY_MS = 2000;

    explicit UpdateDownloader(QObject *parent = nullptr);
    // Cancels a running download and waits for it, as cancel_download does.
    ~UpdateDownloader() override;
    Q_DISABLE_COPY_MOVE(UpdateDownloader)

    bool start_download(const QString &url, const QString &version = QString());
    void cancel_download();
    bool install_downloaded_update();
    QString get_download_path() const { return m_download_path; }
    bool is_downloading() const { return m_worker && m_worker->isRunning(); }
    void cleanup_download();

    // The key installers must be signed with; empty: the deployment value.
    void set_publisher_key(const QString &hex) { m_publisher_key = hex; }

    static QString _get_file_extension(const QString &url);
    // Where downloads go: "updates" in the user's cache location.
    static QString download_folder();

signals:
    void download_started();
    void progress_updated(int bytes_written, int total_bytes, int percent);
    void download_completed(const QString &file_path);
    void download_failed(const QString &message);
    void installation_started();
    void installation_completed();
    void installation_failed(const QString &message);

private:
    void _on_download_completed(const QString &file_path);
    void _on_download_failed(const QString &message);
    static void _quit_application();

    bool _remove_download();

    QPointer<DownloadWorker> m_worker;
    update_folder::Folder m_folder; // of the last download
    QString m_file_name;            // in m_folder
    QString m_download_path;
    QString m_publisher_key;
};
