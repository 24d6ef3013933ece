/*
 * Checks how a byte stream is cut into length-prefixed replies, whatever the size of the pieces it
 * arrives in. Bytes go in through append(), or through beginAppend() and endAppend(), and come out
 * as whole frames from nextFrame() or as decoded fields from next(). A partial frame stays pending
 * until its remaining bytes arrive, while a bad length or type marks the stream lost until
 * clear(). Expected frames are built with reply(), whose length field is 7 plus the extra bytes
 * asked for: two bytes of id, one of type and four of float.
 */
#include "ev3replyreader.h"
#include "replyframe.h"

#include <QTest>
#include <QtEndian>

#include <cmath>
#include <cstring>

using linktest::reply;

namespace {
// A null frame ends the loop both when bytes are still missing and when the stream is lost, so
// callers that care ask isLost() afterwards.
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
    // Qt Test pairs each _data() function with the test of the same name and runs that test once
    // per row.
    void decode_data();
    void decode();
    void anyChunking_data();
    void anyChunking();
    void shortRepliesCarryNoValue_data();
    void shortRepliesCarryNoValue();
    void streamLost_data();
    void streamLost();
    void longestReplyAllowed();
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

    // Little endian throughout: 07 00 is length 7, 2a 00 is id 42, 02 is the type, and 00 00 80 3f
    // is 0x3f800000, which is 1.0f.
    QTest::newRow("worked example") << QByteArray::fromHex("07002a00020000803f") << 42 << 2 << 1.0f;
    QTest::newRow("negative") << reply(7, -123.5f) << 7 << 2 << -123.5f;
    QTest::newRow("counter high byte") << reply(0xABCD, 3.0f, 0x04) << 0xABCD << 4 << 3.0f;
    QTest::newRow("extra global bytes") << reply(1, 2.0f, 0x02, 8) << 1 << 2 << 2.0f;
}

void TestReplyReader::decode()
{
    // QFETCH finds a column by name and needs exactly the type given to addColumn().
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
        // Plain replies take 9 bytes, so 8, 9 and 10 cut just before, on and just after a frame's
        // end, and 17, 18 and 19 do the same for two frames. At 1 even the length field arrives
        // split.
        for (int chunk : {1, 2, 3, 5, 7, 8, 9, 10, 13, 17, 18, 19, 64, 1000})
            QTest::newRow(qPrintable(QStringLiteral("%1%2").arg(chunk).arg(
                inPlace ? QStringLiteral(", in place") : QString())))
                << chunk << inPlace;
    }
}

void TestReplyReader::anyChunking()
{
    QFETCH(int, chunk);
    // The frames take 9, 9, 14, 9 and 309 bytes, 350 in all, so a chunk of 1000 delivers
    // everything at once and the last frame spans many small chunks.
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
        // Asks for 100 bytes more than are written; endAppend() then names the number really
        // filled. Counting the spare room as data would put garbage between the pieces and break
        // the next frame.
        char *room = reader.beginAppend(piece.size() + 100);
        std::memcpy(room, piece.constData(), size_t(piece.size()));
        reader.endAppend(piece.size());
        // One piece may complete several replies or none, so next() is called until it returns
        // false.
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
        // Replies read in place must match what decode() makes of the same frames; both sides are
        // turned into text the same way, so a mismatch prints readably.
        QCOMPARE(decoded, expected);
    } else {
        QCOMPARE(out, frames);
    }
    // The stream ends on a frame boundary, so a leftover byte means a frame was cut short.
    QCOMPARE(reader.pendingSize(), 0);
}

void TestReplyReader::shortRepliesCarryNoValue_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("globalSize");
    // Length 3 covers only id and type; length 6 adds three bytes, one too few for a float.
    QTest::newRow("no global bytes") << QByteArray::fromHex("0300010004") << 0;
    QTest::newRow("three global bytes") << QByteArray::fromHex("0600010002aabbcc") << 3;
}

void TestReplyReader::shortRepliesCarryNoValue()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, globalSize);
    Ev3ReplyReader reader;
    // The full reply behind the short one shows that the reader steps over exactly the short frame
    // and stays in step.
    reader.append(frame + reply(9, 9.0f));
    Ev3ReplyReader::Reply r;
    QVERIFY(reader.next(&r));
    QCOMPARE(int(r.id), 1);
    QVERIFY(!r.hasValue);
    QCOMPARE(r.value, 0.0f);
    QCOMPARE(r.globalSize, globalSize);
    // The global bytes start at offset 5, after length, id and type; with none, both sides are
    // empty and still compare equal.
    QCOMPARE(QByteArray(r.globals, r.globalSize), frame.mid(5));
    QVERIFY(reader.next(&r));
    QVERIFY(r.hasValue);
    QCOMPARE(r.value, 9.0f);
    QVERIFY(!reader.isLost());
}

void TestReplyReader::streamLost_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("type"); // -1: the length was wrong

    QTest::newRow("length 0") << QByteArray::fromHex("0000") << 0 << -1;
    QTest::newRow("length 1") << QByteArray::fromHex("0100ff") << 1 << -1;
    QTest::newRow("length 2") << QByteArray::fromHex("0200aaaa") << 2 << -1;
    QTest::newRow("length 0xFFFF, header only") << QByteArray::fromHex("ffff") << 0xFFFF << -1;
    // 7 + 100 extra bytes give length 107, above the limit of 100 set in the test.
    QTest::newRow("longer than the limit") << reply(1, 1.0f, 0x02, 100) << 107 << -1;
    QTest::newRow("type 0x03") << reply(1, 1.0f, 0x03) << 7 << 3;
    QTest::newRow("type 0x00") << reply(1, 1.0f, 0x00) << 7 << 0;
    QTest::newRow("type 0x80") << reply(1, 1.0f, 0x80) << 7 << 0x80;
    // The type is judged as soon as it is in, before the rest of the frame.
    QTest::newRow("type of a frame still coming") << reply(1, 1.0f, 0x03).left(5) << 7 << 3;
}

void TestReplyReader::streamLost()
{
    QFETCH(QByteArray, bad);
    QFETCH(int, length);
    QFETCH(int, type);
    // Single bytes show the loss being noticed as the header comes in; 1000 puts the good frame,
    // the bad one and its successor into one append.
    for (int chunk : {1, 1000}) {
        Ev3ReplyReader reader;
        reader.setMaxLength(100);
        const QByteArray stream = reply(8, 8.0f) + bad + reply(9, 9.0f);
        QList<QByteArray> frames;
        for (int at = 0; at < stream.size(); at += chunk) {
            reader.append(stream.mid(at, chunk));
            frames += drain(reader);
            if (reader.isLost())
                break;
        }
        // What came before is handed out; nothing after the bad header is.
        QCOMPARE(frames, QList<QByteArray>{reply(8, 8.0f)});
        QVERIFY(reader.isLost());
        QCOMPARE(reader.lostLength(), length);
        QCOMPARE(reader.lostType(), type);
        // Once lost, the reader yields nothing even for a well-formed reply, since frame
        // boundaries can no longer be told.
        reader.append(reply(10, 10.0f));
        QVERIFY(reader.nextFrame().isNull());
        Ev3ReplyReader::Reply r;
        QVERIFY(!reader.next(&r));

        // A new stream after clear().
        reader.clear();
        QVERIFY(!reader.isLost());
        reader.append(reply(11, 11.0f));
        QCOMPARE(drain(reader), QList<QByteArray>{reply(11, 11.0f)});
    }
}

void TestReplyReader::longestReplyAllowed()
{
    Ev3ReplyReader reader;
    QCOMPARE(reader.maxLength(), int(Ev3ReplyReader::AnyLength));
    // The limit applies to the length field, which leaves out its own two bytes: length 8 is a
    // frame of 10 bytes.
    reader.setMaxLength(8);
    reader.append(reply(1, 1.0f, 0x02, 1)); // length 8: fits
    QCOMPARE(drain(reader), QList<QByteArray>{reply(1, 1.0f, 0x02, 1)});
    reader.append(reply(2, 2.0f, 0x02, 2)); // length 9: does not
    QVERIFY(drain(reader).isEmpty());
    QVERIFY(reader.isLost());
    QCOMPARE(reader.lostLength(), 9);
    // The limit is kept within a reply's possible lengths.
    reader.setMaxLength(0);
    QCOMPARE(reader.maxLength(), int(Ev3ReplyReader::MinLength));
    reader.setMaxLength(1 << 20);
    QCOMPARE(reader.maxLength(), int(Ev3ReplyReader::AnyLength));
}

void TestReplyReader::incompleteTailKept()
{
    Ev3ReplyReader reader;
    const QByteArray second = reply(2, 2.0f);
    // One byte is only half of the length field, so not even the frame's size is known yet.
    reader.append(reply(1, 1.0f) + second.left(1));
    QCOMPARE(drain(reader), QList<QByteArray>{reply(1, 1.0f)});
    QCOMPARE(reader.pendingSize(), 1);
    // Now 8 of 9 bytes are in, one short of a frame.
    reader.append(second.mid(1, 7));
    QVERIFY(reader.nextFrame().isNull());
    QCOMPARE(reader.pendingSize(), 8);
    reader.append(second.mid(8));
    QCOMPARE(drain(reader), QList<QByteArray>{second});
}

void TestReplyReader::clearDropsTail()
{
    Ev3ReplyReader reader;
    // Without clear(), these 6 bytes would take the first 3 of the next reply to fill up their
    // frame.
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
    // The unread bytes come back raw, and the reader is empty afterwards.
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
        // Each turn adds 5 + 4 bytes: the first five finish the pending frame, the last four begin
        // the next, so 4 stay pending.
        reader.append(frame.mid(4) + frame.left(4));
        QCOMPARE(reader.nextFrame(), frame);
        QCOMPARE(reader.pendingSize(), 4);
    }
}

// No application object is needed, as nothing here waits for events.
QTEST_APPLESS_MAIN(TestReplyReader)
#include "tst_link_replyreader.moc"
