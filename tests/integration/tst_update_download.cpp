// Installer downloads from the simulator's update site: progress, the file
// names, failures and cancelling, which installers get started, the private
// folder they go to and the private copy that is started.
#include "core/update_downloader.h"
#include "core/update_installer.h"
#include "support/fake_clock.h"
#include "support/file_mode.h"
#include "support/simulator_fixture.h"
#include "support/update_site.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Upper limit for waits on the network and on started scripts. The waits return as soon as their
// condition holds, so only a test that fails spends the full 15 s.
constexpr int WAIT_MS = 15000;

// bounded(256) yields 0 to 255, so a body can hold zero bytes and line ends. A download that
// treated the data as text would not compare equal.
QByteArray random_bytes(int n)
{
    QByteArray out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return out;
}

// A file that cannot be opened reads as empty, the same as one with nothing in it. The tests that
// poll a marker file rely on this: until the script has made it, endsWith('\n') is simply false.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces what the file held. A short write counts as a failure, and the file is closed when f
// goes out of scope, so the caller can use it at once.
bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The copies of installers made to be started, in the download folder.
QStringList started_copies()
{
    // The names are matched by the installer's own prefix, so the download beside them is not
    // counted. QDir::Hidden lets in names that start with a dot, and a folder that does not exist
    // gives an empty list.
    return QDir(UpdateDownloader::download_folder())
        .entryList({QString::fromLatin1(UpdateInstaller::COPY_PREFIX) + u'*'}, QDir::Files | QDir::Hidden);
}

// A script installer that writes the path it was started by to marker.
QByteArray reporting_script(const QString &marker)
{
    // Run through its #! line, the script finds in $0 the path it was started from, which tells a
    // private copy from the download. The quotes keep a marker path with spaces in one piece, and
    // the line end from echo is what the tests wait for.
    return "#!/bin/sh\necho \"$0\" > '" + marker.toUtf8() + "'\n";
}

// One downloader with spies on all seven signals.
struct Rig
{
    // The spies are connected before a test can call anything, because a start that is refused
    // emits its failure before start_download returns.
    Rig()
        : started(&downloader, &UpdateDownloader::download_started)
        , progress(&downloader, &UpdateDownloader::progress_updated)
        , completed(&downloader, &UpdateDownloader::download_completed)
        , failed(&downloader, &UpdateDownloader::download_failed)
        , install_started(&downloader, &UpdateDownloader::installation_started)
        , install_completed(&downloader, &UpdateDownloader::installation_completed)
        , install_failed(&downloader, &UpdateDownloader::installation_failed)
    {
    }
    // Ends on either outcome, so a failed download does not cost the whole timeout. The counts run
    // from the making of the Rig: after one completed or failed download a second wait would
    // return at once. A cancelled download adds to neither count, so a restart after it can still
    // be waited for.
    bool wait_end() { return QTest::qWaitFor([&] { return completed.count() + failed.count() > 0; }, WAIT_MS); }
    // An empty text stands for no failure. Comparing it with QString() therefore prints the
    // failure's message when a test breaks, which a bare count would not.
    QString failure() const { return failed.isEmpty() ? QString() : failed.first().first().toString(); }
    QString install_failure() const
    {
        return install_failed.isEmpty() ? QString() : install_failed.first().first().toString();
    }

    // Declared before the spies, as members are built in this order and destroyed in reverse: the
    // spies need a living downloader to connect to.
    UpdateDownloader downloader;
    QSignalSpy started;
    QSignalSpy progress;
    QSignalSpy completed;
    QSignalSpy failed;
    QSignalSpy install_started;
    QSignalSpy install_completed;
    QSignalSpy install_failed;
};

} // namespace

// The tests share one simulator and one cache folder, and init() empties both before each of them.
// A typical test publishes files on the site, starts a download through a fresh Rig, waits for its
// end and then looks at the signals, the files on disk and their modes.
class TestUpdateDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Downloads go to the user's cache location: make it this test's own.
        QVERIFY(m_tmp.isValid());
        // The canonical path has no symlinks left in it, so the paths compared below do not differ
        // just because the temporary folder is reached through a link.
        m_cache = QDir(m_tmp.path()).canonicalPath() + QStringLiteral("/cache");
        qputenv("XDG_CACHE_HOME", m_cache.toUtf8());
        // If the variable had no effect, the tests would write to the real cache of whoever runs
        // them, so stop here. The added slash keeps a sibling such as "/cache2" from passing as a
        // match.
        QVERIFY2(UpdateDownloader::download_folder().startsWith(m_cache + u'/'),
                 qPrintable(UpdateDownloader::download_folder()));
        SimulatorOptions options;
        options.devices = 1;
        QVERIFY2(m_sim.start(options), qPrintable(m_sim.error_string()));
        m_site = std::make_unique<UpdateSite>(m_sim);
    }

    // Qt Test runs this before each test function and also before each data row. Files, faults and
    // logged requests of the previous row would otherwise leak in: completes_with_progress
    // compares the complete request log.
    void init()
    {
        QVERIFY(m_site->clear());
        QVERIFY(m_sim.clear_faults());
        QVERIFY(m_sim.clear_requests());
        // This removes the parent of the download folder too. Tests that plant something at or
        // around the folder therefore have to make the parents with mkpath first.
        QDir(m_cache).removeRecursively();
    }

    void extension_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        // The last dot of the whole address lies in the token and would give ".def", so the query
        // has to go before the extension is looked for.
        QTest::newRow("query string cut") << "https://dl.example/setup_1.0.3.exe?token=abc.def" << ".exe";
        QTest::newRow("case kept") << "https://dl.example/setup.EXE" << ".EXE";
        QTest::newRow("deb") << "https://dl.example/pkg/NuveaDashBoard_1.0.3_amd64.deb" << ".deb";
        // Without a path, the text after the last slash is the host itself, and its last dot gives
        // ".com". The row pins this result down.
        QTest::newRow("no path after the host") << "https://dl.example.com" << ".com";
#ifdef Q_OS_LINUX
        // The dot in "v1.0" belongs to an earlier part of the path and must not count. With none
        // in "download" the fallback applies, which is checked for Linux only.
        QTest::newRow("no dot in the last part") << "https://dl.example/v1.0/download" << ".AppImage";
#endif
    }
    void extension()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(UpdateDownloader::_get_file_extension(url), expected);
    }

    void signature_address_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "https://dl.example/a/setup.exe" << "https://dl.example/a/setup.exe.sig";
        // The suffix belongs to the path. Put at the end of the whole address it would give
        // "setup.exe?t=1.sig", which still names the installer and only changes the query.
        QTest::newRow("query kept after the path") << "https://dl.example/setup.exe?t=1" << "https://dl.example/setup.exe.sig?t=1";
    }
    void signature_address()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(DownloadWorker::signature_url(url), expected);
    }

    void start_that_fails_reports_once()
    {
        // A file where the folder of the download folder belongs: nothing can be made there.
        const QString parent = QFileInfo(UpdateDownloader::download_folder()).path();
        // init() removed the cache, so the level above the blocking file has to be made again
        // before the file can be written.
        QVERIFY(QDir().mkpath(QFileInfo(parent).path()));
        QVERIFY(write_file(parent, "in the way"));
        Rig rig;
        // The failure arrives inside this call: no event loop runs between here and the counts
        // below.
        QVERIFY(!rig.downloader.start_download(m_site->file_url(QStringLiteral("a.deb")), QStringLiteral("1.0.3")));
        // Taken away before the checks, since a failing check leaves the function at once.
        QFile::remove(parent);
        QCOMPARE(rig.started.count(), 0);
        QCOMPARE(rig.failed.count(), 1);
        QVERIFY2(rig.failure().startsWith(QStringLiteral("开始下载失败: ")), qPrintable(rig.failure()));
        QVERIFY(!rig.downloader.is_downloading());
    }

    void completes_with_progress_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("no_length");
        QTest::addColumn<QString>("file_name");
        QTest::newRow("with version") << "1.0.3" << false << "NuveaDashBoard_v1.0.3.deb";
        // An empty version puts "update" where "v1.0.3" would stand, so the name has no dangling
        // "v".
        QTest::newRow("without version") << "" << false << "NuveaDashBoard_update.deb";
        QTest::newRow("no content length") << "1.0.3" << true << "NuveaDashBoard_v1.0.3.deb";
    }
    void completes_with_progress()
    {
        QFETCH(QString, version);
        QFETCH(bool, no_length);
        QFETCH(QString, file_name);
        // 102417 bytes are twelve chunks of 8192 and a rest of 4113, so the last chunk is a short
        // one.
        const QByteArray body = random_bytes(100 * 1024 + 17);
        QVERIFY(m_site->publish_file(QStringLiteral("pkg.deb"), body));
        // The site's pieces of 30000 bytes are larger than the downloader's chunks and no multiple
        // of them (three chunks and 5424 bytes), so the limit checked below cannot come from the
        // server's own splitting.
        QVERIFY(m_site->set_file_options(QStringLiteral("pkg.deb"), Json{{"no_length", no_length}, {"chunk_size", 30000}}));
        Rig rig;
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("pkg.deb")), version));
        QCOMPARE(rig.started.count(), 1);
        QVERIFY(rig.downloader.is_downloading());
        const QString path = QDir(UpdateDownloader::download_folder()).filePath(file_name);
        // The path is settled when the start returns, before any data has arrived.
        QCOMPARE(rig.downloader.get_download_path(), path);
        QVERIFY(rig.wait_end());
        QCOMPARE(rig.failure(), QString());
        QCOMPARE(rig.completed.first().first().toString(), path);
        QCOMPARE(read_file(path), body);
        // Only the owner may read or write the download, and it is not executable. Only the copy
        // made for installing gets the right to run.
        QCOMPARE(file_mode(path), 0600);
        QCOMPARE(file_mode(UpdateDownloader::download_folder()), 0700);

        QVERIFY(!rig.progress.isEmpty());
        int previous = 0;
        for (const QList<QVariant> &p : rig.progress) {
            const int bytes = p[0].toInt();
            // Each report has to grow by at least one byte and at most one chunk. That rules out
            // empty, repeated and backward reports as well as oversized ones.
            QVERIFY2(bytes - previous > 0 && bytes - previous <= DownloadWorker::CHUNK_SIZE, "chunks of at most 8 KiB");
            previous = bytes;
            // Without a content length the total is unknown. Both the total and the percentage are
            // then reported as 0, while the byte count goes on growing.
            QCOMPARE(p[1].toInt(), no_length ? 0 : int(body.size()));
            // The percentage is cut, not rounded: the first full chunk is 8192 / 102417 = 7.9987
            // %, reported as 7. Only the complete body gives 100.
            const int expected = no_length ? 0 : int(double(bytes) / double(body.size()) * 100.0);
            QCOMPARE(p[2].toInt(), expected);
        }
        QCOMPARE(previous, int(body.size()));

        QStringList seen;
        for (const Json &r : m_sim.requests()) {
            seen << jsonutil::get_string(r, "method") + QLatin1Char(' ') + jsonutil::get_string(r, "path");
            QCOMPARE(jsonutil::get_string(r, "user_agent"), QStringLiteral("NuveaDashBoard/1.0.0 (Updater)"));
        }
        // The order and the absence of further requests both count. No .sig is published here, yet
        // the download completes: a missing signature only matters when the installer is to be
        // started.
        QCOMPARE(seen, (QStringList{QStringLiteral("HEAD /updates/files/pkg.deb"), QStringLiteral("GET /updates/files/pkg.deb"),
                                    QStringLiteral("GET /updates/files/pkg.deb.sig")}));
        // The completed signal may come before the downloader counts as idle, so wait for that as
        // well before the Rig is destroyed.
        QVERIFY(QTest::qWaitFor([&] { return !rig.downloader.is_downloading(); }, WAIT_MS));
    }

    void second_start_while_running_is_refused()
    {
        QVERIFY(m_site->publish_file(QStringLiteral("slow.deb"), random_bytes(64 * 1024)));
        // 64 KiB in pieces of 4096 bytes make 16 pieces. With 300 ms of delay for each, the first
        // download is still running when the second is asked for.
        QVERIFY(m_site->set_file_options(QStringLiteral("slow.deb"), Json{{"chunk_size", 4096}, {"chunk_delay_ms", 300}}));
        QVERIFY(m_site->publish_file(QStringLiteral("other.exe"), random_bytes(10)));
        Rig rig;
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("slow.deb")), QStringLiteral("1.0.3")));
        const QString path = rig.downloader.get_download_path();
        // Address, extension and version all differ from the first start, so a refused call that
        // still overwrote the path would show in the next check.
        QVERIFY(!rig.downloader.start_download(m_site->file_url(QStringLiteral("other.exe")), QStringLiteral("9.9")));
        QCOMPARE(rig.downloader.get_download_path(), path);
        QCOMPARE(rig.started.count(), 1);
        rig.downloader.cancel_download();
        QVERIFY(!rig.downloader.is_downloading());
    }

    void failure_midway_leaves_no_file()
    {
        QVERIFY(m_site->publish_file(QStringLiteral("cut.deb"), random_bytes(100000)));
        // The server breaks off after ten pieces of 4096 bytes, well short of the 100000 it was
        // given to send.
        QVERIFY(m_site->set_file_options(QStringLiteral("cut.deb"), Json{{"chunk_size", 4096}, {"abort_after", 40960}}));
        Rig rig;
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("cut.deb")), QStringLiteral("1.0.3")));
        QVERIFY(rig.wait_end());
        QVERIFY2(rig.failure().startsWith(QStringLiteral("网络下载失败: ")), qPrintable(rig.failure()));
        QVERIFY(!rig.progress.isEmpty()); // some chunks were written first
        // A failed download removes what it had written. A cancelled one keeps it, see
        // cancel_leaves_the_partial_file.
        QVERIFY(!QFileInfo::exists(rig.downloader.get_download_path()));
        QCOMPARE(rig.completed.count(), 0);
    }

    void http_error_fails_without_file_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("not found") << 404;
        QTest::newRow("server error") << 500;
    }
    void http_error_fails_without_file()
    {
        QFETCH(int, status);
        QVERIFY(m_site->publish_file(QStringLiteral("gone.deb"), random_bytes(100)));
        SimulatorFault fault;
        fault.path = QStringLiteral("/updates/files/gone.deb");
        // The fault is limited to GET, so the HEAD request before it is still answered normally
        // and the failure has to come from the download request itself.
        fault.method = QStringLiteral("GET");
        fault.status = status;
        fault.body = "{\"detail\": \"no\"}";
        QVERIFY(m_sim.set_fault(fault));
        Rig rig;
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("gone.deb")), QStringLiteral("1.0.3")));
        QVERIFY(rig.wait_end());
        QVERIFY2(rig.failure().startsWith(QStringLiteral("网络下载失败: ")), qPrintable(rig.failure()));
        QVERIFY2(rig.failure().contains(QString::number(status)), qPrintable(rig.failure()));
        // The error reply has a body of its own. No progress means that it was not taken for
        // installer data.
        QCOMPARE(rig.progress.count(), 0);
        QVERIFY(!QFileInfo::exists(rig.downloader.get_download_path()));
    }

    void cancel_leaves_the_partial_file()
    {
        QVERIFY(m_site->publish_file(QStringLiteral("slow.deb"), random_bytes(200 * 1024)));
        // After the first chunks the server stalls far longer than the 5 s a cancel may take.
        QVERIFY(m_site->set_file_options(QStringLiteral("slow.deb"), Json{{"chunk_size", 8192}, {"chunk_delay_ms", 20000}}));
        Rig rig;
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("slow.deb")), QStringLiteral("1.0.3")));
        // 45 s, because the first chunk may itself be held back by the server's delay of 20 s.
        QVERIFY(rig.progress.wait(WAIT_MS * 3));
        QElapsedTimer elapsed;
        elapsed.start();
        rig.downloader.cancel_download();
        QVERIFY2(elapsed.elapsed() <= 5500, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(!rig.downloader.is_downloading());
        // Delivers signals that the download may still have queued. Without it the zero below
        // could just mean that they had not arrived yet.
        QCoreApplication::processEvents();
        QCOMPARE(rig.completed.count() + rig.failed.count(), 0); // cancelled silently
        const QString path = rig.downloader.get_download_path();
        QVERIFY(QFileInfo::exists(path));
        // What was reported is what is on disk: the partial file ends exactly at the last progress
        // count.
        QCOMPARE(QFileInfo(path).size(), qint64(rig.progress.last()[0].toInt()));

        // The next download to the same name replaces the partial file.
        QVERIFY(m_site->set_file_options(QStringLiteral("slow.deb"), Json{{"chunk_delay_ms", 0}}));
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("slow.deb")), QStringLiteral("1.0.3")));
        QCOMPARE(rig.downloader.get_download_path(), path);
        // This works in the same Rig only because the cancelled download emitted neither of the
        // two end signals.
        QVERIFY(rig.wait_end());
        QCOMPARE(QFileInfo(path).size(), qint64(200 * 1024));
    }

    void locked_old_file_gets_a_time_stamped_name()
    {
        // The fraction shows that the time is cut to whole seconds: the name below ends in
        // 1764808205, where rounding would give 1764808206.
        FakeClock clock(1764808205.75);
        // A directory where the old file was cannot be removed as a file:
        // as with an installer still held open on Windows.
        const QString taken = QDir(UpdateDownloader::download_folder()).filePath(QStringLiteral("NuveaDashBoard_v1.0.3.deb"));
        QVERIFY(QDir().mkpath(UpdateDownloader::download_folder()));
        // A folder with wider rights would be moved aside and replaced by the downloader, and the
        // blocking directory would go with it. The plain name would then be free and the test
        // would check nothing.
        QVERIFY(::chmod(QFile::encodeName(UpdateDownloader::download_folder()).constData(), 0700) == 0);
        // The inner directory keeps the outer one from being empty, so removing it as an empty
        // directory fails too.
        QVERIFY(QDir().mkpath(taken + QStringLiteral("/inside")));
        QVERIFY(m_site->publish_file(QStringLiteral("pkg.deb"), "payload"));
        Rig rig;
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("pkg.deb")), QStringLiteral("1.0.3")));
        const QString expected =
            QDir(UpdateDownloader::download_folder()).filePath(QStringLiteral("NuveaDashBoard_v1.0.3_1764808205.deb"));
        QCOMPARE(rig.downloader.get_download_path(), expected);
        QVERIFY(rig.wait_end());
        QCOMPARE(read_file(expected), QByteArray("payload"));
    }

    void linux_commands_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("root");
        QTest::addColumn<QStringList>("command"); // program first; empty: not installed
        const QString deb = QStringLiteral("/tmp/u/NuveaDashBoard_v1.0.3.deb");
        QTest::newRow("deb as a user asks for an administrator")
            << deb << false << QStringList{"pkexec", "dpkg", "-i", deb};
        QTest::newRow("deb as root") << deb << true << QStringList{"dpkg", "-i", deb};
        QTest::newRow("DEB in capitals") << "/tmp/u/a.DEB" << false << QStringList{"pkexec", "dpkg", "-i", "/tmp/u/a.DEB"};
        QTest::newRow("rpm") << "/tmp/u/a.rpm" << false << QStringList{"rpm", "-i", "/tmp/u/a.rpm"};
        QTest::newRow("appimage runs itself") << "/tmp/u/a.AppImage" << false << QStringList{"/tmp/u/a.AppImage"};
        QTest::newRow("exe is not for linux") << "/tmp/u/a.exe" << false << QStringList{};
        QTest::newRow("msi is not for linux") << "/tmp/u/a.msi" << true << QStringList{};
    }
    void linux_commands()
    {
#ifndef Q_OS_LINUX
        QSKIP("Linux commands");
#endif
        QFETCH(QString, file);
        QFETCH(bool, root);
        QFETCH(QStringList, command);
        // Only the choice of the command is tested; nothing is run and none of these files is
        // created. The root flag is passed in, so the rows give the same result whoever runs the
        // tests.
        const auto chosen = UpdateInstaller::command_for(file, root);
        QCOMPARE(chosen.has_value(), !command.isEmpty());
        if (chosen) {
            QCOMPARE(QStringList{chosen->program} + chosen->arguments, command);
            // A package is handed to a program that reads it. An AppImage is itself the program,
            // so it alone needs the right to execute.
            QCOMPARE(chosen->make_executable, file.endsWith(QStringLiteral(".AppImage")));
        }
    }

    void only_a_signed_installer_is_started_data()
    {
        QTest::addColumn<QString>("signature"); // how the .sig is published
        QTest::addColumn<bool>("started");
        QTest::newRow("signed") << "raw" << true;
        QTest::newRow("signed, hex text") << "hex" << true;
        QTest::newRow("unsigned") << "none" << false;
        QTest::newRow("wrong signature") << "corrupt" << false;
        QTest::newRow("another key") << "other key" << false;
        QTest::newRow("installer changed on the way") << "tampered" << false;
        QTest::newRow("product key, not the test's") << "product key" << false;
    }
    void only_a_signed_installer_is_started()
    {
        QFETCH(QString, signature);
        QFETCH(bool, started);
        QTemporaryDir marks;
        const QString marker = marks.filePath(QStringLiteral("installer-ran"));
        const QByteArray script = reporting_script(marker);
        const QString name = QStringLiteral("NuveaDashBoard_1.0.3.AppImage");
        QVERIFY(m_site->publish_file(name, script));
        TestSigner publisher;
        TestSigner stranger;
        // These four rows publish the same valid signature and differ in what happens afterwards:
        // the signature is damaged on its way, the script is damaged on its way, or the downloader
        // is not given the test's key. In "raw" nothing is changed.
        if (signature == u"raw" || signature == u"corrupt" || signature == u"tampered" || signature == u"product key")
            QVERIFY(m_site->publish_file(name + QStringLiteral(".sig"), publisher.sign(script)));
        else if (signature == u"hex")
            QVERIFY(m_site->publish_file(name + QStringLiteral(".sig"), publisher.sign(script).toHex() + "\n"));
        else if (signature == u"other key")
            QVERIFY(m_site->publish_file(name + QStringLiteral(".sig"), stranger.sign(script)));
        if (signature == u"corrupt")
            QVERIFY(m_site->set_file_options(name + QStringLiteral(".sig"), Json{{"corrupt", true}}));
        if (signature == u"tampered")
            QVERIFY(m_site->set_file_options(name, Json{{"corrupt", true}}));

        Rig rig;
        // In the row left out the downloader keeps its own key, so a signature that is valid under
        // the test's key must still be refused.
        if (signature != u"product key")
            rig.downloader.set_publisher_key(publisher.public_key_hex());
        QVERIFY(rig.downloader.start_download(m_site->file_url(name), QStringLiteral("1.0.3")));
        QVERIFY(rig.wait_end());
        // The download succeeds in each row, even with a bad signature or none. The refusal comes
        // from the install step.
        QCOMPARE(rig.failure(), QString());
        QCOMPARE(rig.downloader.install_downloaded_update(), started);
        // The start is announced before the outcome is known, so refused installers count one here
        // too.
        QCOMPARE(rig.install_started.count(), 1);
        if (started) {
            QCOMPARE(rig.install_completed.count(), 1);
            QCOMPARE(rig.install_failed.count(), 0);
            // The shell creates the file before it writes the line: wait for the line.
            QTRY_VERIFY_WITH_TIMEOUT(read_file(marker).endsWith('\n'), WAIT_MS);
            // Started from a private copy of the download, never the download itself.
            const QString started_from = QString::fromUtf8(read_file(marker).trimmed());
            QCOMPARE(started_copies().size(), 1);
            QCOMPARE(started_from, QDir(UpdateDownloader::download_folder()).filePath(started_copies().first()));
            QVERIFY(started_from != rig.downloader.get_download_path());
            QCOMPARE(read_file(started_from), script);
            // The copy is executable for its owner and closed to everybody else, while the
            // download keeps its mode without the right to run.
            QCOMPARE(file_mode(started_from), 0700);
            QCOMPARE(file_mode(UpdateDownloader::download_folder()), 0700);
            // Its quit is due in 2 s: let it pass here, where no event loop
            // of the application runs, so that it cannot end a later test's.
            QTest::qWait(UpdateDownloader::QUIT_DELAY_MS + 200);
        } else {
            QCOMPARE(rig.install_completed.count(), 0);
            QCOMPARE(rig.install_failure(), QStringLiteral("启动安装程序失败"));
            // Nothing was started, so nothing can write the marker later.
            QVERIFY(!QFileInfo::exists(marker));
            // A refused installer must not be left runnable, or it could still be started by hand
            // from the folder.
            QVERIFY(!(QFileInfo(rig.downloader.get_download_path()).permissions() & QFileDevice::ExeOwner));
            QCOMPARE(started_copies(), QStringList()); // none made, or none left
        }
    }

    void plain_address_elsewhere_is_refused()
    {
        Rig rig;
        // 192.0.2.0/24 is for documentation only: nothing there could answer.
        QVERIFY(!rig.downloader.start_download(QStringLiteral("http://192.0.2.1/updates/files/a.deb"), QStringLiteral("1.0.3")));
        QCOMPARE(rig.started.count(), 0);
        QCOMPARE(rig.failed.count(), 1);
        QVERIFY2(rig.failure().startsWith(QStringLiteral("开始下载失败: 下载地址被拒绝: 只允许 https")), qPrintable(rig.failure()));
        QVERIFY(!rig.downloader.is_downloading());
        // This is the name an accepted start would have used, so a file here would mean that the
        // refusal came too late.
        QVERIFY(!QFileInfo::exists(QDir(UpdateDownloader::download_folder()).filePath(QStringLiteral("NuveaDashBoard_v1.0.3.deb"))));
    }

    void untrusted_folder_is_replaced_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("open to everyone") << "0777";
        QTest::newRow("open to the group") << "0770";
        QTest::newRow("another owner") << "nobody";
        QTest::newRow("a symlink to a folder") << "symlink";
        QTest::newRow("a file") << "file";
    }
    // Each row puts something unacceptable where the download folder belongs. The download must
    // still succeed, in a new folder, with the old thing moved aside untouched and nothing from it
    // run.
    void untrusted_folder_is_replaced()
    {
        QFETCH(QString, kind);
        const QString folder = UpdateDownloader::download_folder();
        const QByteArray folder_name = QFile::encodeName(folder);
        const QString parent = QFileInfo(folder).path();
        QVERIFY(QDir().mkpath(parent));
        if (kind == u"nobody" && ::geteuid() != 0)
            QSKIP("giving the folder to another owner takes root");

        // A signed installer planted where the download would go: it must never run.
        const QString name = QStringLiteral("NuveaDashBoard_v1.0.3.AppImage");
        QTemporaryDir marks;
        const QString marker = marks.filePath(QStringLiteral("ran"));
        const QByteArray planted = "#!/bin/sh\necho planted > '" + marker.toUtf8() + "'\n";
        TestSigner publisher;
        QString planted_in;
        if (kind == u"file") {
            QVERIFY(write_file(folder, "not a folder"));
        } else if (kind == u"symlink") {
            // The link's target is a private folder of this user, so the link itself is the only
            // reason left for replacing it.
            planted_in = m_cache + QStringLiteral("/elsewhere");
            QVERIFY(QDir().mkpath(planted_in));
            QVERIFY(::chmod(QFile::encodeName(planted_in).constData(), 0700) == 0);
            QVERIFY(QFile::link(planted_in, folder));
        } else {
            planted_in = folder;
            QVERIFY(QDir().mkpath(folder));
        }
        if (!planted_in.isEmpty()) {
            QVERIFY(write_file(planted_in + u'/' + name, planted));
            // Signed with the very key the downloader is given below. The signature check alone
            // would accept the planted script, so only the replaced folder keeps it from running.
            QVERIFY(write_file(planted_in + u'/' + name + QStringLiteral(".sig"), publisher.sign(planted)));
        }
        // The row's text is read as an octal number, so "0770" becomes the mode rwxrwx---.
        if (kind == u"0777" || kind == u"0770")
            QVERIFY(::chmod(folder_name.constData(), kind.toUInt(nullptr, 8)) == 0);
        if (kind == u"nobody") {
            // The mode is made right so that the owner is the only thing wrong with the folder in
            // this row.
            QVERIFY(::chmod(folder_name.constData(), 0700) == 0);
            QVERIFY(::chown(folder_name.constData(), 65534, 65534) == 0);
        }
        struct stat before {};
        // lstat looks at the link itself, where stat would follow it and describe the folder
        // behind it.
        QVERIFY(::lstat(folder_name.constData(), &before) == 0);

        const QByteArray script = reporting_script(marker);
        QVERIFY(m_site->publish_file(QStringLiteral("up.AppImage"), script));
        QVERIFY(m_site->publish_file(QStringLiteral("up.AppImage.sig"), publisher.sign(script)));
        Rig rig;
        rig.downloader.set_publisher_key(publisher.public_key_hex());
        QVERIFY(rig.downloader.start_download(m_site->file_url(QStringLiteral("up.AppImage")), QStringLiteral("1.0.3")));
        QVERIFY(rig.wait_end());
        QCOMPARE(rig.failure(), QString());

        // A fresh private folder of this user took its place.
        struct stat after {};
        QVERIFY(::lstat(folder_name.constData(), &after) == 0);
        QVERIFY(S_ISDIR(after.st_mode));
        QCOMPARE(after.st_uid, ::geteuid());
        QCOMPARE(int(after.st_mode & 07777), 0700);
        // A new inode shows that the folder was replaced and not merely given a new mode. The old
        // entry still exists under its other name, so its number cannot have been reused.
        QVERIFY(after.st_ino != before.st_ino);
        const QStringList aside = QDir(parent).entryList({QStringLiteral("updates.untrusted-*")},
                                                         QDir::AllEntries | QDir::Hidden | QDir::System);
        QCOMPARE(aside.size(), 1);

        QVERIFY(rig.downloader.install_downloaded_update());
        // The planted script writes to the same marker, but the word "planted", which would fail
        // the path check below.
        QTRY_VERIFY_WITH_TIMEOUT(read_file(marker).endsWith('\n'), WAIT_MS);
        const QString started_from = QString::fromUtf8(read_file(marker).trimmed());
        QVERIFY2(started_from.startsWith(folder + u'/' + QString::fromLatin1(UpdateInstaller::COPY_PREFIX)),
                 qPrintable(started_from));
        // What was planted is as it was, written to by nobody.
        if (!planted_in.isEmpty()) {
            // For a symlink only the link was renamed and the planted files stay in its target. In
            // the other rows the folder itself moved, with the files in it.
            const QString kept = kind == u"symlink" ? planted_in : parent + u'/' + aside.first();
            QCOMPARE(read_file(kept + u'/' + name), planted);
            // Just the planted script and its signature: the download added nothing here.
            QCOMPARE(QDir(kept).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2);
        }
        // Its quit is due in 2 s: let it pass here, as above.
        QTest::qWait(UpdateDownloader::QUIT_DELAY_MS + 200);
    }

    void folder_under_a_shared_parent_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("refused");
        QTest::newRow("writable by everyone") << 0777 << true;
        QTest::newRow("writable by the group") << 0775 << true;
        // In a sticky directory only the owner of an entry, the owner of the directory or root may
        // rename or remove the entry, so others cannot swap the download folder although they can
        // write beside it.
        QTest::newRow("writable by everyone, sticky") << 01777 << false;
        QTest::newRow("the owner's") << 0755 << false;
    }
    void folder_under_a_shared_parent()
    {
        QFETCH(int, mode);
        QFETCH(bool, refused);
        // Others could move the folder away and put theirs in its place.
        const QByteArray parent = QFile::encodeName(QFileInfo(UpdateDownloader::download_folder()).path());
        QVERIFY(QDir().mkpath(QFile::decodeName(parent)));
        // Set with chmod, since the mode of a directory made by mkpath depends on the umask.
        QVERIFY(::chmod(parent.constData(), mode_t(mode)) == 0);
        QVERIFY(m_site->publish_file(QStringLiteral("a.deb"), "payload"));
        Rig rig;
        const bool started = rig.downloader.start_download(m_site->file_url(QStringLiteral("a.deb")), QStringLiteral("1.0.3"));
        // Set back before the checks, because a failing check leaves the function and would skip
        // this line.
        QVERIFY(::chmod(parent.constData(), 0700) == 0);
        QCOMPARE(started, !refused);
        if (refused) {
            QVERIFY2(rig.failure().startsWith(QStringLiteral("开始下载失败: 下载目录的上级目录不安全")), qPrintable(rig.failure()));
            // The parent is judged before anything is made in it, so a refusal leaves no folder
            // behind.
            QVERIFY(!QFileInfo::exists(UpdateDownloader::download_folder()));
        } else {
            QVERIFY(rig.wait_end());
            QCOMPARE(read_file(rig.downloader.get_download_path()), QByteArray("payload"));
        }
    }

    void install_without_a_download()
    {
        Rig rig;
        QVERIFY(!rig.downloader.install_downloaded_update());
        QCOMPARE(rig.install_failure(), QStringLiteral("安装文件不存在，请重新下载"));
        // With no file to install the call ends before the start is announced. A refused signature
        // is different: there the start is announced first.
        QCOMPARE(rig.install_started.count(), 0);
    }

    void application_quits_two_seconds_after_the_start()
    {
        QTemporaryDir marks;
        const QByteArray script = "#!/bin/sh\ntouch '" + marks.filePath(QStringLiteral("ran")).toUtf8() + "'\n";
        const QString name = QStringLiteral("quit.AppImage");
        TestSigner publisher;
        QVERIFY(m_site->publish_file(name, script));
        QVERIFY(m_site->publish_file(name + QStringLiteral(".sig"), publisher.sign(script)));
        Rig rig;
        rig.downloader.set_publisher_key(publisher.public_key_hex());
        QVERIFY(rig.downloader.start_download(m_site->file_url(name)));
        QVERIFY(rig.wait_end());

        QElapsedTimer elapsed;
        // The install has to run inside exec() below, as a quit only ends an event loop that is
        // running. A delay of 0 queues it for the loop's first turn.
        QTimer::singleShot(0, &rig.downloader, [&] {
            elapsed.start();
            QVERIFY(rig.downloader.install_downloaded_update());
        });
        // Owned here, so that it cannot end a later test's loop.
        QTimer give_up;
        give_up.setSingleShot(true);
        connect(&give_up, &QTimer::timeout, QCoreApplication::instance(), [] { QCoreApplication::exit(99); });
        give_up.start(10000);
        const int code = QCoreApplication::exec();
        QCOMPARE(code, 0);
        // The end waits the close delay; that it comes at all is the exit code above (the give-up timer says 99).
        QVERIFY2(elapsed.elapsed() >= 1900, qPrintable(QString::number(elapsed.elapsed())));
    }

private:
    // Declared first and so destroyed last: the folder outlives the simulator and the site that
    // are used with it.
    QTemporaryDir m_tmp;
    QString m_cache;
    SimulatorFixture m_sim;
    // A pointer because the site is made only after the simulator has started. Declared after
    // m_sim, it is also destroyed before the simulator it works on.
    std::unique_ptr<UpdateSite> m_site;
};

// Gives the tests a QCoreApplication, whose event loop the downloads and the quit test need,
// without requiring a display.
QTEST_GUILESS_MAIN(TestUpdateDownload)
#include "tst_update_download.moc"
