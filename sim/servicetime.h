#pragma once

// How long the brick takes per frame: ms, give or take up to jitterMs
// (uniform), never below 0. 0 ms with no jitter: at once.
struct ServiceTime
{
    int ms = 0;
    int jitterMs = 0;

    bool isImmediate() const { return ms == 0 && jitterMs == 0; }
};
