// configure / get_config / reset_config: the configuration seen from Python.
#pragma once

#include <nanobind/nanobind.h>

namespace quorvex {

void configure(nanobind::dict options);
nanobind::dict get_config();
void reset_config();

}  // namespace quorvex
