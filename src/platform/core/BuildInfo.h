// SPDX-License-Identifier: MIT
#pragma once

// What the build says of the program: CMake passes the version and the desktop ID, set once
// at the top of CMakeLists.txt. Sources read on their own (a syntax check for another
// platform) get markers that say they were not built.
#ifndef TH_VERSION
#define TH_VERSION "unbuilt"
#endif
#ifndef TH_APP_ID
#define TH_APP_ID "unbuilt.th_sensor_test"
#endif
