// The conversion as the byte tables of the modes define it, one byte at a
// time: what the engine is checked against.
#pragma once

#include "convert/rewrite.h"

#include <string>

inline std::string conversion_model(const std::string& input, ConversionMode mode)
{
    std::string out;
    bool holding = false;
    for (unsigned char c : input) {
        switch (mode) {
        case ConversionMode::DosToUnix:
            if (holding && c != LF)
                out += '\r';
            holding = c == CR;
            if (!holding)
                out += static_cast<char>(c);
            break;
        case ConversionMode::UnixToDos: out += c == LF ? "\r\n" : std::string(1, c); break;
        case ConversionMode::MacToUnix: out += c == CR ? '\n' : static_cast<char>(c); break;
        case ConversionMode::MacToDos:  out += c == CR ? "\r\n" : std::string(1, c); break;
        case ConversionMode::UnixToMac: out += c == LF ? '\r' : static_cast<char>(c); break;
        case ConversionMode::DeleteCr:  if (c != CR) out += static_cast<char>(c); break;
        case ConversionMode::DeleteLf:  if (c != LF) out += static_cast<char>(c); break;
        }
    }
    if (holding)
        out += '\r';
    return out;
}


