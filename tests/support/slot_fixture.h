// The fixture of every test that uses the library's slots through its
// entry points.
#pragma once

#include "vesk32.h"

#include <gtest/gtest.h>

// The slot table lives as long as the process, so every test leaves all
// slots closed for the next one.
class ClosesEverySlot : public testing::Test {
protected:
    void TearDown() override
    {
        for (int32_t slot = 0; slot < VESK32_SLOT_COUNT; ++slot)
            Close(slot);
    }
};
