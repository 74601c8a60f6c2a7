#pragma once

#include "core/update_http.h"
#include "utils/json.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <optional>

class QTimer;
class Settings;

// A published update, filled from the JSON service's answer or the map a
// text manifest gives. Missing members take their defaults.
struct UpdateInfo
{
    QString latest_version;
    bool has_update = false;
    bool is_force_update = false;
    QString description;
    QString app_store_url;
    QString android_download_url;
    QString vendor_store_url;
    QString download_url;
    // False when `latest` held a number or a boolean: such a version cannot
    // be compared, which fails the check if the service says there is an update.
    bool latest_is_text = true;

    static UpdateInfo from_map(const Json &map);
    // vendor store, download, app store, android; empty when none is set.
    QString get_download_url() const;
};
Q_DECLARE_METATYPE(UpdateInfo)
Q_DECLARE_METATYPE(std::optional<UpdateInfo>)

// One check on its own thread: fetches the manifest (a ".txt" address) or
// asks the JSON update service, then ends with exactly one of its signals,
// which reach the receiver queued. It touches only what it was built with.
// abort() may be called from any thread; an aborted check emits nothing.
class UpdateCheckWorker final : public QThread
{
    Q_OBJECT

public:
    static constexpr const char *APP_ID = "com.nuvea.DashBoard";
    static constexpr int TEXT_TIMEOUT_S = 20;
    static constexpr int JSON_TIMEOUT_S = 30;

    explicit UpdateCheckWorker(const QString &current_version, const QString &check_url = default_check_url(),
                               QObject *parent = nullptr);
    ~UpdateCheckWorker() override;
    Q_DISABLE_COPY_MOVE(UpdateCheckWorker)

    static QString default_check_url();
    static QString user_agent(const QString &version);

    void set_retry_policy(const update_http::RetryPolicy &policy) { m_policy = policy; }
    void abort() { m_abort = true; }

    static QString _normalize_version(const QString &version);
    // 1, 0 or -1.
    static int _version_compare(const QString &a, const QString &b);
    // The decoding chain of the manifest bytes, trimmed.
    static QString _decode_manifest(const QByteArray &body);
    // The map a decoded manifest stands for (latest, update, forceUpdate, description, downloadUrl).
    static Json _parse_manifest(const QString &text, const QString &current_version);

signals:
    void check_completed(const std::optional<UpdateInfo> &info);
    void check_failed(const QString &message);

protected:
    void run() override;

private:
    UpdateInfo _check_via_text_manifest(update_http::Session &session);
    UpdateInfo _check_via_json_api(update_http::Session &session);

    const QString m_current_version;
    const QString m_check_url;
    update_http::RetryPolicy m_policy;
    std::atomic_bool m_abort{false};
};

// Decides when to check (20 s after the start of automatic checks, then one
// random period of 22 to 26 hours) and runs one worker at a time; a check
// asked for while one runs is skipped. GUI thread only.
class UpdateChecker final : public QObject
{
    Q_OBJECT

public:
    static constexpr int STARTUP_DELAY_MS = 20000;
    static constexpr double DAILY_MIN_HOURS = 22.0;
    static constexpr double DAILY_MAX_HOURS = 26.0;

    explicit UpdateChecker(const QString &current_version = QStringLiteral("1.0.0"), Settings *settings = nullptr,
                           QObject *parent = nullptr);
    // Stops like stop_automatic_checks: no thread outlives the checker.
    ~UpdateChecker() override;
    Q_DISABLE_COPY_MOVE(UpdateChecker)

    void start_automatic_checks();
    // Stops both timers; a running check is aborted and waited for, and its
    // result is dropped.
    void stop_automatic_checks();
    void check_for_updates_manually();

    QString get_current_version() const { return m_current_version; }
    QString check_url() const { return m_check_url; }
    void set_check_url(const QString &url) { m_check_url = url; }
    // For tests: the retry waits of later workers.
    void set_retry_policy(const update_http::RetryPolicy &policy) { m_policy = policy; }

    QTimer *startup_timer() const { return m_startup_timer; }
    QTimer *daily_timer() const { return m_daily_timer; }
    UpdateCheckWorker *worker() const { return m_worker; }
    bool is_checking() const { return m_worker && m_worker->isRunning(); }

signals:
    void update_available(const UpdateInfo &info);
    void no_update_available();
    void update_check_failed(const QString &message);

private:
    void _check_for_updates_async();
    void _schedule_daily_check();
    void _on_check_completed(const std::optional<UpdateInfo> &info);
    void _on_check_failed(const QString &message);

    const QString m_current_version;
    Settings *m_settings = nullptr;
    QString m_check_url;
    update_http::RetryPolicy m_policy;
    QTimer *m_startup_timer = nullptr;
    QTimer *m_daily_timer = nullptr;
    QPointer<UpdateCheckWorker> m_worker;
};
