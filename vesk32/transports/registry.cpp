#include "registry.h"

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

// FindOmbrixCard's transports, asked in this order.
constexpr DriverTransport kDriverTransports[] = {
    {anyName, openSerialAdapter}, // takes every name: stays last
};

} // namespace

OpenedDevice openCard(SimulatedBus &bus, uint16_t base)
{
    return openSimulatedCard(bus, base);
}

OpenedDevice openDriver(const char *name, int bitRateCode, Clock::time_point deadline)
{
    for (const DriverTransport &transport : kDriverTransports) {
        if (transport.takes(name))
            return transport.open(name, bitRateCode, deadline);
    }
    return OpenedDevice::failure(VESK32_ERR_NOT_FOUND);
}

OpenedDevice openGateway(const char *host, uint16_t port, Clock::time_point deadline)
{
    return openSlcanDevice(connectTcp(host, port, deadline), std::nullopt, deadline);
}

} // namespace vesk32
