/*
 * Plain functions stand in for the device library's entry points, each logging its call and then
 * acting on the script of the live FakeDeviceLibrary. They carry no object, so they reach it
 * through one shared pointer that the constructor sets and the destructor clears; table entries
 * may be called only while that object lives. A test sets the script, drives code through the
 * table, then examines the log.
 */
#include "FakeDeviceLibrary.h"

#include <cstring>
#include <stdexcept>

namespace {

FakeDeviceLibrary *fake = nullptr;

std::vector<uint8_t> recordBytes(const TModuleMessage *message)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(message);
    return {bytes, bytes + sizeof(TModuleMessage)};
}

int32_t find(LibraryCall call)
{
    // Logged before the hook and the throw, so a failing call still shows in the log.
    fake->calls.push_back(std::move(call));
    if (fake->script.duringFind)
        fake->script.duringFind();
    if (fake->script.throwFromFind)
        throw FakeLibraryFailure();
    return fake->script.findResult;
}

int32_t fakeFindISACard(int32_t slot, uint16_t base, int32_t rate)
{
    return find({.entry = "FindISACard", .slot = slot, .number = base, .bitRate = rate});
}

int32_t fakeFindOmbrixCard(int32_t slot, const char *name, int32_t rate)
{
    return find({.entry = "FindOmbrixCard", .slot = slot, .bitRate = rate, .text = name});
}

int32_t fakeFindSocket(int32_t slot, const char *host, uint16_t port)
{
    return find({.entry = "FindSocket", .slot = slot, .number = port, .text = host});
}

int32_t fakeReadMsg(int32_t slot, TModuleMessage *message)
{
    // The bytes are copied before the scripted answer overwrites the record, so the log holds what
    // the caller passed in.
    fake->calls.push_back({.entry = "ReadMsg", .slot = slot, .bytes = recordBytes(message)});
    if (fake->script.throwFromRead)
        throw FakeLibraryFailure();
    if (fake->script.throwNonStandardFromRead)
        throw 42;
    if (fake->script.readWritesRecord)
        std::memcpy(message, &fake->script.readMessage, sizeof *message);
    return fake->script.readResult;
}

int32_t fakeWriteMsg(int32_t slot, const TModuleMessage *message)
{
    fake->calls.push_back({.entry = "WriteMsg", .slot = slot, .bytes = recordBytes(message)});
    return fake->script.writeResult;
}

int32_t fakeClose(int32_t slot)
{
    fake->calls.push_back({.entry = "Close", .slot = slot});
    return -2;
}

uint16_t fakeGetVersion()
{
    fake->calls.push_back({.entry = "GetVersion"});
    if (fake->script.throwFromVersion)
        throw FakeLibraryFailure();
    const auto &versions = fake->script.versions;
    // Two versions are answered as index 0, 1, 1, and so on; the list must hold at least one. A
    // scripted throw comes earlier and uses up no turn.
    const std::size_t turn = std::min<std::size_t>(fake->versionCalls++, versions.size() - 1);
    return versions[turn];
}

} // namespace

FakeDeviceLibrary::FakeDeviceLibrary()
{
    fake = this;
    // The order is positional and must match the members of DeviceLibrary.
    table_ = {fakeFindISACard, fakeFindOmbrixCard, fakeFindSocket, fakeReadMsg,
              fakeWriteMsg,    fakeClose,          fakeGetVersion};
}

FakeDeviceLibrary::~FakeDeviceLibrary()
{
    fake = nullptr;
}

std::vector<std::string> FakeDeviceLibrary::EntryNames() const
{
    std::vector<std::string> names;
    for (const LibraryCall &call : calls)
        names.push_back(call.entry);
    return names;
}

// The reference points into calls, so a later logged call may invalidate it.
const LibraryCall &FakeDeviceLibrary::Last(const std::string &entry) const
{
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
        if (call->entry == entry)
            return *call;
    }
    throw std::logic_error("no call of " + entry);
}
