// The package logger of cryp. Nothing logged here may hold key material.
#pragma once

#include "log/log.h"

namespace tavmira::cryp {

inline log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[co]");
  return *l;
}

}  // namespace tavmira::cryp
