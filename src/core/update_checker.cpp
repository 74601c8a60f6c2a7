/*
 * Asks a server whether a newer program version exists and reports the answer by signals. The
 * checker holds the timers and starts one worker thread at a time; the worker fetches either a
 * plain-text manifest or a JSON answer, depending on the address, and both are turned into a Json
 * map that fills the same UpdateInfo. The worker then compares version numbers itself and reports
 * an update, no update or a failure text. The exception type thrown on the way decides how that
 * text begins. Stopping aborts the request and waits for the thread.
 */
#include "update_checker.h"

#include "core/settings.h"
#include "deployment.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <QTimer>

#include <uchardet.h>

#include <algorithm>
#include <stdexcept>

namespace {

// The three kinds of failure, each with its own message prefix.
struct RequestError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
// Used for an answer that is not valid JSON. Valid JSON of the wrong shape is thrown as a plain
// runtime_error and gets the general prefix.
struct ParseError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
// Failures the answer never got far enough to have: a refused address, an
// answer over the cap. Their message is the whole text.
struct RefusedError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Reads a flag of whatever JSON type was sent: non-zero numbers and non-empty texts, arrays and
// objects count as true, null as false. The content of a text is not looked at, so the text
// "false" is true as well.
bool truthy(const Json &v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned())
        return v.get<long long>() != 0;
    if (v.is_number_float())
        return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
    return false;
}

// A missing member and a null one both give an empty text, and a value that is no string is given
// as its JSON text, so the number 12 becomes "12". The contains() test must come first, because
// operator[] on a const Json may not be used with a missing key.
QString text_member(const Json &map, const char *key)
{
    if (!map.contains(key) || map[key].is_null())
        return QString();
    const Json &v = map[key];
    return v.is_string() ? jsonutil::qs(v.get<std::string>()) : jsonutil::qs(v.dump());
}

QString system_name()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Darwin");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QSysInfo::kernelType();
#endif
}

// Strict decoding: any invalid or incomplete sequence counts as failure.
std::optional<QString> decode_strict(const QByteArray &bytes, const char *encoding,
                                     QStringDecoder::Flags flags = QStringDecoder::Flag::Stateless)
{
    // Stateless makes a sequence cut off at the end an error; a stateful decoder would hold it
    // back and wait for more bytes.
    QStringDecoder decoder(encoding, flags | QStringDecoder::Flag::Stateless);
    // An encoding name this Qt build does not know is a failure like any other, so the caller goes
    // on to its next candidate.
    if (!decoder.isValid())
        return std::nullopt;
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A single-byte character set decodes any bytes, so trusting such a guess
// (uchardet often offers one for a short Chinese text) would leave GBK,
// GB2312 and Big5 unreachable: only multi-byte guesses are taken.
bool is_single_byte(const QByteArray &name)
{
    const QByteArray upper = name.toUpper();
    for (const char *prefix : {"ISO-8859", "WINDOWS-", "KOI8", "IBM", "MAC", "TIS-620", "VISCII", "ASCII", "CP125"})
        if (upper.startsWith(prefix))
            return true;
    return false;
}

QByteArray guessed_encoding(const QByteArray &bytes)
{
    uchardet_t detector = uchardet_new();
    if (!detector)
        return QByteArray();
    QByteArray name;
    if (uchardet_handle_data(detector, bytes.constData(), static_cast<size_t>(bytes.size())) == 0) {
        uchardet_data_end(detector);
        // Copied into a QByteArray before the detector is deleted, because the detector owns the
        // returned name. An empty name means it reached no guess.
        name = QByteArray(uchardet_get_charset(detector));
    }
    uchardet_delete(detector);
    return is_single_byte(name) ? QByteArray() : name;
}

// Without an answer the transport's own error is the text; with one it is the status, as in "404
// Error for url: ..." followed by the address.
std::string request_failure(const update_http::Response &r, const std::string &url)
{
    if (!r.received)
        return r.error.toStdString();
    return std::to_string(r.status) + " Error for url: " + url;
}

void check_answer(const update_http::Response &r, const std::string &url)
{
    // The two refusals are tested first, so they keep their own message even if the answer also
    // counts as not received or has an error status.
    if (r.refused_address)
        throw RefusedError(QString(QStringLiteral("更新地址被拒绝: ") + r.error).toStdString());
    if (r.too_large)
        throw RefusedError(QStringLiteral("更新信息过大: 超过 %1 KiB，已停止接收")
                               .arg(update_http::MAX_ANSWER_BYTES / 1024)
                               .toStdString());
    if (!r.received || r.status >= 400)
        throw RequestError(request_failure(r, url));
}

} // namespace

// ---- UpdateInfo -------------------------------------------------------------

UpdateInfo UpdateInfo::from_map(const Json &map)
{
    UpdateInfo info;
    // Anything but an object gives the default UpdateInfo instead of an exception.
    if (!map.is_object())
        return info;
    if (map.contains("latest") && !map["latest"].is_null()) {
        const Json &latest = map["latest"];
        // Remembers whether the version came as a text, since dump() below turns a number such as
        // 1.4 into text too and the difference would be lost. run() rejects an announced update
        // whose version was no text.
        info.latest_is_text = latest.is_string();
        info.latest_version = latest.is_string() ? jsonutil::qs(latest.get<std::string>()) : jsonutil::qs(latest.dump());
    }
    info.has_update = map.contains("update") && truthy(map["update"]);
    info.is_force_update = map.contains("forceUpdate") && truthy(map["forceUpdate"]);
    info.description = text_member(map, "description");
    info.app_store_url = text_member(map, "appStore");
    info.android_download_url = text_member(map, "androidDownloadUrl");
    info.vendor_store_url = text_member(map, "vendorStoreUrl");
    info.download_url = text_member(map, "downloadUrl");
    return info;
}

QString UpdateInfo::get_download_url() const
{
    // The order is the preference: the first address that is not empty wins, so a vendor store
    // address hides a download address sent with it.
    for (const QString *url : {&vendor_store_url, &download_url, &app_store_url, &android_download_url})
        if (!url->isEmpty())
            return *url;
    return QString();
}

// ---- UpdateCheckWorker ------------------------------------------------------

UpdateCheckWorker::UpdateCheckWorker(const QString &current_version, const QString &check_url, QObject *parent)
    : QThread(parent)
    , m_current_version(current_version)
    , m_check_url(check_url)
{
}

UpdateCheckWorker::~UpdateCheckWorker()
{
    // The abort must come before the wait, which would otherwise last through the request's
    // time-outs and retries. The wait itself is needed because a QThread must not be destroyed
    // while it runs.
    abort();
    wait();
}

QString UpdateCheckWorker::default_check_url() { return QString::fromUtf8(deployment::MANIFEST_URL); }

QString UpdateCheckWorker::user_agent(const QString &version)
{
    return QStringLiteral("NuveaDashBoard/%1 (%2)").arg(version, system_name());
}

// Takes the first run of numbers joined by single dots: "v1.2.3-beta4" gives "1.2.3". A text
// without digits comes back unchanged, so a result that is not empty need not be a number.
QString UpdateCheckWorker::_normalize_version(const QString &version)
{
    if (version.isEmpty())
        return version;
    static const QRegularExpression run(QStringLiteral("[0-9]+(?:\\.[0-9]+)*"));
    const QRegularExpressionMatch m = run.match(version);
    return m.hasMatch() ? m.captured(0) : version;
}

// Returns 1, 0 or -1 for a above, equal to or below b. Parts are compared as numbers from the
// left, so "1.10.0" is above "1.9.3" because 10 is above 9, where a text comparison would say the
// opposite.
int UpdateCheckWorker::_version_compare(const QString &a, const QString &b)
{
    auto parts = [](const QString &v, bool &ok) {
        QList<qulonglong> out;
        ok = true;
        for (const QString &piece : _normalize_version(v).split(QLatin1Char('.'))) {
            // Normalized versions hold digits only, so this skips just the pieces of a text
            // without any number. Such a text gives an empty list, which ranks below every version
            // that has a number.
            if (piece.isEmpty() || !std::all_of(piece.begin(), piece.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
                continue;
            bool piece_ok = false;
            out << piece.toULongLong(&piece_ok);
            ok = ok && piece_ok;
        }
        return out;
    };
    bool ok_a = false;
    bool ok_b = false;
    const QList<qulonglong> pa = parts(a, ok_a);
    const QList<qulonglong> pb = parts(b, ok_b);
    if (!ok_a || !ok_b) {
        // Numbers beyond 64 bits: fall back to the character codes.
        const int c = a.compare(b);
        // QString::compare() promises only the sign, so it is brought to the same 1, 0 and -1 as
        // the numeric path.
        return c > 0 ? 1 : (c < 0 ? -1 : 0);
    }
    for (qsizetype i = 0; i < qMin(pa.size(), pb.size()); ++i)
        if (pa[i] != pb[i])
            return pa[i] > pb[i] ? 1 : -1;
    // All shared parts are equal here, so the longer version wins: "1.2.1" is above "1.2", and so
    // is "1.2.0".
    if (pa.size() == pb.size())
        return 0;
    return pa.size() > pb.size() ? 1 : -1;
}

// Tries the encodings from the strictest to the loosest and keeps the first that decodes without
// an error. UTF-8 leads because text in the older Chinese encodings rarely happens to be valid
// UTF-8, while many UTF-8 bytes would pass as GBK and come out as wrong characters. The order must
// therefore stay.
QString UpdateCheckWorker::_decode_manifest(const QByteArray &body)
{
    std::optional<QString> text;
    // The byte order mark is cut off by hand, because ConvertInitialBom tells the decoder to keep
    // one as a character instead of dropping it.
    if (body.startsWith("\xEF\xBB\xBF"))
        text = decode_strict(body.mid(3), "UTF-8", QStringDecoder::Flag::ConvertInitialBom);
    else
        text = decode_strict(body, "UTF-8", QStringDecoder::Flag::ConvertInitialBom);
    if (!text) {
        const QByteArray guess = guessed_encoding(body);
        if (!guess.isEmpty())
            text = decode_strict(body, guess.constData());
    }
    for (const char *encoding : {"GBK", "GB2312", "Big5"}) {
        if (text)
            break;
        text = decode_strict(body, encoding);
    }
    if (!text) {
        // Nothing fits: UTF-8 without the bytes that do not decode.
        QString lossy = QString::fromUtf8(body);
        // fromUtf8() puts a replacement character where bytes do not decode; removing these leaves
        // the readable rest, so this last step gives a text for any input.
        lossy.remove(QChar::ReplacementCharacter);
        text = lossy;
    }
    return text->trimmed();
}

// The number of non-blank lines selects the layout. Four or more are version, address, force flag
// and a description of one or more lines; with two or three only version and address are read; a
// single line holds both, parted by white space. For example "v1.4.0", an address, "yes" and
// "Fixes" on a station at 1.3.9 give latest "1.4.0", with update and forceUpdate true.
Json UpdateCheckWorker::_parse_manifest(const QString &text, const QString &current_version)
{
    QString unified = text;
    // A Windows line end becomes two line feeds this way, and the empty line between them is
    // dropped below; a lone carriage return also ends a line.
    unified.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines;
    for (const QString &line : unified.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }

    QString version;
    QString address;
    bool force = false;
    QString description;
    bool has_description = false;
    if (lines.size() >= 4) {
        version = lines[0];
        address = lines[1];
        const QString flag = lines[2].toLower();
        force = flag == u"true" || flag == u"1" || flag == u"yes" || flag == u"y";
        description = lines.mid(3).join(QLatin1Char('\n')).trimmed();
        has_description = true;
    } else if (lines.size() >= 2) {
        version = lines[0];
        address = lines[1];
    } else if (lines.size() == 1) {
        static const QRegularExpression space(QStringLiteral("\\s+"));
        const QStringList pieces = lines[0].split(space, Qt::SkipEmptyParts);
        // value() gives an empty text for a missing piece, so a line with only a version leaves
        // the address empty instead of reading past the list.
        version = pieces.value(0);
        address = pieces.value(1);
    }

    const QString normalized = _normalize_version(version);
    Json map = Json::object();
    map["latest"] = jsonutil::ss(normalized.isEmpty() ? version : normalized);
    // An empty manifest has an empty version and is thus no update, not an error.
    map["update"] = !normalized.isEmpty() && _version_compare(normalized, current_version) > 0;
    map["forceUpdate"] = force;
    map["description"] = has_description ? jsonutil::ss(description) : std::string("PC客户端版本更新");
    map["downloadUrl"] = jsonutil::ss(address);
    return map;
}

// The manifest is put into the same map as a JSON answer, so from_map() is the one place that
// fills an UpdateInfo.
UpdateInfo UpdateCheckWorker::_check_via_text_manifest(update_http::Session &session)
{
    update_http::Request request;
    request.method = "GET";
    request.url = m_check_url.toStdString();
    request.headers = {"Accept: text/plain, */*"};
    request.user_agent = user_agent(m_current_version).toStdString();
    request.connect_timeout_s = TEXT_TIMEOUT_S;
    request.read_timeout_s = TEXT_TIMEOUT_S;
    request.max_body_bytes = update_http::MAX_ANSWER_BYTES;
    // The request only points to the worker's flag, which lets abort(), called from another
    // thread, end a transfer or a retry under way.
    request.abort = &m_abort;
    const update_http::Response r = update_http::perform_with_retries(session, request, m_policy);
    // Must come before decoding: the body of an error page would otherwise be read as version and
    // address lines.
    check_answer(r, request.url);

    const QString text = _decode_manifest(QByteArray::fromStdString(r.body));
    const Json map = _parse_manifest(text, m_current_version);
    logging::diag(QStringLiteral("更新清单: ") + jsonutil::qs(map.dump()));
    return UpdateInfo::from_map(map);
}

UpdateInfo UpdateCheckWorker::_check_via_json_api(update_http::Session &session)
{
    const Json body{{"bundleId", APP_ID},
                    {"vendor", "PC"},
                    {"model", "M1"},
                    {"version", jsonutil::ss(m_current_version)},
                    {"platform", "android"}};
    update_http::Request request;
    request.method = "POST";
    request.url = m_check_url.toStdString();
    request.headers = {"Content-Type: application/json", "Accept: application/json"};
    request.user_agent = user_agent(m_current_version).toStdString();
    request.body = body.dump();
    request.connect_timeout_s = JSON_TIMEOUT_S;
    request.read_timeout_s = JSON_TIMEOUT_S;
    request.max_body_bytes = update_http::MAX_ANSWER_BYTES;
    request.abort = &m_abort;
    logging::diag(QStringLiteral("更新请求: ") + jsonutil::qs(request.body));
    const update_http::Response r = update_http::perform_with_retries(session, request, m_policy);
    check_answer(r, request.url);

    // Logged before parsing, so an answer that is not valid JSON can still be found in the log.
    logging::diag(QStringLiteral("更新响应: ") + logging::foreign(QByteArray::fromStdString(r.body)));
    Json answer;
    try {
        answer = Json::parse(r.body);
    } catch (const Json::parse_error &e) {
        // Changed to the file's own type so that run() can give it the parsing prefix; left as it
        // is, it would be caught as a general failure.
        throw ParseError(e.what());
    }
    if (!answer.is_object())
        throw std::runtime_error("the answer is not a JSON object");
    return UpdateInfo::from_map(answer);
}

// Runs on the worker's thread. An empty result with no failure text means the check worked and
// found nothing newer.
void UpdateCheckWorker::run()
{
    std::optional<UpdateInfo> result;
    QString failure;
    try {
        // Made here so that it belongs to this thread and this check, and it is gone before a
        // signal is sent.
        update_http::Session session;
        // The ending of the address alone selects the protocol, in any letter case; an address
        // with something after ".txt" is asked by the JSON request.
        const bool text = m_check_url.toLower().endsWith(QStringLiteral(".txt"));
        const UpdateInfo info = text ? _check_via_text_manifest(session) : _check_via_json_api(session);
        bool newer = false;
        if (text) {
            // For a manifest the version comparison alone decides. For a JSON answer the server
            // must announce an update and its version must also be higher, so an announced 1.4.0
            // is not offered to a station that already runs 1.4.0.
            newer = _version_compare(info.latest_version, m_current_version) > 0;
        } else if (info.has_update) {
            if (!info.latest_is_text)
                throw std::runtime_error("latest is not a version text: " + info.latest_version.toStdString());
            newer = _version_compare(info.latest_version, m_current_version) > 0;
        }
        if (newer)
            result = info;
    } catch (const RefusedError &e) {
        // The file's own types are caught before std::exception, from which they all derive; the
        // general handler placed first would take them and their prefixes would be lost.
        failure = QString::fromUtf8(e.what());
    } catch (const RequestError &e) {
        failure = QStringLiteral("网络请求失败: ") + QString::fromUtf8(e.what());
    } catch (const ParseError &e) {
        failure = QStringLiteral("响应数据解析失败: ") + QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        failure = QStringLiteral("检查更新失败: ") + QString::fromUtf8(e.what());
    }
    if (m_abort)
        return; // nobody wants the result any more
    if (failure.isEmpty())
        emit check_completed(result);
    else
        emit check_failed(failure);
}

// ---- UpdateChecker ----------------------------------------------------------

UpdateChecker::UpdateChecker(const QString &current_version, Settings *settings, QObject *parent)
    : QObject(parent)
    , m_current_version(current_version)
    , m_settings(settings)
    , m_check_url(UpdateCheckWorker::default_check_url())
    , m_startup_timer(new QTimer(this))
    , m_daily_timer(new QTimer(this))
{
    // The worker's signals carry these types from its thread to this one, and a queued connection
    // needs them known to Qt's meta-type system.
    qRegisterMetaType<UpdateInfo>();
    qRegisterMetaType<std::optional<UpdateInfo>>();
    m_startup_timer->setSingleShot(true);
    m_daily_timer->setSingleShot(false);
    // A coarse timer may be 5 % off: over a day, more than an hour.
    m_daily_timer->setTimerType(Qt::PreciseTimer);
    connect(m_startup_timer, &QTimer::timeout, this, &UpdateChecker::_check_for_updates_async);
    connect(m_daily_timer, &QTimer::timeout, this, &UpdateChecker::_check_for_updates_async);
}

UpdateChecker::~UpdateChecker() { stop_automatic_checks(); }

void UpdateChecker::start_automatic_checks()
{
    m_startup_timer->start(STARTUP_DELAY_MS);
    _schedule_daily_check();
}

// The interval is drawn once per start and then repeats unchanged. generateDouble() gives 0 up to
// but not including 1, so a draw of 0.5 lands midway between the two bounds. The milliseconds must
// fit an int, which limits the upper bound to about 596 hours.
void UpdateChecker::_schedule_daily_check()
{
    const double hours = DAILY_MIN_HOURS + QRandomGenerator::global()->generateDouble() * (DAILY_MAX_HOURS - DAILY_MIN_HOURS);
    const int ms = static_cast<int>(hours * 3600.0 * 1000.0);
    m_daily_timer->start(ms);
    logging::diag(QStringLiteral("下次自动检查更新: ")
                  + QDateTime::currentDateTime().addMSecs(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

// Blocks the calling thread until a running check has ended. The timers stop first, so they start
// no further check.
void UpdateChecker::stop_automatic_checks()
{
    m_startup_timer->stop();
    m_daily_timer->stop();
    if (m_worker && m_worker->isRunning()) {
        // The result is no longer wanted: drop it, abort the request, and
        // leave no thread behind.
        disconnect(m_worker, nullptr, this, nullptr);
        // The worker's own deleteLater connection survives the disconnect above, because its
        // receiver is the worker and not this object, so the worker is still deleted after it
        // finishes.
        m_worker->abort();
        m_worker->wait();
    }
}

// Takes the same path as the timers: while a check is running no second one starts, and the
// signals of the running one serve as the answer.
void UpdateChecker::check_for_updates_manually() { _check_for_updates_async(); }

void UpdateChecker::_check_for_updates_async()
{
    if (m_worker && m_worker->isRunning()) {
        logging::diag(QStringLiteral("更新检查正在进行，跳过本次检查"));
        return;
    }
    // Has no parent and is deleted through its finished signal, so each check gets a fresh thread
    // object.
    auto *worker = new UpdateCheckWorker(m_current_version, m_check_url);
    worker->set_retry_policy(m_policy);
    connect(worker, &UpdateCheckWorker::check_completed, this, &UpdateChecker::_on_check_completed);
    connect(worker, &UpdateCheckWorker::check_failed, this, &UpdateChecker::_on_check_failed);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_worker = worker;
    // Started after all connections are made, since a worker that ends quickly could otherwise
    // report to nobody.
    worker->start();
}

// Stores the time whether or not an update was found. A failed check does not come here, so
// last_update_check stays at the last check that got a usable answer.
void UpdateChecker::_on_check_completed(const std::optional<UpdateInfo> &info)
{
    if (info)
        emit update_available(*info);
    else
        emit no_update_available();
    if (m_settings) {
        const QDateTime now = clock_source::now_datetime();
        QString stamp = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
        const int ms = now.time().msec();
        // The fraction is written as six digits of microseconds and left out when it is zero: 45
        // ms becomes 45000 and is written as ".045000".
        if (ms != 0)
            stamp += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
        m_settings->set(setting::last_update_check, stamp);
    }
}

void UpdateChecker::_on_check_failed(const QString &message) { emit update_check_failed(message); }
