// A recording stand-in for the device library: every call is logged with its
// arguments as the library would see them, and answers come from a script.
#pragma once

#include "DeviceLibrary.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct LibraryCall {
    std::string entry{};        // "FindISACard", "ReadMsg", ...
    int32_t slot = 0;
    int32_t number = 0;         // base address, bit rate or port, as passed
    int32_t bitRate = 0;
    std::string text{};         // a name text as the library read it
    std::vector<uint8_t> bytes{}; // the message record, all 14 bytes

    bool operator==(const LibraryCall &) const = default;
};

struct FakeLibraryScript {
    int32_t findResult = 0;
    int32_t readResult = 0;
    int32_t writeResult = 0;
    TModuleMessage readMessage{};              // what ReadMsg writes
    bool readWritesRecord = true;              // false: ReadMsg leaves the record alone
    std::vector<uint16_t> versions{0x0100};    // GetVersion answers in turn; the last repeats
    std::function<void()> duringFind;          // runs inside every Find call
    bool throwFromFind = false;
    bool throwFromRead = false;
    bool throwNonStandardFromRead = false;     // raises what is no std::exception
    bool throwFromVersion = false;
};

// One fake per process: the entry points are plain functions.
class FakeDeviceLibrary {
public:
    FakeDeviceLibrary();
    ~FakeDeviceLibrary();

    const DeviceLibrary &Table() const { return table_; }

    FakeLibraryScript script;
    std::vector<LibraryCall> calls;
    int versionCalls = 0;

    std::vector<std::string> EntryNames() const;
    const LibraryCall &Last(const std::string &entry) const;

private:
    DeviceLibrary table_;
};

// Thrown by the fake where a script asks a library call to fail.
struct FakeLibraryFailure : std::runtime_error {
    FakeLibraryFailure() : std::runtime_error("library failure") {}
};
