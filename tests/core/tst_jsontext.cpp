// SPDX-License-Identifier: GPL-3.0-or-later
// The one JSON writer: what bmuctl prints, the decoded log rows and the
// simulator's cloud answers. Expected texts follow the JSON grammar (RFC 8259)
// and UTF-8 (RFC 3629); QJsonDocument is the independent reader and writer
// every text is held against.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

#include "link/jsontext.h"

namespace {

// Appends each code unit as its own QChar, so a row can hold unpaired or reversed surrogates and
// control units that a literal or fromUcs4 would not produce. For example, units({0xD83D, 'x'}) is
// a two-unit string that starts with a lone high surrogate.
QString units(std::initializer_list<ushort> list)
{
    QString s;
    for (const ushort u : list)
        s += QChar(u);
    return s;
}

/// What QJsonDocument writes for text, without the array around it.
QByteArray qtString(const QString &text)
{
    // QJsonDocument only writes an array or an object, so the text goes in a one-element array.
    // For "BMS1" the compact form is ["BMS1"], 8 bytes, and mid(1, 6) keeps exactly "BMS1" with
    // its quotes.
    const QByteArray a = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);
}

} // namespace

// Every string and value row is checked twice: against the hand-written bytes and against
// QJsonDocument. Both writers must therefore agree byte for byte.
class TestJsonText : public QObject
{
    Q_OBJECT

private slots:
    void string_data();
    void string();
    void appendsToWhatIsThere();
    void everyUnitAtEveryPlace();
    void strings();
    void value_data();
    void value();
};

void TestJsonText::string_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("empty") << QString() << QByteArray(R"("")");
    QTest::newRow("plain") << "BMS1" << QByteArray(R"("BMS1")");
    QTest::newRow("quote and backslash") << R"(a"b\c)" << QByteArray(R"("a\"b\\c")");
    QTest::newRow("slash stays") << "1/2" << QByteArray(R"("1/2")");
    QTest::newRow("short escapes") << "\b\f\n\r\t" << QByteArray(R"("\b\f\n\r\t")");
    QTest::newRow("other controls") << units({0x00, 0x01, 0x1B, 0x1F}) << QByteArray(R"("\u0000\u0001\u001b\u001f")");
    // JSON only requires escapes below 0x20, so DEL goes out as its raw byte.
    QTest::newRow("DEL stays") << units({0x7F}) << QByteArray("\"\x7F\"");
    // U+00E9 splits into 110 00011 and 10 101001, giving C3 A9; U+00B0 gives C2 B0 in the same
    // way.
    QTest::newRow("two bytes") << units({0xE9, 0xB0}) << QByteArray("\"\xC3\xA9\xC2\xB0\"");
    QTest::newRow("three bytes") << units({0x7535, 0x6C60}) << QByteArray("\"\xE7\x94\xB5\xE6\xB1\xA0\"");
    QTest::newRow("U+FFFF") << units({0xFFFF}) << QByteArray("\"\xEF\xBF\xBF\"");
    // In the QString this is a surrogate pair, and it must become one four-byte sequence, not two
    // encodings of its units.
    QTest::newRow("four bytes") << QString::fromUcs4(U"\U0001F50B") << QByteArray("\"\xF0\x9F\x94\x8B\"");
    // A lone surrogate has no UTF-8 form, so it is escaped with lowercase hex while the ASCII next
    // to it stays raw.
    QTest::newRow("lone high surrogate") << units({0xD83D, 'x'}) << QByteArray(R"("\ud83dx")");
    QTest::newRow("lone low surrogate") << units({'x', 0xDC8B}) << QByteArray(R"("x\udc8b")");
    // Low before high is not a pair, so each unit is escaped on its own.
    QTest::newRow("reversed pair") << units({0xDC8B, 0xD83D}) << QByteArray(R"("\udc8b\ud83d")");

    // Eight units at a time while none needs care: a special unit in each
    // place of a block, and after whole blocks.
    QTest::newRow("two plain blocks") << "0123456789ABCDEF" << QByteArray(R"("0123456789ABCDEF")");
    // Ten units: one whole block of eight and a tail of two handled outside the block step.
    QTest::newRow("plain block and tail") << "0123456789" << QByteArray(R"("0123456789")");
    // The quote sits at index 7, the last unit of the first block; the next row puts it at index
    // 8, the first unit of the second.
    QTest::newRow("quote last of block") << "0123456\"89" << QByteArray(R"("0123456\"89")");
    QTest::newRow("quote first of second block") << "01234567\"9" << QByteArray(R"("01234567\"9")");
    QTest::newRow("newline first of block") << "\n1234567" << QByteArray(R"("\n1234567")");
    QTest::newRow("backslash in second block") << "01234567890123\\5" << QByteArray(R"("01234567890123\\5")");
    QTest::newRow("DEL in block") << "0123\x7F" "567" << QByteArray("\"0123\x7F" "567\"");
    // U+0080 is the smallest two-byte unit; any non-ASCII unit inside a block has to leave the
    // eight-at-a-time path.
    QTest::newRow("U+0080 in block") << "0123" + units({0x80}) + "567" << QByteArray("\"0123\xC2\x80" "567\"");
    QTest::newRow("U+9000 in block") << "0123" + units({0x9000}) + "567" << QByteArray("\"0123\xE9\x80\x80" "567\"");
    QTest::newRow("U+FFFF in block") << "0123456" + units({0xFFFF}) << QByteArray("\"0123456\xEF\xBF\xBF\"");
    QTest::newRow("control after two blocks") << "0123456789ABCDEF" + units({0x01})
                                              << QByteArray(R"("0123456789ABCDEF\u0001")");
}

void TestJsonText::string()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, json);
    QCOMPARE(jsonString(text), json);
    QCOMPARE(qtString(text), json);
}

void TestJsonText::appendsToWhatIsThere()
{
    // The reserve asks for less than the prefix plus the appended text. appendJsonString must grow
    // the array itself and keep the five bytes already there.
    QByteArray out = "{\"a\":";
    out.reserve(4); // smaller than what comes
    appendJsonString(out, QStringLiteral("x\ty"));
    out += '}';
    QCOMPARE(out, QByteArray(R"({"a":"x\ty"})"));
}

// 135 samples times 17 places. The 17-unit filler is two blocks of eight and a one-unit tail, so
// every sample lands in every block position and in the tail.
void TestJsonText::everyUnitAtEveryPlace()
{
    // Each ASCII unit and a sample from every UTF-8 length, at each place of
    // two blocks and a tail, read back by an independent reader.
    QList<ushort> sample;
    for (ushort u = 0; u < 0x80; ++u)
        sample << u;
    // These are the edges of the two-byte form (0x80, 0x7FF), the first three-byte unit (0x800)
    // and more three-byte units up to U+FFFF. Surrogates are covered by the string rows instead.
    sample << 0x80 << 0x7FF << 0x800 << 0x7FFF << 0x8000 << 0xFFFD << 0xFFFF;
    const QString filler = QStringLiteral("abcdefghijklmnopq");
    for (const ushort u : sample) {
        for (int at = 0; at < filler.size(); ++at) {
            QString text = filler;
            text[at] = QChar(u);
            const QByteArray json = jsonString(text);
            QCOMPARE(json, qtString(text));
            // The brackets make a top-level array that fromJson accepts. The read-back must give
            // the same text, and a failed parse prints the JSON.
            const QJsonDocument doc = QJsonDocument::fromJson("[" + json + "]");
            QVERIFY2(doc.isArray(), json.constData());
            QCOMPARE(doc.array().at(0).toString(), text);
        }
    }
}

void TestJsonText::strings()
{
    QByteArray out;
    // An empty list still writes the brackets.
    appendJsonStrings(out, {});
    QCOMPARE(out, QByteArray("[]"));
    out.clear();
    // Elements are joined by a comma without spaces, and a null QString is written as "".
    appendJsonStrings(out, {QStringLiteral("2024-01-31 23:59:00"), QStringLiteral("7"), QString(), QStringLiteral("a\nb")});
    QCOMPARE(out, QByteArray(R"(["2024-01-31 23:59:00","7","","a\nb"])"));
}

void TestJsonText::value_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("true") << QJsonValue(true) << QByteArray("true");
    QTest::newRow("false") << QJsonValue(false) << QByteArray("false");
    QTest::newRow("null") << QJsonValue() << QByteArray("null");
    QTest::newRow("zero") << QJsonValue(0) << QByteArray("0");
    // Minus zero is written as 0, as QJsonDocument writes it.
    QTest::newRow("minus zero") << QJsonValue(-0.0) << QByteArray("0");
    QTest::newRow("negative") << QJsonValue(-7) << QByteArray("-7");
    QTest::newRow("largest image size") << QJsonValue(12582720.0) << QByteArray("12582720");
    QTest::newRow("2^53") << QJsonValue(9007199254740992.0) << QByteArray("9007199254740992");
    // 1e17 is above 2^53 but is still written in full digits; the next row, past 2^64, switches to
    // exponent form.
    QTest::newRow("1e17 whole") << QJsonValue(1e17) << QByteArray("100000000000000000");
    QTest::newRow("1e20 beyond 2^64") << QJsonValue(1e20) << QByteArray("1e+20");
    QTest::newRow("fraction") << QJsonValue(0.1) << QByteArray("0.1");
    // Small magnitudes use an exponent with its sign and at least two digits.
    QTest::newRow("small") << QJsonValue(-2.25e-7) << QByteArray("-2.25e-07");
    // Infinity has no JSON form, so it is written as null.
    QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity()) << QByteArray("null");
    QTest::newRow("string") << QJsonValue("Update Fail: \"x\"") << QByteArray(R"("Update Fail: \"x\"")");
    QTest::newRow("array") << QJsonValue(QJsonArray{1, "a", QJsonArray{}, QJsonObject{}, QJsonValue()})
                           << QByteArray(R"([1,"a",[],{},null])");
    // QJsonObject keeps its keys sorted, so "Unit" (uppercase U, 0x55) comes before "entry" and
    // "written". The degree sign is written as its two UTF-8 bytes C2 B0.
    QTest::newRow("object, keys sorted")
        << QJsonValue(QJsonObject{{"written", true}, {"entry", 2}, {"Unit", "\xC2\xB0" "C"}})
        << QByteArray("{\"Unit\":\"\xC2\xB0" "C\",\"entry\":2,\"written\":true}");
    QTest::newRow("nested") << QJsonValue(QJsonObject{{"rows", QJsonArray{QJsonObject{{"k", "v\t"}}}}})
                            << QByteArray(R"({"rows":[{"k":"v\t"}]})");
}

void TestJsonText::value()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, json);
    QCOMPARE(jsonText(value), json);
    // What QJsonDocument writes for the same value.
    const QByteArray qt = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    QCOMPARE(jsonText(value), qt.mid(1, qt.size() - 2));
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_jsontext.moc"
