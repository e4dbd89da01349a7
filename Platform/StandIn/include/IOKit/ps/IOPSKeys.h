// Stand-in of the power-source key texts the daemon compares with.
#pragma once

#define kIOPMACPowerKey "AC Power"
#define kIOPMBatteryPowerKey "Battery Power"
