/*
 * Expands one list of driver names twice, first into declarations of their Register functions and
 * then into calls to them. The declarations stand in for driver headers, so a name in the list
 * must match a namespace that defines Register, or the link fails.
 */
#include "app/drivers.h"

#include <mutex>

// Every driver folder of src/driver, one line each: its corvane::driver::<folder>::Register().
// A new driver adds its line here; its library is linked through corvane_drivers.
#define CORVANE_EACH_DRIVER(X) \
  X(ads)                       \
  X(bacnet)                    \
  X(cjt188)                    \
  X(database)                  \
  X(dlt645_07)                 \
  X(dlt645_97)                 \
  X(external)                  \
  X(fatek)                     \
  X(fins)                      \
  X(hj212)                     \
  X(hostlink)                  \
  X(iec104)                    \
  X(keyence)                   \
  X(logix)                     \
  X(melsec)                    \
  X(mewtocol)                  \
  X(modbus)                    \
  X(mqtt)                      \
  X(mtconnect)                 \
  X(opcda)                     \
  X(opcua)                     \
  X(plugin)                    \
  X(s7)                        \
  X(simulator)                 \
  X(sl651)                     \
  X(snmp)

#define CORVANE_DECLARE_DRIVER(name) \
  namespace corvane::driver::name {  \
  void Register();                   \
  }
// Expanded outside any namespace because the macro opens corvane::driver itself.
CORVANE_EACH_DRIVER(CORVANE_DECLARE_DRIVER)
#undef CORVANE_DECLARE_DRIVER

namespace corvane::app {

void RegisterDrivers() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so on return the registrations are
  // complete. An exception leaves the flag unset, and the next call starts again from the top of
  // the list.
  std::call_once(once, [] {
#define CORVANE_REGISTER_DRIVER(name) driver::name::Register();
    CORVANE_EACH_DRIVER(CORVANE_REGISTER_DRIVER)
#undef CORVANE_REGISTER_DRIVER
  });
}

}  // namespace corvane::app
