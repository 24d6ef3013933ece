// Replies per second through the link's reply cutter, as TCP might hand them
// over: one reply per read, 64 replies coalesced in one read, and each reply
// split over two reads.
#include "ev3replyreader.h"

#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {
QByteArray reply(quint16 id, float value)
{
    QByteArray frame(9, '\0');
    qToLittleEndian<quint16>(7, frame.data());
    qToLittleEndian<quint16>(id, frame.data() + 2);
    frame[4] = 0x02;
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian<quint32>(bits, frame.data() + 5);
    return frame;
}

// Cuts and decodes everything complete; returns the number of replies.
int drain(Ev3ReplyReader &reader, float &sink)
{
    int count = 0;
    for (QByteArray frame = reader.nextFrame(); !frame.isNull(); frame = reader.nextFrame()) {
        sink += Ev3ReplyReader::decode(frame).value;
        ++count;
    }
    return count;
}

// state.range(0) whole replies arrive in one read: 1 is the plain case, 64
// the reads of sensors that poll together.
void wholeReplies(benchmark::State &state)
{
    QByteArray read;
    for (int i = 0; i < state.range(0); ++i)
        read += reply(quint16(i), float(i));
    Ev3ReplyReader reader;
    float sink = 0;
    int64_t replies = 0;
    for (auto _ : state) {
        reader.append(read);
        replies += drain(reader, sink);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(replies);
}

void splitReplies(benchmark::State &state)
{
    const QByteArray whole = reply(42, 1.0f);
    const QByteArray head = whole.left(4);
    const QByteArray tail = whole.mid(4);
    Ev3ReplyReader reader;
    float sink = 0;
    int64_t replies = 0;
    for (auto _ : state) {
        reader.append(head);
        replies += drain(reader, sink);
        reader.append(tail);
        replies += drain(reader, sink);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(replies);
}
} // namespace

BENCHMARK(wholeReplies)->Arg(1)->Arg(64);
BENCHMARK(splitReplies);

BENCHMARK_MAIN();
