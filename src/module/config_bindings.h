// configure / get_config / reset_config: the configuration seen from Python.
#pragma once

#include <nanobind/nanobind.h>

namespace quorvex {

/// configure's docstring: every key get_config() returns, in its order.
extern const char* const configure_doc;

void configure(nanobind::dict options);
nanobind::dict get_config();
void reset_config();

}  // namespace quorvex
