// The alarm sound player on the dummy audio driver.
#include "core/alarm_sound_player.h"
#include "support/temp_env.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QFile>
#include <QtTest>

namespace {

// One second of a 440 Hz square wave as 16-bit mono PCM WAV.
QByteArray make_wav()
{
    const int rate = 22050;
    QByteArray pcm;
    QDataStream pcm_out(&pcm, QIODevice::WriteOnly);
    pcm_out.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < rate; ++i)
        pcm_out << static_cast<qint16>((i / 25) % 2 ? 8000 : -8000);

    QByteArray wav;
    QDataStream out(&wav, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << static_cast<quint32>(36 + pcm.size());
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << static_cast<quint32>(pcm.size());
    out.writeRawData(pcm.constData(), static_cast<int>(pcm.size()));
    return wav;
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TestAlarmSoundPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("SDL_AUDIODRIVER", "dummy");
        m_resource_root = qgetenv("DASHBOARD_RESOURCE_ROOT");
    }
    // A failed case must not leave its driver or resource root to the next.
    void cleanup()
    {
        qputenv("SDL_AUDIODRIVER", "dummy");
        if (m_resource_root.isEmpty())
            qunsetenv("DASHBOARD_RESOURCE_ROOT");
        else
            qputenv("DASHBOARD_RESOURCE_ROOT", m_resource_root);
    }

    void plays_loops_and_is_not_restarted()
    {
        TempEnv env;
        qputenv("DASHBOARD_RESOURCE_ROOT", env.root().toUtf8());
        QDir().mkpath(env.path(QStringLiteral("Assets")));
        QFile soft(env.path(QStringLiteral("Assets/alarm_soft.mp3")));
        QVERIFY(soft.open(QIODevice::WriteOnly));
        soft.write(make_wav());
        soft.close();

        AlarmSoundPlayer player;
        QVERIFY(!player.is_playing());
        QVERIFY(player.play(QStringLiteral("soft")));
        QVERIFY(player.is_playing());
        // Looping: still playing after the one-second file would have ended.
        QTest::qWait(1300);
        QVERIFY(player.is_playing());
        // A running sound is neither restarted nor switched to the other file.
        QVERIFY(!player.play(QStringLiteral("strong")));
        QVERIFY(!player.play(QStringLiteral("soft")));
        QVERIFY(player.is_playing());
        player.stop();
        QVERIFY(!player.is_playing());

        // The strong file is missing: nothing plays, nothing fails loudly.
        QVERIFY(!player.play(QStringLiteral("strong")));
        QVERIFY(!player.is_playing());
        qunsetenv("DASHBOARD_RESOURCE_ROOT");
    }

    void unavailable_says_why_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason"); // start of the reason
        QTest::newRow("missing sound file") << QStringLiteral("missing") << QStringLiteral("报警声音文件不存在: ");
        QTest::newRow("file that does not decode") << QStringLiteral("corrupt") << QStringLiteral("加载报警声音失败: ");
        QTest::newRow("output that cannot open") << QStringLiteral("driver") << QStringLiteral("音频初始化失败: ");
    }

    // Each fault makes the player unavailable with its reason; the next
    // alarm after the fault is gone tries again and succeeds.
    void unavailable_says_why()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        TempEnv env;
        qputenv("DASHBOARD_RESOURCE_ROOT", env.root().toUtf8());
        const QString file = env.path(QStringLiteral("Assets/alarm_soft.mp3"));
        if (fault == u"corrupt")
            write_file(file, QByteArray(4096, '\x5a'));
        else
            write_file(file, make_wav());
        if (fault == u"missing")
            QVERIFY(QFile::remove(file));

        AlarmSoundPlayer player;
        player.close_output(); // an earlier case or the test sound may have left it open
        if (fault == u"driver")
            qputenv("SDL_AUDIODRIVER", "no-such-driver");
        QSignalSpy changed(&player, &AlarmSoundPlayer::availability_changed);
        QVERIFY(player.is_available());
        QVERIFY(!player.play(QStringLiteral("soft")));
        QVERIFY(!player.is_playing());
        QVERIFY(!player.is_available());
        QVERIFY2(player.unavailable_reason().startsWith(reason), qPrintable(player.unavailable_reason()));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toBool(), false);
        QCOMPARE(changed.first().at(1).toString(), player.unavailable_reason());
        // The same fault at the next alarm says nothing new.
        QVERIFY(!player.play(QStringLiteral("soft")));
        QCOMPARE(changed.size(), 1);

        qputenv("SDL_AUDIODRIVER", "dummy");
        write_file(file, make_wav());
        QVERIFY(player.play(QStringLiteral("soft")));
        QVERIFY(player.is_alarm_playing());
        QVERIFY(player.is_available());
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.last().at(0).toBool(), true);
        QCOMPARE(changed.last().at(1).toString(), QString());
        player.stop();
    }

    void alarm_volume_and_test_sound_data()
    {
        QTest::addColumn<double>("alarm_volume");
        QTest::addColumn<int>("mixer_volume"); // of 128
        QTest::newRow("default 0.8") << 0.8 << 102;
        QTest::newRow("quarter") << 0.25 << 32;
        QTest::newRow("full") << 1.0 << 128;
        QTest::newRow("silent") << 0.0 << 0;
        QTest::newRow("above range is full") << 1.7 << 128;
        QTest::newRow("below range is silent") << -0.5 << 0;
    }

    // The test sound plays at its own volume; the alarm takes over from it at
    // the alarm volume, and nothing a test sound did is left on the alarm.
    void alarm_volume_and_test_sound()
    {
        QFETCH(double, alarm_volume);
        QFETCH(int, mixer_volume);
        AlarmSoundPlayer player;
        QVERIFY(player.play_test_sound(QStringLiteral("strong"), 0.3));
        QVERIFY(player.is_playing());
        QVERIFY(!player.is_alarm_playing());
        QCOMPARE(AlarmSoundPlayer::music_volume(), 38);

        QVERIFY(player.play(QStringLiteral("soft"), alarm_volume));
        QVERIFY(player.is_alarm_playing());
        QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);
        // A running alarm keeps the stream: no test sound, no restart, no new volume.
        QVERIFY(!player.play_test_sound(QStringLiteral("strong"), 0.1));
        QVERIFY(!player.play(QStringLiteral("strong"), 0.5));
        QVERIFY(player.is_alarm_playing());
        QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);

        // A test sound at another volume, stopped; the next alarm has its own.
        player.stop();
        QVERIFY(player.play_test_sound(QStringLiteral("soft"), 0.5));
        player.stop();
        QVERIFY(player.play(QStringLiteral("soft"), alarm_volume));
        QCOMPARE(AlarmSoundPlayer::music_volume(), mixer_volume);
        player.stop();
        QVERIFY(!player.is_playing());
    }

    void file_choice_by_alarm_type_data()
    {
        QTest::addColumn<QString>("alarm_type");
        QTest::addColumn<QString>("file_name");
        QTest::newRow("soft") << QStringLiteral("soft") << QStringLiteral("alarm_soft.mp3");
        QTest::newRow("strong") << QStringLiteral("strong") << QStringLiteral("alarm_strong.mp3");
        QTest::newRow("low") << QStringLiteral("low") << QStringLiteral("alarm_low.mp3");
        QTest::newRow("unknown is soft") << QStringLiteral("loud") << QStringLiteral("alarm_soft.mp3");
    }

    void file_choice_by_alarm_type()
    {
        QFETCH(QString, alarm_type);
        QFETCH(QString, file_name);
        QVERIFY(AlarmSoundPlayer::sound_file_for(alarm_type).endsWith(QStringLiteral("/Assets/") + file_name));
    }

    void shipped_sounds_play()
    {
        // The committed sounds decode on this machine's SDL2_mixer.
        for (const QString &type : {QStringLiteral("soft"), QStringLiteral("strong"), QStringLiteral("low")}) {
            const QString file = AlarmSoundPlayer::sound_file_for(type);
            QVERIFY2(QFile::exists(file), qPrintable(file));
            AlarmSoundPlayer player;
            QVERIFY2(player.play(type), qPrintable(file));
            QVERIFY(player.is_playing());
            player.stop();
        }
    }

private:
    QByteArray m_resource_root;
};

QTEST_GUILESS_MAIN(TestAlarmSoundPlayer)
#include "tst_alarm_sound_player.moc"
