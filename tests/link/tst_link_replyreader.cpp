#include "ev3replyreader.h"
#include "replyframe.h"

#include <QTest>
#include <QtEndian>

#include <cmath>
#include <cstring>

using linktest::reply;

namespace {
QList<QByteArray> drain(Ev3ReplyReader &reader)
{
    QList<QByteArray> frames;
    for (QByteArray frame = reader.nextFrame(); !frame.isNull(); frame = reader.nextFrame())
        frames << frame;
    return frames;
}
} // namespace

// The reply cutter on its own, without sockets.
class TestReplyReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decode_data();
    void decode();
    void anyChunking_data();
    void anyChunking();
    void shortFramesSkipped_data();
    void shortFramesSkipped();
    void incompleteTailKept();
    void clearDropsTail();
    void takePending();
    void longStreamStaysSmall();
};

void TestReplyReader::decode_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("type");
    QTest::addColumn<float>("value");

    QTest::newRow("worked example") << QByteArray::fromHex("07002a00020000803f") << 42 << 2 << 1.0f;
    QTest::newRow("negative") << reply(7, -123.5f) << 7 << 2 << -123.5f;
    QTest::newRow("counter high byte") << reply(0xABCD, 3.0f, 0x04) << 0xABCD << 4 << 3.0f;
    QTest::newRow("extra global bytes") << reply(1, 2.0f, 0x02, 8) << 1 << 2 << 2.0f;
}

void TestReplyReader::decode()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, id);
    QFETCH(int, type);
    QFETCH(float, value);
    const Ev3ReplyReader::Reply reply = Ev3ReplyReader::decode(frame);
    QCOMPARE(int(reply.id), id);
    QCOMPARE(int(reply.type), type);
    QCOMPARE(reply.value, value);
}

void TestReplyReader::anyChunking_data()
{
    QTest::addColumn<int>("chunk");
    // In place: read into the reader's own buffer (room for more than the
    // read fills) and decoded there, as the link does.
    QTest::addColumn<bool>("inPlace");
    for (bool inPlace : {false, true}) {
        for (int chunk : {1, 2, 3, 5, 7, 8, 9, 10, 13, 17, 18, 19, 64, 1000})
            QTest::newRow(qPrintable(QStringLiteral("%1%2").arg(chunk).arg(
                inPlace ? QStringLiteral(", in place") : QString())))
                << chunk << inPlace;
    }
}

void TestReplyReader::anyChunking()
{
    QFETCH(int, chunk);
    const QList<QByteArray> frames{reply(1, 1.0f), reply(2, 2.0f, 0x04), reply(3, 3.0f, 0x02, 5),
                                   reply(4, 4.0f), reply(5, 5.0f, 0x02, 300)};
    QByteArray stream;
    for (const QByteArray &frame : frames)
        stream += frame;

    QFETCH(bool, inPlace);
    Ev3ReplyReader reader;
    QList<QByteArray> out;
    QList<QByteArray> decoded;
    for (int at = 0; at < stream.size(); at += chunk) {
        const QByteArray piece = stream.mid(at, chunk);
        if (!inPlace) {
            reader.append(piece);
            out += drain(reader);
            continue;
        }
        char *room = reader.beginAppend(piece.size() + 100);
        std::memcpy(room, piece.constData(), size_t(piece.size()));
        reader.endAppend(piece.size());
        for (Ev3ReplyReader::Reply r; reader.next(&r);)
            decoded << QByteArray::number(r.id) + ' ' + QByteArray::number(r.type) + ' '
                    + QByteArray::number(double(r.value));
    }
    if (inPlace) {
        QList<QByteArray> expected;
        for (const QByteArray &frame : frames) {
            const Ev3ReplyReader::Reply r = Ev3ReplyReader::decode(frame);
            expected << QByteArray::number(r.id) + ' ' + QByteArray::number(r.type) + ' '
                    + QByteArray::number(double(r.value));
        }
        QCOMPARE(decoded, expected);
    } else {
        QCOMPARE(out, frames);
    }
    QCOMPARE(reader.pendingSize(), 0);
}

void TestReplyReader::shortFramesSkipped_data()
{
    QTest::addColumn<QByteArray>("junk");
    QTest::newRow("length 0") << QByteArray::fromHex("0000");
    QTest::newRow("length 1") << QByteArray::fromHex("0100ff");
    QTest::newRow("length 6") << QByteArray::fromHex("0600010002000000");
    QTest::newRow("several") << QByteArray::fromHex("0000 0000 0200aaaa 0600010002000000");
}

void TestReplyReader::shortFramesSkipped()
{
    QFETCH(QByteArray, junk);
    Ev3ReplyReader reader;
    reader.append(junk + reply(9, 9.0f));
    QCOMPARE(drain(reader), QList<QByteArray>{reply(9, 9.0f)});
    QCOMPARE(reader.pendingSize(), 0);
}

void TestReplyReader::incompleteTailKept()
{
    Ev3ReplyReader reader;
    const QByteArray second = reply(2, 2.0f);
    reader.append(reply(1, 1.0f) + second.left(1));
    QCOMPARE(drain(reader), QList<QByteArray>{reply(1, 1.0f)});
    QCOMPARE(reader.pendingSize(), 1);
    reader.append(second.mid(1, 7));
    QVERIFY(reader.nextFrame().isNull());
    QCOMPARE(reader.pendingSize(), 8);
    reader.append(second.mid(8));
    QCOMPARE(drain(reader), QList<QByteArray>{second});
}

void TestReplyReader::clearDropsTail()
{
    Ev3ReplyReader reader;
    reader.append(reply(1, 1.0f).left(6));
    reader.clear();
    QCOMPARE(reader.pendingSize(), 0);
    reader.append(reply(2, 2.0f));
    QCOMPARE(drain(reader), QList<QByteArray>{reply(2, 2.0f)});
}

void TestReplyReader::takePending()
{
    Ev3ReplyReader reader;
    reader.append(reply(1, 1.0f) + reply(2, 2.0f).left(4));
    QCOMPARE(reader.nextFrame(), reply(1, 1.0f));
    QCOMPARE(reader.takePending(), reply(2, 2.0f).left(4));
    QCOMPARE(reader.pendingSize(), 0);
}

void TestReplyReader::longStreamStaysSmall()
{
    // Handed-out bytes are released, also when the reader never runs empty.
    Ev3ReplyReader reader;
    const QByteArray frame = reply(1, 1.0f);
    reader.append(frame.left(4));
    for (int i = 0; i < 10000; ++i) {
        reader.append(frame.mid(4) + frame.left(4));
        QCOMPARE(reader.nextFrame(), frame);
        QCOMPARE(reader.pendingSize(), 4);
    }
}

QTEST_APPLESS_MAIN(TestReplyReader)
#include "tst_link_replyreader.moc"
