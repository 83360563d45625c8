#include "registry.h"

#include "bit_rates.h"
#include "can_socket.h"
#include "serial_port.h"
#include "simulated_card.h"
#include "slcan_device.h"
#include "tcp_connect.h"

namespace vesk32 {
namespace {

struct DriverTransport {
    bool (*takes)(const char *name);
    OpenedDevice (*open)(const char *name, int bitRateCode, Clock::time_point deadline);
};

bool anyName(const char *)
{
    return true;
}

OpenedDevice openSerialAdapter(const char *name, int bitRateCode, Clock::time_point deadline)
{
    return openSlcanDevice(openSerialPort(name), bitRateCode, deadline);
}

OpenedDevice openKernelCan(const char *name, int bitRateCode, Clock::time_point)
{
    return openCanInterface(name, kStandardBitRatesKbit[bitRateCode]);
}

// FindOmbrixCard's transports, asked in this order: the first that takes
// the name and finds a device there opens it, while NOT_FOUND passes the
// name on to the next.
constexpr DriverTransport kDriverTransports[] = {
    {anyName, openSerialAdapter}, // a terminal below /dev
    {anyName, openKernelCan},     // else a kernel CAN interface of that name
};

} // namespace

OpenedDevice openCard(SimulatedBus &bus, uint16_t base)
{
    return openSimulatedCard(bus, base);
}

OpenedDevice openDriver(const char *name, int bitRateCode, Clock::time_point deadline)
{
    for (const DriverTransport &transport : kDriverTransports) {
        if (!transport.takes(name))
            continue;
        OpenedDevice opened = transport.open(name, bitRateCode, deadline);
        if (opened.value || opened.error != VESK32_ERR_NOT_FOUND)
            return opened;
    }
    return OpenedDevice::failure(VESK32_ERR_NOT_FOUND);
}

OpenedDevice openGateway(const char *host, uint16_t port, Clock::time_point deadline)
{
    return openSlcanDevice(connectTcp(host, port, deadline), std::nullopt, deadline);
}

} // namespace vesk32
