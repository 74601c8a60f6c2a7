// The stored JSON text form and the guarded parser.
#include "utils/json.h"

#include <QtTest>

// Checks the JSON helpers in both directions: text is parsed and written back to pin the exact
// stored form, and hostile or oversized text must be refused by the parser. Each _data slot
// supplies the rows for the slot of the same name. A refused text is recognised by a discarded
// value, not by an exception. The two limits, nesting depth and number of members, are tested
// apart.
class TestJson : public QObject
{
    Q_OBJECT

private slots:
    void dumps_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("separators") << R"({"a":1,"b":[1,2]})" << R"({"a": 1, "b": [1, 2]})";
        QTest::newRow("order kept") << R"({"z":1,"a":2})" << R"({"z": 1, "a": 2})";
        QTest::newRow("non-ascii escaped") << QStringLiteral(R"({"m":"暂停"})") << R"({"m": "\u6682\u505c"})";
        // 36.0 must keep its ".0"; written as 36 it would come back as an integer.
        QTest::newRow("floats") << R"([36.5,36.0,0.1])" << R"([36.5, 36.0, 0.1])";
        QTest::newRow("null and bool") << R"({"v":null,"t":true})" << R"({"v": null, "t": true})";
        QTest::newRow("empty") << R"({"o":{},"l":[]})" << R"({"o": {}, "l": []})";
    }

    void dumps()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The comparison is on text, so spacing and key order count as well as values.
        QCOMPARE(jsonutil::qs(jsonutil::dumps(jsonutil::parse(input.toUtf8()))), expected);
    }

    void parse_rejects_deep_nesting_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("shallow") << QByteArray(R"({"a":[[1]]})") << true;
        // This row and the next pin the limit from both sides: 128 open brackets pass, 129 do not.
        QTest::newRow("128 levels") << (QByteArray(128, '[') + QByteArray(128, ']')) << true;
        QTest::newRow("129 levels") << (QByteArray(129, '[') + QByteArray(129, ']')) << false;
        // The depth is back to one when "b" is reached, so the deepest point must decide, not the
        // depth at the end.
        QTest::newRow("deep member after another")
            << (QByteArray(R"({"a":)") + QByteArray(200000, '[') + QByteArray(200000, ']') + QByteArray(R"(,"b":1})"))
            << false;
        QTest::newRow("brackets inside strings") << (QByteArray(R"({"a":")") + QByteArray(500, '[') + QByteArray(R"("})"))
                                                 << true;
        QTest::newRow("escaped quote in string") << QByteArray("{\"a\":\"x\\\"[[[\",\"b\":[1]}") << true;
        QTest::newRow("not json") << QByteArray("hello") << false;
    }

    void parse_rejects_deep_nesting()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        QCOMPARE(!jsonutil::parse(text).is_discarded(), accepted);
        // The std::string form must give the same verdict as the QByteArray form.
        QCOMPARE(!jsonutil::parse(text.toStdString()).is_discarded(), accepted);
        // The depth check alone: text that is no JSON may still be shallow.
        if (qstrcmp(QTest::currentDataTag(), "not json") != 0)
            QCOMPARE(jsonutil::nesting_within_limit(text), accepted);
    }

    // Ordered objects insert in linear time: a cap on the members keeps one
    // message from costing seconds. Colons inside strings are not members.
    void parse_caps_members_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        // Members are counted over the whole text: a, b and the nested c make three, which just
        // meets the cap.
        QTest::newRow("three members") << QByteArray(R"({"a":1,"b":{"c":2}})") << true;
        // No object here holds more than two members, yet d is the fourth in all and the text is
        // refused.
        QTest::newRow("four members") << QByteArray(R"({"a":1,"b":{"c":2,"d":3}})") << false;
        QTest::newRow("colons in text") << QByteArray(R"({"t":"08:30:05 a:b:c:d"})") << true;
        // Array elements are not members, so nine numbers pass under a cap of three.
        QTest::newRow("array of numbers") << QByteArray("[1,2,3,4,5,6,7,8,9]") << true;
    }

    void parse_caps_members()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        QCOMPARE(!jsonutil::parse(text, 3).is_discarded(), accepted);
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
