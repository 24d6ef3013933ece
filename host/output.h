#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <cstdio>

// Where everything ev3-host has to say goes: readable lines by default, or
// one compact JSON object per line with --json. Each item is given in both
// forms; the JSON form gets its "type" and "t" (milliseconds since start).
// Every line is flushed at once, so a pipe sees it as it happens.
class Output
{
public:
    explicit Output(bool json, FILE *out = stdout);

    bool json() const { return m_json; }
    // Adds "mono_us", microseconds on CLOCK_MONOTONIC, to every JSON object:
    // the clock every process on the machine shares.
    void setMonotonicStamps(bool on) { m_mono = on; }

    // 'text' may hold several lines; an empty text prints nothing in
    // readable mode.
    void print(const QString &type, QJsonObject fields, const QString &text);

private:
    bool m_json;
    bool m_mono = false;
    FILE *m_out;
    QElapsedTimer m_clock;
};
