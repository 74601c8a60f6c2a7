#include "update_downloader.h"

#include "core/update_http.h"
#include "core/update_installer.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Which of the three messages a failure gets.
struct NetworkError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
struct FileError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Zero stands for an unknown size and keeps the reported percentage at 0. A length that is
// negative or not a number throws a plain runtime_error, so it gets the general message and not
// the network one.
qint64 parse_length(const update_http::Response &head)
{
    if (!head.has_content_length)
        return 0;
    const QByteArray text = QByteArray::fromStdString(head.content_length);
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0)
        throw std::runtime_error("invalid literal for int(): '" + head.content_length + "'");
    return value;
}

} // namespace

// ---- DownloadWorker ---------------------------------------------------------

DownloadWorker::DownloadWorker(const QString &url, const QString &save_path, update_folder::Fd file,
                               update_folder::Fd folder, QObject *parent)
    : QThread(parent)
    , m_url(url)
    , m_save_path(save_path)
    , m_file(std::move(file))
    , m_folder(std::move(folder))
{
}

// run() works on this object's members and the requests point at m_cancelled, so the thread must
// end before they go.
DownloadWorker::~DownloadWorker()
{
    cancel();
    wait();
}

// The suffix belongs to the path, not to the end of the address: "/a/app.exe?x=1" becomes
// "/a/app.exe.sig?x=1". Without a usable path it is simply appended.
QString DownloadWorker::signature_url(const QString &url)
{
    QUrl parsed(url);
    if (!parsed.isValid() || parsed.path().isEmpty())
        return url + QStringLiteral(".sig");
    // Path and mode must match: the encoded path is set as encoded, so "%20" stays as it is. The
    // default mode would take the percent sign literally and turn it into "%2520".
    parsed.setPath(parsed.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::StrictMode);
    return parsed.toString(QUrl::FullyEncoded);
}

void DownloadWorker::run()
{
    QFile file;
    try {
        if (!file.open(m_file.get(), QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
            throw FileError(file.errorString().toStdString());
        m_file.release(); // the QFile closes it now
        update_http::Session session;
        update_http::Request head;
        head.method = "HEAD";
        head.url = m_url.toStdString();
        head.user_agent = USER_AGENT;
        head.connect_timeout_s = HEAD_TIMEOUT_S;
        head.read_timeout_s = HEAD_TIMEOUT_S;
        head.abort = &m_cancelled;
        const update_http::Response sized = session.perform(head);
        if (m_cancelled)
            return;
        if (!sized.received)
            throw NetworkError(sized.error.toStdString());
        const qint64 total = parse_length(sized);

        QString file_error;
        qint64 written = 0;
        update_http::Request get;
        get.method = "GET";
        get.url = head.url;
        get.user_agent = USER_AGENT;
        get.connect_timeout_s = READ_TIMEOUT_S;
        get.read_timeout_s = READ_TIMEOUT_S;
        get.fail_on_http_error = true;
        get.abort = &m_cancelled;
        get.on_data = [&](const char *data, std::size_t size) {
            // Each chunk of at most 8 KiB is checked for cancellation and
            // reported; the chunks one socket read brought go to the file in
            // one write, before their reports.
            std::size_t accepted = 0;
            bool cancelled = false;
            while (accepted < size) {
                if (m_cancelled) {
                    cancelled = true;
                    break;
                }
                accepted += std::min<std::size_t>(CHUNK_SIZE, size - accepted);
            }
            const qint64 n = static_cast<qint64>(accepted);
            if (n > 0 && file.write(data, n) != n) {
                file_error = file.errorString();
                return false;
            }
            for (std::size_t at = 0; at < accepted; at += CHUNK_SIZE) {
                written += static_cast<qint64>(std::min<std::size_t>(CHUNK_SIZE, accepted - at));
                const int percent = total > 0 ? static_cast<int>(static_cast<double>(written) / static_cast<double>(total) * 100.0) : 0;
                emit progress_updated(static_cast<int>(written), static_cast<int>(total), percent);
            }
            if (cancelled) {
                logging::diag(QStringLiteral("下载已取消"));
                return false;
            }
            return true;
        };
        const update_http::Response body = session.perform(get);
        if (m_cancelled) {
            file.close();
            return;
        }
        if (!file_error.isEmpty())
            throw FileError(file_error.toStdString());
        if (!body.received)
            throw NetworkError(body.error.toStdString());
        if (!file.flush())
            throw FileError(file.errorString().toStdString());
        file.close();

        _fetch_signature();
        if (m_cancelled)
            return;
        emit download_completed(m_save_path);
    } catch (const NetworkError &e) {
        file.close();
        emit download_failed(QStringLiteral("网络下载失败: ") + QString::fromUtf8(e.what()));
    } catch (const FileError &e) {
        file.close();
        emit download_failed(QStringLiteral("文件保存失败: ") + QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        file.close();
        emit download_failed(QStringLiteral("下载过程出错: ") + QString::fromUtf8(e.what()));
    }
}

void DownloadWorker::_fetch_signature()
{
    // An older signature was removed when the download started.
    update_http::Session session;
    update_http::Request request;
    request.url = signature_url(m_url).toStdString();
    request.user_agent = USER_AGENT;
    request.connect_timeout_s = READ_TIMEOUT_S;
    request.read_timeout_s = READ_TIMEOUT_S;
    request.fail_on_http_error = true;
    request.max_body_bytes = MAX_SIGNATURE_BYTES;
    request.abort = &m_cancelled;
    const update_http::Response r = session.perform(request);
    if (!r.received) {
        logging::diag(QStringLiteral("未能获取安装程序签名: ") + r.error);
        return;
    }
    QString error;
    const QString name = QFileInfo(m_save_path).fileName() + QStringLiteral(".sig");
    update_folder::Fd fd = update_folder::create_file(m_folder, name, O_WRONLY, &error);
    QFile out;
    const bool opened = fd.valid() && out.open(fd.get(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    if (opened)
        fd.release(); // the QFile closes it now
    if (!opened || out.write(r.body.data(), static_cast<qint64>(r.body.size())) != static_cast<qint64>(r.body.size()))
        logging::diag(QStringLiteral("无法保存安装程序签名: ") + (error.isEmpty() ? out.errorString() : error));
}

// ---- UpdateDownloader -------------------------------------------------------

UpdateDownloader::UpdateDownloader(QObject *parent)
    : QObject(parent)
{
}

UpdateDownloader::~UpdateDownloader()
{
    if (m_worker) {
        // Unlike cancel_download this waits without a limit, because a thread must not outlive its
        // object. The worker is then deleted directly, as the event loop may no longer run to
        // carry out its deleteLater.
        disconnect(m_worker, nullptr, this, nullptr);
        m_worker->cancel();
        m_worker->wait();
        delete m_worker.data();
    }
}

QString UpdateDownloader::download_folder() { return update_folder::path(); }

// Looks only at the last path segment before the query, so a dot in a folder name is not taken:
// "/v1.2/setup.tar.gz?x=1" gives ".gz". A name without a dot gets the usual extension of the
// platform.
QString UpdateDownloader::_get_file_extension(const QString &url)
{
    try {
        const QString path = url.section(QLatin1Char('?'), 0, 0);
        const QString last = path.section(QLatin1Char('/'), -1);
        const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
        if (dot >= 0)
            return last.mid(dot);
#if defined(Q_OS_WIN)
        return QStringLiteral(".exe");
#elif defined(Q_OS_MACOS)
        return QStringLiteral(".dmg");
#elif defined(Q_OS_LINUX)
        return QStringLiteral(".AppImage");
#else
        return QStringLiteral(".bin");
#endif
    } catch (const std::exception &) {
        return QStringLiteral(".exe");
    }
}

namespace {

// Copies of installers started before: each was needed only until its start.
void remove_started_copies(const update_folder::Fd &folder)
{
    update_folder::Fd listing = folder.duplicate();
    DIR *dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
    if (!dir)
        return;
    listing.release(); // closedir closes it
    const QByteArray prefix(UpdateInstaller::COPY_PREFIX);
    QStringList names;
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (QByteArray(entry->d_name).startsWith(prefix))
            names << QFile::decodeName(entry->d_name);
    }
    ::closedir(dir);
    for (const QString &name : names)
        update_folder::remove_file(folder, name);
}

} // namespace

bool UpdateDownloader::start_download(const QString &url, const QString &version)
{
    if (is_downloading()) {
        logging::diag(QStringLiteral("已有下载正在进行"));
        return false;
    }
    try {
        if (const QString refusal = update_http::address_refusal(url.toStdString(),
                                                                 update_http::plain_http_allowed_by_deployment());
            !refusal.isEmpty()) {
            qCWarning(lcApi).noquote() << QStringLiteral("下载地址被拒绝: ") + refusal;
            throw std::runtime_error(QString(QStringLiteral("下载地址被拒绝: ") + refusal).toStdString());
        }
        QString error;
        update_folder::Folder folder = update_folder::open_private(&error);
        if (!folder.fd.valid())
            throw std::runtime_error(error.toStdString());
        remove_started_copies(folder.fd);
        const QString ext = _get_file_extension(url);
        const QString base = version.isEmpty() ? QStringLiteral("NuveaDashBoard_update")
                                               : QString(QStringLiteral("NuveaDashBoard_v") + version);
        QString name = base + ext;
        update_folder::Fd file = update_folder::create_file(folder.fd, name, O_WRONLY, &error);
        if (!file.valid() && errno != EEXIST) {
            // A file held open by another program: take a name of its own.
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            const QString stamp = QLatin1Char('_') + QString::number(static_cast<qint64>(std::floor(clock_source::now())));
            name = dot >= 0 ? QString(name.left(dot) + stamp + name.mid(dot)) : QString(name + stamp);
            logging::diag(QStringLiteral("旧文件无法删除，改用文件名: ") + name);
            file = update_folder::create_file(folder.fd, name, O_WRONLY, &error);
        }
        if (!file.valid())
            throw std::runtime_error(error.toStdString());
        update_folder::remove_file(folder.fd, name + QStringLiteral(".sig")); // never an older one beside it
        const QString path = folder.path + QLatin1Char('/') + name;

        auto *worker = new DownloadWorker(url, path, std::move(file), folder.fd.duplicate());
        connect(worker, &DownloadWorker::progress_updated, this, &UpdateDownloader::progress_updated);
        connect(worker, &DownloadWorker::download_completed, this, &UpdateDownloader::_on_download_completed);
        connect(worker, &DownloadWorker::download_failed, this, &UpdateDownloader::_on_download_failed);
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        m_folder = std::move(folder);
        m_file_name = name;
        m_download_path = path;
        m_worker = worker;
        worker->start();
        emit download_started();
        return true;
    } catch (const std::exception &e) {
        emit download_failed(QStringLiteral("开始下载失败: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

void UpdateDownloader::cancel_download()
{
    if (!is_downloading())
        return;
    m_worker->cancel();
    // The wait is limited so that the caller is not held up for long. A worker that outlasts it
    // stays connected and is deleted when its thread finishes.
    if (!m_worker->wait(CANCEL_WAIT_MS))
        logging::diag(QStringLiteral("下载线程未在5秒内结束，将在下次读取时停止"));
}

void UpdateDownloader::_on_download_completed(const QString &file_path)
{
    logging::diag(QStringLiteral("下载完成: ") + file_path);
    emit download_completed(file_path);
}

bool UpdateDownloader::_remove_download()
{
    if (m_file_name.isEmpty() || !m_folder.fd.valid())
        return true;
    update_folder::remove_file(m_folder.fd, m_file_name + QStringLiteral(".sig"));
    return update_folder::remove_file(m_folder.fd, m_file_name);
}

void UpdateDownloader::_on_download_failed(const QString &message)
{
    _remove_download();
    emit download_failed(message);
}

void UpdateDownloader::cleanup_download()
{
    if (!_remove_download())
        logging::diag(QStringLiteral("无法删除下载文件: ") + m_download_path);
}

bool UpdateDownloader::install_downloaded_update()
{
    try {
        struct stat info {};
        if (m_file_name.isEmpty() || !m_folder.fd.valid()
            || ::fstatat(m_folder.fd.get(), QFile::encodeName(m_file_name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(info.st_mode)) {
            emit installation_failed(QStringLiteral("安装文件不存在，请重新下载"));
            return false;
        }
        emit installation_started();
        if (UpdateInstaller::install_update(m_folder, m_file_name, m_publisher_key)) {
            emit installation_completed();
            // The application is the context: the dialog and this downloader
            // may be gone by then.
            QTimer::singleShot(QUIT_DELAY_MS, QCoreApplication::instance(), &UpdateDownloader::_quit_application);
            return true;
        }
        emit installation_failed(QStringLiteral("启动安装程序失败"));
        return false;
    } catch (const std::exception &e) {
        emit installation_failed(QStringLiteral("安装过程出错: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

// Called by the timer without a downloader behind it, so it must stay static and touch no member.
void UpdateDownloader::_quit_application()
{
    try {
        if (QCoreApplication::instance()) {
            logging::diag(QStringLiteral("安装程序已启动，应用退出"));
            QCoreApplication::quit();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("退出应用出错: ") + QString::fromUtf8(e.what()));
    }
}
