/* A device library that lacks GetVersion: the program must refuse it. */
#include "vesk32.h"

/* The functions here ignore their arguments and return 0, so these names can be looked up while no
   device is touched. */
int32_t FindISACard(int32_t slot, uint16_t base_address, int32_t bit_rate_kbit) { (void)slot; (void)base_address; (void)bit_rate_kbit; return 0; }
int32_t FindOmbrixCard(int32_t slot, const char *driver_name, int32_t bit_rate_kbit) { (void)slot; (void)driver_name; (void)bit_rate_kbit; return 0; }
int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port) { (void)slot; (void)host_name; (void)port; return 0; }
/* Gives 0 without writing to message, so the caller's record keeps whatever it held before. */
int32_t ReadMsg(int32_t slot, TModuleMessage *message) { (void)slot; (void)message; return 0; }
int32_t WriteMsg(int32_t slot, const TModuleMessage *message) { (void)slot; (void)message; return 0; }
int32_t Close(int32_t slot) { (void)slot; return 0; }
