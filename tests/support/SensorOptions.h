// SPDX-License-Identifier: MIT
#pragma once

#include "VirtualSensor.h"

#include <chrono>

// A virtual sensor at an address and rate, reading 25.3 °C and 62.5 %RH, quick to answer.
inline thsensor::VirtualSensor::Options sensorAt(int address, int baudRate)
{
    using namespace std::chrono_literals;
    thsensor::VirtualSensor::Options o;
    o.address = address;
    o.baudRate = baudRate;
    o.temperature = 253;
    o.humidity = 625;
    o.turnaround = 2ms;
    return o;
}
