// SPDX-License-Identifier: Apache-2.0
#include "sender/port_line.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace sender {

platform::Status resetBoard(PortControl& port, platform::ModemLine line) {
  if (auto held = port.setModemLine(line, true); !held) return held;
  port.pause(kResetPulse);
  if (auto released = port.setModemLine(line, false); !released) return released;
  return port.flushInput();
}

std::string portListLine(const platform::SerialPortInfo& port) {
  std::string facts;
  for (const std::string* fact : {&port.bus, &port.usbId, &port.driver, &port.device}) {
    if (fact->empty()) continue;
    if (!facts.empty()) facts += ' ';
    facts += *fact;
  }
  std::string line = port.name;
  if (!facts.empty()) line += "  " + facts;
  for (std::size_t i = 0; i < port.aliases.size(); ++i) {
    line += i == 0 ? "  (" : ", ";
    line += port.aliases[i];
  }
  if (!port.aliases.empty()) line += ")";
  return line;
}

}  // namespace sender
