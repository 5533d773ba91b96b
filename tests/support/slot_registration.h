// The registration the benchmarks send to the slot service.
#pragma once

#include <cstdint>

#include "slot/client.h"

namespace testsupport {

// A class-1 device's registration in frame `frame`: what the server sends
// the slot service for the Register of DataPathRegister() (support/frames.h).
inline slot::RegisterInput SlotRegistrationOf(uint32_t deviceID, uint32_t frame) {
  slot::RegisterInput in;
  in.DeviceID = deviceID;
  in.IotType = 1;
  in.ModelNo = "TMX3-R1";
  in.VendorID = 0x1234;
  in.ProductID = 2;
  in.Version = 7;
  in.ProductString = "中文";
  in.FirmwareVer = "1.2.3";
  in.Protocol = 1;
  in.Frame = frame;
  return in;
}

}  // namespace testsupport
