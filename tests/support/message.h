// Small helpers the library tests share for building and comparing records.
#pragma once

#include "vesk32.h"

#include <cstring>
#include <initializer_list>
#include <ostream>

inline TModuleMessage makeMessage(uint16_t id, std::initializer_list<uint8_t> data, uint8_t rtr = 0)
{
    TModuleMessage message{};
    message.ModuleID = id;
    message.RTR = rtr;
    message.Count = static_cast<uint8_t>(data.size());
    uint8_t *out = message.Data;
    for (uint8_t byte : data)
        *out++ = byte;
    return message;
}

inline TModuleMessage makeRemoteRequest(uint16_t id, uint8_t count)
{
    TModuleMessage message = makeMessage(id, {}, 1);
    message.Count = count;
    return message;
}

// A record filled with a pattern, to see whether a call wrote into it.
inline TModuleMessage patternedRecord()
{
    TModuleMessage message;
    std::memset(&message, 0xA5, sizeof message);
    return message;
}

inline bool sameBytes(const TModuleMessage &a, const TModuleMessage &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Compares what travels on the bus: identifier, kind, length and the valid data.
inline bool operator==(const TModuleMessage &a, const TModuleMessage &b)
{
    return a.ModuleID == b.ModuleID && (a.RTR != 0) == (b.RTR != 0) && a.Count == b.Count
        && (a.RTR || std::memcmp(a.Data, b.Data, a.Count) == 0);
}

inline std::ostream &operator<<(std::ostream &out, const TModuleMessage &m)
{
    out << "{id 0x" << std::hex << m.ModuleID << (m.RTR ? " remote" : " data") << std::dec
        << " count " << int(m.Count) << " data";
    for (int i = 0; i < m.Count && i < VESK32_MAX_DATA; ++i)
        out << ' ' << std::hex << int(m.Data[i]) << std::dec;
    return out << '}';
}
