#include "drivers/mod/driver.hpp"

#include <cassert>

namespace pelmar {

// Out of line so that each interface's vtable has one home.
SqlSession::~SqlSession() = default;
SqlDriver::~SqlDriver() = default;
KvDriver::~KvDriver() = default;

Result<void> SqlSession::ping() { return {}; }

LiveConnection::LiveConnection(std::unique_ptr<SqlDriver> driver) : driver_(std::move(driver)) {
  assert(std::get<0>(driver_) != nullptr);
}

LiveConnection::LiveConnection(std::unique_ptr<KvDriver> driver) : driver_(std::move(driver)) {
  assert(std::get<1>(driver_) != nullptr);
}

SqlDriver* LiveConnection::sql() const {
  const auto* driver = std::get_if<std::unique_ptr<SqlDriver>>(&driver_);
  return driver ? driver->get() : nullptr;
}

KvDriver* LiveConnection::redis() const {
  const auto* driver = std::get_if<std::unique_ptr<KvDriver>>(&driver_);
  return driver ? driver->get() : nullptr;
}

}  // namespace pelmar
