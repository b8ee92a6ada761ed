// The package logger of user. Nothing logged here may hold key material or session ids.
#pragma once

#include "log/log.h"

namespace tavmira::user {

inline log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[user]");
  return *l;
}

}  // namespace tavmira::user
