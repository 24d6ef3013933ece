#pragma once

// How long the brick takes per frame: ms, give or take up to jitterMs
// (uniform), never below 0, plus perOpcodeUs for each opcode of the frame's
// byte code, since the brick runs them one by one. Nothing of it: at once.
struct ServiceTime
{
    int ms = 0;
    int jitterMs = 0;
    int perOpcodeUs = 0;

    bool isImmediate() const { return ms == 0 && jitterMs == 0 && perOpcodeUs == 0; }
};
