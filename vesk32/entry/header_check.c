/* Compiles the public header as C, so that C callers can use it as it is. */
#include "vesk32.h"
